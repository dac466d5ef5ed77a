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
// DIRECTORY, even without write bits; HIDDEN and SYSTEM as set (kept in an extended attribute);
// a trailing backslash is accepted on folders only. Caveat: no other attribute is kept.
DWORD GetFileAttributesW(LPCWSTR lpFileName);

// READONLY, HIDDEN and SYSTEM are kept. READONLY clears every write bit, its absence (NORMAL,
// or any value without it) restores the owner's; the other permission bits stay. HIDDEN and
// SYSTEM are kept in an extended attribute, on folders too; folders never become read-only.
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Fails with 5 on a read-only file or a folder. Caveat: a file another process holds open is
// deleted anyway (the host has no sharing modes); the open handle keeps its data.
BOOL DeleteFileW(LPCWSTR lpFileName);

// Replaces the destination atomically (written beside it, then renamed over it); keeps the
// source's permission bits and modification time. Refuses a read-only or hidden destination
// (5).
// Caveats: the data is not forced to the disk before the rename, so after a power loss the host
// file system decides what survives; a process crash always leaves the old or the new file,
// and leaves a temporary name only between the two calls that link and rename it, which the
// next copy to the same destination removes. A destination that is a link is replaced by the
// file, not written through. Alternate streams and security do not exist here; hidden and
// system travel with the copy.
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);

// One level only: the parent must exist (3). An existing name of any kind gives 183. Caveat:
// lpSecurityAttributes is ignored; the folder gets the host's default permissions.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Empty folders only (145); a file gives 267. Caveat: a folder without write bits is removed all
// the same (no read-only folders).
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

// As on the device: "." and ".." are never reported, so an empty folder gives
// INVALID_HANDLE_VALUE with 2 (3 when the folder is missing). "*.*" also matches names without
// a dot. The names are taken when the search opens, so deleting entries during it neither
// skips nor repeats any; attributes, size and times are those of when the entry is reported,
// and an entry deleted before then is reported as a file or folder of size 0 without times.
// Caveats: names longer than MAX_PATH - 1 units, names that are not valid UTF-8 and links that
// lead nowhere are skipped. Entries come in the order of their names, letter case aside, rather
// than in the order of the directory. Only "*" and "?" are wildcards; the short-name (8.3) matching
// of desktop Windows does not exist.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// The next entry; FALSE with 18 when none is left, 6 for anything but an open search.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
// Ends a search; its handle is refused from then on (6), also once other searches have begun.
BOOL FindClose(HANDLE hFindFile);
