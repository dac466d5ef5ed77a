// The whole program as the device runs it: bin/Updater started as a child process on a fresh
// demo device, with stand-in applications as real windows where a display is reachable.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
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

    // A pause after every message; three messages for the window that stays. A window that
    // goes away normally does so within the first pause, but a slow sibling (sanitizers, a
    // loaded machine) may still be there and earn a second message: how many each gets is
    // pinned on the virtual device, whose stand-ins act before every pause (DeviceRun tests).
    std::vector<std::string> trace = TraceLines();
    long messages = 0;
    for (const char* title : {"Ombrelatch", "Kestrova", "Ferrowind", "Caskiver"}) {
        long sent = Count(trace, "SendNotifyMessageW ", "\"" + std::string(title) + "\" 0x2");
        EXPECT_GE(sent, 1) << title;
        messages += sent;
    }
    EXPECT_EQ(Count(trace, "SendNotifyMessageW ", "\"Lindquarrel\" 0x2"), 3);
    EXPECT_EQ(Count(trace, "Sleep 1000"), messages + 3);
    EXPECT_EQ(Count(trace, "SendMessageW \"Updater\" 0x2 0 0"), 1);
    EXPECT_EQ(Count(trace, "CreateProcessW \\ResidentFlash\\Kestrova\\Kestrova.exe"), 1);
    EXPECT_EQ(Count(trace, "PlaySoundW \\ResidentFlash\\Kestrova\\sound\\call_6"), 2);

    for (pid_t gone : {ombrelatch, kestrova, caskiver})
        EXPECT_EQ(WaitExit(gone, testing_support::Patience()), 0) << Output(gone);
    EXPECT_NE(WaitExit(ferrowind, testing_support::Patience()), -1);
    EXPECT_TRUE(Running(lindquarrel));

    // The main application was started again and shows its window.
    ASSERT_EQ(RestartedKestrovaPids().size(), 1u);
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
    EXPECT_EQ(WaitExit(second, testing_support::Patience()), 0) << Output(second);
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
    EXPECT_EQ(WaitExit(second, testing_support::Patience()), 0) << Output(second);
    EXPECT_EQ(Log(), logBefore);

    ASSERT_EQ(WaitExit(first), 0) << Output(first);
    EXPECT_EQ(WaitExit(ombrelatch, testing_support::Patience()), 0) << Output(ombrelatch);
    EXPECT_NE(Output(ombrelatch).find("\"Ombrelatch\": WM_DESTROY, ending"), std::string::npos)
        << Output(ombrelatch);
    // The sibling goes within the first pause, but a slow one (sanitizers, a loaded machine)
    // may still be there and earn a second message, never a fourth; every message is its own.
    std::vector<std::string> trace = TraceLines();
    const long sent = Count(trace, "SendNotifyMessageW ");
    EXPECT_GE(sent, 1);
    EXPECT_EQ(Count(trace, "SendNotifyMessageW ", "\"Ombrelatch\" 0x2 0 0"), sent);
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
    ASSERT_EQ(RestartedKestrovaPids().size(), 1u);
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

