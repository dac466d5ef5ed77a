// The whole program as the device runs it: bin/Updater started as a child process on a fresh
// demo device, with stand-in applications as real windows where a display is reachable.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "e2e_support.h"

namespace {

using e2e::UpdaterTest;
using e2e::WaitUntil;
using testing_support::Cp949;

const std::string kRow(63, '#');
const std::string kStart = "<I> ####################### Updater Start #######################";
const std::string kEnd = "<I> ####################### Updater End #######################";

// Each pattern (UTF-8, compared in code page 949) in a later message than the one before.
void ExpectInOrder(const std::vector<std::string>& messages,
                   const std::vector<std::string>& patterns) {
    auto at = messages.begin();
    for (const std::string& pattern : patterns) {
        std::string bytes = Cp949(pattern);
        at = std::find_if(at, messages.end(),
                          [&](const std::string& m) { return m.find(bytes) != std::string::npos; });
        ASSERT_NE(at, messages.end()) << "missing, or out of order: " << pattern;
        ++at;
    }
}

long Count(const std::vector<std::string>& lines, const std::string& prefix,
           const std::string& part = "") {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
    });
}

long Position(const std::vector<std::string>& order, const std::string& title) {
    auto it = std::find(order.begin(), order.end(), title);
    return it == order.end() ? -1 : it - order.begin();
}

TEST_F(UpdaterTest, WholeRunClosesTheApplicationsAndRestartsTheMainOne) {
    if (!StartDisplay()) GTEST_SKIP() << "no X server to start (Xvfb)";
    BuildDevice(
        "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
        "CP(navi_plugin.dll)(\\ResidentFlash\\Kestrova\\plugins)\r\n"
        "RUN(\\ResidentFlash\\Kestrova\\postinstall.exe)\r\n");
    pid_t ombrelatch = StartSibling("Ombrelatch");
    pid_t kestrova = StartSibling("Kestrova");
    // A client of another toolkit, which takes part in WM_DELETE_WINDOW.
    pid_t ferrowind = Start({"/usr/bin/xlogo", "-title", "Ferrowind"}, "x11");
    ASSERT_TRUE(WaitUntil([&] { return XWindowExists("Ferrowind"); }));
    pid_t lindquarrel = StartSibling("--stay Lindquarrel");
    pid_t caskiver = StartSibling("Caskiver");

    pid_t updater = StartUpdater("x11");
    ASSERT_EQ(WaitExit(updater), 0) << Output(updater);

    std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 6u) << Log();
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
              (std::vector<std::string>{kRow, kStart, kRow}));
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{kRow, kEnd, kRow}));
    EXPECT_EQ(std::count(log.begin(), log.end(), kStart), 1);
    ExpectInOrder(
        log, {
                 "CPatchList::KILL[329] 종료 윈도우이름[Ombrelatch]",
                 "CPatchList::KILL[329] 종료 윈도우이름[Kestrova]",
                 "CPatchList::KILL[329] 종료 윈도우이름[Ferrowind]",
                 "CPatchList::KILL[329] 종료 윈도우이름[Lindquarrel]",
                 "CPatchList::KILL[329] 종료 윈도우이름[Caskiver]",
                 "Dst경로[\\SDMMC\\AirUpdate]",
                 "CPatchList::MKDIR[412] 결과[1]",
                 "CPatchList::CP[450] 결과[1] Src파일[\\ResidentFlash\\Update\\navi_plugin.dll]",
                 "Dst경로[\\ResidentFlash\\Kestrova]",
                 "EXE 파일이름[\\ResidentFlash\\Kestrova\\postinstall.exe]",
                 "DELETE 파일이름[\\ResidentFlash\\Update\\patch_list.txt]",
                 "DELETE 파일이름[\\ResidentFlash\\Kestrova\\patch_list.txt]",
                 "결과[1] EXE 파일이름[\\ResidentFlash\\Kestrova\\Kestrova.exe]",
             });

    // One message and one pause for each window that went away, three for the one that stays.
    std::vector<std::string> trace = TraceLines();
    for (const char* title : {"Ombrelatch", "Kestrova", "Ferrowind", "Caskiver"})
        EXPECT_EQ(Count(trace, "SendNotifyMessageW ", "\"" + std::string(title) + "\" 0x2"), 1)
            << title;
    EXPECT_EQ(Count(trace, "SendNotifyMessageW ", "\"Lindquarrel\" 0x2"), 3);
    EXPECT_EQ(Count(trace, "Sleep 1000"), 7);
    EXPECT_EQ(Count(trace, "SendMessageW \"Updater\" 0x2 0 0"), 1);
    EXPECT_EQ(Count(trace, "CreateProcessW \\ResidentFlash\\Kestrova\\Kestrova.exe"), 1);
    EXPECT_EQ(Count(trace, "PlaySoundW \\ResidentFlash\\Kestrova\\sound\\call_6"), 2);

    for (pid_t gone : {ombrelatch, kestrova, caskiver})
        EXPECT_EQ(WaitExit(gone, std::chrono::seconds(30)), 0) << Output(gone);
    EXPECT_NE(WaitExit(ferrowind, std::chrono::seconds(30)), -1);
    EXPECT_TRUE(Running(lindquarrel));

    // The main application was started again and shows its window.
    ASSERT_EQ(KestrovaPids().size(), 1u);
    EXPECT_EQ(kill(KestrovaPids()[0], 0), 0);
    EXPECT_TRUE(WaitUntil([&] { return XWindowExists("Kestrova"); }));

    EXPECT_EQ(ReadFile("\\ResidentFlash\\Kestrova\\Kestrova.dll"), "Kestrova core 2.4.0\n");
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Kestrova\\plugins\\navi_plugin.dll"),
              "navigation plug-in 1.2\n");
    EXPECT_FALSE(Exists("\\ResidentFlash\\Update\\navi_plugin.dll"));
    EXPECT_TRUE(Exists("\\ResidentFlash\\Kestrova\\postinstall.log"));
    EXPECT_TRUE(Exists("\\SDMMC\\AirUpdate\\patch_list.txt"));
    EXPECT_TRUE(Exists("\\SDMMC\\AirUpdate\\navi_plugin.dll"));
    EXPECT_FALSE(Exists("\\ResidentFlash\\Kestrova\\patch_list.txt"));
    EXPECT_FALSE(Exists("\\ResidentFlash\\Update\\patch_list.txt"));
}

