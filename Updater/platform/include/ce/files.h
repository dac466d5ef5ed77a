// The device's file system: attributes, delete, copy, folders and folder listing.
// Paths are device paths ("\\ResidentFlash\\Kestrova\\x.dll"), mapped under the host folder
// CE_ROOT, case-insensitive and confined to that folder. Results and last errors follow Win32
// as the device (CE 6.0) gives them.
#pragma once

#include "ce/types.h"

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// INVALID_FILE_ATTRIBUTES when nothing of that name exists (2, or 3 when a folder of the path
// is missing). A file reads ARCHIVE (plus READONLY without the owner write bit), a folder
// DIRECTORY; a trailing backslash is accepted on folders only.
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// Only READONLY changes anything on the host: it clears or sets the write bits; the other
// permission bits stay. NORMAL clears read-only. Folders keep their attributes.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Fails with 5 on a read-only file or a folder.
BOOL DeleteFileW(LPCWSTR lpFileName);

// Replaces the destination atomically (written beside it, then renamed over it); keeps the
// source's permission bits and modification time. Refuses a read-only destination (5).
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// One level only: the parent must exist (3). An existing name of any kind gives 183.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Empty folders only (145); a file gives 267.
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// As on the device: "." and ".." are never reported, so an empty folder gives
// INVALID_HANDLE_VALUE with 2. "*.*" also matches names without a dot. The listing is taken
// when the search opens, so deleting entries during it neither skips nor repeats any.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