TEST_F(UpdaterTest, UnusableDeviceSettingEndsWithTwoAndTouchesNothing) {
    BuildDevice("");
    auto before = Tree("\\");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* says;
    } cases[] = {
        {"no CE_ROOT", {{"CE_ROOT", ""}}, "CE_ROOT"},
        {"CE_ROOT names a file",
         {{"CE_ROOT", Host("\\ResidentFlash\\Kestrova\\Kestrova.dll").string()}},
         "CE_ROOT"},
        {"CE_ROOT names nothing", {{"CE_ROOT", (work / "missing").string()}}, "CE_ROOT"},
        {"CE_ACP is no number", {{"CE_ACP", "abc"}}, "CE_ACP (abc)"},
        {"CE_ACP names no code page", {{"CE_ACP", "12345"}}, "CE_ACP (12345)"},
        {"CE_ACP with a digit missing", {{"CE_ACP", "94"}}, "CE_ACP (94)"},
        {"CE_ACP is UTF-16", {{"CE_ACP", "1200"}}, "CE_ACP (1200)"},
        {"CE_ACP is UTF-16 big-endian", {{"CE_ACP", "1201"}}, "CE_ACP (1201)"},
        {"CE_ACP is UTF-32", {{"CE_ACP", "12000"}}, "CE_ACP (12000)"},
        {"CE_ACP is UTF-7", {{"CE_ACP", "65000"}}, "CE_ACP (65000)"},
        {"CE_STORE names no store", {{"CE_STORE", "ram"}}, "CE_STORE (ram)"},
    };
    for (const Case& c : cases) {
        pid_t run = StartUpdater("headless", c.env);
        EXPECT_EQ(WaitExit(run), 2) << c.name;
        std::string said = Output(run);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
    }
    EXPECT_EQ(Tree("\\"), before);
    EXPECT_FALSE(std::filesystem::exists(tracePath));
    EXPECT_FALSE(std::filesystem::exists(work / "missing"));
}

// The program against what its surroundings may do to it: its own output closed or limited,
// messages from other programs, special files in the device tree.

// Every entry of the log is whole: its stamp, and its CR LF.
void ExpectWholeEntries(const std::string& log) {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Updater\])");
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "an entry without its line end: " << log.substr(at);
        const std::string entry = log.substr(at, end - at);
        EXPECT_TRUE(entry.size() >= 29 && std::regex_match(entry.substr(0, 29), stamp)) << entry;
        at = end + 2;
    }
}

TEST_F(UpdaterTest, OwnOutputClosedOrLimitedFailsItsWritesAndTheRunGoesOn) {
    struct Case {
        const char* name;
        bool closedPipe;        // stdout and stderr: a pipe whose reader has gone
        const char* fileLimit;  // "ulimit -f" blocks of 512 bytes, or null
    } cases[] = {
        {"debug output to a closed pipe", true, nullptr},
        {"a file-size limit below a staged file", false, "64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        BuildDevice("");
        // The log mirrored to the debug output, which is standard error.
        WriteFile("\\ResidentFlash\\Kestrova\\RetailMsg", "");
        int fds[2] = {-1, -1};
        pid_t run;
        if (c.closedPipe) {
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            close(fds[0]);
            run = Start({bin + "/Updater"}, "headless", {}, fds[1]);
            close(fds[1]);
        } else {
            run =
                Start({"/bin/sh", "-c", std::string("ulimit -f ") + c.fileLimit + " && exec \"$0\"",
                       bin + "/Updater"},
                      "headless");
        }
        ASSERT_EQ(WaitExit(run), 0) << Output(run);
        std::vector<std::string> log = LogMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1) << Log();
        EXPECT_EQ(ReadFile("\\ResidentFlash\\Kestrova\\Kestrova.dll"), "Kestrova core 2.4.0\n");
        EXPECT_EQ(RestartedKestrovaPids().size(), 1u);
        if (c.fileLimit) {
            // The file beyond the limit fails as on a full disk, and leaves nothing torn.
            ExpectInOrder(
                log, {"CPatchList::CP[450] 결과[0] Src파일[\\ResidentFlash\\Update\\maps.dat]",
                      "CPatchList::CP[450] 결과[0] Src파일[\\ResidentFlash\\Update\\maps.dat]"});
            EXPECT_FALSE(Exists("\\ResidentFlash\\Kestrova\\maps.dat"));
            EXPECT_FALSE(Exists("\\SDMMC\\AirUpdate\\maps.dat"));
        }
        for (pid_t p : KestrovaPids()) kill(p, SIGKILL);
    }
}

