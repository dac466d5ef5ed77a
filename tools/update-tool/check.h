// The check of a staged update: what each pass makes of every line of its patch list, the traps
// in it, and, with a device image, what the program's own run did with it there.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "patch_list_lines.h"
#include "run_plan.h"

namespace update_tool {

struct CheckResult {
    std::filesystem::path staged;
    std::optional<std::filesystem::path> device;
    bool listFound = false;
    std::filesystem::path list;  // the list as found (its name as on disk), when found
    std::vector<ListLine> lines;
    RunPlan plan;                   // the real run on a virtual device over the image; empty
                                    // without one
    std::vector<Finding> findings;  // by line, the update as a whole first
    std::vector<int> rerunUnsafe;   // lines that lose or repeat work when a cut run runs again

    int Count(Severity severity) const;
    // 0 nothing to say, 1 warnings, 2 errors.
    int ExitStatus() const;
};

// The findings of the lines alone, without any device: the traps of the list's syntax.
std::vector<Finding> CheckLines(const std::vector<ListLine>& lines);

// Which lines lose work (or do it twice) when a run cut after some line is run again.
std::vector<Finding> CheckRerun(const std::vector<ListLine>& lines);

// staged: the folder of the update (patch_list.txt and the staged files); device: a device image
// (its root), on which the staged folder stands in for \ResidentFlash\Update.
// run, when given, receives the run made on the device.
CheckResult CheckUpdate(const std::filesystem::path& staged,
                        const std::optional<std::filesystem::path>& device,
                        PlannedRun* run = nullptr);

// Why a pass skips a line, in words.
const char* SkipReason(PatchLineKind kind);

}  // namespace update_tool
