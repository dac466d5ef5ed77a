// The running test program started again as another program of the device: a child that runs
// only the named test, with settings of its own in its environment, and a pipe on which it says
// how far it got. No test framework needed on this side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class ChildRun {
  public:
    // Starts /proc/self/exe with "--gtest_filter=<test>" and `environment` ("NAME=value")
    // added to this process's; the child's descriptor `childFd` is the write end of the pipe.
    // The child's temporary folder (TMPDIR, unless `environment` names one) is a scratch folder
    // of this object: a child that is killed or ends with _exit leaves nothing behind.
    // Its standard output goes to /dev/null when `quiet`. Throws std::runtime_error when it
    // cannot start.
    ChildRun(std::string_view test, const std::vector<std::string>& environment, int childFd = 3,
             bool quiet = true);
    // Kills the child when it still runs.
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    pid_t Pid() const { return pid_; }

    // Reads what the child says until `want` has come, the child closed its end or the deadline
    // passed; true when it came. Said() keeps everything read.
    bool ReadUntil(std::string_view want, std::chrono::milliseconds deadline);
    const std::string& Said() const { return said_; }

    // The exit code when the child ends by itself within the deadline; -1 when it does not, or
    // is ended by a signal.
    int WaitExit(std::chrono::milliseconds deadline);
    void Kill();

  private:
    pid_t pid_ = -1;
    int pidFd_ = -1;  // readable once the child has ended
    int pipe_ = -1;   // this side's end
    std::string said_;
    std::filesystem::path scratch_;  // the child's TMPDIR, removed with this object
};

}  // namespace testing_support
