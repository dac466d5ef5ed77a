#include "device_lookup.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "ce/errors.h"
#include "ce/host/settings.h"
#include "folder_names.h"

namespace ce::host {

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

std::string JoinRel(const std::string& dirRel, std::string_view name) {
    if (dirRel.empty() || dirRel == ".") return std::string(name);
    std::string rel = dirRel;
    rel += '/';
    rel += name;
    return rel;
}

std::string FindName(int dirFd, std::string_view name) {
    const std::string exact(name);
    struct stat st {};
    // One name below a confined folder: a link is not followed, so a dangling one keeps its name.
    if (::fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;

    std::string match = MatchInFolder(dirFd, name);
    if (!match.empty() && ::fstatat(dirFd, match.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return match;
}

DWORD LookUp(std::u16string_view devicePath, Lookup& out, LookupOptions options) {
    DevicePath path = ParseDevicePath(devicePath);
    if (path.error) return path.error;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        const bool last = i + 1 == path.parts.size();
        if (path.parts[i].find_first_of("*?") != std::string::npos &&
            !(last && options.wildcardsInLast))
            return ERROR_INVALID_NAME;
    }
    out.trailingSeparator = path.trailingSeparator;

    const std::string& rootPath = CurrentSettings().root;
    if (rootPath.empty()) return ERROR_PATH_NOT_FOUND;
    out.root.Reset(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.root.Valid()) return ERROR_PATH_NOT_FOUND;

    if (path.parts.empty()) {
        out.isRoot = true;
        out.exists = ::fstat(out.root.Get(), &out.st) == 0;
        out.rel = ".";
        out.name.clear();
        return 0;
    }

    std::string dirRel = ".";
    out.parent.Reset(::fcntl(out.root.Get(), F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < path.parts.size(); ++i) {
        std::string real = FindName(out.parent.Get(), path.parts[i]);
        if (real.empty()) return ERROR_PATH_NOT_FOUND;
        dirRel = JoinRel(dirRel, real);
        out.parent.Reset(OpenInRoot(out.root.Get(), dirRel, O_PATH | O_DIRECTORY));
        if (!out.parent.Valid())
            return errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
    }
    out.parentRel = dirRel;

    const std::string& wanted = path.parts.back();
    if (options.wildcardsInLast && wanted.find_first_of("*?") != std::string::npos) {
        out.name = wanted;
        out.rel = JoinRel(dirRel, wanted);
        return 0;
    }
    std::string real = FindName(out.parent.Get(), wanted);
    out.name = real.empty() ? wanted : real;
    out.rel = JoinRel(dirRel, out.name);
    if (!real.empty()) {
        UniqueFd object(OpenInRoot(out.root.Get(), out.rel, O_PATH));
        out.exists = object.Valid() && ::fstat(object.Get(), &out.st) == 0;
    }
    if (out.exists && out.trailingSeparator && !S_ISDIR(out.st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    return 0;
}

}  // namespace ce::host
