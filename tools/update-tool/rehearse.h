// A rehearsal: by default the program's own run in this process on a virtual device over the
// image (nothing of the image runs); with `real`, the real Updater run headless in a sandbox on a
// scratch copy of the image, watched and compared with the plan. The image is never touched.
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
    bool real = false;  // the Updater process on a copy, rather than the virtual device
    bool cuts = false;  // the power-cut analysis of the image too (cuts.h), in the report
};

struct RehearseResult {
    nlohmann::json json;  // every fact of the report
    std::filesystem::path html;
    int exitStatus = 0;  // of the verdict: 0 clean, 1 warnings only, 2 failed
};

RehearseResult Rehearse(const RehearseOptions& options);
void PrintRehearsal(const RehearseResult& result, std::ostream& out);

}  // namespace update_tool
