// End-to-end runs of bin/Updater and its stand-in applications as child processes on a fresh
// device root (built by bin/demo_device). Real time is involved here, so every wait polls with
// a generous deadline instead of sleeping a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "patience.h"

namespace e2e {

// Polls predicate until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::seconds deadline = testing_support::Patience());

class UpdaterTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts an X server of the test's own (Xvfb), so that no other test's windows are in
    // sight; false when there is none to start. Programs started afterwards use it.
    bool StartDisplay();
    // A command run in the shell on the test's display; true when it succeeds.
    bool OnDisplay(const std::string& command, std::string* output = nullptr) const;
    bool XWindowExists(const std::string& title) const;
    // An X ClientMessage (format 32) to the window of that title, as any client of the server
    // may send one (atomFirst: the atom of that name as its first datum); false when there is no
    // such window.
    bool SendXClientMessage(const std::string& title, const std::string& type,
                            std::vector<long> data, const char* atomFirst = nullptr) const;
    // The test's X server ends (killed), under the programs that use it.
    void StopDisplay();
    // The titles of the top-level windows, bottom of the stack first.
    std::vector<std::string> StackingOrder() const;

    // The demo device, with a patch list of our own (none when empty).
    void BuildDevice(const std::string& patchListUtf8);

    // Starts a program with the device's settings in its environment (display: "x11" or
    // "headless"); its stdout and stderr go to a file of the test, or to outputFd when one is
    // given. Killed at tear-down.
    pid_t Start(const std::vector<std::string>& argv, const std::string& display,
                const std::map<std::string, std::string>& extraEnv = {}, int outputFd = -1);
    pid_t StartUpdater(const std::string& display,
                       const std::map<std::string, std::string>& extraEnv = {});
    // A sibling window ("--stay Title" ignores WM_DESTROY); returns once its window is shown.
    pid_t StartSibling(const std::string& args, const std::string& display = "x11");

    // The exit code, or -1 when the process did not end before the deadline (it is then killed).
    int WaitExit(pid_t pid, std::chrono::seconds deadline = testing_support::Patience());
    bool Running(pid_t pid);

    std::string Output(pid_t pid) const;           // what the program wrote to stdout/stderr
    std::string Log() const;                       // every hourly log file of the run, in order
    std::vector<std::string> LogMessages() const;  // entries without their 29-byte stamp
    std::vector<std::string> TraceLines() const;
    std::vector<pid_t> KestrovaPids() const;  // from started.log, written by Kestrova.exe
    // The restarted main application writes started.log on its own time, after the Updater has
    // ended: waits until it has.
    std::vector<pid_t> RestartedKestrovaPids() const;

    std::filesystem::path work;  // host files of the test outside the device
    std::filesystem::path tracePath;
    std::string bin = UPDATER_BIN_DIR;

  private:
    std::string display_;
    pid_t server_ = -1;
    std::vector<pid_t> started_;
    std::map<pid_t, std::filesystem::path> outputs_;
    std::map<pid_t, int> exited_;
};

}  // namespace e2e
