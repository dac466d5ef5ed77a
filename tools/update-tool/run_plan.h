// The plan of a run: what the program's own run did, in this process, on a virtual device over the
// device image (RunOnDevice), step by step with the calls it logged, their results and their
// time on the run's clock; and what the author should know of it, found in what the run did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce/host/device.h"
#include "device_run.h"

namespace update_tool {

enum class Severity { Info, Warning, Error };
const char* SeverityName(Severity severity);

// A change of the patch list a fix makes: `remove` physical lines from `line` on, and `insert`
// in their place. An insertion (remove 0) goes before `line`; one line past the last appends.
struct Edit {
    int line = 1;
    int remove = 0;
    std::vector<std::string> insert;  // whole lines in the list's bytes, without their line end
};

// Something the author of the update should know, with the way to avoid it.
struct Finding {
    Severity severity = Severity::Info;
    std::string code;  // short and stable, for scripts
    int line = 0;      // physical line of the patch list; 0 for the update as a whole
    int column = 1;    // the byte of the line it points at, from 1
    std::string message;
    std::string fix;
    int cause = 0;  // the line whose command brought it about, when another line did; else 0
    // The edits that make the list do what it meant, where the list can: empty where only the
    // device or the staged files can (the fix says what can then).
    std::vector<Edit> edits;
};

// One call the run made, read from the entry it logged.
struct Op {
    std::string call;               // the qualified name, "CPatchList::CP"
    std::vector<std::string> args;  // the values its entry printed (ANSI)
    int result = 1;                 // 1 or 0, as its entry says
    // Its time on the run's clock, from the entry before; the three are one figure now that the
    // run is made, kept apart for the readers of the report.
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
    std::vector<std::string> log;  // the message parts it wrote (ANSI)
    std::string effect;            // what it did, for people (UTF-8)
    int line = 0;                  // the patch-list line it ran for, 0 for a step of the run
    bool copy = false;             // a copy that was made: replaced/new and bytes are set
    bool replaces = false;
    std::uint64_t bytes = 0;
};

struct Step {
    std::string name;  // "pre-copy pass"
    std::string what;  // one sentence
    std::vector<Op> ops;
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
};

// What a store change was, for people: "added \ResidentFlash\Kestrova\x.dll".
struct DeviceChange {
    std::string what;  // "added", "removed", "changed"
    std::string path;  // the device path (UTF-8)
};

struct RunPlan {
    std::vector<Step> steps;
    std::vector<Finding> findings;  // found in what the run did
    std::int64_t minMs = 0, maxMs = 0, expectedMs = 0;
    DWORD exitCode = 0;
    std::vector<std::string> started;   // the programs the run started, device paths (UTF-8)
    std::vector<std::string> closed;    // the titles of the windows it closed (UTF-8)
    std::vector<DeviceChange> changes;  // what it changed on the device, outside the log folder
};

// Input the tool cannot work with (a folder that is not there, say): exit status 2.
struct UnusableInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bytes of the patch list in `folder` (a path of the device's tree, "" for its root) as the
// device finds it: by its name in any letter case, through links that stay inside the device.
// name, when given, receives the list's name as stored.
std::optional<std::string> ListOf(const ce::host::VirtualDevice& device, const std::string& folder,
                                  std::string* name = nullptr);

struct PlannedRun {
    std::shared_ptr<ce::host::VirtualDevice> device;  // as the run left it
    ce::host::VirtualDevice::SnapshotRef start;       // the device as the run found it
    std::optional<std::string> list;  // the staged patch list as the run found it, if any
    std::string listName;             // its name as stored
    DeviceRun run;
    RunPlan plan;
};

// Runs the update on a virtual device over `image` (only read; nothing of it runs). `staged`,
// when given and not the image's own staging folder, stands in for that folder.
// UnusableInput for an image that cannot be used.
PlannedRun PlanRun(const std::filesystem::path& image,
                   const std::optional<std::filesystem::path>& staged = std::nullopt);

}  // namespace update_tool
