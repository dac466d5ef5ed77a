// Power cuts during the update run. The device runs the whole update again after a cut, so a
// run cut short at any change of the file system, followed by a complete run, must leave the
// same trees as one uninterrupted run, and no file may ever be left half-written.
//
// The cut is a forked child that runs the update and ends itself with _exit() at the n-th
// change, before it acts: nothing of the child is cleaned up, as after a real power loss. Cuts
// at random moments kill the child from outside instead (SIGKILL), wherever it is: inside a
// copy of a large file as well as between calls. UPDATER_TEST_SEED replays a run of random cuts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "device_fixture.h"
#include "patience.h"
#include "patch/UpdateRun.h"
#include "run_harness.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr int kCut = 86;
constexpr int kRanToTheEnd = 87;
constexpr int kNeverEnded = -2;

// The child's end, waited for no longer than the tests' patience: a child stuck (say, on a lock
// that a thread of the parent held when it forked) is killed and reported, never waited on.
// The exit status, 128 + the signal, or kNeverEnded.
int WaitChild(pid_t pid) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(testing_support::Patience());
        ended = poll(&p, 1, static_cast<int>(ms.count())) == 1;
        close(pidfd);
    }
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) return kNeverEnded;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

unsigned SeedOfThisRun() {
    if (const char* given = std::getenv("UPDATER_TEST_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// Large enough that a copy cut short would show; "big" files are large enough that a cut at a
// random moment often falls inside their copy.
std::string Content(const std::string& tag) {
    const std::size_t size = tag.starts_with("big") ? 2 * 1024 * 1024 : 64 * 1024;
    std::string s;
    s.reserve(size + tag.size() + 1);
    while (s.size() < size) s += tag + ";";
    return s;
}

const char* const kFolders[] = {"\\ResidentFlash\\Update", "\\SDMMC\\AirUpdate",
                                "\\ResidentFlash\\Kestrova", "\\Windows"};

const char kPatchList[] =
    "KILL(Ombrelatch)\r\n"
    "RMDIR(\\ResidentFlash\\Kestrova\\old)\r\n"
    "MKDIR(\\Windows\\lib)\r\n"
    "RM(\\ResidentFlash\\Kestrova\\old.dll)\r\n"
    "CP(a.dll)(\\Windows)\r\n"
    "CP(lib\\c.dll)(\\Windows)\r\n"
    "WAITREBOOT(100)\r\n";

class InterruptTest : public testing_support::DeviceTest {
  protected:
    void Stage(const std::string& patchList) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        MakeDir("\\ResidentFlash\\Log");
        MakeDir("\\SDMMC");
        MakeDir("\\Windows");
        WriteFile("\\ResidentFlash\\Update\\a.dll", Content("new a"));
        WriteFile("\\ResidentFlash\\Update\\b.dll", Content("new b"));
        WriteFile("\\ResidentFlash\\Update\\lib\\c.dll", Content("new c"));
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", patchList);
        WriteFile("\\ResidentFlash\\Kestrova\\b.dll", Content("old b"));
        WriteFile("\\ResidentFlash\\Kestrova\\old.dll", Content("old"));
        WriteFile("\\ResidentFlash\\Kestrova\\old\\o1.dll", Content("old o1"));
        WriteFile("\\ResidentFlash\\Kestrova\\old\\o2.dll", Content("old o2"));
        WriteFile("\\Windows\\a.dll", Content("old windows a"));
    }

    // The same, with two large staged files, one of them replacing an installed one.
    void StageLarge() {
        Stage(kPatchList);
        WriteFile("\\ResidentFlash\\Update\\big1.dat", Content("big new 1"));
        WriteFile("\\ResidentFlash\\Update\\big2.dat", Content("big new 2"));
        WriteFile("\\ResidentFlash\\Kestrova\\big1.dat", Content("big old 1"));
    }

    // Path -> the version a file holds ("new a", "old b", ...), "/" for a folder, or "torn".
    Files Snapshot() const {
        Files all;
        for (const char* folder : kFolders)
            for (const auto& [path, content] : Tree(folder))
                all[folder + ("\\" + path)] = Version(content);
        return all;
    }

    static std::string Version(const std::string& content) {
        if (content == "/" || content == kPatchList) return content == "/" ? "/" : "patch list";
        const std::string tag = content.substr(0, content.find(';'));
        return Content(tag) == content ? tag : "torn";
    }

    // The calls that change the file system, in order, during one complete run.
    std::vector<std::string> CompleteRun() {
        std::vector<std::string> calls;
        ce::host::SetMutationHook([&calls](const char* call) { calls.emplace_back(call); });
        run_harness::RunOutcome outcome = run_harness::RunUpdateWithWindow();
        ce::host::SetMutationHook(nullptr);
        EXPECT_EQ(outcome.destroysHandled, 1);
        return calls;
    }

    // Runs the update in a child that dies just before its n-th change; the exit status.
    static int CutRun(int n) {
        pid_t pid = fork();
        if (pid == 0) {
            int seen = 0;
            ce::host::SetMutationHook([&seen, n](const char*) {
                if (++seen == n) _exit(kCut);
            });
            RunUpdate(nullptr);
            _exit(kRanToTheEnd);
        }
        return WaitChild(pid);
    }

    // Runs the update in a child and kills it `after` into its run, or lets it end; the exit
    // status, or the signal as 128 + n. insideRun: the kill fell after the run had begun.
    static int KilledRun(std::chrono::microseconds after, bool& insideRun) {
        int started[2];
        if (pipe2(started, O_CLOEXEC) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(started[0]);
            const char begun = 1;
            if (write(started[1], &begun, 1) != 1) _exit(1);
            RunUpdate(nullptr);
            _exit(kRanToTheEnd);
        }
        close(started[1]);
        // The delay picks the moment of the cut; nothing waits here for the child to get anywhere.
        std::this_thread::sleep_for(after);
        kill(pid, SIGKILL);
        const int status = WaitChild(pid);
        char begun = 0;
        insideRun = status == 128 + SIGKILL && read(started[0], &begun, 1) == 1;
        close(started[0]);
        return status;
    }
};

TEST_F(InterruptTest, EveryCutConvergesOnTheNextRun) {
    Stage(kPatchList);
    const std::vector<std::string> calls = CompleteRun();
    const Files expected = Snapshot();
    ASSERT_GT(calls.size(), 10u);

    for (size_t n = 1; n <= calls.size(); ++n) {
        SCOPED_TRACE("cut before change " + std::to_string(n) + ", " + calls[n - 1]);
        Stage(kPatchList);
        ASSERT_EQ(CutRun(static_cast<int>(n)), kCut);
        for (const auto& [path, version] : Snapshot()) EXPECT_NE(version, "torn") << path;

        CompleteRun();
        EXPECT_EQ(Snapshot(), expected);
    }
}

TEST_F(InterruptTest, CutsAtRandomMomentsConvergeOnTheNextRun) {
    StageLarge();
    CompleteRun();
    const Files expected = Snapshot();
    // How long one run takes here, so that the cuts spread over the whole of it.
    StageLarge();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(CutRun(0), kRanToTheEnd);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);

    const unsigned seed = SeedOfThisRun();
    std::cout << "random cuts: seed " << seed << ", over " << span.count() << " us\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, span.count());
    int cutInside = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const std::chrono::microseconds at(moment(random));
        SCOPED_TRACE("seed " + std::to_string(seed) + ", cut " + std::to_string(at.count()) +
                     " us into the run");
        StageLarge();
        bool insideRun = false;
        const int status = KilledRun(at, insideRun);
        ASSERT_NE(status, kNeverEnded);
        if (insideRun) ++cutInside;
        for (const auto& [path, version] : Snapshot()) EXPECT_NE(version, "torn") << path;

        CompleteRun();
        EXPECT_EQ(Snapshot(), expected);
    }
    std::cout << "random cuts: " << cutInside << " of 20 fell inside the run\n";
    EXPECT_GT(cutInside, 0);
}

}  // namespace
