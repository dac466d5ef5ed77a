// The power-cut analysis: the update run on a virtual device over an image, cut at every point
// where it changes the device, and run again from each cut to its end as the device does on its
// next start. A cut whose run again ends in another device than the uncut run's (outside the log
// folder), or starts a program a different number of times, does not converge.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "ce/host/stand_ins.h"
#include "device_run.h"

namespace update_tool {

// A line of the patch list, as the pass that ran it read it.
struct ListPlace {
    int pass = 0;      // 1 pre-copy, 2 post-copy; 0: no line (a step of the run itself)
    int line = 0;      // the physical line, from 1, as an editor counts it
    std::string text;  // the bytes the pass read (CP_ACP), its line end dropped
};

// One way in which the end of a run again differs from the uncut run's end.
struct Divergence {
    enum class What {
        FileLost,         // a file of the uncut end is not there
        FolderMissing,    // a folder of the uncut end is not there
        ExtraFile,        // a file (or a link, or another kind) the uncut end does not have
        ExtraFolder,      // a folder the uncut end does not have
        OldVersionLeft,   // a file holds the bytes the image had there, the uncut end others
        OtherBytes,       // a file holds other bytes than at the uncut end
        OtherKind,        // a file where the uncut end has a folder, or the other way round
        OtherAttributes,  // read-only, hidden or system differ
        StartedTwice,     // a program started more often than in the uncut run
        NeverStarted,     // a program started less often than in the uncut run
    };
    What what = What::FileLost;
    std::string path;    // device path, UTF-8 as stored ("\ResidentFlash\Kestrova\a.dll")
    std::string detail;  // what each end holds there
    ListPlace blame;     // the line whose run made the difference; pass 0 when none did
};
const char* WhatText(Divergence::What what);

// A point of the uncut run where the analysis cut it.
struct Cut {
    MutationPoint point;
    ListPlace place;        // the line running at the point
    std::size_t state = 0;  // cut points that left the device alike share one
    std::vector<Divergence> divergences;
};

struct CutsResult {
    std::string root;
    std::size_t points = 0;            // cut points: every mutation point of the uncut run
    std::size_t states = 0;            // distinct states among them, each run again to its end
    std::vector<std::string> started;  // programs the uncut run started, in order
    std::vector<Cut> divergent;        // the cut points whose run again does not converge

    // 1 for any divergence, else 0.
    int ExitStatus() const { return divergent.empty() ? 0 : 1; }
};

struct CutsOptions {
    std::string root;                         // the device image, a host folder: only read
    std::vector<ce::host::StandIn> standIns;  // empty: the demo's (device_run.h)
    int timeoutSeconds = 0;                   // for the whole analysis; 0: none
};

// Throws UnusableInput (check.h) for an image that cannot be used, std::runtime_error when a
// run cannot be made or the time runs out (every run again it started is ended then).
CutsResult AnalyseCuts(const CutsOptions& options);

void PrintCuts(const CutsResult& result, std::ostream& out);
nlohmann::json CutsJson(const CutsResult& result);

}  // namespace update_tool
