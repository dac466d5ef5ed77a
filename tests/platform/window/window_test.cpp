// The message system on the in-memory display: expected message sequences, cross-thread sends,
// timers driven by the virtual clock and the paint cycle.
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "device_fixture.h"

namespace {

using testing_support::DeviceTest;

struct Seen {
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    std::thread::id thread;
    bool operator==(const Seen& o) const {
        return hwnd == o.hwnd && msg == o.msg && wParam == o.wParam;
    }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{msg 0x" << std::hex << s.msg << " wParam " << std::dec << s.wParam << "}";
}

// What the recording window procedure saw, in order, from every thread.
struct Recorder {
    std::mutex mutex;
    std::vector<Seen> seen;
    LRESULT createResult = 0;
    RECT lastPaint{};
    BOOL lastErase = FALSE;

    void Add(HWND h, UINT m, WPARAM w) {
        std::lock_guard lock(mutex);
        seen.push_back({h, m, w, std::this_thread::get_id()});
    }
    std::vector<Seen> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }
};
Recorder rec;

constexpr UINT WM_ANSWER = WM_USER + 1;  // answers 42 + wParam

LRESULT CALLBACK RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    rec.Add(h, m, w);
    switch (m) {
        case WM_CREATE:
            return rec.createResult;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            BeginPaint(h, &ps);
            rec.lastPaint = ps.rcPaint;
            rec.lastErase = ps.fErase;
            EndPaint(h, &ps);
            return 0;
        }
        case WM_ANSWER:
            return 42 + static_cast<LRESULT>(w);
        case WM_DESTROY:
            return 0;
        default:
            return DefWindowProcW(h, m, w, l);
    }
}

class WindowTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        static const bool registered = [] {
            WNDCLASSW wc{};
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = RecordingProc;
            wc.hbrBackground = static_cast<HBRUSH>(static_cast<void*>(GetStockObject(WHITE_BRUSH)));
            wc.lpszClassName = u"RECORDING";
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
        rec.createResult = 0;
        rec.Take();
    }
    void TearDown() override {
        for (HWND h : made_)
            if (IsWindow(h)) DestroyWindow(h);
        DeviceTest::TearDown();
    }

    HWND Make(const char16_t* title, DWORD style = WS_VISIBLE, LPVOID param = nullptr) {
        HWND h = CreateWindowExW(0, u"RECORDING", title, style, 0, 0, 800, 480, nullptr, nullptr,
                                 nullptr, param);
        if (h) made_.push_back(h);
        return h;
    }

    // Runs sent messages and returns the next message GetMessageW hands out.
    MSG Next() {
        MSG msg{};
        GetMessageW(&msg, nullptr, 0, 0);
        return msg;
    }

  private:
    std::vector<HWND> made_;
};

// Makes a window on a thread of its own, which pumps messages until WM_QUIT.
class WindowThread {
  public:
    explicit WindowThread(const char16_t* title) {
        thread_ = std::thread([this, title] {
            HWND h = CreateWindowExW(0, u"RECORDING", title, 0, 0, 0, 10, 10, nullptr, nullptr,
                                     nullptr, nullptr);
            {
                std::lock_guard lock(mutex_);
                hwnd_ = h;
                threadId_ = std::this_thread::get_id();
            }
            ready_.notify_all();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            DestroyWindow(h);
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return hwnd_ != nullptr; });
    }
    ~WindowThread() {
        PostMessageW(hwnd_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    std::thread::id id() const { return threadId_; }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    HWND hwnd_ = nullptr;
    std::thread::id threadId_;
    std::thread thread_;
};

TEST_F(WindowTest, CreationSendsCreateInsideTheCallAndMinusOneFailsIt) {
    int data = 7;
    HWND h = Make(u"made", WS_VISIBLE, &data);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{h, WM_CREATE, 0, {}}}));
    EXPECT_TRUE(IsWindow(h));
    EXPECT_EQ(FindWindowW(nullptr, u"made"), h);
    EXPECT_EQ(FindWindowW(u"recording", u"MADE"), h) << "names compare without case";
    RECT r;
    ASSERT_TRUE(GetClientRect(h, &r));
    EXPECT_EQ(r.right, 800);
    EXPECT_EQ(r.bottom, 480);

    rec.createResult = -1;
    EXPECT_EQ(Make(u"refused"), nullptr);
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_CREATE));
    EXPECT_EQ(seen[1].msg, static_cast<UINT>(WM_DESTROY));
    EXPECT_EQ(FindWindowW(nullptr, u"refused"), nullptr);
}

