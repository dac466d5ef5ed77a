// Stand-in applications: each a window on a thread of its own that runs a message loop, written
// as the demo's sibling program is, so that a run in process meets them as it meets a real
// application. A thread that ends takes its window with it, as a program's end does.
#include "ce/host/stand_ins.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process_wide.h"
#include "base/utf.h"
#include "ce/errors.h"
#include "ce/gdi.h"
#include "ce/process.h"
#include "ce/time.h"
#include "ce/window.h"

namespace ce::window {

class StandInThread;

namespace {

const WCHAR kClassName[] = u"CeHostStandIn";

// The stand-in whose thread this is; null on every other thread.
thread_local StandInThread* t_standIn = nullptr;

LRESULT CALLBACK StandInWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// Registered once for the process: a class outlives every window of it.
ATOM RegisterStandInClass() {
    struct Registration {
        std::mutex mutex;
        ATOM atom = 0;
    };
    Registration& registration = base::ProcessWide<Registration>();
    std::lock_guard lock(registration.mutex);
    if (registration.atom == 0) {
        WNDCLASSW wc;
        memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = StandInWndProc;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
        wc.lpszClassName = kClassName;
        registration.atom = RegisterClassW(&wc);
    }
    return registration.atom;
}

}  // namespace

using host::OnDestroy;
using host::ReceivedMessage;
using host::StandIn;
using host::StandInRecord;

// One stand-in: its thread, its window and what the window received. The thread's side (Serve
// and the window procedure) writes the record; the owner's side reads it and waits on it.
class StandInThread {
  public:
    StandInThread(StandIn standIn, int place) {
        record_.title = std::move(standIn.title);
        record_.onDestroy = standIn.onDestroy;
        thread_ = std::thread(&StandInThread::Serve, this, place);
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return made_; });
        if (record_.window == NULL) {
            const DWORD error = createError_;
            lock.unlock();
            thread_.join();
            throw std::runtime_error("the stand-in window \"" + base::Utf8FromUnits(record_.title) +
                                     "\" cannot be made (error " + std::to_string(error) + ")");
        }
    }

    // Ends the message loop whatever the stand-in does with WM_DESTROY; one whose window is gone
    // has ended it already.
    ~StandInThread() {
        HWND hWnd = NULL;
        {
            std::lock_guard lock(mutex_);
            if (!record_.destroyed) hWnd = record_.window;
        }
        if (hWnd != NULL) PostMessageW(hWnd, WM_QUIT, 0, 0);
        thread_.join();
    }

    StandInThread(const StandInThread&) = delete;
    StandInThread& operator=(const StandInThread&) = delete;

    StandInRecord Record() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

    // A question posted behind everything sent or posted so far: the window system hands out a
    // posted message only after every sent one, and posted ones in order.
    void Settle() const {
        std::unique_lock lock(mutex_);
        if (record_.destroyed) return;
        const WPARAM ticket = ++asked_;
        const HWND hWnd = record_.window;
        lock.unlock();
        // The caller may be a run in its pause: its last error is its own.
        const DWORD lastError = GetLastError();
        const bool posted = PostMessageW(hWnd, WM_NULL, ticket, Signature()) != FALSE;
        SetLastError(lastError);
        lock.lock();
        // A window that cannot be posted to is on its way out: its thread is ending.
        changed_.wait(
            lock, [&] { return record_.destroyed || (posted && answered_ >= ticket && !ending_); });
    }

    // The thread's side, from the window procedure.
    bool Serves(HWND hWnd) const {
        std::lock_guard lock(mutex_);
        return made_ && !ended_ && record_.window == hWnd;
    }
    bool IsSettleQuestion(UINT message, LPARAM lParam) const {
        return message == WM_NULL && lParam == Signature();
    }
    void Answer(WPARAM ticket) {
        std::lock_guard lock(mutex_);
        answered_ = std::max(answered_, ticket);
        changed_.notify_all();
    }
    void Receive(UINT message, WPARAM wParam, LPARAM lParam) {
        const DWORD tick = GetTickCount();
        std::lock_guard lock(mutex_);
        record_.received.push_back(ReceivedMessage{message, wParam, lParam, tick});
    }
    bool EndsOnDestroy() const { return record_.onDestroy == OnDestroy::Ends; }
    // Its message loop ends next; the window goes with it.
    void End() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        PostQuitMessage(0);
    }

  private:
    LPARAM Signature() const { return reinterpret_cast<LPARAM>(this); }

    // The stand-in's thread: the application's WinMain.
    void Serve(int place) {
        t_standIn = this;
        HWND hWnd = NULL;
        if (RegisterStandInClass() != 0) {
            // Cascaded as the siblings are, so that on a real screen each can be told apart.
            const int offset = (place % 8) * 40;
            hWnd = CreateWindowExW(0, kClassName, record_.title.c_str(), WS_VISIBLE | WS_CAPTION,
                                   40 + offset, 40 + offset, 320, 200, NULL, NULL, NULL, NULL);
        }
        const DWORD error = GetLastError();
        {
            std::lock_guard lock(mutex_);
            record_.window = hWnd;
            createError_ = error;
            made_ = true;
        }
        changed_.notify_all();
        if (hWnd == NULL) return;

        MSG msg;
        while (GetMessageW(&msg, NULL, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }

        // What the application's end does: its window goes, and hears nothing of it.
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        if (IsWindow(hWnd)) DestroyWindow(hWnd);
        const DWORD tick = GetTickCount();
        {
            std::lock_guard lock(mutex_);
            record_.destroyed = true;
            record_.destroyedAfter = record_.received.size();
            record_.destroyedTick = tick;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    StandInRecord record_;
    bool made_ = false;  // CreateWindowExW has returned
    DWORD createError_ = 0;
    bool ending_ = false;  // it has decided to end
    bool ended_ = false;   // its message loop is over
    mutable WPARAM asked_ = 0;
    WPARAM answered_ = 0;
    // A host thread rather than CreateThread's: the owner waits for its end, and a device thread
    // has nothing to wait on.
    std::thread thread_;
};

namespace {

LRESULT CALLBACK StandInWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    StandInThread* pServed = t_standIn;
    if (pServed == NULL || !pServed->Serves(hWnd))
        return DefWindowProcW(hWnd, message, wParam, lParam);
    if (pServed->IsSettleQuestion(message, lParam)) {
        pServed->Answer(wParam);
        return 0;
    }
    // Painting is the window system's own business, whenever the window is to be drawn.
    if (message == WM_PAINT || message == WM_ERASEBKGND)
        return DefWindowProcW(hWnd, message, wParam, lParam);

    pServed->Receive(message, wParam, lParam);
    if (message == WM_DESTROY) {
        if (pServed->EndsOnDestroy()) pServed->End();
        return 0;
    }
    LRESULT lResult = DefWindowProcW(hWnd, message, wParam, lParam);
    // Closed (DefWindowProcW destroys a window on WM_CLOSE): nothing is left to serve.
    if (!IsWindow(hWnd)) pServed->End();
    return lResult;
}

}  // namespace

}  // namespace ce::window

