// The update run itself, the program's own RunUpdate, in this process on a virtual device over an
// image: what the tools report about a run is what this run did, read from its log, its trace,
// its pauses, the programs it started, the stand-in windows it closed and what it changed on the
// device. Nothing of the image or the host changes, and no program of the image runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ce/host/device.h"
#include "ce/host/programs.h"
#include "ce/host/stand_ins.h"
#include "ce/types.h"

namespace update_tool {

// A point where the run was about to change the device: a mutating call (or CopyFileW's inner
// step between writing and replacing), with the patch-list line being run then.
struct MutationPoint {
    std::size_t index = 0;  // from 0, in the order the run reached them
    std::string call;       // "DeleteFileW", "CopyFileW, written, before the replace", ...
    std::string path;       // the device path it names (UTF-8), when the call gave one
    int pass = 0;           // 1 or 2: the pass over the patch list running then, else 0
    int line = 0;           // its line (the count of reads), or 0 outside the passes
    int physicalLine = 0;   // that line as an editor counts it, or 0 outside the passes
    std::string text;       // the bytes of that read (CP_ACP), its line end included
    // "mirror copy", "pre-copy pass", "application copy", "post-copy pass", "patch list
    // removal" or "restart" (mirror copy: also the closing of the applications before it)
    std::string step;
};

// An entry the run wrote to its log, with what the run was doing then.
struct DeviceRunLogWrite {
    std::string text;  // as written (CP_ACP), its line end included
    std::string step;  // as a mutation point's, or "close applications" before the copies
    int pass = 0, line = 0, physicalLine = 0;  // the patch-list line being run (MutationPoint)
    DWORD tick = 0;                            // the run's clock when it was written
    // The device just after the entry's command: only while DeviceRunOptions::onLogWrite sees
    // the entry.
    ce::host::VirtualDevice::SnapshotRef device;
};

struct DeviceRunOptions {
    // The device the run works on: the tool keeps it, so that it can read what the run left.
    std::shared_ptr<ce::host::VirtualDevice> device;
    // The windows the run may close; by default the demo's: every title the run closes, one of
    // them (Lindquarrel) staying after WM_DESTROY, and the navigation helper.
    std::vector<ce::host::StandIn> standIns;
    bool defaultStandIns = true;
    SYSTEMTIME start{2026, 12, 0, 13, 10, 0, 0, 0};
    // At every mutation point, before the change: the run goes on afterwards, unless the hook
    // calls ce::host::StopRun (ce/host/faults.h): the run then stops there, before the change,
    // and RunOnDevice returns what it recorded until then (DeviceRun::stopped).
    std::function<void(const MutationPoint&)> onMutation;
    // Whether to read the entries the run added to the log (DeviceRun::logEntries): a walk of
    // the whole device before and after the run, which a tool running the update again and
    // again without reading its log can spare.
    bool readLog = true;
    // Whether to keep every entry the run writes to its log (DeviceRun::logWrites): a tool
    // running the update again and again without reading them can spare their copies.
    bool keepLogWrites = true;
    // Each entry of the log as the run writes it, with the device just after its command
    // (LogWrite::device, set only for this call): a tool that reads the device at each entry
    // reads it here, so that no moment is kept beyond its entry.
    std::function<void(const DeviceRunLogWrite&)> onLogWrite;
};

struct DeviceRun {
    DWORD exitCode = 0;
    bool stopped = false;                 // stopped part way by onMutation (exitCode 0 then)
    std::vector<std::string> logEntries;  // the entries this run added, as written (CP_ACP)
    std::vector<std::string> trace;       // the trace's lines
    std::vector<DWORD> pauses;            // every Sleep, in milliseconds
    std::vector<ce::host::StartedProgram> started;
    std::vector<ce::host::StandInRecord> standIns;
    std::vector<MutationPoint> mutations;
    // Patch-list lines as the passes read them: pass (1, 2), line number, bytes.
    struct ReadLine {
        int pass = 0;
        int line = 0;
        int physicalLine = 0;  // a line longer than a read is read in pieces
        std::string text;
    };
    std::vector<ReadLine> lines;
    // Every entry the run wrote to its log, in order, with what the run was doing then.
    using LogWrite = DeviceRunLogWrite;
    std::vector<LogWrite> logWrites;
};

// Runs the update once on options.device; throws std::runtime_error when the run cannot be made
// (no device, no window). One run at a time in a process: the platform's calls are installed
// process-wide for its length.
DeviceRun RunOnDevice(const DeviceRunOptions& options);

// The log entries of the device's log folder at the moment `at` (null: now), oldest first.
std::vector<std::string> LogEntries(const ce::host::VirtualDevice& device,
                                    const ce::host::VirtualDevice::SnapshotRef& at = nullptr);

}  // namespace update_tool
