// The report of a rehearsal: the facts of the run as JSON, the page made of them, and the text
// summary. Every text from the image or from a program is made printable, and every list is cut
// at a limit with the number left out, so that the report's size follows the update's, not the
// longest list or file a run can make.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "run_plan.h"
#include "tree_snapshot.h"
#include "verdict.h"

namespace update_tool {

// A line of the device log as the rehearsal saw it appear.
struct LoggedLine {
    std::string bytes;  // the message part, code page 949
    std::int64_t atMs;  // when the tool saw it, from the start of the run
    std::string stamp;  // the device's own stamp
};

// What a report holds at most.
struct ReportLimits {
    size_t planCalls = 5000;       // calls of the plan, over all its steps
    size_t logLines = 5000;        // lines of the log, from its start
    size_t listItems = 1000;       // failures, warnings, findings, lines missing or unexpected,
                                   // tree changes, each
    size_t pictures = 100;         // distinct frames of the progress screen shown
    size_t textBytes = 256 << 10;  // bytes of the trace, the debug output and the program output
};

// Sees one saved frame of the run: its file name and its PNG bytes.
using FrameVisitor = std::function<void(const std::string& name, const std::string& bytes)>;

// What the rehearsal saw of the run.
struct RunRecord {
    const RunPlan* plan = nullptr;
    const std::vector<Finding>* findings = nullptr;
    const std::vector<LoggedLine>* log = nullptr;
    const std::map<std::string, TreeItem>* before = nullptr;  // the image before the run
    const std::map<std::string, TreeItem>* after = nullptr;   // the scratch device after it
    // Calls its visitor with every saved frame, in the order of their names; none when empty.
    std::function<void(const FrameVisitor&)> frames;
    std::filesystem::path framesFolder;  // where the reader finds the frames
    // The trace, the debug output and the Updater's output, read from these descriptors from
    // their start (-1: none).
    int trace = -1, debug = -1, output = -1;
    RunEnd end;
    // What went wrong around the run, each a failure of the rehearsal (the image changed).
    std::vector<std::string> faults;
};

// Adds the verdict on the run with its failures and warnings, the plan, the log against it with
// each line's failure, the time of each step, the tree differences, the frames and the texts of
// the run to report, and "left_out": how much of each list the limits cut. The frames' pictures
// for the page go to pictures (base64 PNG). Returns the verdict.
Verdict AddRunFacts(nlohmann::json& report, const RunRecord& run,
                    std::vector<std::string>& pictures, const ReportLimits& limits = {});

// The page of a report: one self-contained HTML file.
void WriteHtml(const nlohmann::json& report, const std::vector<std::string>& pictures,
               std::ostream& out);

// Base64 of bytes, for pictures inside the page.
std::string Base64(std::string_view bytes);
// Text made safe inside HTML.
std::string HtmlEscape(std::string_view text);

}  // namespace update_tool
