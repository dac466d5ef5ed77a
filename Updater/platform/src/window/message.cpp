// The per-thread message queues: posting, sending across threads, and GetMessageW, which runs
// sent messages and makes WM_PAINT and WM_TIMER when nothing else is waiting, as the device does.
#include <algorithm>
#include <chrono>
#include <string>

#include "ce/errors.h"
#include "ce/host/clock.h"
#include "ce/window.h"
#include "base/trace.h"
#include "window/message.h"
#include "window/window_table.h"

namespace ce::window {

namespace {

// With the user lock held: marks a sent message handled and wakes its sender.
void Complete(SentMessage& m, LRESULT result) {
    m.result = result;
    m.done = true;
    if (m.sender) m.sender->wake.notify_all();
}

// With the lock held and q.sent not empty: runs the oldest sent message, lock released meanwhile.
void RunOneSent(std::unique_lock<std::mutex>& lock, ThreadQueue& q) {
    auto m = q.sent.front();
    q.sent.pop_front();
    lock.unlock();
    LRESULT r = CallProc(m->hwnd, m->msg, m->wParam, m->lParam);
    lock.lock();
    Complete(*m, r);
}

bool Passes(const MSG& m, HWND filter, UINT low, UINT high) {
    if (filter == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    return (low == 0 && high == 0) || (m.message >= low && m.message <= high);
}

std::string Describe(HWND hWnd) {
    if (!hWnd) return "NULL";
    std::u16string title;
    {
        std::lock_guard lock(TheState().mutex);
        auto w = FindWindowLocked(hWnd);
        if (!w) return ce::base::TraceHex(reinterpret_cast<std::uintptr_t>(hWnd));
        title = w->title;
    }
    return ce::base::TraceQuoted(title.c_str());
}

void Trace(const char* call, HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!ce::base::TraceEnabled()) return;
    ce::base::TraceCall(call, {Describe(hWnd), ce::base::TraceHex(msg),
                               ce::base::TraceDecimal(static_cast<long long>(wParam)),
                               ce::base::TraceDecimal(lParam)});
}

// The shortest wait before a timer of the queue is due; nullopt when it has none.
std::optional<std::chrono::milliseconds> TimerWait(const ThreadQueue& q, DWORD now) {
    if (q.timers.empty()) return std::nullopt;
    long long soonest = 0x7FFFFFFF;
    for (const Timer& t : q.timers)
        soonest = std::min<long long>(soonest, static_cast<std::int32_t>(t.due - now));
    return std::chrono::milliseconds(std::max<long long>(soonest, 0));
}

// Hands a message for another program's window to the display. A program that takes no
// messages (on X11 a client of another toolkit) understands of WM_CLOSE and WM_DESTROY only a
// request to close, as from its frame, and nothing else at all. False when the window is gone.
bool ToForeign(display::Backend& backend, display::ForeignId id, UINT msg, WPARAM wParam,
               LPARAM lParam, bool posted) {
    switch (backend.SendForeign(id, msg, wParam, lParam, posted)) {
        case display::Delivery::kDelivered:
            return true;
        case display::Delivery::kNoWindow:
            return false;
        case display::Delivery::kNoMessages:
            break;
    }
    if (msg == WM_CLOSE || msg == WM_DESTROY) return backend.AskToClose(id);
    return true;
}

// With the lock held and w another program's window: gives the lock up and forwards the message;
// false with 1400 when the window is gone.
bool ForwardLocked(std::unique_lock<std::mutex>& lock, const Window& w, UINT msg, WPARAM wParam,
                   LPARAM lParam, bool posted) {
    display::Backend* backend = w.backend;
    const display::ForeignId id = w.foreignId;
    lock.unlock();
    if (ToForeign(*backend, id, msg, wParam, lParam, posted)) return true;
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

// What only the window system makes for a window of its own thread. From another program such a
// message would create the window a second time, end its thread's message loop, or have
// DispatchMessageW call an address of the sender's choosing as a timer routine.
bool OnlyFromWithin(UINT msg, LPARAM lParam) {
    return msg == WM_CREATE || msg == WM_QUIT || (msg == WM_TIMER && lParam != 0);
}

}  // namespace

LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(TheState().mutex);
        auto w = FindWindowLocked(hwnd);
        if (w && !w->foreign) proc = w->proc;
    }
    if (!proc) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return proc(hwnd, msg, wParam, lParam);
}

LRESULT SendInternal(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto me = CurrentQueue();
    std::unique_lock lock(TheState().mutex);
    auto w = FindWindowLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->foreign) {
        // Caveat: another program cannot answer; the message is delivered and 0 comes back.
        ForwardLocked(lock, *w, Msg, wParam, lParam, false);
        return 0;
    }
    if (w->queue == me) {
        lock.unlock();
        return CallProc(hWnd, Msg, wParam, lParam);
    }
    if (!w->queue->alive) return 0;
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hWnd;
    m->msg = Msg;
    m->wParam = wParam;
    m->lParam = lParam;
    m->sender = me;
    w->queue->sent.push_back(m);
    WakeQueue(*w->queue);
    // While waiting, run what others send to this thread, so that two threads sending to each
    // other do not block for ever.
    while (!m->done) {
        if (!me->sent.empty())
            RunOneSent(lock, *me);
        else
            me->wake.wait(lock);
    }
    return m->result;
}

