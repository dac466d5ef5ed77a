// plan --json and check --json, written as they are made: whole documents, the plan the same
// document the report's plan is made of.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "check.h"
#include "device_fixture.h"
#include "report.h"

namespace {

using namespace update_tool;

class PlanJsonOut : public testing_support::DeviceTest {};

// Streaming must give the very document PlanJson builds, and comparing against dump(2) pins its
// text as well, with the same key order and two-space indentation.
TEST_F(PlanJsonOut, WrittenAsItIsMadeIsTheWholeDocument) {
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "KILL(Navi)\r\nCP(a.dll)(\\ResidentFlash\\Kestrova)\r\nRUN(\\none.exe)\r\n"
              "SLEEP(70000)\r\n");
    // The list runs a program that is not staged and sleeps long, so the plan has findings to
    // write.
    RunPlan plan = CheckUpdate(Host("\\ResidentFlash\\Update"), root).plan;
    ASSERT_FALSE(plan.findings.empty());
    std::ostringstream out;
    WritePlanJson(plan, out);
    nlohmann::json whole = PlanJson(plan);
    EXPECT_EQ(nlohmann::json::parse(out.str()), whole);
    EXPECT_EQ(out.str(), whole.dump(2));
}

TEST_F(PlanJsonOut, CutAtItsLimitCountsTheCallsLeftOut) {
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", "SLEEP(0)\r\nSLEEP(0)\r\nSLEEP(0)\r\n");
    RunPlan plan = CheckUpdate(Host("\\ResidentFlash\\Update"), root).plan;
    size_t calls = 0;
    // The limit counts calls, which are the ops of every step together, not the steps themselves.
    for (const Step& s : plan.steps) calls += s.ops.size();
    size_t leftOut = 0;
    // With a limit of 4, the kept calls total 4 and every cut call is counted once; for example, 7
    // calls give 3 left out. The subtraction assumes the three SLEEP lines make at least 4 calls.
    nlohmann::json cut = PlanJson(plan, 4, &leftOut);
    EXPECT_EQ(leftOut, calls - 4);
    size_t kept = 0, counted = 0;
    for (const auto& s : cut["steps"]) {
        kept += s["calls"].size();
        // A step may carry no calls_left_out key; it counts as zero here.
        counted += s.value("calls_left_out", size_t{0});
    }
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(counted, calls - 4);
}

TEST_F(PlanJsonOut, CheckWrittenAsItIsMadeIsOneDocument) {
    WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "# x\r\nkill(Navi)\r\nCP(a.dll)(\\ResidentFlash\\Kestrova)\r\nRUN(\\x.exe)\r\n");
    // With no device root, check runs nothing, so the report's device is null.
    CheckResult r = CheckUpdate(Host("\\ResidentFlash\\Update"), std::nullopt);
    std::ostringstream out;
    WriteCheckJson(r, out);
    nlohmann::json j = nlohmann::json::parse(out.str());
    EXPECT_EQ(out.str(), j.dump(2));
    // Each list line, the comment included, has an entry, so index 2 is the CP line.
    ASSERT_EQ(j["lines"].size(), 4u);
    EXPECT_EQ(j["lines"][2]["call"]["operation"], "CPatchList::CP");
    EXPECT_EQ(j["summary"]["errors"].get<int>(), r.Count(Severity::Error));
    EXPECT_EQ(j["findings"].size(), r.findings.size());
    EXPECT_EQ(j["rerun"]["lines"], nlohmann::json(r.rerunUnsafe));
    EXPECT_TRUE(j["device"].is_null());
}

}  // namespace
