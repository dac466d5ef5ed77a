// File copy: the destination is written beside itself as a nameless file, then linked to a free
// name or renamed over the old file, so it is always either the old file or the whole new one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ce/host/faults.h"
#include "ce/errors.h"
#include "ce/files.h"
#include "ce/host/settings.h"
#include "base/process_wide.h"
#include "files/copy_temporary.h"
#include "files/device_lookup.h"
#include "files/file_info.h"
#include "files/folder_names.h"
#include "base/win32_error.h"

using ce::base::UniqueFd;
using ce::files::Lookup;
using ce::files::LookUp;

namespace {

DWORD WriteError(int err) {
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) return ERROR_DISK_FULL;
    return ce::base::Win32FromErrno(err);
}

// Moves the whole of `in` (`size` bytes when it was opened) into `out` inside the kernel; 0 or
// an errno value. Stops once `size` bytes are in: asking again only to hear "end of file" would
// cost a call per file.
int MoveData(int in, int out, off_t size) {
    off_t moved = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            moved += n;
            if (moved >= size) return 0;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                 errno == EOPNOTSUPP || errno == EBADF;
        if (!unsupported || moved > 0) return errno;
        break;
    }
    for (;;) {
        const ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

// The name a copy to `target` gives its temporary file for the moment between linking and
// renaming it: the same for every copy to that destination, so that the next one finds what a
// cut left there.
std::string TemporaryName(std::string_view target) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : target) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[48];
    std::snprintf(name, sizeof name, ".ce-copy-%016llx.tmp", static_cast<unsigned long long>(hash));
    return name;
}

// Removes the temporary file `name` in the folder when no copy holds it any more. Its writer
// holds a lock on it from its creation to its rename, so a lock taken here means the writer is
// gone: a crash or power cut left it.
void RemoveLeftover(int dirFd, const std::string& name) {
    UniqueFd fd(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat named {};
    if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino)
        ::unlinkat(dirFd, name.c_str(), 0);
}

// Removes what cut copies left in the folder, once per folder and process, at the first copy
// into it: a leftover is otherwise found only by a later copy to the same destination.
void SweepLeftovers(int dirFd) {
    struct Swept {
        std::mutex mutex;
        std::string root;  // a new root makes every folder new, whatever its inode
        std::set<std::pair<dev_t, ino_t>> folders;
    };
    struct stat dirSt {};
    if (::fstat(dirFd, &dirSt) != 0) return;
    {
        Swept& swept = ce::base::ProcessWide<Swept>();
        const std::string root = ce::host::CurrentSettings()->root;
        std::lock_guard lock(swept.mutex);
        if (swept.root != root) {
            swept.root = root;
            swept.folders.clear();
        }
        if (!swept.folders.emplace(dirSt.st_dev, dirSt.st_ino).second) return;
    }
    UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listFd.Valid()) return;
    DIR* dir = ::fdopendir(listFd.Get());
    if (!dir) return;
    listFd.Release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> found;
    while (dirent* d = ::readdir(dir))
        if (ce::files::IsCopyTemporaryName(d->d_name)) found.emplace_back(d->d_name);
    for (const std::string& name : found) RemoveLeftover(dirFd, name);
}

