#include "files/store/host_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "ce/host/faults.h"
#include "files/copy_temporary.h"
#include "files/file_info.h"
#include "files/folder_names.h"

namespace ce::files {

using base::UniqueFd;

int OpenInRoot(int rootFd, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
}

int OpenFileInRoot(int rootFd, const std::string& rel, int flags, mode_t mode, struct stat* st) {
    UniqueFd fd(OpenInRoot(rootFd, rel, flags | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd.Valid()) {
        // A FIFO without a reader, a socket, a device without its driver.
        if (errno == ENXIO || errno == ENODEV || errno == EWOULDBLOCK) errno = EACCES;
        return -1;
    }
    struct stat local {};
    struct stat& s = st ? *st : local;
    if (::fstat(fd.Get(), &s) != 0) return -1;
    if (!S_ISREG(s.st_mode)) {
        errno = S_ISDIR(s.st_mode) ? EISDIR : EACCES;
        return -1;
    }
    // The status flags are the ones asked for: set them without asking for them first.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd.Get(), F_SETFL, flags) != 0) return -1;
    return fd.Release();
}

Status StatusOf(const struct stat& st) {
    Status s;
    if (S_ISREG(st.st_mode))
        s.kind = Status::Kind::File;
    else if (S_ISDIR(st.st_mode))
        s.kind = Status::Kind::Folder;
    else if (S_ISLNK(st.st_mode))
        s.kind = Status::Kind::Link;
    s.mode = st.st_mode & 07777;
    s.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    s.atime = st.st_atim;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    return s;
}

namespace {

int Errno(int r) { return r == 0 ? 0 : errno; }

class HostFolder final : public Folder {
  public:
    // `shared`: handed to every call (the root), so what one call saw of it is no other's.
    HostFolder(std::shared_ptr<UniqueFd> fd, std::string rel, bool shared = false)
        : fd_(std::move(fd)), rel_(std::move(rel)), shared_(shared) {}
    const std::string& Rel() const override { return rel_; }
    int Fd() const { return fd_->Get(); }

    // What the lookup that opened the folder saw of it when it looked for a name there: the
    // change that follows within the same call keeps the folder's listing in step without
    // looking at the folder again (see FolderChange).
    void Saw(const struct stat& st) const {
        if (shared_) return;
        std::lock_guard lock(mutex_);
        seen_ = st;
        haveSeen_ = true;
    }
    // The folder as seen, once; false when nothing was seen.
    bool TakeSeen(struct stat& out) const {
        if (shared_) return false;
        std::lock_guard lock(mutex_);
        out = seen_;
        return std::exchange(haveSeen_, false);
    }

  private:
    std::shared_ptr<UniqueFd> fd_;
    std::string rel_;
    bool shared_;
    mutable std::mutex mutex_;
    mutable struct stat seen_ {};
    mutable bool haveSeen_ = false;
};

const HostFolder& HostOf(const Folder& folder) { return static_cast<const HostFolder&>(folder); }
int FdOf(const Folder& folder) { return HostOf(folder).Fd(); }

// A change to the folder, the listing cache kept in step (FolderChange), using what the lookup
// before it saw of the folder.
FolderChange ChangeOf(const Folder& folder) {
    struct stat seen {};
    const bool saw = HostOf(folder).TakeSeen(seen);
    return FolderChange(FdOf(folder), folder.Rel(), saw ? &seen : nullptr);
}

// Whether `fd` was non-blocking; it is not any more.
bool ClearNonBlocking(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && (status & O_NONBLOCK) && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

class HostFile final : public File {
  public:
    // `opened`: what the descriptor was found to be when it was opened. `nonBlocking`: it was
    // left non-blocking though its caller never asked for it (see OpenFile).
    HostFile(int fd, const Status& opened, bool nonBlocking)
        : fd_(fd), opened_(opened), nonBlocking_(nonBlocking) {}
    const Status& Opened() const { return opened_; }
    ssize_t Read(void* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd_.Get(), buffer, size);
            if (n >= 0 || !Again()) return n;
        }
    }
    ssize_t ReadAt(void* buffer, std::size_t size, off_t offset) override {
        for (;;) {
            const ssize_t n = ::pread(fd_.Get(), buffer, size, offset);
            if (n >= 0 || !Again()) return n;
        }
    }
    ssize_t Write(const void* data, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::write(fd_.Get(), data, size);
            if (n >= 0 || !Again()) return n;
        }
    }
    off_t Seek(off_t offset, int whence) override { return ::lseek(fd_.Get(), offset, whence); }
    int Truncate(off_t size) override { return Errno(::ftruncate(fd_.Get(), size)); }
    int GetStatus(Status& out) override {
        struct stat st {};
        if (::fstat(fd_.Get(), &st) != 0) return errno;
        out = StatusOf(st);
        return 0;
    }
    int HostFd() const override { return fd_.Get(); }

  private:
    // Whether the failed call is worth making again: it was interrupted, or a file system took
    // the non-blocking flag at its word, which is then cleared.
    bool Again() {
        if (errno == EINTR) return true;
        if (errno != EAGAIN || !nonBlocking_) return false;
        nonBlocking_ = false;
        return ClearNonBlocking(fd_.Get());
    }

    UniqueFd fd_;
    Status opened_;
    bool nonBlocking_;
};

// The process's file mode creation mask, read once (the platform never changes it); -1 when the
// host does not say.
int ProcessUmask() {
    static const int mask = [] {
        std::FILE* status = std::fopen("/proc/self/status", "re");
        if (!status) return -1;
        int found = -1;
        char line[256];
        unsigned value = 0;
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Umask: %o", &value) == 1) found = static_cast<int>(value);
        std::fclose(status);
        return found;
    }();
    return mask;
}

// Whether a file made with `mode` in a folder gets exactly those permission bits: nothing is
// masked off by the umask, and the folder has no default ACL that would stand in for it.
bool CreationKeeps(mode_t mode, bool defaultAcl) {
    const int mask = ProcessUmask();
    return !defaultAcl && mask >= 0 && (mode & ~static_cast<mode_t>(0777)) == 0 &&
           (mode & static_cast<mode_t>(mask)) == 0;
}

bool HasDefaultAcl(int dirFd) {
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    return ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || errno == ERANGE;
}

// Moves the whole of `in` (`size` bytes when it was opened) into `out` inside the kernel; 0 or
// an errno value. Stops once `size` bytes are in: asking again only to hear "end of file" would
// cost a call per file.
// `in` may be non-blocking (it was opened so, to never wait on what it turned out to be): a file
// system that takes that at its word is asked again with it cleared.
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
        if (errno == EAGAIN && ClearNonBlocking(in)) continue;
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
        if (errno == EAGAIN && ClearNonBlocking(in)) continue;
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

// Removes the temporary file `name` in the folder unless a copy is still writing it. A file
// written under its name is locked by its writer from its creation to its rename, so a lock taken
// here means the writer is gone: a crash or power cut left it. A nameless file is whole when it
// is named, and unlocked: its copy links it again should it be taken away.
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

// A temporary file beside the destination, removed unless it was renamed into place. Where the
// file system has nameless files it has a name only for its rename; elsewhere it is locked
// whenever it has a name while it is written (see RemoveLeftover).
class TempFile {
  public:
    // `mode`: the permission bits the copy gets; `defaultAcl`: the folder has a default ACL.
    TempFile(int dirFd, const std::string& target, mode_t mode, bool defaultAcl) : dirFd_(dirFd) {
        // Nameless while it is written, so that a crash or power cut in the middle of a copy
        // leaves nothing behind; it is named only to be renamed over the destination.
        if (!host::NamelessFilesRefused()) {
            const bool keeps = CreationKeeps(mode, defaultAcl);
            fd_.Reset(::openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, keeps ? mode : 0600));
            if (fd_.Valid()) {
                nameless_ = true;
                modeSet_ = keeps;
                return;
            }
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
    // Whether the file was made with the copy's permission bits.
    bool ModeSet() const { return modeSet_; }

    // Gives the file the name `target`. Where nothing has that name, the finished file is
    // linked there directly, which is just as atomic; else it replaces the old file by a rename.
    int RenameTo(const std::string& target, bool replaces) {
        if (!nameless_) return Rename(target);
        if (!replaces) {
            const int err = Link(target);
            if (err == 0) {
                fd_.Reset();
                return 0;
            }
            if (err != EEXIST) return err;
        }
        // Named only for the rename, and whole by then: no lock, so a sweep may take the name
        // for a leftover (RemoveLeftover) and remove it, which costs this copy another link.
        for (int round = 0; round < 100; ++round) {
            if (int err = LinkTemporary(target)) return err;
            const int err = Rename(target);
            if (err != ENOENT) return err;
            name_.clear();  // gone, or another copy's by now
        }
        return ENOENT;
    }

  private:
    // Links the whole file under the temporary name of `target`, or under another free one where
    // that name is held: a copy still writing under it.
    int LinkTemporary(const std::string& target) {
        const std::string name = TemporaryName(target);
        int err = Link(name);
        if (err == EEXIST) {
            RemoveLeftover(dirFd_, name);
            err = Link(name);
        }
        if (err == 0) {
            name_ = name;
            return 0;
        }
        if (err != EEXIST) return err;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string next = NextName();
            err = Link(next);
            if (err == 0) {
                name_ = next;
                return 0;
            }
            if (err != EEXIST) return err;
        }
        return EEXIST;
    }