namespace ce::host {

struct StandIns::Served final : window::StandInThread {
    using StandInThread::StandInThread;
};

StandIn::StandIn(std::u16string wideTitle, OnDestroy whenDestroyed)
    : title(std::move(wideTitle)), onDestroy(whenDestroyed) {
    if (title.find(u'\0') != std::u16string::npos)
        throw std::invalid_argument("a window title holds no zero unit");
}

StandIn::StandIn(std::string_view utf8Title, OnDestroy whenDestroyed) : onDestroy(whenDestroyed) {
    if (!base::UnitsFromUtf8(utf8Title, title))
        throw std::invalid_argument("the stand-in's title is not UTF-8");
    if (title.find(u'\0') != std::u16string::npos)
        throw std::invalid_argument("a window title holds no zero unit");
}

StandIns::StandIns(std::vector<StandIn> standIns) {
    served_.reserve(standIns.size());
    int place = 0;
    for (StandIn& standIn : standIns)
        served_.push_back(std::make_unique<Served>(std::move(standIn), place++));
}

StandIns::~StandIns() = default;

std::size_t StandIns::size() const { return served_.size(); }

StandInRecord StandIns::Record(std::size_t index) const { return served_.at(index)->Record(); }

std::vector<StandInRecord> StandIns::Records() const {
    std::vector<StandInRecord> records;
    records.reserve(served_.size());
    for (const auto& served : served_) records.push_back(served->Record());
    return records;
}

void StandIns::Settle() const {
    for (const auto& served : served_) served->Settle();
}

SettlingClock::SettlingClock(Clock& beneath, const StandIns& standIns)
    : beneath_(beneath), standIns_(standIns) {}

SYSTEMTIME SettlingClock::LocalTime() { return beneath_.LocalTime(); }

void SettlingClock::Sleep(DWORD milliseconds) {
    standIns_.Settle();
    beneath_.Sleep(milliseconds);
}

DWORD SettlingClock::TickCount() { return beneath_.TickCount(); }

}  // namespace ce::host