TEST_F(UpdaterTest, SecondStartRaisesTheRunningOneAndEnds) {
    if (!StartDisplay()) GTEST_SKIP() << "no X server to start (Xvfb)";
    BuildDevice("MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\nSLEEP(6000)\r\n");
    pid_t first = StartUpdater("x11");
    ASSERT_TRUE(WaitUntil([&] { return Count(TraceLines(), "Sleep 6000") == 1; })) << Output(first);
    // A window mapped later lies above the progress window, until the second start raises it.
    StartSibling("Cover");
    ASSERT_TRUE(WaitUntil([&] { return XWindowExists("Updater"); }));
    std::string logBefore = Log();
    std::vector<std::string> order = StackingOrder();
    ASSERT_GT(Position(order, "Cover"), Position(order, "Updater"));

    pid_t second = StartUpdater("x11");
    EXPECT_EQ(WaitExit(second, std::chrono::seconds(30)), 0) << Output(second);
    EXPECT_EQ(Log(), logBefore);
    order = StackingOrder();
    EXPECT_GT(Position(order, "Updater"), Position(order, "Cover"));

    ASSERT_EQ(WaitExit(first), 0) << Output(first);
    std::vector<std::string> log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), kStart), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1);
    EXPECT_EQ(log.back(), kRow);
}

// Without a display the programs of the device still see each other's windows.
TEST_F(UpdaterTest, HeadlessRunClosesASiblingAndASecondStartGivesWay) {
    BuildDevice("SLEEP(4000)\r\n");
    pid_t ombrelatch = StartSibling("Ombrelatch", "headless");
    pid_t first = StartUpdater("headless");
    ASSERT_TRUE(WaitUntil([&] { return Count(TraceLines(), "Sleep 4000") == 1; })) << Output(first);
    std::string logBefore = Log();
    pid_t second = StartUpdater("headless");
    EXPECT_EQ(WaitExit(second, std::chrono::seconds(30)), 0) << Output(second);
    EXPECT_EQ(Log(), logBefore);

    ASSERT_EQ(WaitExit(first), 0) << Output(first);
    EXPECT_EQ(WaitExit(ombrelatch, std::chrono::seconds(30)), 0) << Output(ombrelatch);
    EXPECT_NE(Output(ombrelatch).find("\"Ombrelatch\": WM_DESTROY, ending"), std::string::npos)
        << Output(ombrelatch);
    std::vector<std::string> trace = TraceLines();
    EXPECT_EQ(Count(trace, "SendNotifyMessageW "), 1);
    EXPECT_EQ(Count(trace, "SendNotifyMessageW ", "\"Ombrelatch\" 0x2 0 0"), 1);
    std::vector<std::string> log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), kStart), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1);
    ExpectInOrder(log, {"CPatchList::KILL[329] 종료 윈도우이름[Ombrelatch]",
                        "CPatchList::SLEEP[306] Sleep[4000]"});
}

