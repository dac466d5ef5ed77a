#include "files/file_info.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>

#include "ce/files.h"

namespace ce::files {

DWORD AttributesOf(const Status& st) {
    if (st.IsFolder()) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

namespace {

constexpr char kAttributeName[] = "user.ce.attributes";

// The entry by a name that reaches it without following it: its folder's descriptor in /proc.
std::string EntryPath(int dirFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

DWORD Parse(const char* text, ssize_t length) {
    if (length <= 0) return 0;
    const std::string value(text, static_cast<std::size_t>(length));
    return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)) & kStoredAttributes;
}

int Result(int r) { return r == 0 || errno == ENODATA ? 0 : errno; }

}  // namespace

DWORD StoredAttributes(int dirFd, const std::string& name) {
    char text[16];
    return Parse(text,
                 ::lgetxattr(EntryPath(dirFd, name).c_str(), kAttributeName, text, sizeof text));
}

DWORD StoredAttributesOf(int fd) {
    char text[16];
    return Parse(text, ::fgetxattr(fd, kAttributeName, text, sizeof text));
}

int StoreAttributes(int dirFd, const std::string& name, DWORD attributes) {
    const std::string path = EntryPath(dirFd, name);
    attributes &= kStoredAttributes;
    if (attributes == 0) return Result(::lremovexattr(path.c_str(), kAttributeName));
    const std::string value = std::to_string(attributes);
    return Result(::lsetxattr(path.c_str(), kAttributeName, value.data(), value.size(), 0));
}

int StoreAttributesOf(int fd, DWORD attributes) {
    attributes &= kStoredAttributes;
    if (attributes == 0) return Result(::fremovexattr(fd, kAttributeName));
    const std::string value = std::to_string(attributes);
    return Result(::fsetxattr(fd, kAttributeName, value.data(), value.size(), 0));
}

FILETIME FileTimeOf(const struct timespec& ts) {
    constexpr long long kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
    const long long ticks =
        (static_cast<long long>(ts.tv_sec) + kEpochDelta) * 10000000LL + ts.tv_nsec / 100;
    const auto u = static_cast<unsigned long long>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

}  // namespace ce::files
