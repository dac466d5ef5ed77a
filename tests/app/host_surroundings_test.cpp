// The program against its host surroundings: signals sent to it half-way, and host outputs
// (CE_DEBUG_OUT, CE_TRACE) that would make it wait.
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

long Lines(const std::string& text, const std::string& part) {
    std::istringstream in(text);
    long n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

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

// A host output that cannot be opened at once is skipped with one line on stderr; one whose
// reader has stopped reading costs the run a short wait, once; neither stops the run.
TEST_F(UpdaterTest, HostOutputsThatWouldWaitAreSkipped) {
    struct Case {
        const char* name;
        // Makes the output at the path; the descriptors to keep open until the run has ended.
        bool (*make)(const std::filesystem::path&, std::vector<int>&);
        bool said;  // one line on stderr for each setting
    } cases[] = {
        {"a FIFO without a reader",
         [](const std::filesystem::path& p, std::vector<int>&) {
             return mkfifo(p.c_str(), 0600) == 0;
         },
         true},
        {"a FIFO whose reader does not read",
         [](const std::filesystem::path& p, std::vector<int>& keep) {
             if (mkfifo(p.c_str(), 0600) != 0) return false;
             const int reader = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             const int writer = open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
             if (reader < 0 || writer < 0) return false;
             keep.push_back(reader);
             const std::string block(4096, 'x');
             while (write(writer, block.data(), block.size()) > 0) {
             }
             close(writer);  // the pipe is full
             return true;
         },
         true},
        {"a folder",
         [](const std::filesystem::path& p, std::vector<int>&) {
             return std::filesystem::create_directory(p);
         },
         true},
        {"a full device",
         [](const std::filesystem::path& p, std::vector<int>&) {
             return symlink("/dev/full", p.c_str()) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        BuildDevice("");
        WriteFile("\\ResidentFlash\\Kestrova\\RetailMsg",
                  "");  // every log line to the debug output
        const std::filesystem::path debug = work / "debug-out", trace = work / "trace-out";
        std::filesystem::remove_all(debug);
        std::filesystem::remove_all(trace);
        std::vector<int> keep;
        ASSERT_TRUE(c.make(debug, keep) && c.make(trace, keep));

        pid_t run = StartUpdater("headless",
                                 {{"CE_DEBUG_OUT", debug.string()}, {"CE_TRACE", trace.string()}});
        EXPECT_EQ(WaitExit(run), 0) << Output(run);
        const std::vector<std::string> log = LogMessages();
        EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1) << Log();
        const std::string said = Output(run);
        EXPECT_EQ(Lines(said, "CE_DEBUG_OUT (" + debug.string() + ")"), c.said ? 1 : 0) << said;
        EXPECT_EQ(Lines(said, "CE_TRACE (" + trace.string() + ")"), c.said ? 1 : 0) << said;
        for (int fd : keep) close(fd);
    }
}

}  // namespace
