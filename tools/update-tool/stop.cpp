/*
 * Turns SIGINT, SIGTERM and SIGHUP into a recorded number instead of a process exit. Long work
 * then unwinds at its own checkpoints, either through ThrowIfInterrupted or through
 * Deadline::Check, which also raises OutOfTime once the budget has run out.
 */
#include "stop.h"

#include <signal.h>

#include <csignal>

namespace update_tool {

namespace {

// Only the latest signal is kept, and nothing resets it.
volatile std::sig_atomic_t g_signal = 0;

void Record(int signal) { g_signal = signal; }

}  // namespace

Interrupted::Interrupted(int s)
    : std::runtime_error("interrupted by signal " + std::to_string(s)), signal(s) {}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = Record;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes most interrupted calls. poll still returns EINTR, which its callers
    // retry.
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int StopSignal() { return g_signal; }

void ThrowIfInterrupted() {
    if (int s = g_signal) throw Interrupted(s);
}

Deadline::Deadline(std::chrono::seconds budget)
    : end_(std::chrono::steady_clock::now() + budget), budget_(budget) {}

bool Deadline::Passed() const { return std::chrono::steady_clock::now() >= end_; }

std::chrono::milliseconds Deadline::Left() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    // Clamped at zero once the deadline has passed.
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void Deadline::Check(const char* doing) const {
    // A recorded signal is reported before an expired deadline.
    ThrowIfInterrupted();
    if (Passed())
        throw OutOfTime("ran out of the " + std::to_string(budget_.count()) + " s given while " +
                        doing);
}

}  // namespace update_tool
