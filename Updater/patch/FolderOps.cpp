#include <cstring>

#include "log/UpdateLog.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/PathCopy.h"

#define PATH_BUFFER_CHARS 1024
#define REMOVE_ATTEMPTS 3

namespace {

// Composes "folder\name" into a cleared 1024-unit buffer. A path that would not fit is not
// composed at all (FALSE), so that a cut path can never name some other file.
BOOL ComposePath(WCHAR* pszPath, LPCWSTR pszFolder, LPCWSTR pszName) {
    memset(pszPath, 0, PATH_BUFFER_CHARS * sizeof(WCHAR));
    if (lstrlenW(pszFolder) + 1 + lstrlenW(pszName) + 1 > PATH_BUFFER_CHARS) return FALSE;
    wsprintfW(pszPath, TEXT("%s\\%s"), pszFolder, pszName);
    return TRUE;
}

// Reports a file (or the search pattern) left alone because its path would not fit.
void LogPathTooLong(const char* pszOperation, int nLine, const char* pszFolder, LPCWSTR pszName) {
    // A find record's name has at most MAX_PATH units, each at most two bytes in CP_ACP.
    char szName[MAX_PATH * 2 + 1];
    memset(szName, 0, sizeof(szName));
    WideCharToMultiByte(CP_ACP, 0, pszName, -1, szName, sizeof(szName) - 1, NULL, NULL);
    WriteUpdateLog(MSG_PATH_TOO_LONG, TAG_INFO, pszOperation, nLine, pszFolder, szName);
}

// The ANSI text of a composed path in a fixed buffer, for a line about a file whose own ANSI copy
// could not be made: a path buffer holds at most 1023 units, each at most two bytes in CP_ACP.
#define ANSI_PATH_SIZE (PATH_BUFFER_CHARS * 2)
void AnsiOfPath(LPCWSTR pszPath, char* pszAnsi) {
    memset(pszAnsi, 0, ANSI_PATH_SIZE);
    WideCharToMultiByte(CP_ACP, 0, pszPath, -1, pszAnsi, ANSI_PATH_SIZE - 1, NULL, NULL);
}

}  // namespace

int CPatchList::DeleteFolder(const char* folder) {
    WCHAR szPath[PATH_BUFFER_CHARS];
    int nFiles = 0;
    int nRemoved = 0;
    CWideCopy wszFolder(folder);
    if (wszFolder != NULL) {
        HANDLE hFind = INVALID_HANDLE_VALUE;
        WIN32_FIND_DATAW fd;
        if (ComposePath(szPath, wszFolder, TEXT("*.*")))
            hFind = FindFirstFileW(szPath, &fd);
        else
            LogPathTooLong("CPatchList::DeleteFolder", LINE_DELETEFOLDER_TOO_LONG, folder,
                           TEXT("*.*"));

        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                // A file that cannot be named is left alone and not counted: the count is the
                // number of RM calls made.
                if (!ComposePath(szPath, wszFolder, fd.cFileName)) {
                    LogPathTooLong("CPatchList::DeleteFolder", LINE_DELETEFOLDER_TOO_LONG, folder,
                                   fd.cFileName);
                    continue;
                }
                SetFileAttributesW(szPath, FILE_ATTRIBUTE_NORMAL);
                CAnsiCopy szAnsiPath(szPath);
                if (szAnsiPath != NULL) {
                    RM(szAnsiPath);
                } else {
                    // No copy, no RM: its closing line says so, as RM's own would.
                    char szFailed[ANSI_PATH_SIZE];
                    AnsiOfPath(szPath, szFailed);
                    WriteUpdateLog(MSG_RM_DONE, TAG_INFO, "CPatchList::RM", LINE_RM_DONE, 0,
                                   szFailed);
                }
                ++nFiles;
            } while (FindNextFileW(hFind, &fd));
            FindClose(hFind);
        }

        for (int i = 0; i < REMOVE_ATTEMPTS && !nRemoved; ++i)
            nRemoved = RemoveDirectoryW(wszFolder) ? 1 : 0;
    }
    WriteUpdateLog(MSG_DELETEFOLDER_DONE, TAG_INFO, "CPatchList::DeleteFolder",
                   LINE_DELETEFOLDER_DONE, folder, nFiles, nRemoved);
    return nFiles;
}

void CPatchList::RMDIR(const char* folder) {
    DeleteFolder(folder);
    WriteUpdateLog(MSG_RMDIR_DONE, "CPatchList::RMDIR", LINE_RMDIR_DONE, folder);
}

int CPatchList::CopyFilesFolder2Folder(const char* sourceFolder, const char* destinationFolder,
                                       int deleteAfter) {
    WCHAR szSource[PATH_BUFFER_CHARS];
    WCHAR szDestination[PATH_BUFFER_CHARS];
    int nFiles = 0;
    CWideCopy wszSourceFolder(sourceFolder);
    CWideCopy wszDestinationFolder(destinationFolder);
    if (wszSourceFolder != NULL && wszDestinationFolder != NULL) {
        HANDLE hFind = INVALID_HANDLE_VALUE;
        WIN32_FIND_DATAW fd;
        if (ComposePath(szSource, wszSourceFolder, TEXT("*.*")))
            hFind = FindFirstFileW(szSource, &fd);
        else
            LogPathTooLong("CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_TOO_LONG,
                           sourceFolder, TEXT("*.*"));

        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                // Both paths are checked before anything is done, so a file whose either path
                // would not fit is left untouched and uncounted (no CP call is made for it).
                if (!ComposePath(szSource, wszSourceFolder, fd.cFileName)) {
                    LogPathTooLong("CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_TOO_LONG,
                                   sourceFolder, fd.cFileName);
                    continue;
                }
                if (!ComposePath(szDestination, wszDestinationFolder, fd.cFileName)) {
                    LogPathTooLong("CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_TOO_LONG,
                                   destinationFolder, fd.cFileName);
                    continue;
                }
                SetFileAttributesW(szSource, FILE_ATTRIBUTE_NORMAL);
                CreateDirectoryW(wszDestinationFolder, NULL);
                CAnsiCopy szAnsiSource(szSource);
                CAnsiCopy szAnsiDestination(szDestination);
                if (szAnsiSource != NULL && szAnsiDestination != NULL) {
                    CP(szAnsiSource, szAnsiDestination, deleteAfter);
                } else {
                    // No copies, no CP: its closing line says so, as CP's own would.
                    char szFailedSource[ANSI_PATH_SIZE];
                    char szFailedDestination[ANSI_PATH_SIZE];
                    AnsiOfPath(szSource, szFailedSource);
                    AnsiOfPath(szDestination, szFailedDestination);
                    WriteUpdateLog(MSG_CP_DONE, TAG_INFO, "CPatchList::CP", LINE_CP_DONE, 0,
                                   szFailedSource, szFailedDestination, deleteAfter);
                }
                ++nFiles;
            } while (FindNextFileW(hFind, &fd));
            FindClose(hFind);
        }
    }
    WriteUpdateLog(MSG_COPYFOLDER_DONE, TAG_INFO, "CPatchList::CopyFilesFolder2Folder",
                   LINE_COPYFOLDER_DONE, sourceFolder, destinationFolder, nFiles);
    return nFiles;
}
