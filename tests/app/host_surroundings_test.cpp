// The program against its host surroundings: signals sent to it half-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::UpdaterTest;
using e2e::WaitUntil;

const std::string kEnd = "<I> ####################### Updater End #######################";

// No signal whose default would end the process ends the run half-way; the program the run
// starts gets every signal's default back, and none held.
TEST_F(UpdaterTest, SignalsHalfWayNeitherEndTheRunNorReachItsPrograms) {
    const std::filesystem::path report = work / "signals.txt";
    BuildDevice("SLEEP(3000)\r\nRUN(\\ResidentFlash\\Kestrova\\signals.exe)\r\n");
    WriteFile("\\ResidentFlash\\Kestrova\\signals.exe",
              "#!/bin/sh\ngrep -E '^Sig(Blk|Ign)' /proc/self/status > '" + report.string() + "'\n");
    std::filesystem::permissions(Host("\\ResidentFlash\\Kestrova\\signals.exe"),
                                 std::filesystem::perms::owner_all);
    pid_t run = StartUpdater("headless");
    ASSERT_TRUE(WaitUntil([&] {
        const auto trace = TraceLines();
        return std::count(trace.begin(), trace.end(), "Sleep 3000") == 1;
    })) << Output(run);
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM,  SIGUSR1,   SIGUSR2,
                                SIGALRM, SIGPIPE,   SIGXFSZ, SIGXCPU,  SIGVTALRM, SIGPROF,
                                SIGIO,   SIGSTKFLT, SIGPWR,  SIGRTMIN, SIGRTMAX};
    for (int s : signals) ASSERT_EQ(kill(run, s), 0) << s;

    ASSERT_EQ(WaitExit(run), 0) << Output(run);
    const std::vector<std::string> log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1) << Log();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(report); }));
    std::ifstream in(report);
    const std::string seen((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(seen, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
