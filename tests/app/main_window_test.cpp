// The shell inside one process: its resources, the window procedure's answers, the end of a
// run, and a start that gives way to a running instance.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/MainWindow.h"
#include "ce/host/faults.h"
#include "device_fixture.h"
#include "log/UpdateLog.h"
#include "patience.h"
#include "patch/UpdateRun.h"
#include "screen/ProgressScreen.h"

namespace {

HINSTANCE Instance() {
    return reinterpret_cast<HINSTANCE>(const_cast<ce::ModuleResources*>(&CeModuleResources));
}

class MainWindowTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        MakeDir("\\ResidentFlash\\Log");
        static ATOM atom = [] {
            WNDCLASSW wc;
            std::memset(&wc, 0, sizeof wc);
            wc.lpfnWndProc = DefWindowProcW;
            wc.lpszClassName = u"SHELLTEST";
            return RegisterClassW(&wc);
        }();
        ASSERT_NE(atom, 0);
        // A plain window to hand to MainWndProc, so that no update run starts.
        window = CreateWindowExW(0, u"SHELLTEST", u"Shell test", 0, 0, 0, 800, 480, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        DestroyWindow(window);
        DeviceTest::TearDown();
    }
    std::string LogFile() const { return ReadFile("\\ResidentFlash\\Log\\updater-2026121310.log"); }

    HWND window = nullptr;
};

TEST_F(MainWindowTest, ResourcesNameTheWindowAndItsClass) {
    WCHAR buffer[100];
    EXPECT_EQ(LoadStringW(Instance(), 1, buffer, 100), 7);
    EXPECT_EQ(std::u16string(buffer), u"Updater");
    EXPECT_EQ(LoadStringW(Instance(), 2, buffer, 100), 7);
    EXPECT_EQ(std::u16string(buffer), u"UPDATER");
    EXPECT_NE(LoadIconW(Instance(), MAKEINTRESOURCE(101)), nullptr);
}

TEST_F(MainWindowTest, AnswersOfTheWindowProcedure) {
    struct Case {
        const char* name;
        UINT message;
        WPARAM wParam;
        LRESULT result;
        int gaugeStep;
    } cases[] = {
        {"erase draws nothing and says so", WM_ERASEBKGND, 0, 1, 0},
        {"animation tick", WM_TIMER, ANIMATION_TIMER_ID, 0, 1},
        {"another timer", WM_TIMER, 7, 0, 0},
        // The number the window posts itself when no worker thread could be started; sent by
        // anyone else it is the default procedure's and runs no update.
        {"another program's WM_USER + 1", WM_USER + 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        BYTE before = GetGaugeFrame();
        EXPECT_EQ(MainWndProc(window, c.message, c.wParam, 0), c.result) << c.name;
        EXPECT_EQ(static_cast<BYTE>(GetGaugeFrame() - before), c.gaugeStep) << c.name;
    }
    EXPECT_EQ(LogFile(), "");

    // Only the end of the run closes the window: a close asked by anyone else is held.
    EXPECT_EQ(MainWndProc(window, WM_CLOSE, 0, 0), 0);
    EXPECT_TRUE(IsWindow(window));
}

// The run's own WM_DESTROY writes the end banner and ends the loop, once; before the run is over a
// WM_DESTROY (another program's) does neither.
TEST_F(MainWindowTest, DestroyWritesTheEndBannerOnceTheRunIsOver) {
    MSG msg;
    ASSERT_FALSE(IsUpdateRunOver());
    EXPECT_EQ(MainWndProc(window, WM_DESTROY, 0, 0), 0);
    EXPECT_EQ(LogFile(), "");
    // A due timer comes after a quit, had one been posted.
    ASSERT_NE(SetTimer(window, 9, 10, nullptr), 0u);
    clock.Advance(10);
    EXPECT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    KillTimer(window, 9);

    // An update of nothing (no window to tell): the run is over; its own lines are not looked at.
    RunUpdate(nullptr);
    ASSERT_TRUE(IsUpdateRunOver());
    ASSERT_TRUE(DeleteFileW(u"\\ResidentFlash\\Log\\updater-2026121310.log"));
    EXPECT_EQ(MainWndProc(window, WM_DESTROY, 0, 0), 0);
    EXPECT_EQ(MainWndProc(window, WM_DESTROY, 0, 0), 0);
    const std::string stamp = "2026/12/13 10:00:00 [Updater]";
    const std::string row = std::string(63, '#') + "\r\n";
    EXPECT_EQ(LogFile(), stamp + row + stamp +
                             "<I> ####################### Updater End "
                             "#######################\r\n" +
                             stamp + row);
    std::memset(&msg, 0xff, sizeof msg);
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 0u);
}

// Set when the message the window posts itself without a worker came back and the whole run took
// place inside its dispatch, on the window's own thread.
bool ranInsideItsOwnMessage = false;

LRESULT ProgressWindowWatched(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const BOOL overBefore = IsUpdateRunOver();
    const LRESULT result = MainWndProc(hWnd, message, wParam, lParam);
    if (message == WM_USER + 1 && !overBefore && IsUpdateRunOver()) ranInsideItsOwnMessage = true;
    return result;
}

// No worker thread can be started (a device out of memory): WM_CREATE still returns at once, the
// update runs on the window's thread once its message loop turns, and the window still closes at
// the run's end. In a fresh process, as a window starts one update per process.
TEST_F(MainWindowTest, RunsTheUpdateItselfWhenNoWorkerCanBeStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A loop that nothing ends fails here instead of holding the run.
            alarm(static_cast<unsigned>(testing_support::Patience().count()));
            ce::host::SetThreadsRefused(true);
            const std::string failure = [&]() -> std::string {
                WNDCLASSW wc;
                std::memset(&wc, 0, sizeof wc);
                wc.lpfnWndProc = ProgressWindowWatched;
                wc.lpszClassName = u"UPDATERTEST";
                if (!RegisterClassW(&wc)) return "no class";
                HWND progress = CreateWindowExW(0, u"UPDATERTEST", u"Updater", WS_VISIBLE, 0, 0,
                                                800, 480, nullptr, nullptr, Instance(), nullptr);
                if (!progress) return "no window";
                if (IsUpdateRunOver()) return "the run took place inside WM_CREATE";
                MSG msg;
                while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
                if (!ranInsideItsOwnMessage) return "the run did not take place on this thread";
                // Every step, from the first to the last, between the banners.
                const std::string log = LogFile();
                std::size_t at = 0;
                for (const char* line : {"Updater Start", "CPatchList::KILL[329]",
                                         "CPatchList::RUN[342]", "Updater End"}) {
                    at = log.find(line, at);
                    if (at == std::string::npos)
                        return std::string("missing, or out of order: ") + line + "\n" + log;
                }
                return "";
            }();
            std::fputs(failure.c_str(), stderr);
            // _exit skips the fixture's end: the child's own device root goes first.
            TearDown();
            _exit(failure.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(MainWindowTest, StartGivesWayWhileTheGuardIsHeld) {
    HANDLE running = CreateMutexW(nullptr, FALSE, u"Updater");
    ASSERT_NE(running, nullptr);
    WriteFile("\\ResidentFlash\\Kestrova\\RetailMsg", "");
    SetDebugMirror(0);

    EXPECT_EQ(InitInstance(Instance(), SW_SHOW), 0);
    EXPECT_EQ(GetDebugMirror(), 0);  // the marker is not even looked at
    EXPECT_FALSE(Exists("\\ResidentFlash\\Log\\updater-2026121310.log"));
    CloseHandle(running);
}

}  // namespace
