// File copy. The store puts the new file in place in one step, so the destination is always
// either the old file or the whole new one.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/win32_error.h"
#include "ce/errors.h"
#include "ce/files.h"
#include "ce/host/faults.h"
#include "files/device_lookup.h"

using ce::files::Lookup;
using ce::files::LookUp;

namespace {

DWORD WriteError(int err) {
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return ERROR_DISK_FULL;
    return ce::base::Win32FromErrno(err);
}

// The source, open for reading, with what it is; 0 or the Win32 error.
DWORD OpenSource(ce::files::Store& store, LPCWSTR from, std::unique_ptr<ce::files::File>& in,
                 ce::files::Status& st) {
    // Written as stored (the usual case): one open finds it. Only the store's copy reads it, so
    // it may stay non-blocking.
    in = ce::files::OpenExact(store, from, O_RDONLY | O_NONBLOCK, &st);
    if (in) return 0;
    Lookup src;
    if (DWORD err = LookUp(from, src)) return ce::files::FileNameError(err, src);
    if (!src.exists) return ERROR_FILE_NOT_FOUND;
    if (src.isRoot || !src.st.IsFile()) return ERROR_ACCESS_DENIED;
    if (int err = src.store->OpenFile(src.rel, O_RDONLY | O_NONBLOCK, 0, in, &st))
        return ce::base::Win32FromErrno(err);
    return 0;
}

DWORD Copy(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    if (!from || !to) return ERROR_INVALID_PARAMETER;
    const std::shared_ptr<ce::files::Store> store = ce::files::CurrentStore();
    std::unique_ptr<ce::files::File> in;
    ce::files::Status st;
    if (DWORD err = OpenSource(*store, from, in, st)) return err;
    Lookup dst;
    if (DWORD err = LookUp(to, dst)) return ce::files::FileNameError(err, dst);
    // A store installed between the two looks is not the one the source came from.
    if (dst.store != store) return ERROR_PATH_NOT_FOUND;
    if (dst.isRoot) return ERROR_ACCESS_DENIED;
    if (dst.exists && dst.st.IsFolder()) return ERROR_ACCESS_DENIED;
    if (dst.trailingSeparator) return ERROR_INVALID_NAME;
    if (dst.exists) {
        if (dst.st.SameObject(st)) return ERROR_SHARING_VIOLATION;
        if (failIfExists) return ERROR_FILE_EXISTS;
        if (!(dst.st.mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
        if (store->StoredAttributesOfEntry(*dst.parent, dst.name, dst.entry) &
            FILE_ATTRIBUTE_HIDDEN)
            return ERROR_ACCESS_DENIED;
    }
    if (int err = store->PutCopy(*in, st, store->StoredAttributesOf(*in), *dst.parent, dst.name,
                                 dst.exists))
        return WriteError(err);
    return 0;
}

}  // namespace

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    ce::host::ReportMutation(
        "CopyFileW", lpNewFileName ? std::u16string_view(lpNewFileName) : std::u16string_view());
    if (DWORD err = Copy(lpExistingFileName, lpNewFileName, bFailIfExists)) {
        SetLastError(err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