    int Rename(const std::string& target) {
        host::ReportMutation("CopyFileW, named, before the rename");
        if (::renameat(dirFd_, name_.c_str(), dirFd_, target.c_str()) != 0) return errno;
        name_.clear();
        fd_.Reset();  // a lock goes with it, once the name is gone
        return 0;
    }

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
    bool nameless_ = false;
    bool modeSet_ = false;
    int error_ = 0;
};

class HostStore final : public Store {
  public:
    explicit HostStore(std::string root) : rootPath_(std::move(root)) {}

    FolderRef Root() override {
        std::lock_guard lock(mutex_);
        if (!root_ && !rootPath_.empty()) {
            auto fd = std::make_shared<UniqueFd>(
                ::open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (fd->Valid()) {
                rootWhere_ = Where(fd->Get());
                root_ = std::make_shared<HostFolder>(std::move(fd), ".", true);
            }
        }
        return root_;
    }

    int OpenFolder(const std::string& rel, FolderRef& out) override {
        const FolderRef root = Root();
        if (!root) return ENOENT;
        if (rel == ".") {
            out = root;
            return 0;
        }
        if (std::shared_ptr<UniqueFd> kept = KeptFolder(rel)) {
            out = std::make_shared<HostFolder>(std::move(kept), rel);
            return 0;
        }
        auto fd = std::make_shared<UniqueFd>(OpenInRoot(FdOf(*root), rel, O_PATH | O_DIRECTORY));
        if (!fd->Valid()) return errno;
        KeepFolder(rel, fd);
        out = std::make_shared<HostFolder>(std::move(fd), rel);
        return 0;
    }

    int StatEntry(const Folder& dir, const std::string& name, Status& out) override {
        struct stat st {};
        if (::fstatat(FdOf(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        out = StatusOf(st);
        return 0;
    }

    int StatPath(const std::string& rel, Status& out) override {
        const FolderRef root = Root();
        if (!root) return ENOENT;
        struct stat st {};
        if (rel == ".") {
            if (::fstat(FdOf(*root), &st) != 0) return errno;
        } else {
            UniqueFd object(OpenInRoot(FdOf(*root), rel, O_PATH));
            if (!object.Valid() || ::fstat(object.Get(), &st) != 0) return errno;
        }
        out = StatusOf(st);
        return 0;
    }

    int Exists(const std::string& rel) override {
        const FolderRef root = Root();
        if (!root) return ENOENT;
        if (rel == ".") return 0;
        if (KeptFolder(rel)) return 0;
        UniqueFd object(OpenInRoot(FdOf(*root), rel, O_PATH));
        return object.Valid() ? 0 : errno;
    }

    std::string MatchName(const Folder& dir, std::string_view name) override {
        std::optional<struct stat> seen;
        std::string match = MatchInFolder(FdOf(dir), name, dir.Rel(), &seen);
        if (seen) HostOf(dir).Saw(*seen);
        return match;
    }

    int List(const Folder& dir, std::vector<Listed>& out) override {
        return ListEach(dir, [&out](std::string_view name, bool folder) {
            out.push_back(Listed{std::string(name), folder});
        });
    }

    int ListEach(const Folder& dir,
                 const std::function<void(std::string_view, bool)>& each) override {
        UniqueFd listFd(::openat(FdOf(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listFd.Valid()) return errno;
        DIR* d = ::fdopendir(listFd.Get());
        if (!d) return errno;
        listFd.Release();
        std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
        while (dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            each(name, e->d_type == DT_DIR);
        }
        return 0;
    }

    int OpenFile(const std::string& rel, int flags, mode_t mode, std::unique_ptr<File>& out,
                 Status* status) override {
        const FolderRef root = Root();
        if (!root) return ENOENT;
        struct stat st {};
        // A regular file is left non-blocking, which local file systems ignore: clearing the flag
        // would cost every open (the log's, one per entry) a call; the file clears it itself
        // where a file system says "again".
        const int fd = OpenFileInRoot(FdOf(*root), rel, (flags & ~O_TRUNC) | O_NONBLOCK, mode, &st);
        if (fd < 0) return errno;
        const Status opened = StatusOf(st);
        out = std::make_unique<HostFile>(fd, opened, !(flags & O_NONBLOCK));
        if (status) *status = opened;
        return 0;
    }

    int Remove(const Folder& dir, const std::string& name) override {
        ForgetFolders();
        FolderChange change = ChangeOf(dir);
        if (::unlinkat(FdOf(dir), name.c_str(), 0) != 0) return errno;
        change.Removed();
        return 0;
    }

    int MakeFolder(const Folder& dir, const std::string& name) override {
        ForgetFolders();
        FolderChange change = ChangeOf(dir);
        if (::mkdirat(FdOf(dir), name.c_str(), 0777) != 0) return errno;
        change.Added(name);
        return 0;
    }

    int RemoveFolder(const Folder& dir, const std::string& name) override {
        ForgetFolders();
        FolderChange change = ChangeOf(dir);
        if (::unlinkat(FdOf(dir), name.c_str(), AT_REMOVEDIR) != 0) {
            // A full folder is EEXIST on some file systems; a link to a folder is no folder.
            return errno == EEXIST ? ENOTEMPTY : errno;
        }
        change.Removed();
        return 0;
    }

    int SetMode(const std::string& rel, mode_t mode) override {
        ForgetFolders();
        const FolderRef root = Root();
        if (!root) return ENOENT;
        UniqueFd object(OpenInRoot(FdOf(*root), rel, O_PATH));
        if (!object.Valid()) return errno;
        // An O_PATH descriptor cannot be chmod-ed directly; its /proc name can, without
        // following any link again.
        const std::string proc = "/proc/self/fd/" + std::to_string(object.Get());
        return Errno(::chmod(proc.c_str(), mode));
    }

    DWORD StoredAttributes(const Folder& dir, const std::string& name) override {
        return files::StoredAttributes(FdOf(dir), name);
    }
    DWORD StoredAttributesOf(File& file) override {
        return files::StoredAttributesOf(file.HostFd(), static_cast<HostFile&>(file).Opened());
    }
    DWORD StoredAttributesOfEntry(const Folder& dir, const std::string& name,
                                  const Status& entry) override {
        return files::StoredAttributes(FdOf(dir), name, entry);
    }
    int StoreAttributes(const Folder& dir, const std::string& name, DWORD attributes) override {
        return files::StoreAttributes(FdOf(dir), name, attributes);
    }

    int PutCopy(File& source, const Status& status, DWORD stored, const Folder& dir,
                const std::string& name, bool replaces) override {
        const int dirFd = FdOf(dir);
        const bool defaultAcl = FirstCopyInto(dir);
        TempFile temp(dirFd, name, status.mode, defaultAcl);
        if (temp.Fd() < 0) return temp.Error();
        if (int err = MoveData(source.HostFd(), temp.Fd(), static_cast<off_t>(status.size)))
            return err;
        if (!temp.ModeSet() && ::fchmod(temp.Fd(), status.mode) != 0) return errno;
        const timespec times[2] = {status.atime, status.mtime};
        if (::futimens(temp.Fd(), times) != 0) return errno;
        // A new file has no attributes stored: only some to keep are written.
        if (stored & kStoredAttributes)
            if (int err = StoreAttributesOf(temp.Fd(), stored)) return err;
        host::ReportMutation("CopyFileW, written, before the replace");
        FolderChange change = ChangeOf(dir);
        // A dangling link under the name (not "existing") is replaced all the same: the direct
        // link meets it and falls back to the rename.
        if (int err = temp.RenameTo(name, replaces)) return err;
        change.Added(name);
        return 0;
    }

    bool Virtual() const override { return false; }

  private:
    // The folder `rel` opened before, while it still stands where `rel` names it below the root,
    // every name of the path a folder: null otherwise (then it is opened again, inside the root).
    // Where the kernel says an open folder stands (its name in /proc) is checked with one call:
    // a folder renamed, removed or moved out of the device since stands elsewhere, and a path
    // through a link never matches. Caveat: a file system mounted on the way meanwhile is not
    // noticed.
    std::shared_ptr<UniqueFd> KeptFolder(const std::string& rel) {
        std::shared_ptr<UniqueFd> fd;
        std::string expected;
        {
            std::lock_guard lock(mutex_);
            auto it = folders_.find(rel);
            if (it == folders_.end() || rootWhere_.empty()) return nullptr;
            fd = it->second;
            expected = rootWhere_ == "/" ? "/" + rel : rootWhere_ + "/" + rel;
        }
        if (Where(fd->Get()) != expected) return nullptr;
        return fd;
    }

    // Where the open folder `fd` stands, as the kernel names it; empty when it does not say.
    static std::string Where(int fd) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        char where[PATH_MAX];
        const ssize_t n = ::readlink(self, where, sizeof where);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return {};
        return std::string(where, static_cast<std::size_t>(n));
    }

    void KeepFolder(const std::string& rel, const std::shared_ptr<UniqueFd>& fd) {
        std::lock_guard lock(mutex_);
        if (folders_.size() >= kKeptFolders) folders_.clear();
        folders_[rel] = fd;
    }

    // A change made here may make a kept path lead elsewhere (a link removed, a folder made where
    // a link was) or refuse what an open would (a mode): the paths are followed afresh.
    void ForgetFolders() {
        std::lock_guard lock(mutex_);
        folders_.clear();
    }

    // What the copies into a folder learn at the first of them: they remove what cut copies left
    // there (a leftover is otherwise found only by a later copy to the same destination), and
    // look once whether the folder has a default ACL. Whether it has one.
    bool FirstCopyInto(const Folder& dir) {
        {
            std::lock_guard lock(mutex_);
            auto it = copiedInto_.find(dir.Rel());
            if (it != copiedInto_.end()) return it->second;
        }
        const int dirFd = FdOf(dir);
        const bool defaultAcl = HasDefaultAcl(dirFd);
        SweepLeftovers(dirFd);
        std::lock_guard lock(mutex_);
        copiedInto_[dir.Rel()] = defaultAcl;
        return defaultAcl;
    }

    void SweepLeftovers(int dirFd) {
        UniqueFd listFd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listFd.Valid()) return;
        DIR* d = ::fdopendir(listFd.Get());
        if (!d) return;
        listFd.Release();
        std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
        std::vector<std::string> found;
        while (dirent* e = ::readdir(d))
            if (IsCopyTemporaryName(e->d_name)) found.emplace_back(e->d_name);
        for (const std::string& leftover : found) RemoveLeftover(dirFd, leftover);
    }

    const std::string rootPath_;
    std::mutex mutex_;
    FolderRef root_;
    // Each folder copied into, by its path, and whether it had a default ACL then. Caveat: a
    // folder made again under the same path is taken for the one that was there.
    std::map<std::string, bool> copiedInto_;
    // Folders opened lately, by their path: a copy loop's calls open the same few again and
    // again. A fixed number is kept, whatever the tree. `rootWhere_`: where the root stood when
    // it was opened (see KeptFolder).
    static constexpr std::size_t kKeptFolders = 16;
    std::map<std::string, std::shared_ptr<UniqueFd>> folders_;
    std::string rootWhere_;
};

}  // namespace

std::shared_ptr<Store> MakeHostStore(const std::string& root) {
    return std::make_shared<HostStore>(root);
}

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
    if (middle.size() == 16) {
        bool allHex = true;
        for (char c : middle) allHex = allHex && hex(c);
        if (allHex) return true;
    }
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == middle.npos || dash + 1 == middle.size()) return false;
    for (std::size_t i = 0; i < middle.size(); ++i)
        if (i != dash && !digit(middle[i])) return false;
    return true;
}

}  // namespace ce::files
