#include <climits>
#include <cstdlib>

#include "log/UpdateLog.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/PathCopy.h"

int ReadMilliseconds(const char* milliseconds) {
    // Read as the device's 32-bit strtol would: huge numbers stop at the int range.
    long lValue = milliseconds != NULL ? strtol(milliseconds, NULL, 10) : 0;
    if (lValue > INT_MAX) lValue = INT_MAX;
    if (lValue < INT_MIN) lValue = INT_MIN;
    return static_cast<int>(lValue);
}

void CPatchList::SLEEP(const char* milliseconds) {
    int nMilliseconds = ReadMilliseconds(milliseconds);

    // A negative pause would read as an endless one; it waits nothing.
    Sleep(nMilliseconds > 0 ? static_cast<DWORD>(nMilliseconds) : 0);
    WriteUpdateLog(MSG_SLEEP_DONE, TAG_INFO, "CPatchList::SLEEP", LINE_SLEEP_DONE, nMilliseconds);
}

void CPatchList::KILL(const char* windowTitle) {
    CWideCopy wszTitle(windowTitle);
    if (wszTitle != NULL) {
        for (int nSent = 0; nSent < KILL_MESSAGES; ++nSent) {
            HWND hWnd = FindWindowW(NULL, wszTitle);
            if (hWnd == NULL) break;
            SendNotifyMessageW(hWnd, WM_DESTROY, 0, 0);
            Sleep(KILL_PAUSE);
        }
    }
    WriteUpdateLog(MSG_KILL_DONE, TAG_INFO, "CPatchList::KILL", LINE_KILL_DONE, windowTitle);
}

int CPatchList::RUN(const char* path) {
    int nResult = 0;
    CWideCopy wszPath(path);
    if (wszPath != NULL)
        nResult =
            CreateProcessW(wszPath, NULL, NULL, NULL, FALSE, 0, NULL, NULL, NULL, NULL) ? 1 : 0;
    WriteUpdateLog(MSG_RUN_DONE, TAG_INFO, "CPatchList::RUN", LINE_RUN_DONE, nResult, path);
    return nResult;
}

int CPatchList::RM(const char* path) {
    int nResult = 0;
    CWideCopy wszPath(path);
    if (wszPath != NULL) {
        if (GetFileAttributesW(wszPath) == INVALID_FILE_ATTRIBUTES) {
            WriteUpdateLog(MSG_RM_NOFILE, TAG_INFO, "CPatchList::RM", LINE_RM_NOFILE, path);
            return 1;
        }
        for (int i = 0; i < MAX_ATTEMPTS; ++i) {
            nResult = DeleteFileW(wszPath) ? 1 : 0;
            if (nResult) break;
            Sleep(RETRY_PAUSE);
        }
    }
    WriteUpdateLog(MSG_RM_DONE, TAG_INFO, "CPatchList::RM", LINE_RM_DONE, nResult, path);
    return nResult;
}

int CPatchList::MKDIR(const char* path) {
    int nResult = 0;
    CWideCopy wszPath(path);
    if (wszPath != NULL) {
        if (GetFileAttributesW(wszPath) != INVALID_FILE_ATTRIBUTES) {
            WriteUpdateLog(MSG_MKDIR_EXISTS, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_EXISTS,
                           path);
            return 1;
        }
        for (int i = 0; i < MAX_ATTEMPTS; ++i) {
            nResult = CreateDirectoryW(wszPath, NULL) ? 1 : 0;
            if (nResult) break;
            Sleep(RETRY_PAUSE);
        }
    }
    WriteUpdateLog(MSG_MKDIR_DONE, TAG_INFO, "CPatchList::MKDIR", LINE_MKDIR_DONE, nResult, path);
    return nResult;
}

int CPatchList::CP(const char* source, const char* destination, int deleteAfter) {
    int nResult = 0;
    CWideCopy wszSource(source);
    CWideCopy wszDestination(destination);
    if (wszSource != NULL && wszDestination != NULL) {
        if (GetFileAttributesW(wszSource) == INVALID_FILE_ATTRIBUTES) {
            WriteUpdateLog(MSG_CP_NOFILE, TAG_INFO, "CPatchList::CP", LINE_CP_NOFILE, source);
            return 1;
        }
        for (int i = 0; i < MAX_ATTEMPTS; ++i) {
            nResult = CopyFileW(wszSource, wszDestination, FALSE) ? 1 : 0;
            if (nResult) break;
            Sleep(RETRY_PAUSE);
        }
    }
    WriteUpdateLog(MSG_CP_DONE, TAG_INFO, "CPatchList::CP", LINE_CP_DONE, nResult, source,
                   destination, deleteAfter);
    if (nResult && deleteAfter) RM(source);
    return nResult;
}
