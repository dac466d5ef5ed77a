// Timers belong to the thread that owns their window; its GetMessageW turns them into WM_TIMER
// once the platform clock says they are due.
#include <algorithm>

#include "ce/errors.h"
#include "ce/host/clock.h"
#include "ce/window.h"
#include "window/window_table.h"

namespace {
constexpr UINT kMinimumElapse = 10;  // shorter periods are raised to this, as on the device
}

using namespace ce::window;

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    auto me = CurrentQueue();
    const DWORD now = ce::host::CurrentClock().TickCount();
    std::lock_guard lock(TheState().mutex);
    if (hWnd) {
        auto w = FindWindowLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->foreign || w->queue != me) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    uElapse = std::max(uElapse, kMinimumElapse);
    for (Timer& t : me->timers) {
        if (t.hwnd == hWnd && t.id == nIDEvent) {
            t.elapse = uElapse;
            t.due = now + uElapse;
            t.proc = lpTimerFunc;
            WakeQueue(*me);
            return hWnd && !nIDEvent ? 1 : nIDEvent;
        }
    }
    if (!hWnd) {
        // A thread timer gets an id of its own.
        UINT_PTR id = 1;
        auto taken = [&](UINT_PTR v) {
            return std::any_of(me->timers.begin(), me->timers.end(),
                               [&](const Timer& t) { return !t.hwnd && t.id == v; });
        };
        while (taken(id)) ++id;
        nIDEvent = id;
    }
    me->timers.push_back(Timer{hWnd, nIDEvent, uElapse, now + uElapse, lpTimerFunc});
    WakeQueue(*me);
    return hWnd && !nIDEvent ? 1 : nIDEvent;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    auto me = CurrentQueue();
    std::lock_guard lock(TheState().mutex);
    auto removed = std::erase_if(
        me->timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    return removed ? TRUE : FALSE;
}
