/*
 * Turns what a run did into a Verdict. Judge sorts every problem into failures or warnings. Level
 * is Failed when any failure exists, Warnings when only warnings exist, and Clean otherwise. Name
 * and ExitStatus both follow from Level.
 */
#include "verdict.h"

#include "device_text.h"
#include "log_message.h"

namespace update_tool {

const char* KindName(Failure::Kind kind) {
    switch (kind) {
        case Failure::Command:
            return "command failed";
        case Failure::Unexpected:
            return "line not planned";
        case Failure::Missing:
            return "line missing";
        case Failure::Check:
            return "finding";
        case Failure::Run:
            return "run";
        case Failure::Rehearsal:
            return "rehearsal";
    }
    return "";
}

VerdictLevel Verdict::Level() const {
    return !failures.empty()   ? VerdictLevel::Failed
           : !warnings.empty() ? VerdictLevel::Warnings
                               : VerdictLevel::Clean;
}

const char* Verdict::Name() const {
    switch (Level()) {
        case VerdictLevel::Failed:
            return "failed";
        case VerdictLevel::Warnings:
            return "warnings";
        default:
            return "clean";
    }
}

int Verdict::ExitStatus() const {
    switch (Level()) {
        case VerdictLevel::Failed:
            return 2;
        case VerdictLevel::Warnings:
            return 1;
        default:
            return 0;
    }
}

// plan, log and findings are dereferenced, so all three must be set. Indexing against.lines by log
// position relies on SetAgainstPlan giving one entry per logged line.
Verdict Judge(const RunResults& run) {
    Verdict v;
    const std::vector<std::string>& log = *run.log;

    // A run that did not end by itself and one that ended with a non-zero code fail with different
    // reasons.
    if (!run.end.finished)
        v.failures.push_back({Failure::Run, "the Updater did not end by itself: " + run.end.how});
    else if (run.end.exitCode != 0)
        v.failures.push_back({Failure::Run, "the Updater ended with " + run.end.how});

    // Every line the run logged: what it says of its command, and whether the plan expected it.
    v.against = SetAgainstPlan(*run.plan, log);
    // Sized like the log so the same index serves both; a line that passes keeps "".
    v.lineFailures.resize(log.size());
    for (size_t i = 0; i < log.size(); ++i) {
        const LogMessage m = ReadLogMessage(log[i]);
        const bool planned = v.against.lines[i].planned;
        if (!m.failed && planned) continue;
        std::string reason;
        if (m.failed) reason = m.operation + ": " + m.reason;
        // A line that failed and was also unplanned gets "op: reason; the plan did not expect this
        // line" and counts as Command, not Unexpected.
        if (!planned)
            reason += std::string(reason.empty() ? "" : "; ") + "the plan did not expect this line";
        v.lineFailures[i] = reason;
        Failure f{m.failed ? Failure::Command : Failure::Unexpected, reason, Display(log[i])};
        f.logIndex = static_cast<long>(i);
        v.failures.push_back(std::move(f));
    }
    for (const PlannedLine& missing : v.against.missing) {
        Failure f{Failure::Missing, "the plan expected this line; the run did not log it",
                  Display(missing.text)};
        f.step = missing.step;
        v.failures.push_back(std::move(f));
    }

    for (const Finding& finding : *run.findings) {
        // Info findings never affect the verdict. Error findings become failures, and the rest,
        // the warnings, become warnings.
        if (finding.severity == Severity::Info) continue;
        Failure f{Failure::Check, finding.message, "", finding.fix};
        f.listLine = finding.line;
        f.code = finding.code;
        (finding.severity == Severity::Error ? v.failures : v.warnings).push_back(std::move(f));
    }
    return v;
}

}  // namespace update_tool
