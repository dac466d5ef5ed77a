// The reports of check and plan, for people and as JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>

#include "check.h"
#include "run_plan.h"

namespace update_tool {

// The check as JSON, written as it is made: one line's JSON at a time.
void WriteCheckJson(const CheckResult& result, std::ostream& out);
void PrintCheck(const CheckResult& result, std::ostream& out);

// maxCalls: the calls kept, over all steps; each step counts the rest in "calls_left_out", and
// leftOut their sum.
nlohmann::json PlanJson(const RunPlan& plan, size_t maxCalls = SIZE_MAX, size_t* leftOut = nullptr);
// PlanJson(plan) written out as it is made: one call's JSON at a time, never the whole document.
void WritePlanJson(const RunPlan& plan, std::ostream& out);
void PrintPlan(const RunPlan& plan, std::ostream& out);

nlohmann::json FindingJson(const Finding& finding);
// "1.5 s", "250 ms", "2 h 3 min"
std::string Duration(std::int64_t ms);
// The message parts of an op's log lines as UTF-8.
std::vector<std::string> LogText(const Op& op);

}  // namespace update_tool
