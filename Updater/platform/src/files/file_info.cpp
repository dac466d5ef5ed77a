/*
 * Maps a stored file's host status to device attributes and times, and keeps HIDDEN and SYSTEM in
 * the extended attribute "user.ce.attributes" as decimal text. Reading by entry uses getxattrat
 * while the kernel accepts it, and otherwise lgetxattr through the folder's /proc descriptor path.
 * Writing by entry always goes through that path. The cached readers consult a process-wide
 * AttributeMemo keyed by device, inode and change time before reading, and store any reading that
 * tells what is stored.
 */
#include "files/file_info.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/process_wide.h"
#include "ce/files.h"

namespace ce::files {

DWORD AttributesOf(const Status& st) {
    if (st.IsFolder()) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    // For example, mode 0444 on a file gives ARCHIVE | READONLY.
    if (!(st.mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

namespace {

constexpr char kAttributeName[] = "user.ce.attributes";

// The entry by a name that reaches it without following it: its folder's descriptor in /proc.
std::string EntryPath(int dirFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// The value read is not NUL-terminated, so it is copied into a string before parsing. A failed or
// empty read gives 0. The mask drops every bit outside kStoredAttributes.
DWORD Parse(const char* text, ssize_t length) {
    if (length <= 0) return 0;
    const std::string value(text, static_cast<std::size_t>(length));
    return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)) & kStoredAttributes;
}

// A missing attribute (ENODATA) counts as success, so removing one that is not there returns 0.
int Result(int r) { return r == 0 || errno == ENODATA ? 0 : errno; }

AttributeMemo& Memo() { return base::ProcessWide<AttributeMemo>(); }

void KeepRead(const Status& st, DWORD attributes) {
    timespec now{};
    // If the clock cannot be read, nothing is kept and the next call reads again.
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0) Memo().Keep(st, attributes, now);
}

// Whether a failed reading still tells what is stored: nothing (ENODATA), or a file system that
// keeps no attributes at all.
bool Told(ssize_t n) { return n >= 0 || errno == ENODATA || errno == ENOTSUP; }

// getxattrat(2) (Linux 6.13): the entry's attribute by its folder and name, without the walk
// through /proc that a path needs. Older kernels (and sandboxes that refuse calls they do not
// know) take the path.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};
// Once set, every later reading in the process takes the /proc path.
std::atomic<bool> getxattratMissing{false};

ssize_t EntryAttribute(int dirFd, const std::string& name, char* text, std::size_t size) {
    if (!getxattratMissing.load(std::memory_order_relaxed)) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(text), static_cast<std::uint32_t>(size), 0};
        const long n = ::syscall(SYS_getxattrat, dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                                 kAttributeName, &args, sizeof args);
        // Any error other than ENOSYS or EPERM, ENODATA included, is this call's answer. Only
        // those two mark the call as missing and fall through.
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        getxattratMissing.store(true, std::memory_order_relaxed);
    }
    return ::lgetxattr(EntryPath(dirFd, name).c_str(), kAttributeName, text, size);
}

}  // namespace

bool AttributeMemo::Find(const Status& st, DWORD& attributes) {
    std::lock_guard lock(mutex_);
    // Every file whose key maps to this slot shares it. A slot holding another file, or an older
    // change time, is a miss.
    const Slot& slot = slots_[SlotOf(st)];
    if (!slot.used || slot.device != st.device || slot.inode != st.inode ||
        slot.ctime.tv_sec != st.ctime.tv_sec || slot.ctime.tv_nsec != st.ctime.tv_nsec)
        return false;
    attributes = slot.attributes;
    return true;
}

void AttributeMemo::Keep(const Status& st, DWORD attributes, const timespec& now) {
    // A change time within kSettled seconds of now is not kept. With now at 1000 s, a ctime of 999
    // is skipped because 999 > 998, while 998 is kept. A kept reading overwrites whatever the slot
    // held.
    if (st.ctime.tv_sec > now.tv_sec - kSettled) return;
    std::lock_guard lock(mutex_);
    slots_[SlotOf(st)] = Slot{true, st.device, st.inode, st.ctime, attributes};
}

std::size_t AttributeMemo::SlotOf(const Status& st) {
    // Mixes the inode with a multiplier, XORs in the device and reduces the result to one of
    // kSlots slots.
    return static_cast<std::size_t>((st.inode * 0x9E3779B97F4A7C15ull) ^ st.device) % kSlots;
}

// The uncached forms read on every call and keep nothing in the memo.
DWORD StoredAttributes(int dirFd, const std::string& name) {
    char text[16];
    return Parse(text, EntryAttribute(dirFd, name, text, sizeof text));
}

DWORD StoredAttributesOf(int fd) {
    char text[16];
    return Parse(text, ::fgetxattr(fd, kAttributeName, text, sizeof text));
}

DWORD StoredAttributes(int dirFd, const std::string& name, const Status& entry) {
    DWORD attributes = 0;
    if (Memo().Find(entry, attributes)) return attributes;
    char text[16];
    const ssize_t n = EntryAttribute(dirFd, name, text, sizeof text);
    attributes = Parse(text, n);
    // An absent attribute, or a file system that holds none, is kept as 0, so the file is not read
    // again while its change time holds. Any other failure is not kept.
    if (Told(n)) KeepRead(entry, attributes);
    return attributes;
}

DWORD StoredAttributesOf(int fd, const Status& st) {
    DWORD attributes = 0;
    if (Memo().Find(st, attributes)) return attributes;
    char text[16];
    const ssize_t n = ::fgetxattr(fd, kAttributeName, text, sizeof text);
    attributes = Parse(text, n);
    if (Told(n)) KeepRead(st, attributes);
    return attributes;
}

int StoreAttributes(int dirFd, const std::string& name, DWORD attributes) {
    const std::string path = EntryPath(dirFd, name);
    attributes &= kStoredAttributes;
    // When none of the stored bits are set, the attribute is removed rather than written as "0".
    // The l-calls act on a link itself.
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