// What any run of the device must show: one start, the whole update, one end after its last step,
// the main application started once.
void ExpectOneWholeRun(const std::vector<std::string>& log, const std::vector<std::string>& trace,
                       const std::string& all) {
    EXPECT_EQ(std::count(log.begin(), log.end(), kStart), 1) << all;
    EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), 1) << all;
    EXPECT_EQ(Count(log, "<I> CPatchList::KILL[329]"), 5) << all;
    ExpectInOrder(log, {"CPatchList::SLEEP[306]",
                        "결과[1] EXE 파일이름[\\ResidentFlash\\Kestrova\\Kestrova.exe]", kEnd});
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{kRow, kEnd, kRow}));
    EXPECT_EQ(Count(trace, "CreateProcessW \\ResidentFlash\\Kestrova\\Kestrova.exe"), 1);
    EXPECT_EQ(Count(trace, "SendMessageW \"Updater\" 0x2 0 0"), 1);
}

// Messages of other programs while the update works: none ends the run early, makes it look
// finished, runs it again or ends the program without its end.
TEST_F(UpdaterTest, AnotherProgramsMessagesNeitherCutNorRepeatTheRun) {
    struct Case {
        const char* how;  // sibling's "--send" (sent) or "--post"
        const char* message;
        const char* name;
    } cases[] = {
        {"--send", "0x10", "WM_CLOSE"},
        {"--post", "0x10", "posted WM_CLOSE"},
        {"--send", "0x2", "WM_DESTROY"},
        {"--post", "0x2", "posted WM_DESTROY"},
        {"--post", "0x12", "WM_QUIT"},
        {"--send", "0x12", "sent WM_QUIT"},
        {"--send", "0x1", "WM_CREATE"},
        {"--post", "0x1", "posted WM_CREATE"},
        {"--send", "0x401", "WM_USER + 1, the window's own request to run the update here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::filesystem::remove(tracePath);
        BuildDevice("SLEEP(4000)\r\n");
        WriteFile("\\ResidentFlash\\Kestrova\\RetailMsg", "");  // the worker logs twice per line
        pid_t run = StartUpdater("headless");
        ASSERT_TRUE(WaitUntil([&] { return Count(TraceLines(), "Sleep 4000") == 1; }))
            << Output(run);
        pid_t sender = Start({bin + "/sibling", c.how, c.message, "Updater"}, "headless");
        ASSERT_EQ(WaitExit(sender), 0) << Output(sender);
        // The message arrived while the update was still at work.
        EXPECT_TRUE(Running(run));
        EXPECT_EQ(Log().find("Updater End"), std::string::npos);

        ASSERT_EQ(WaitExit(run), 0) << Output(run);
        EXPECT_EQ(Output(run).find("Sanitizer"), std::string::npos) << Output(run);
        ExpectOneWholeRun(LogMessages(), TraceLines(), Log());
        ExpectWholeEntries(Log());
        EXPECT_EQ(RestartedKestrovaPids().size(), 1u);
        for (pid_t p : KestrovaPids()) kill(p, SIGKILL);
    }
}

// The same on an X server, where any client of the server may send the window a ClientMessage
// (the window manager's close, or the platform's former message type forged by any user's client),
// and where the server itself may go away.
TEST_F(UpdaterTest, XClientsAndTheXServerNeitherCutNorRepeatTheRun) {
    struct Case {
        const char* name;
        const char* type;  // of the ClientMessage; null: the X server is killed instead
        std::vector<long> data;
        const char* atomFirst;
    } cases[] = {
        {"the window manager's close", "WM_PROTOCOLS", {0}, "WM_DELETE_WINDOW"},
        // Message number, wParam, lParam, posted.
        {"a forged WM_DESTROY", "_CE_MESSAGE", {0x2, 0, 0, 0}, nullptr},
        {"a forged posted WM_QUIT", "_CE_MESSAGE", {0x12, 0, 0, 1}, nullptr},
        {"a forged posted WM_CREATE", "_CE_MESSAGE", {0x1, 0, 0, 1}, nullptr},
        {"the X server killed", nullptr, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!StartDisplay()) GTEST_SKIP() << "no X server to start (Xvfb)";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::filesystem::remove(tracePath);
        BuildDevice("SLEEP(4000)\r\n");
        pid_t run = StartUpdater("x11");
        ASSERT_TRUE(WaitUntil([&] { return Count(TraceLines(), "Sleep 4000") == 1; }))
            << Output(run);
        ASSERT_TRUE(WaitUntil([&] { return XWindowExists("Updater"); }));
        if (c.type) {
            ASSERT_TRUE(SendXClientMessage("Updater", c.type, c.data, c.atomFirst));
        } else {
            StopDisplay();
        }
        // What came arrived while the update was still at work.
        EXPECT_TRUE(Running(run));
        EXPECT_EQ(Log().find("Updater End"), std::string::npos);

        ASSERT_EQ(WaitExit(run), 0) << Output(run);
        EXPECT_EQ(Output(run).find("Sanitizer"), std::string::npos) << Output(run);
        ExpectOneWholeRun(LogMessages(), TraceLines(), Log());
        EXPECT_EQ(RestartedKestrovaPids().size(), 1u);
        for (pid_t p : KestrovaPids()) kill(p, SIGKILL);
        if (!c.type) {
            EXPECT_NE(Output(run).find("the X display is gone"), std::string::npos) << Output(run);
        }
        StopDisplay();
    }
}

// FIFOs and device nodes in every place the run reads or writes: the run neither waits for them
// nor reads them without end; it skips them and does the rest.
struct SpecialKind {
    const char* name;  // also the case's name
    bool (*make)(const std::filesystem::path&);
};

const SpecialKind kSpecialKinds[] = {
    {"Fifos", [](const std::filesystem::path& p) { return mkfifo(p.c_str(), 0666) == 0; }},
    {"ZeroDevices",
     [](const std::filesystem::path& p) {
         return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
     }},
};

class SpecialFilesRun : public UpdaterTest, public testing::WithParamInterface<SpecialKind> {};

TEST_P(SpecialFilesRun, InTheDeviceNeitherHangNorStopTheRun) {
    const SpecialKind& kind = GetParam();
    BuildDevice("");
    // The log files of this hour and the next, by the host's local time as the program reads it.
    std::vector<std::string> places = {
        "\\ResidentFlash\\Update\\special.dat", "\\ResidentFlash\\Update\\patch_list.txt",
        "\\ResidentFlash\\Kestrova\\Kestrova.exe", "\\ResidentFlash\\Kestrova\\sound\\call_60.wav",
        "\\ResidentFlash\\Kestrova\\image\\update_bg.jpg"};
    const std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 3600}) {
        std::tm local{};
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "\\ResidentFlash\\Log\\updater-%Y%m%d%H.log", &local);
        places.push_back(name);
    }
    for (const std::string& place : places) {
        std::filesystem::remove(Host(place));
        if (!kind.make(Host(place)))
            GTEST_SKIP() << "this host cannot make one: " << std::strerror(errno);
    }

    pid_t run = StartUpdater("headless");
    ASSERT_EQ(WaitExit(run), 0) << Output(run);
    EXPECT_EQ(ReadFile("\\ResidentFlash\\Kestrova\\Kestrova.dll"), "Kestrova core 2.4.0\n");
    EXPECT_EQ(ReadFile("\\SDMMC\\AirUpdate\\Kestrova.dll"), "Kestrova core 2.4.0\n");
    for (const char* copy :
         {"\\SDMMC\\AirUpdate\\special.dat", "\\ResidentFlash\\Kestrova\\special.dat"})
        EXPECT_FALSE(Exists(copy)) << copy;
    std::vector<std::string> trace = TraceLines();
    EXPECT_EQ(Count(trace, "CreateProcessW \\ResidentFlash\\Kestrova\\Kestrova.exe"), 1);
    EXPECT_EQ(Count(trace, "SendMessageW \"Updater\" 0x2 0 0"), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFilesRun, testing::ValuesIn(kSpecialKinds),
                         [](const testing::TestParamInfo<SpecialKind>& c) { return c.param.name; });

}  // namespace