// A temporary file beside the destination, removed unless it was renamed into place, and locked
// whenever it has a name (see RemoveLeftover).
class TempFile {
  public:
    TempFile(int dirFd, const std::string& target) : dirFd_(dirFd) {
        // Nameless while it is written, so that a crash or power cut in the middle of a copy
        // leaves nothing behind; it is named only to be renamed over the destination.
        if (!ce::host::NamelessFilesRefused()) {
            fd_.Reset(::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
            if (fd_.Valid()) return;
        }
        // Where the file system has no nameless files, it is written under its name.
        const std::string name = TemporaryName(target);
        int err = Create(name);
        if (err == EEXIST) {
            RemoveLeftover(dirFd_, name);
            err = Create(name);
        }
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) err = Create(NextName());
        error_ = err;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!name_.empty()) ::unlinkat(dirFd_, name_.c_str(), 0);
    }

    int Fd() const { return fd_.Get(); }
    int Error() const { return error_; }
    // Gives the file the name `target`. Where nothing has that name, the finished file is
    // linked there directly, which is just as atomic; else it replaces the old file by a rename.
    int RenameTo(const std::string& target, bool replaces) {
        if (!replaces && name_.empty()) {
            const int err = Link(target);
            if (err == 0) {
                fd_.Reset();
                return 0;
            }
            if (err != EEXIST) return err;
        }
        if (name_.empty()) {
            ::flock(fd_.Get(), LOCK_EX);  // before anyone can see it by a name
            const std::string name = TemporaryName(target);
            int err = Link(name);
            if (err == EEXIST) {
                RemoveLeftover(dirFd_, name);
                err = Link(name);
            }
            if (err == 0)
                name_ = name;
            else if (err != EEXIST)
                return err;
        }
        // Another live copy to the same destination holds that name: one of this process's own.
        for (int attempt = 0; attempt < 100 && name_.empty(); ++attempt) {
            const std::string name = NextName();
            const int err = Link(name);
            if (err == 0)
                name_ = name;
            else if (err != EEXIST)
                return err;
        }
        if (name_.empty()) return EEXIST;
        ce::host::ReportMutation("CopyFileW, named, before the rename");
        if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) return errno;
        name_.clear();
        fd_.Reset();  // the lock goes with it, once the name is gone
        return 0;
    }

  private:
    // Creates the file under `name`, locked; 0 or an errno value. Between the creation and the
    // lock another process may take the file for a leftover and remove it: then it is made again.
    int Create(const std::string& name) {
        for (;;) {
            fd_.Reset(
                ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd_.Valid()) return errno;
            ::flock(fd_.Get(), LOCK_EX);
            struct stat opened {};
            struct stat named {};
            if (::fstat(fd_.Get(), &opened) != 0) return errno;
            if (::fstatat(dirFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
                break;
        }
        name_ = name;
        return 0;
    }

    // Names the open file in the folder; 0 or an errno value. The descriptor itself is linked
    // where the kernel allows it (6.10 on, for a file this process opened), which spares the
    // walk through /proc; elsewhere it refuses, and /proc does it from then on.
    int Link(const std::string& name) {
        static std::atomic<bool> emptyPathRefused{false};
        if (!emptyPathRefused.load(std::memory_order_relaxed)) {
            if (::linkat(fd_.Get(), "", dirFd_, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
            if (errno != ENOENT && errno != EPERM) return errno;
        }
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        if (::linkat(AT_FDCWD, self.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return errno;
        emptyPathRefused.store(true, std::memory_order_relaxed);
        return 0;
    }

    static std::string NextName() {
        static const int pid = static_cast<int>(::getpid());
        static std::atomic<unsigned> counter{0};
        char name[64];
        std::snprintf(name, sizeof name, ".ce-copy-%d-%u.tmp", pid, counter.fetch_add(1));
        return name;
    }

    int dirFd_;
    UniqueFd fd_;
    std::string name_;
    int error_ = 0;
};

// The source, open for reading, with what it is; 0 or the Win32 error.
DWORD OpenSource(LPCWSTR from, UniqueFd& in, struct stat& st) {
    // Written as on disk (the usual case): one open finds it.
    in = ce::files::OpenExact(from, O_RDONLY, &st);
    if (in.Valid()) return 0;
    Lookup src;
    if (DWORD err = LookUp(from, src)) return ce::files::FileNameError(err, src);
    if (!src.exists) return ERROR_FILE_NOT_FOUND;
    if (src.isRoot || !S_ISREG(src.st.st_mode)) return ERROR_ACCESS_DENIED;
    in.Reset(ce::files::OpenFileInRoot(src.root.Get(), src.rel, O_RDONLY, 0, &st));
    if (!in.Valid()) return ce::base::Win32FromErrno(errno);
    return 0;
}

DWORD Copy(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    if (!from || !to) return ERROR_INVALID_PARAMETER;
    UniqueFd in;
    struct stat st {};
    if (DWORD err = OpenSource(from, in, st)) return err;
    Lookup dst;
    if (DWORD err = LookUp(to, dst)) return ce::files::FileNameError(err, dst);
    if (dst.isRoot) return ERROR_ACCESS_DENIED;
    if (dst.exists && S_ISDIR(dst.st.st_mode)) return ERROR_ACCESS_DENIED;
    if (dst.trailingSeparator) return ERROR_INVALID_NAME;
    if (dst.exists) {
        if (dst.st.st_dev == st.st_dev && dst.st.st_ino == st.st_ino)
            return ERROR_SHARING_VIOLATION;
        if (failIfExists) return ERROR_FILE_EXISTS;
        if (!(dst.st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
        if (ce::files::StoredAttributes(dst.parent.Get(), dst.name) & FILE_ATTRIBUTE_HIDDEN)
            return ERROR_ACCESS_DENIED;
    }

    SweepLeftovers(dst.parent.Get());
    TempFile temp(dst.parent.Get(), dst.name);
    if (temp.Fd() < 0) return WriteError(temp.Error());
    if (int err = MoveData(in.Get(), temp.Fd(), st.st_size)) return WriteError(err);
    if (::fchmod(temp.Fd(), st.st_mode & 07777) != 0) return ce::base::Win32FromErrno(errno);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(temp.Fd(), times) != 0) return ce::base::Win32FromErrno(errno);
    if (int err = ce::files::StoreAttributesOf(temp.Fd(), ce::files::StoredAttributesOf(in.Get())))
        return ce::base::Win32FromErrno(err);
    ce::host::ReportMutation("CopyFileW, written, before the replace");
    ce::files::FolderChange change(dst.parent.Get());
    // A dangling link under the name (not "existing") is replaced all the same: the direct link
    // meets it and falls back to the rename.
    if (int err = temp.RenameTo(dst.name, dst.exists)) return WriteError(err);
    change.Added(dst.name);
    return 0;
}

}  // namespace

namespace ce::files {

// ".ce-copy-" then 16 hex digits (TemporaryName) or "<pid>-<n>" (NextName), then ".tmp".
bool IsCopyTemporaryName(std::string_view name) {
    constexpr std::string_view kPrefix = ".ce-copy-", kSuffix = ".tmp";
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix))
        return false;
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (middle.size() == 16 && std::all_of(middle.begin(), middle.end(), hex)) return true;
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == middle.npos || dash + 1 == middle.size()) return false;
    return std::all_of(middle.begin(), middle.begin() + dash, digit) &&
           std::all_of(middle.begin() + dash + 1, middle.end(), digit);
}

}  // namespace ce::files

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    ce::host::ReportMutation("CopyFileW");
    if (DWORD err = Copy(lpExistingFileName, lpNewFileName, bFailIfExists)) {
        SetLastError(err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
