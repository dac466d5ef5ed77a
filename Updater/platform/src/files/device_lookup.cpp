#include "files/device_lookup.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/process_wide.h"
#include "ce/errors.h"
#include "ce/host/settings.h"
#include "files/folder_names.h"

namespace ce::files {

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
    base::UniqueFd fd(OpenInRoot(rootFd, rel, flags | O_NONBLOCK | O_NOCTTY, mode));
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
    if (!(flags & O_NONBLOCK)) {
        const int status = ::fcntl(fd.Get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    }
    return fd.Release();
}

std::string JoinRel(const std::string& dirRel, std::string_view name) {
    if (dirRel.empty() || dirRel == ".") return std::string(name);
    std::string rel = dirRel;
    rel += '/';
    rel += name;
    return rel;
}

std::string FindName(int dirFd, std::string_view name, struct stat* linkStat) {
    struct stat local {};
    struct stat& st = linkStat ? *linkStat : local;
    const std::string exact(name);
    // One name below a confined folder: a link is not followed, so a dangling one keeps its name.
    if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    std::string match = MatchInFolder(dirFd, name);
    if (!match.empty() && ::fstatat(dirFd, match.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return match;
}

namespace {

// The root stays open for the process, reopened when the setting names another folder.
// Caveat: a root folder removed and made again under the same name is not noticed.
struct OpenRoot {
    std::mutex mutex;
    std::string path;
    SharedFd fd;
};

SharedFd RootFd() {
    const auto settings = host::CurrentSettings();
    const std::string& path = settings->root;
    OpenRoot& root = base::ProcessWide<OpenRoot>();
    std::lock_guard lock(root.mutex);
    if (path.empty()) return {};
    if (path != root.path || !root.fd.Valid()) {
        root.fd = SharedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        root.path = root.fd.Valid() ? path : std::string();
    }
    return root.fd;
}

DWORD ErrorOfFolder(int err) {
    return err == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
}

}  // namespace

base::UniqueFd OpenExact(std::u16string_view devicePath, int flags, struct stat* st) {
    const host::DevicePath path = host::ParseDevicePath(devicePath);
    if (path.error || path.parts.empty() || path.trailingSeparator) return base::UniqueFd();
    for (const std::string& part : path.parts)
        if (part.find_first_of("*?") != std::string::npos) return base::UniqueFd();
    const SharedFd root = RootFd();
    if (!root.Valid()) return base::UniqueFd();
    flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
    if (flags & O_PATH) return base::UniqueFd(OpenInRoot(root.Get(), path.Relative(), flags));
    return base::UniqueFd(OpenFileInRoot(root.Get(), path.Relative(), flags, 0, st));
}

DWORD FileNameError(DWORD lookUpError, const Lookup& l) {
    return lookUpError == ERROR_PATH_NOT_FOUND && l.exists && l.trailingSeparator
               ? ERROR_INVALID_NAME
               : lookUpError;
}

DWORD LookUp(std::u16string_view devicePath, Lookup& out, LookupOptions options) {
    host::DevicePath path = host::ParseDevicePath(devicePath);
    // A search's last name is a pattern, and one that no name can match finds nothing (as on
    // Win32); its folder is looked up without it.
    bool matchesNothing = false;
    if (path.error == ERROR_INVALID_NAME && options.wildcardsInLast) {
        const std::size_t cut = devicePath.find_last_of(u"\\/");
        const std::size_t start = cut == std::u16string_view::npos ? 0 : cut + 1;
        if (HoldsForbiddenUnit(devicePath.substr(start))) {
            path = host::ParseDevicePath(start ? devicePath.substr(0, start) : u"\\");
            path.parts.emplace_back();
            path.trailingSeparator = false;
            matchesNothing = true;
        }
    }
    if (path.error) return path.error;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        const bool last = i + 1 == path.parts.size();
        if (path.parts[i].find_first_of("*?") != std::string::npos &&
            !(last && options.wildcardsInLast))
            return ERROR_INVALID_NAME;
    }
    out.trailingSeparator = path.trailingSeparator;
    out.root = RootFd();
    if (!out.root.Valid()) return ERROR_PATH_NOT_FOUND;

    if (path.parts.empty()) {
        out.isRoot = true;
        out.exists = ::fstat(out.root.Get(), &out.st) == 0;
        out.rel = ".";
        out.name.clear();
        return 0;
    }

    // The folder: usually every name is written as on disk, and one open finds it.
    const std::string wanted = std::move(path.parts.back());
    path.parts.pop_back();
    std::string dirRel = path.Relative();
    if (path.parts.empty()) {
        out.parent = out.root;
    } else {
        out.parent = SharedFd(OpenInRoot(out.root.Get(), dirRel, O_PATH | O_DIRECTORY));
        if (!out.parent.Valid() && errno != ENOENT) return ErrorOfFolder(errno);
    }
    if (!out.parent.Valid()) {
        dirRel = ".";
        out.parent = out.root;
        for (const std::string& part : path.parts) {
            std::string real = FindName(out.parent.Get(), part);
            if (real.empty()) return ERROR_PATH_NOT_FOUND;
            dirRel = JoinRel(dirRel, real);
            out.parent = SharedFd(OpenInRoot(out.root.Get(), dirRel, O_PATH | O_DIRECTORY));
            if (!out.parent.Valid()) return ErrorOfFolder(errno);
        }
    }
    out.parentRel = dirRel;
    if (matchesNothing) return ERROR_FILE_NOT_FOUND;

    if (options.wildcardsInLast && wanted.find_first_of("*?") != std::string::npos) {
        out.name = wanted;
        out.rel = JoinRel(dirRel, wanted);
        return 0;
    }
    struct stat linkStat {};
    std::string real = FindName(out.parent.Get(), wanted, &linkStat);
    out.name = real.empty() ? wanted : real;
    out.rel = JoinRel(dirRel, out.name);
    if (!real.empty()) {
        if (S_ISLNK(linkStat.st_mode)) {
            // Followed inside the root only; one that leads nowhere there does not exist.
            base::UniqueFd object(OpenInRoot(out.root.Get(), out.rel, O_PATH));
            out.exists = object.Valid() && ::fstat(object.Get(), &out.st) == 0;
        } else {
            out.st = linkStat;
            out.exists = true;
        }
    }
    if (out.exists && out.trailingSeparator && !S_ISDIR(out.st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return 0;
}

}  // namespace ce::files
