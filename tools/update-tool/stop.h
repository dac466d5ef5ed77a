// When a long command must stop: a signal from the user (Ctrl-C, a closed terminal, a kill) or
// the end of the time it was given. The work checks at points where stopping leaves nothing
// half-made that its own clean-up cannot take away.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace update_tool {

// SIGINT, SIGTERM or SIGHUP came: the command unwinds, ending what it started.
struct Interrupted : std::runtime_error {
    explicit Interrupted(int signal);
    int signal;
};

// The time given to the command ran out before it could gather anything to report.
struct OutOfTime : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// From now on SIGINT, SIGTERM and SIGHUP are recorded instead of ending the process.
void CatchStopSignals();
// The signal recorded, or 0.
int StopSignal();
// Throws Interrupted when a signal was recorded.
void ThrowIfInterrupted();

class Deadline {
  public:
    explicit Deadline(std::chrono::seconds budget);
    bool Passed() const;
    std::chrono::milliseconds Left() const;
    std::chrono::seconds Budget() const { return budget_; }
    // Throws Interrupted for a signal, OutOfTime (naming what was being done) once passed.
    void Check(const char* doing) const;

  private:
    std::chrono::steady_clock::time_point end_;
    std::chrono::seconds budget_;
};

}  // namespace update_tool
