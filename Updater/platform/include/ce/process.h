// Processes and threads.
#pragma once

#include "ce/types.h"

struct STARTUPINFOW {
    DWORD cb;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

// Starts the device program at lpApplicationName (mapped under CE_ROOT); the child is never left
// a zombie. Missing file 2, missing folder 3, not a program 193, a folder 5. Caveats: the
// program gets no arguments (lpCommandLine is only traced) and the environment of this process;
// creation flags, current folder and startup info are ignored. Both handles in
// lpProcessInformation are null: nothing needs closing and nothing can be waited for.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);

// Starts a thread at once; other creation flags give 87, no memory for it (a thread's stack, the
// table) 8. The thread is detached from the handle: closing the handle or never closing it both
// leave the thread running.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);

// Mutexes and threads; anything else (a closed handle, a search, the null handles of
// CreateProcessW) gives 6.
BOOL CloseHandle(HANDLE hObject);
// A small number per thread, never reused within the process.
DWORD GetCurrentThreadId();

// Atomic, with a full barrier: the value before the call.
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