TEST_F(WindowTest, ClassAndHandleErrors) {
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateWindowExW(0, u"NO SUCH CLASS", u"x", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));

    WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"Recording";
    SetLastError(0xdeadbeef);
    EXPECT_EQ(RegisterClassW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    HWND garbage = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_FALSE(IsWindow(garbage));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(PostMessageW(garbage, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(SendMessageW(garbage, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    RECT r;
    EXPECT_FALSE(GetClientRect(garbage, &r));
    EXPECT_EQ(GetDC(garbage), nullptr);
    EXPECT_FALSE(DestroyWindow(garbage));
}

TEST_F(WindowTest, DefaultProcedureClosesAndQuitEndsTheLoop) {
    HWND h = Make(u"closing");
    rec.Take();
    PostMessageW(h, WM_USER + 3, 5, 0);
    PostMessageW(h, WM_CLOSE, 0, 0);
    PostQuitMessage(9);
    MSG msg{};
    std::vector<UINT> order;
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        order.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(r, FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 9u);
    // Posted messages before the quit; the window's pending paint is never reached.
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 3, WM_CLOSE}));
    EXPECT_EQ(
        rec.Take(),
        (std::vector<Seen>{{h, WM_USER + 3, 5, {}}, {h, WM_CLOSE, 0, {}}, {h, WM_DESTROY, 0, {}}}));
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindWindowW(nullptr, u"closing"), nullptr);
}

TEST_F(WindowTest, SendFromAnotherThreadRunsInTheOwnersGetMessage) {
    HWND h = Make(u"target", 0);
    rec.Take();
    std::atomic<LRESULT> answer{0};
    std::atomic<LRESULT> destroyAnswer{-5};
    std::thread worker([&] {
        answer = SendMessageW(h, WM_ANSWER, 8, 0);
        destroyAnswer = SendMessageW(h, WM_DESTROY, 0, 0);
        PostMessageW(h, WM_USER + 2, 0, 0);
    });
    // The handler's own result can only reach the sender if the sender waited for it.
    MSG msg = Next();
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 2));
    worker.join();
    EXPECT_EQ(answer.load(), 50);
    EXPECT_EQ(destroyAnswer.load(), 0);
    auto seen = rec.Take();
    ASSERT_EQ(seen, (std::vector<Seen>{{h, WM_ANSWER, 8, {}}, {h, WM_DESTROY, 0, {}}}));
    for (const Seen& s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_TRUE(IsWindow(h)) << "a sent WM_DESTROY destroys nothing";
}

TEST_F(WindowTest, ThreadsSendingToEachOtherDoNotBlock) {
    WindowThread other(u"other");
    HWND mine = Make(u"mine", 0);
    rec.Take();
    // The other thread, while handling our send, sends back to us: we must serve it meanwhile.
    static HWND backTo;
    backTo = mine;
    struct Bounce {
        static LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
            if (m == WM_USER + 5) return SendMessageW(backTo, WM_ANSWER, w, 0) + 100;
            return RecordingProc(h, m, w, l);
        }
    };
    WNDCLASSW wc{};
    wc.lpfnWndProc = Bounce::Proc;
    wc.lpszClassName = u"BOUNCE";
    static const ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
    std::atomic<HWND> bouncer{nullptr};
    std::thread t([&] {
        HWND b =
            CreateWindowExW(0, u"BOUNCE", u"b", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        bouncer = b;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        DestroyWindow(b);
    });
    while (!bouncer.load()) std::this_thread::yield();
    EXPECT_EQ(SendMessageW(bouncer.load(), WM_USER + 5, 1, 0), 143);
    EXPECT_EQ(SendMessageW(other.hwnd(), WM_ANSWER, 2, 0), 44);
    PostMessageW(bouncer.load(), WM_QUIT, 0, 0);
    t.join();
    std::vector<Seen> seen;
    for (const Seen& s : rec.Take())
        if (s.msg == WM_ANSWER) seen.push_back(s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Seen{mine, WM_ANSWER, 1, {}}));
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    EXPECT_EQ(seen[1].thread, other.id());
}

