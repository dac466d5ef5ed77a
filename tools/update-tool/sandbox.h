// The confinement a rehearsal runs the Updater in, and with it every program the update starts:
// bubblewrap's private mount namespace in which the host is read-only and its temporary, runtime
// and home folders are not there at all, one writable folder, no network, no capabilities, and a
// PID namespace of its own, so that every process the run leaves ends with the sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace update_tool {

struct SandboxOptions {
    std::filesystem::path writable;               // the one folder the programs may change
    std::vector<std::filesystem::path> readable;  // host folders shown read-only in any case
    std::vector<std::pair<std::string, std::string>> environment;
    std::filesystem::path workingFolder;
    std::filesystem::path program;     // run inside; empty: nothing is run (a probe)
    std::filesystem::path supervisor;  // update-tool; empty: this program
    int output = -1;                   // standard output and error inside
};

class Sandbox {
  public:
    enum class State { Running, Ended, Lost };

    // Refuses (UnusableInput, with bubblewrap's own words) where bubblewrap is missing or cannot
    // make this sandbox, before anything is run in it.
    static void Probe(SandboxOptions options);

    Sandbox() = default;
    ~Sandbox() { End(); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Starts the program in a new sandbox. Throws UnusableInput when bwrap cannot be started.
    void Start(const SandboxOptions& options);
    // Waits up to `wait` for the program: Ended once it has ended (Status() gives its wait
    // status), Lost when the sandbox went without it.
    State Wait(std::chrono::milliseconds wait);
    int Status() const { return status_; }
    // Every process in the sandbox but bubblewrap's and this tool's own: pid and command line.
    std::vector<std::pair<pid_t, std::string>> Processes() const;
    // Ends every process in the sandbox and waits until none is left; false when some were
    // still there after a generous wait.
    bool End();

  private:
    pid_t bwrap_ = -1;  // the bwrap process this tool started
    UniqueFd init_;     // a pidfd of the sandbox's first process, its PID 1
    UniqueFd status_fd_;
    std::string pidNamespace_;  // "pid:[N]" as /proc/PID/ns/pid shows it
    State state_ = State::Running;
    int status_ = 0;
    bool ended_ = true;
};

// The option that makes update-tool the first program inside the sandbox: it starts the
// program, says its wait status when it ends, and stays until the sandbox is ended, so that what
// the run left running can still be seen.
inline constexpr const char kSandboxChildOption[] = "--sandbox-child";
int SandboxChildMain(int argc, char** argv);

}  // namespace update_tool
