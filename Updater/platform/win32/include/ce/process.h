// Process start as the device does it: CE accepts null startup and process information and
// keeps no handle, desktop Windows needs both. The program's CreateProcessW comes here.
#pragma once

#include <windows.h>

inline BOOL CeCreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                             LPSECURITY_ATTRIBUTES lpProcessAttributes,
                             LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                             DWORD dwCreationFlags, LPVOID lpEnvironment,
                             LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                             LPPROCESS_INFORMATION lpProcessInformation) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    const BOOL started =
        CreateProcessW(lpApplicationName, lpCommandLine, lpProcessAttributes, lpThreadAttributes,
                       bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                       lpStartupInfo ? lpStartupInfo : &startup,
                       lpProcessInformation ? lpProcessInformation : &info);
    if (started && !lpProcessInformation) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    return started;
}

#undef CreateProcess
#define CreateProcessW CeCreateProcessW
#define CreateProcess CeCreateProcessW
