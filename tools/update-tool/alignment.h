// The log of a run set against its plan, line by line, in time linear in the lengths of both.
#pragma once

#include <string>
#include <vector>

#include "run_plan.h"

namespace update_tool {

// A line the plan expects in the log, with the step that writes it.
struct PlannedLine {
    std::string text;  // the message part (ANSI), without its line end
    int step = 0;
    int line = 0;  // the line of the patch list that writes it; 0 for a step of the run itself
};

// Pairs of (expected, logged) indexes that are the same line, in order of both: one walk along
// the two, which at a difference resynchronises at the nearer of the next place the logged line
// is expected and the next place the expected line is logged (a line neither holds is a changed
// line: missing and unexpected). Every index is passed once, so the walk is linear.
std::vector<std::pair<size_t, size_t>> Align(const std::vector<std::string>& expected,
                                             const std::vector<std::string>& logged);

struct LoggedVerdict {
    int step = -1;         // the step it belongs to; -1 for the progress window's banners
    bool planned = false;  // a line of the plan (the banners count as planned)
    int line = 0;          // the patch list's line that wrote it, where the plan says; else 0
};

struct LogAgainstPlan {
    std::vector<LoggedVerdict> lines;  // one for each line logged
    std::vector<PlannedLine> missing;  // planned, never logged, in the order of the plan
    std::vector<size_t> unexpected;    // indexes of the lines logged but not planned
    size_t matched = 0;
};

// Trims the line end of a message part.
std::string Trimmed(std::string line);

// The log's message parts (ANSI, in the order written) against the plan's: the start and end
// banners and the rules of '#' are the progress window's; every other line is planned by a step.
LogAgainstPlan SetAgainstPlan(const RunPlan& plan, const std::vector<std::string>& logged);

}  // namespace update_tool