// The bytes of a log entry as the debug output shows them: each byte as one 16-bit unit of the
// same signed value, written as UTF-8.
std::string AsDebugOutput(const std::string& entry) {
    std::string out;
    for (unsigned char b : entry) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            unsigned unit = 0xFF00u | b;
            out += static_cast<char>(0xE0 | (unit >> 12));
            out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

TEST_F(UpdaterTest, MarkerMirrorsTheLogToTheDebugOutputAndEveryRunStartsAfresh) {
    BuildDevice("");
    MakeDir("\\ResidentFlash\\Kestrova\\RetailMsg");  // any kind of entry counts
    std::string debugOut = (work / "debug.txt").string();

    pid_t run = StartUpdater("headless", {{"CE_DEBUG_OUT", debugOut}});
    ASSERT_EQ(WaitExit(run), 0) << Output(run);
    std::string log = Log();
    std::ostringstream all;
    all << std::ifstream(debugOut, std::ios::binary).rdbuf();
    std::istringstream entries(log);
    int lines = 0;
    for (std::string entry; std::getline(entries, entry); ++lines)
        EXPECT_NE(all.str().find(AsDebugOutput(entry)), std::string::npos) << entry;
    EXPECT_GE(lines, 17);  // banners, five KILL lines, two copies, two passes, two RM, RUN

    // The restarted main application still runs while the next start takes place: it must not
    // have inherited the single-instance guard. Without the marker nothing more is mirrored.
    ASSERT_EQ(KestrovaPids().size(), 1u);
    EXPECT_EQ(kill(KestrovaPids()[0], 0), 0);
    std::filesystem::remove(Host("\\ResidentFlash\\Kestrova\\RetailMsg"));
    std::string mirroredBefore = all.str();
    pid_t again = StartUpdater("headless", {{"CE_DEBUG_OUT", debugOut}});
    ASSERT_EQ(WaitExit(again), 0) << Output(again);
    std::vector<std::string> messages = LogMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), kStart), 2);
    std::ostringstream after;
    after << std::ifstream(debugOut, std::ios::binary).rdbuf();
    EXPECT_EQ(after.str().find("Updater Start", mirroredBefore.size()), std::string::npos);
}

TEST_F(UpdaterTest, RunsOnTheMainThreadWhenNoThreadCanBeStarted) {
    BuildDevice("");
    std::filesystem::remove_all(Host("\\ResidentFlash\\Kestrova\\sound"));
    // A stack limit far beyond memory makes every new thread fail, as on a device out of it.
    pid_t run = Start({"/bin/sh", "-c", "ulimit -s 200000000 && exec \"$0\"", bin + "/Updater"},
                      "headless");
    ASSERT_EQ(WaitExit(run), 0) << Output(run);
    std::vector<std::string> log = LogMessages();
    ASSERT_GE(log.size(), 6u) << Log();
    EXPECT_EQ(log[1], kStart);
    EXPECT_EQ(log[log.size() - 2], kEnd);
    ExpectInOrder(log, {"CPatchList::KILL[329] 종료 윈도우이름[Ombrelatch]",
                        "결과[1] EXE 파일이름[\\ResidentFlash\\Kestrova\\Kestrova.exe]"});
}

TEST_F(UpdaterTest, UnusableDeviceSettingEndsWithTwoAndTouchesNothing) {
    BuildDevice("");
    auto before = Tree("\\");
    struct Case {
        const char* name;
        std::string root;
        const char* says;
    } cases[] = {
        {"no CE_ROOT", "", "CE_ROOT"},
        {"CE_ROOT names a file", Host("\\ResidentFlash\\Kestrova\\Kestrova.dll").string(),
         "CE_ROOT"},
        {"CE_ROOT names nothing", (work / "missing").string(), "CE_ROOT"},
    };
    for (const Case& c : cases) {
        pid_t run = StartUpdater("headless", {{"CE_ROOT", c.root}});
        EXPECT_EQ(WaitExit(run), 2) << c.name;
        std::string said = Output(run);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
    }
    EXPECT_EQ(Tree("\\"), before);
    EXPECT_FALSE(std::filesystem::exists(tracePath));
    EXPECT_FALSE(std::filesystem::exists(work / "missing"));
}

}  // namespace
