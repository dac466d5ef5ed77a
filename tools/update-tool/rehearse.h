// A rehearsal: the real Updater run headless on a scratch copy of a device image, watched and
// compared with the plan; the image itself is never touched.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace update_tool {

struct RehearseOptions {
    std::filesystem::path root;     // the device image
    std::filesystem::path out;      // where report.html, report.json and the frames go
    std::filesystem::path updater;  // bin/Updater; empty: the one beside this program
    int timeoutSeconds = 600;
};

struct RehearseResult {
    nlohmann::json json;  // every fact of the report
    std::filesystem::path html;
    int exitStatus = 0;  // of the verdict: 0 clean, 1 warnings only, 2 failed
};

RehearseResult Rehearse(const RehearseOptions& options);
void PrintRehearsal(const RehearseResult& result, std::ostream& out);

}  // namespace update_tool
