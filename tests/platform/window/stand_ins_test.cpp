// Stand-in applications on the in-memory screen: found by title, closed or left standing as the
// demo's siblings are, what each received, and that their owner ends them all.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "ce/host/stand_ins.h"
#include "device_fixture.h"

namespace ce::host {
void PrintTo(const ReceivedMessage& m, std::ostream* os) {
    *os << "{0x" << std::hex << m.message << std::dec << ", " << m.wParam << ", " << m.lParam
        << ", tick " << m.tick << "}";
}
}  // namespace ce::host

namespace {

using ce::host::OnDestroy;
using ce::host::ReceivedMessage;
using ce::host::StandIn;
using ce::host::StandInRecord;
using ce::host::StandIns;
using testing_support::DeviceTest;

std::vector<UINT> Messages(const StandInRecord& record) {
    std::vector<UINT> messages;
    for (const ReceivedMessage& m : record.received) messages.push_back(m.message);
    return messages;
}

// From a thread of its own, as the run's worker does: finds the window by its title and sends it
// the message. Whether a window was found.
bool SendByTitle(const char16_t* title, UINT message, WPARAM wParam, LPARAM lParam) {
    bool found = false;
    std::thread worker([&] {
        HWND hWnd = FindWindowW(NULL, title);
        found = hWnd != NULL;
        if (found) {
            EXPECT_EQ(SendMessageW(hWnd, message, wParam, lParam), 0);
        }
    });
    worker.join();
    return found;
}

// Installs a clock for the test's length.
class InstalledClock {
  public:
    explicit InstalledClock(ce::host::Clock& clock) : previous_(ce::host::InstallClock(&clock)) {}
    ~InstalledClock() { ce::host::InstallClock(previous_); }
    InstalledClock(const InstalledClock&) = delete;
    InstalledClock& operator=(const InstalledClock&) = delete;

