// Runs RunUpdate the way the program does: on a worker thread, against a window of the calling
// thread whose message loop receives the run's closing WM_DESTROY. No test framework needed, so
// that the fuzz targets drive a run as the tests do; a run that cannot be made (no window, no
// thread) or that does not end leaves nothing sane to check, and ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "ce/ce.h"
#include "patch/UpdateRun.h"
#include "patience.h"

namespace run_harness {

struct RunOutcome {
    DWORD exitCode = 0;
    int destroysHandled = 0;          // WM_DESTROY messages the window procedure saw
    bool handledOnOwnThread = false;  // ... all of them on the window's own thread
};

namespace detail {

inline std::atomic<int> destroys{0};
inline std::atomic<bool> onOwnThread{true};
inline std::atomic<bool> looping{false};
inline std::atomic<DWORD> windowThread{0};

inline LRESULT TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY && looping) {
        ++destroys;
        if (GetCurrentThreadId() != windowThread) onOwnThread = false;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

struct WorkerStart {
    HWND window;
    std::promise<DWORD> exitCode;
};

inline DWORD Worker(LPVOID parameter) {
    auto* start = static_cast<WorkerStart*>(parameter);
    start->exitCode.set_value(RunUpdate(start->window));
    return 0;
}

[[noreturn]] inline void Abandon(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::abort();
}

}  // namespace detail

inline RunOutcome RunUpdateWithWindow() {
    using namespace detail;
    WNDCLASSW wc{};
    wc.lpfnWndProc = TestWindowProc;
    wc.lpszClassName = TEXT("RunUpdateTest");
    RegisterClassW(&wc);  // a second registration in the same process fails harmlessly
    HWND window = CreateWindowExW(0, TEXT("RunUpdateTest"), TEXT("Updater"), WS_POPUP, 0, 0, 800,
                                  480, NULL, NULL, NULL, NULL);
    if (!window) Abandon("no window for the run");

    destroys = 0;
    onOwnThread = true;
    windowThread = GetCurrentThreadId();
    looping = true;
    WorkerStart start{window, {}};
    std::future<DWORD> exitCode = start.exitCode.get_future();
    HANDLE thread = CreateThread(NULL, 0, Worker, &start, 0, NULL);
    if (!thread) Abandon("no thread for the run");

    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    looping = false;

    RunOutcome outcome;
    if (exitCode.wait_for(testing_support::Patience()) == std::future_status::ready) {
        outcome.exitCode = exitCode.get();
    } else {
        // The worker still uses `start`: nothing sane is left to check.
        std::fprintf(stderr, "RunUpdate did not return within %lld s of its closing WM_DESTROY\n",
                     static_cast<long long>(testing_support::Patience().count()));
        std::abort();
    }
    outcome.destroysHandled = destroys;
    outcome.handledOnOwnThread = onOwnThread;
    CloseHandle(thread);
    DestroyWindow(window);
    return outcome;
}

}  // namespace run_harness
