// Threads started by CreateThread: run at once with their parameter, keep running when their
// handle is closed, and know their own id.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "device_fixture.h"
#include "patience.h"

namespace {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;     // set by the test: the thread may finish
    bool started = false;  // set by the thread
    bool finished = false;
    DWORD idInside = 0;
    size_t stackSize = 0;  // as the thread itself sees it

    template <class P>
    bool WaitFor(P predicate) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, testing_support::Patience(), predicate);
    }
};

DWORD Routine(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    std::unique_lock lock(gate->m);
    gate->idInside = GetCurrentThreadId();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &gate->stackSize);
        pthread_attr_destroy(&attr);
    }
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->finished = true;
    gate->cv.notify_all();
    return 1;
}

TEST(CreateThread, RunsDetachedFromItsHandle) {
    Gate gate;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, Routine, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(gate.WaitFor([&] { return gate.started; }));
    EXPECT_EQ(gate.idInside, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());

    // Closing the handle leaves the thread running to its end.
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_FALSE(CloseHandle(thread));
    {
        std::lock_guard lock(gate.m);
        gate.open = true;
        gate.cv.notify_all();
    }
    EXPECT_TRUE(gate.WaitFor([&] { return gate.finished; }));
}

TEST(CreateThread, EachThreadGetsItsOwnIdAndAStackOfTheAskedSize) {
    Gate a, b;
    a.open = b.open = true;
    DWORD idA = 0, idB = 0;
    HANDLE ha = CreateThread(nullptr, 0, Routine, &a, 0, &idA);
    HANDLE hb = CreateThread(nullptr, 64 * 1024, Routine, &b, 0, &idB);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);
    EXPECT_NE(ha, hb);
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(a.WaitFor([&] { return a.finished; }));
    EXPECT_TRUE(b.WaitFor([&] { return b.finished; }));
    EXPECT_EQ(a.idInside, idA);
    EXPECT_EQ(b.idInside, idB);
    // At least the asked size (a sanitizer may add its own), and not the default that 0 takes.
    EXPECT_GE(b.stackSize, 64u * 1024);
    EXPECT_GT(a.stackSize, b.stackSize);
    CloseHandle(ha);
    CloseHandle(hb);
}

TEST(CreateThread, RefusesWhatItCannotDo) {
    Gate gate;
    const DWORD CREATE_SUSPENDED = 0x4;
    for (auto [routine, flags] :
         {std::pair<LPTHREAD_START_ROUTINE, DWORD>{nullptr, 0},
          std::pair<LPTHREAD_START_ROUTINE, DWORD>{Routine, CREATE_SUSPENDED}}) {
        SetLastError(0xdeadbeef);
        EXPECT_EQ(CreateThread(nullptr, 0, routine, &gate, flags, nullptr), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // A device without the memory for another thread.
    ce::host::SetThreadsRefused(true);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(CreateThread(nullptr, 0, Routine, &gate, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    ce::host::SetThreadsRefused(false);
    EXPECT_FALSE(gate.started);
}

}  // namespace