  private:
    ce::host::Clock* previous_;
};

using StandInsTest = DeviceTest;

TEST_F(StandInsTest, ClosedByTitleFromAnotherThread) {
    struct Case {
        const char* what;
        OnDestroy onDestroy;
        UINT message;
        std::vector<UINT> received;
        bool gone;
    };
    const Case cases[] = {
        {"ends on WM_DESTROY", OnDestroy::Ends, WM_DESTROY, {WM_DESTROY}, true},
        {"stays on WM_DESTROY", OnDestroy::Stays, WM_DESTROY, {WM_DESTROY}, false},
        // DefWindowProcW destroys the window: the WM_DESTROY of that destruction follows.
        {"ends on WM_CLOSE", OnDestroy::Ends, WM_CLOSE, {WM_CLOSE, WM_DESTROY}, true},
        {"stays, but WM_CLOSE destroys", OnDestroy::Stays, WM_CLOSE, {WM_CLOSE, WM_DESTROY}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandIns standIns({{u"Ombrelatch", c.onDestroy}, {u"Kestrova", OnDestroy::Ends}});
        const HWND hWnd = standIns.Record(0).window;
        ASSERT_EQ(FindWindowW(NULL, u"Ombrelatch"), hWnd);

        ASSERT_TRUE(SendByTitle(u"OMBRELATCH", c.message, 7, -3)) << "titles compare without case";
        standIns.Settle();

        const StandInRecord record = standIns.Record(0);
        EXPECT_EQ(Messages(record), c.received);
        ASSERT_FALSE(record.received.empty());
        EXPECT_EQ(record.received[0].wParam, 7u);
        EXPECT_EQ(record.received[0].lParam, -3);
        EXPECT_EQ(record.destroyed, c.gone);
        EXPECT_EQ(record.destroyedAfter, c.gone ? c.received.size() : 0u);
        EXPECT_EQ(FindWindowW(NULL, u"Ombrelatch"), c.gone ? nullptr : hWnd);
        EXPECT_EQ(IsWindow(hWnd), c.gone ? FALSE : TRUE);

        const StandInRecord bystander = standIns.Record(1);
        EXPECT_TRUE(bystander.received.empty());
        EXPECT_FALSE(bystander.destroyed);
        EXPECT_EQ(FindWindowW(NULL, u"Kestrova"), bystander.window);
    }
}

// The run's KILL: find, WM_DESTROY without waiting, a pause of a second, at most three times. On
// the virtual clock the pause costs nothing, and the settling clock gives each stand-in its
// second: the one that ends is gone before the next look, whatever the scheduling.
TEST_F(StandInsTest, KillOnTheVirtualDeviceMeetsEachAsASecondLater) {
    ce::host::UsePrivateScreen(true);
    struct SharedAgain {
        ~SharedAgain() { ce::host::UsePrivateScreen(false); }
    } sharedAgain;

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        clock.ClearPauses();
        StandIns standIns({{u"Ombrelatch", OnDestroy::Ends}, {u"Kestrova", OnDestroy::Stays}});
        ce::host::SettlingClock settling(clock, standIns);
        InstalledClock installed(settling);
        const DWORD start = GetTickCount();

        for (const char16_t* title : {u"Ombrelatch", u"Kestrova", u"Ferrowind"}) {
            for (int nSent = 0; nSent < 3; ++nSent) {
                HWND hWnd = FindWindowW(NULL, title);
                if (hWnd == NULL) break;
                SendNotifyMessageW(hWnd, WM_DESTROY, 0, 0);
                Sleep(1000);
            }
        }

        const StandInRecord ends = standIns.Record(0);
        EXPECT_EQ(ends.received, (std::vector<ReceivedMessage>{{WM_DESTROY, 0, 0, start}}));
        EXPECT_TRUE(ends.destroyed);
        EXPECT_EQ(ends.destroyedAfter, 1u);
        EXPECT_EQ(ends.destroyedTick, start);
        const StandInRecord stays = standIns.Record(1);
        EXPECT_EQ(stays.received, (std::vector<ReceivedMessage>{{WM_DESTROY, 0, 0, start + 1000},
                                                                {WM_DESTROY, 0, 0, start + 2000},
                                                                {WM_DESTROY, 0, 0, start + 3000}}));
        EXPECT_FALSE(stays.destroyed);
        EXPECT_EQ(FindWindowW(NULL, u"Kestrova"), stays.window);
        EXPECT_EQ(clock.Pauses(), (std::vector<DWORD>{1000, 1000, 1000, 1000}));
    }
}

TEST_F(StandInsTest, EveryMessageIsKeptInOrderWithItsParametersAndTime) {
    StandIns standIns({{u"Lindquarrel", OnDestroy::Stays}});
    const HWND hWnd = standIns.Record(0).window;
    const DWORD start = GetTickCount();

    ASSERT_TRUE(PostMessageW(hWnd, WM_USER + 1, 1, -1));
    ASSERT_TRUE(PostMessageW(hWnd, WM_NULL, 2, 0));  // a WM_NULL of anyone else's is a message
    ASSERT_TRUE(PostMessageW(hWnd, WM_USER + 2, 3, -3));
    standIns.Settle();
    clock.Advance(250);
    ASSERT_TRUE(SendNotifyMessageW(hWnd, WM_USER + 3, 4, -4));
    ASSERT_TRUE(SendNotifyMessageW(hWnd, WM_USER + 4, 5, -5));
    standIns.Settle();
    clock.Advance(250);
    EXPECT_TRUE(SendByTitle(u"Lindquarrel", WM_USER + 5, 6, -6));

    const std::vector<ReceivedMessage> expected = {
        {WM_USER + 1, 1, -1, start},       {WM_NULL, 2, 0, start},
        {WM_USER + 2, 3, -3, start},       {WM_USER + 3, 4, -4, start + 250},
        {WM_USER + 4, 5, -5, start + 250}, {WM_USER + 5, 6, -6, start + 500},
    };
    EXPECT_EQ(standIns.Record(0).received, expected);
    EXPECT_EQ(standIns.Records().at(0).received, expected);
    EXPECT_THROW(standIns.Record(1), std::out_of_range);
}

TEST_F(StandInsTest, TitlesInUtf16OrUtf8) {
    StandIns standIns({StandIn("케스트로바"), StandIn(u"Caskiver"), StandIn("Twin"),
                       StandIn(u"Twin", OnDestroy::Stays)});
    ASSERT_EQ(standIns.size(), 4u);
    const std::vector<StandInRecord> records = standIns.Records();
    EXPECT_EQ(records[0].title, u"케스트로바");
    EXPECT_EQ(FindWindowW(NULL, u"케스트로바"), records[0].window);
    EXPECT_EQ(FindWindowW(NULL, u"caskiver"), records[1].window);
    EXPECT_EQ(records[3].onDestroy, OnDestroy::Stays);
    EXPECT_EQ(FindWindowW(NULL, u"Twin"), records[3].window) << "the later one is on top";

    EXPECT_THROW(StandIn("Kes\xfftrova"), std::invalid_argument);
    EXPECT_THROW(StandIn("Kes\xed\xa0\x80trova"), std::invalid_argument) << "a surrogate";
    EXPECT_THROW(StandIn(std::string_view("Kes\0trova", 9)), std::invalid_argument);
    EXPECT_THROW(StandIn(std::u16string(u"Kes\0trova", 9)), std::invalid_argument);
}

// Whatever each did with what it received, and whatever is still on its way to it, the owner's
// end ends every one: no window is left, and nothing waits for a stand-in that stays.
TEST_F(StandInsTest, TheirEndLeavesNoWindowAndWaitsForNone) {
    std::vector<HWND> windows;
    {
        StandIns standIns({{u"Ombrelatch", OnDestroy::Stays},
                           {u"Kestrova", OnDestroy::Stays},
                           {u"Ferrowind", OnDestroy::Ends},
                           {u"Lindquarrel", OnDestroy::Stays},
                           {u"Caskiver", OnDestroy::Ends}});
        for (const StandInRecord& record : standIns.Records()) windows.push_back(record.window);
        ASSERT_TRUE(SendByTitle(u"Kestrova", WM_DESTROY, 0, 0));
        ASSERT_TRUE(SendByTitle(u"Ferrowind", WM_DESTROY, 0, 0));
        ASSERT_TRUE(SendByTitle(u"Lindquarrel", WM_CLOSE, 0, 0));
        for (int i = 0; i < 1000; ++i) {
            PostMessageW(windows[0], WM_USER, static_cast<WPARAM>(i), 0);
            SendNotifyMessageW(windows[4], WM_USER, static_cast<WPARAM>(i), 0);
        }
        SendNotifyMessageW(windows[4], WM_DESTROY, 0, 0);
    }
    for (HWND hWnd : windows) EXPECT_FALSE(IsWindow(hWnd));
    for (const char16_t* title :
         {u"Ombrelatch", u"Kestrova", u"Ferrowind", u"Lindquarrel", u"Caskiver"})
        EXPECT_EQ(FindWindowW(NULL, title), nullptr);
}

}  // namespace