TEST_F(WindowTest, SendNotify) {
    HWND mine = Make(u"notified", 0);
    rec.Take();
    // Same thread: handled before the call returns.
    EXPECT_TRUE(SendNotifyMessageW(mine, WM_DESTROY, 0, 0));
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{mine, WM_DESTROY, 0, {}}}));
    EXPECT_TRUE(IsWindow(mine));

    // Other thread: queued, returns at once although nobody pumps here yet.
    BOOL fromWorker = FALSE;
    std::thread([&] { fromWorker = SendNotifyMessageW(mine, WM_DESTROY, 3, 0); }).join();
    EXPECT_TRUE(fromWorker);
    EXPECT_TRUE(rec.Take().empty());
    PostQuitMessage(0);
    Next();
    EXPECT_EQ(rec.Take(), (std::vector<Seen>{{mine, WM_DESTROY, 3, {}}}));
    EXPECT_TRUE(IsWindow(mine));

    ASSERT_TRUE(DestroyWindow(mine));
    rec.Take();
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SendNotifyMessageW(mine, WM_DESTROY, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(rec.Take().empty());
}

TEST_F(WindowTest, SendsAreTracedWithTheWindowTitle) {
    settings.trace = (root / "trace.txt").string();
    ce::host::Configure(settings);
    HWND h = Make(u"Updater", 0);
    SendMessageW(h, WM_DESTROY, 0, 0);
    SendNotifyMessageW(h, WM_ANSWER, 3, -1);
    DestroyWindow(h);
    SendNotifyMessageW(h, WM_DESTROY, 0, 0);
    SendMessageW(nullptr, WM_DESTROY, 0, 0);
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    EXPECT_EQ(ReadFile("\\trace.txt"), std::string("SendMessageW \"Updater\" 0x2 0 0\n"
                                                   "SendNotifyMessageW \"Updater\" 0x401 3 -1\n"
                                                   "SendNotifyMessageW ") +
                                           handle + " 0x2 0 0\nSendMessageW NULL 0x2 0 0\n");
}

TEST_F(WindowTest, WindowsGoWithTheirThreadAndWaitingSendersAreLetGo) {
    HWND h = nullptr;
    std::thread([&] {
        h = CreateWindowExW(0, u"RECORDING", u"short-lived", 0, 0, 0, 1, 1, nullptr, nullptr,
                            nullptr, nullptr);
    }).join();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(FindWindowW(nullptr, u"short-lived"), nullptr);
    EXPECT_EQ(SendMessageW(h, WM_ANSWER, 0, 0), 0);
}

TEST_F(WindowTest, TimersFollowThePlatformClock) {
    HWND h = Make(u"ticking", 0);
    ASSERT_NE(SetTimer(h, 1, 500, nullptr), 0u);
    ASSERT_NE(SetTimer(h, 2, 300, nullptr), 0u);
    clock.Advance(400);
    MSG msg = Next();
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 2u) << "timer 1 is not due before 500 ms";
    clock.Advance(100);
    msg = Next();
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.hwnd, h);
    DispatchMessageW(&msg);
    EXPECT_EQ(rec.Take().back(), (Seen{h, WM_TIMER, 1, {}}));

    // Killed timers stay silent; however far the clock jumps, a timer comes once.
    ASSERT_TRUE(KillTimer(h, 2));
    EXPECT_FALSE(KillTimer(h, 2));
    ASSERT_NE(SetTimer(h, 3, 1700, nullptr), 0u);  // due at 2200
    clock.Advance(1600);                           // 2100: timer 1 is three periods late
    EXPECT_EQ(Next().wParam, 1u);                  // next due at 2600
    clock.Advance(100);
    EXPECT_EQ(Next().wParam, 3u) << "timer 1 must not catch up on missed periods";
}