void DeliverNative(const display::Backend& backend, std::uintptr_t native, UINT msg, WPARAM wParam,
                   LPARAM lParam, bool posted) {
    if (OnlyFromWithin(msg, lParam)) return;
    std::lock_guard lock(TheState().mutex);
    for (auto& [key, w] : TheState().windows) {
        if (w->foreign || w->backend != &backend || w->native != native || !w->queue->alive)
            continue;
        if (posted) {
            w->queue->posted.push_back(MSG{w->handle, msg, wParam, lParam, 0, {}});
        } else {
            auto m = std::make_shared<SentMessage>();
            m->hwnd = w->handle;
            m->msg = msg;
            m->wParam = wParam;
            m->lParam = lParam;
            w->queue->sent.push_back(m);
        }
        WakeQueue(*w->queue);
        return;
    }
}

}  // namespace ce::window

using namespace ce::window;

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto q = CurrentQueue();
    std::unique_lock lock(TheState().mutex);
    for (;;) {
        // Sent messages first; they never come back to the caller.
        if (!q->sent.empty()) {
            RunOneSent(lock, *q);
            continue;
        }
        auto posted = std::find_if(q->posted.begin(), q->posted.end(), [&](const MSG& m) {
            return Passes(m, hWnd, wMsgFilterMin, wMsgFilterMax);
        });
        if (posted != q->posted.end()) {
            *lpMsg = *posted;
            q->posted.erase(posted);
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (q->quit) {
            q->quit = false;
            *lpMsg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, 0, {}};
            return FALSE;
        }
        const DWORD now = ce::host::CurrentClock().TickCount();
        // WM_PAINT for the oldest invalid window: however often it was invalidated, one paint.
        std::uintptr_t paint = 0;
        for (auto& [key, w] : TheState().windows) {
            if (w->queue != q || !w->invalid || !w->visible) continue;
            if (!Passes(MSG{w->handle, WM_PAINT, 0, 0, 0, {}}, hWnd, wMsgFilterMin, wMsgFilterMax))
                continue;
            if (!paint || key < paint) paint = key;
        }
        if (paint) {
            *lpMsg = MSG{reinterpret_cast<HWND>(paint), WM_PAINT, 0, 0, now, {}};
            return TRUE;
        }
        // The most overdue timer; however many periods passed, one WM_TIMER.
        Timer* due = nullptr;
        for (Timer& t : q->timers) {
            if (static_cast<std::int32_t>(now - t.due) < 0) continue;
            if (!Passes(MSG{t.hwnd, WM_TIMER, 0, 0, 0, {}}, hWnd, wMsgFilterMin, wMsgFilterMax))
                continue;
            if (!due || static_cast<std::int32_t>(t.due - due->due) < 0) due = &t;
        }
        if (due) {
            due->due = now + due->elapse;
            *lpMsg =
                MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), now, {}};
            return TRUE;
        }
        auto wait = TimerWait(*q, now);
        if (!wait) {
            q->wake.wait(lock);
        } else if (&ce::host::CurrentClock() != &ce::host::RealClock()) {
            // A clock of the tests' own tells nobody when it moves: look again soon.
            q->wake.wait_for(lock, std::chrono::milliseconds(1));
        } else {
            q->wake.wait_for(lock, *wait);
        }
    }
}

BOOL TranslateMessage(const MSG*) {
    // The device has no keyboard: nothing to turn into characters.
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) return 0;
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    if (!lpMsg->hwnd) return 0;
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

void PostQuitMessage(int nExitCode) {
    auto q = CurrentQueue();
    std::lock_guard lock(TheState().mutex);
    q->quit = true;
    q->quitCode = nExitCode;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto me = CurrentQueue();
    std::unique_lock lock(TheState().mutex);
    if (!hWnd) {
        me->posted.push_back(MSG{nullptr, Msg, wParam, lParam, 0, {}});
        return TRUE;
    }
    auto w = FindWindowLocked(hWnd);
    if (w && w->foreign) return ForwardLocked(lock, *w, Msg, wParam, lParam, true) ? TRUE : FALSE;
    if (!w || !w->queue->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->queue->posted.push_back(MSG{hWnd, Msg, wParam, lParam, 0, {}});
    WakeQueue(*w->queue);
    return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Trace("SendMessageW", hWnd, Msg, wParam, lParam);
    return SendInternal(hWnd, Msg, wParam, lParam);
}

BOOL SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Trace("SendNotifyMessageW", hWnd, Msg, wParam, lParam);
    auto me = CurrentQueue();
    std::unique_lock lock(TheState().mutex);
    auto w = FindWindowLocked(hWnd);
    if (w && w->foreign) return ForwardLocked(lock, *w, Msg, wParam, lParam, false) ? TRUE : FALSE;
    if (!w || !w->queue->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->queue == me) {
        lock.unlock();
        CallProc(hWnd, Msg, wParam, lParam);
        return TRUE;
    }
    auto m = std::make_shared<SentMessage>();
    m->hwnd = hWnd;
    m->msg = Msg;
    m->wParam = wParam;
    m->lParam = lParam;
    w->queue->sent.push_back(m);
    WakeQueue(*w->queue);
    return TRUE;
}
