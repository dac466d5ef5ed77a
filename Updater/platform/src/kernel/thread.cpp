// Threads: detached host threads behind a handle of the handle table; CloseHandle, which ends
// the handles of threads and of mutexes alike.
//
// Caveats: no suspended start (CREATE_SUSPENDED), no exit code, nothing to wait on; the
// thread's handle only names it. Thread ids are issued by this process, starting at 1.
#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "ce/errors.h"
#include "ce/host/faults.h"
#include "ce/process.h"
#include "base/handles.h"

namespace {

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

class Thread final : public ce::base::HandleObject {
  public:
    explicit Thread(DWORD id) : id_(id) {}
    DWORD Id() const { return id_; }

  private:
    DWORD id_;
};

struct Start {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    DWORD id;
};

void* Run(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    currentThreadId = start->id;
    start->routine(start->parameter);
    return nullptr;
}

}  // namespace

DWORD GetCurrentThreadId() {
    if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1);
    return currentThreadId;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ce::host::ThreadsRefused()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    DWORD id = nextThreadId.fetch_add(1);
    // Everything the call allocates comes before the thread starts: once it runs, a failure
    // could no longer be told to a caller that would then do the thread's work itself.
    std::unique_ptr<Start> start;
    HANDLE handle = nullptr;
    try {
        start = std::make_unique<Start>(Start{lpStartAddress, lpParameter, id});
        handle = ce::base::InsertHandle(std::make_shared<Thread>(id));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(dwStackSize, PTHREAD_STACK_MIN));
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, Run, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        ce::base::RemoveHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    start.release();  // the thread owns it now
    if (lpThreadId) *lpThreadId = id;
    return handle;
}

// A search also sits in the handle table, but only FindClose ends it.
BOOL CloseHandle(HANDLE hObject) {
    if (!ce::base::RemoveHandle(
            hObject, [](const ce::base::HandleObject& o) { return o.ClosedByCloseHandle(); })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
}
