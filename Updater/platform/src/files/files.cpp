// Attributes, deletion and folders of the device's file system.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "ce/host/faults.h"
#include "ce/errors.h"
#include "ce/files.h"
#include "files/device_lookup.h"
#include "files/file_info.h"
#include "base/win32_error.h"

using ce::files::Lookup;
using ce::files::LookUp;

namespace {

// A null pointer becomes an empty view, so callers that report or look up a path never read
// through it.
std::u16string_view Path(LPCWSTR p) { return p ? std::u16string_view(p) : std::u16string_view(); }

DWORD GetAttributes(LPCWSTR path, DWORD& attributes) {
    if (!path) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(Path(path), l)) return err;
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    // The permission bits come from l.st, which follows links. The stored bits come from the entry
    // itself, and the root has none.
    attributes = ce::files::AttributesOf(l.st);
    if (!l.isRoot) attributes |= l.store->StoredAttributesOfEntry(*l.parent, l.name, l.entry);
    return 0;
}

DWORD SetAttributes(LPCWSTR path, DWORD attributes) {
    if (!path) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(Path(path), l)) return ce::files::FileNameError(err, l);
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    // The extended attribute is written only when its masked value differs from what is kept, so
    // an unchanged request touches nothing.
    if (!l.isRoot && l.store->StoredAttributesOfEntry(*l.parent, l.name, l.entry) !=
                         (attributes & ce::files::kStoredAttributes)) {
        if (int err = l.store->StoreAttributes(*l.parent, l.name, attributes))
            return ce::base::Win32FromErrno(err);
    }
    // A folder's mode is never changed, and READONLY on it has no effect.
    if (l.st.IsFolder()) return 0;
    mode_t mode = l.st.mode;
    // Setting READONLY clears all three write bits, while clearing it adds back only the owner's.
    // For example, 0664 becomes 0444, and 0444 becomes 0644.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    if (mode == l.st.mode) return 0;
    // SetMode works by path below the root, while the attribute above is written by folder and
    // entry name.
    if (int err = l.store->SetMode(l.rel, mode)) return ce::base::Win32FromErrno(err);
    return 0;
}

DWORD Delete(LPCWSTR path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(Path(path), l)) return ce::files::FileNameError(err, l);
    if (l.isRoot) return ERROR_ACCESS_DENIED;
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    // The checks run in this order: a bad path, then the root, then a missing name, then a folder,
    // then a read-only file. The write bit is taken from the status with links followed.
    if (l.st.IsFolder()) return ERROR_ACCESS_DENIED;
    // The host would let root delete it; the device never deletes a read-only file.
    if (!(l.st.mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
    if (int err = l.store->Remove(*l.parent, l.name)) return ce::base::Win32FromErrno(err);
    return 0;
}

DWORD MakeDirectory(LPCWSTR path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    // Copy loops make sure of their destination folder before every file: one look answers.
    const std::shared_ptr<ce::files::Store> store = ce::files::CurrentStore();
    std::string exact;
    // Exists returning 0 is taken to mean the path is found. When the exact form is not usable or
    // not found, LookUp decides.
    if (ce::files::ExactRel(Path(path), exact) && store->Exists(exact) == 0)
        return ERROR_ALREADY_EXISTS;
    Lookup l;
    // An existing file named with a trailing separator is there all the same.
    if (DWORD err = LookUp(Path(path), l))
        return ce::files::FileNameError(err, l) != err ? ERROR_ALREADY_EXISTS : err;
    // Otherwise l.parent is the existing folder, and the new folder is created there under the
    // name as written.
    if (l.isRoot || l.exists) return ERROR_ALREADY_EXISTS;
    if (int err = l.store->MakeFolder(*l.parent, l.name))
        return err == ENOENT ? ERROR_PATH_NOT_FOUND : ce::base::Win32FromErrno(err);
    return 0;
}

DWORD RemoveDirectory(LPCWSTR path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(Path(path), l)) return ce::files::FileNameError(err, l);
    if (l.isRoot) return ERROR_ACCESS_DENIED;
    if (!l.exists) return ERROR_FILE_NOT_FOUND;
    // A name that is not a folder gets ERROR_DIRECTORY before any removal is tried.
    if (!l.st.IsFolder()) return ERROR_DIRECTORY;
    if (int err = l.store->RemoveFolder(*l.parent, l.name)) {
        if (err == ENOTEMPTY) return ERROR_DIR_NOT_EMPTY;
        if (err == ENOTDIR) return ERROR_DIRECTORY;  // a link to a folder
        return ce::base::Win32FromErrno(err);
    }
    return 0;
}

}  // namespace

// On failure the last error is set and INVALID_FILE_ATTRIBUTES is returned. An attributes value
// that GetAttributes left partly written is never returned.
DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (DWORD err = GetAttributes(lpFileName, attributes)) {
        SetLastError(err);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    if (DWORD err = SetAttributes(lpFileName, dwFileAttributes)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    // The mutation is reported before any check, so null paths and calls that fail are reported
    // too.
    ce::host::ReportMutation("DeleteFileW", Path(lpFileName));
    if (DWORD err = Delete(lpFileName)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    ce::host::ReportMutation("CreateDirectoryW", Path(lpPathName));
    (void)lpSecurityAttributes;
    if (DWORD err = MakeDirectory(lpPathName)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    ce::host::ReportMutation("RemoveDirectoryW", Path(lpPathName));
    if (DWORD err = RemoveDirectory(lpPathName)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
