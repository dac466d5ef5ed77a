// The verdict on a run of an update: failed, warnings or clean, from what the run did (the lines it
// logged, how it ended) set against its plan and the check of the update. Nothing here knows how
// the run was made, in a sandbox or in this process.
#pragma once

#include <string>
#include <vector>

#include "alignment.h"
#include "run_plan.h"

namespace update_tool {

// How the Updater's run ended.
struct RunEnd {
    bool finished = false;  // it ended by itself, with exitCode (not timed out, not killed)
    int exitCode = -1;
    std::string how;  // for people: "exit code 0", "timed out after 600 s and was ended"
};

// What a run did, and what was expected of it.
struct RunResults {
    const RunPlan* plan = nullptr;
    const std::vector<std::string>* log = nullptr;   // the message parts logged, in order (ANSI)
    const std::vector<Finding>* findings = nullptr;  // the check of the update
    RunEnd end;
};

enum class VerdictLevel { Clean, Warnings, Failed };

// One reason the run failed, or a warning.
struct Failure {
    enum Kind {
        Command,     // a log line says its command failed (it may be unexpected too)
        Unexpected,  // a log line the plan did not expect
        Missing,     // a line the plan expected and the log does not hold
        Check,       // a finding of the check
        Run,         // the Updater did not end, or ended with an error
        Rehearsal,   // something around the run: the device image changed, the time ran out
    };
    Kind kind = Run;
    std::string reason;  // for people (UTF-8)
    std::string text;    // the log line or the finding's message, shown (UTF-8); "" if none
    std::string fix;     // what the author can do; "" if nothing to say
    long logIndex = -1;  // the log line it is about
    int step = -1;       // the plan's step of a missing line
    int listLine = 0;    // the patch-list line of a finding
    std::string code;    // a finding's code
};
const char* KindName(Failure::Kind kind);

struct Verdict {
    std::vector<Failure> failures;  // each makes the run fail
    std::vector<Failure> warnings;  // the check's warnings
    // Why each logged line failed; "" where it did not.
    std::vector<std::string> lineFailures;
    LogAgainstPlan against;  // the log set against the plan

    VerdictLevel Level() const;
    const char* Name() const;  // "failed", "warnings", "clean"
    int ExitStatus() const;    // 2 failed, 1 warnings, 0 clean
};

Verdict Judge(const RunResults& run);

}  // namespace update_tool