TEST_F(WindowTest, GetMessageWakesWhenAnotherThreadAdvancesTheClock) {
    HWND h = Make(u"waiting", 0);
    ASSERT_NE(SetTimer(h, 101, 500, nullptr), 0u);
    std::atomic<bool> got{false};
    std::thread advancer([&] {
        while (!got) {
            clock.Advance(100);
            std::this_thread::yield();
        }
    });
    MSG msg = Next();
    got = true;
    advancer.join();
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 101u);
    EXPECT_GE(msg.time, 500u);
}

TEST_F(WindowTest, PaintsAreCoalescedAndEraseComesOnlyWhenAsked) {
    HWND h = Make(u"painted");  // shown at creation: invalid, with erase
    rec.Take();
    MSG msg = Next();
    ASSERT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
    DispatchMessageW(&msg);
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_PAINT));
    EXPECT_EQ(seen[1].msg, static_cast<UINT>(WM_ERASEBKGND));
    EXPECT_FALSE(rec.lastErase) << "the default procedure erased with the class brush";

    struct Case {
        const char* name;
        std::vector<std::pair<RECT, BOOL>> invalidations;
        std::vector<UINT> expected;
        RECT paint;
    };
    const Case cases[] = {
        {"two without erase",
         {{{10, 10, 20, 20}, FALSE}, {{50, 5, 60, 15}, FALSE}},
         {WM_PAINT},
         {10, 5, 60, 20}},
        {"one of them erasing",
         {{{0, 0, 5, 5}, FALSE}, {{700, 400, 900, 900}, TRUE}},
         {WM_PAINT, WM_ERASEBKGND},
         {0, 0, 800, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& [rect, erase] : c.invalidations) ASSERT_TRUE(InvalidateRect(h, &rect, erase));
        ASSERT_NE(SetTimer(h, 77, 10, nullptr), 0u);
        clock.Advance(10);
        msg = Next();
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
        DispatchMessageW(&msg);
        // Painted once: the timer, which ranks below paints, is next.
        EXPECT_EQ(Next().message, static_cast<UINT>(WM_TIMER));
        KillTimer(h, 77);
        std::vector<UINT> order;
        for (const Seen& s : rec.Take()) order.push_back(s.msg);
        EXPECT_EQ(order, c.expected);
        EXPECT_EQ(rec.lastPaint.left, c.paint.left);
        EXPECT_EQ(rec.lastPaint.top, c.paint.top);
        EXPECT_EQ(rec.lastPaint.right, c.paint.right);
        EXPECT_EQ(rec.lastPaint.bottom, c.paint.bottom);
    }
}

TEST_F(WindowTest, HiddenWindowsWaitAndUpdateWindowPaintsAtOnce) {
    HWND h = Make(u"hidden", 0);
    rec.Take();
    InvalidateRect(h, nullptr, FALSE);
    UpdateWindow(h);
    EXPECT_TRUE(rec.Take().empty()) << "no paint for a hidden window";
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_TRUE(ShowWindow(h, SW_SHOW));
    ASSERT_TRUE(SetWindowPos(h, HWND_TOPMOST, 0, 0, 800, 480, SWP_SHOWWINDOW));
    UpdateWindow(h);
    auto seen = rec.Take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_PAINT));
    // Validated: nothing left to paint.
    rec.Take();
    UpdateWindow(h);
    EXPECT_TRUE(rec.Take().empty());
}

TEST_F(WindowTest, EraseFillsWithTheClassBrush) {
    HWND h = Make(u"erased");
    MSG msg = Next();
    ASSERT_EQ(msg.message, static_cast<UINT>(WM_PAINT));
    DispatchMessageW(&msg);
    HDC dc = GetDC(h);
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dc, 799, 479), RGB(255, 255, 255));
    EXPECT_EQ(GetPixel(dc, 800, 0), CLR_INVALID);
    ReleaseDC(h, dc);
    EXPECT_EQ(ce::host::FrameCount(h), 0u) << "erasing is no transfer";
}

}  // namespace
