#include "kernel/device_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ce::kernel {

namespace {

using base::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

struct Folder {
    dev_t dev;
    ino_t ino;
    UniqueFd fd;
};

bool Add(UniqueFd fd, std::vector<Folder>& folders) {
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    for (const Folder& f : folders)
        if (f.dev == st.st_dev && f.ino == st.st_ino) return false;
    folders.push_back({st.st_dev, st.st_ino, std::move(fd)});
    return true;
}

// The folders in `dirFd`, links not followed.
std::vector<std::string> SubFolders(int dirFd) {
    std::vector<std::string> names;
    UniqueFd listFd(::openat(dirFd, ".", kFolderFlags));
    if (!listFd.Valid()) return names;
    DIR* dir = ::fdopendir(listFd.Get());
    if (!dir) return names;
    listFd.Release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (d->d_type == DT_DIR || d->d_type == DT_UNKNOWN) names.push_back(name);
    }
    return names;
}

// A field of /proc/self/mountinfo, its octal escapes (\040 for a blank) undone.
std::string Unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string octal = field.substr(i + 1, 3);
            if (octal.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(octal, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The mount points strictly inside `root` (a real path), as this process sees them.
std::vector<std::string> MountPointsInside(const std::string& root) {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    const std::string prefix = root == "/" ? "/" : root + "/";
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, devs, mountRoot, point;
        if (!(fields >> id >> parent >> devs >> mountRoot >> point)) continue;
        point = Unescaped(point);
        if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0)
            points.push_back(point);
    }
    return points;
}

std::vector<Folder> FoldersOf(const std::string& root) {
    std::vector<Folder> folders;
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!rootFd.Valid()) return folders;
    const int rootAt = rootFd.Get();
    for (const std::string& volume : SubFolders(rootAt)) {
        UniqueFd volumeFd(::openat(rootAt, volume.c_str(), kFolderFlags));
        if (!volumeFd.Valid()) continue;
        for (const std::string& top : SubFolders(volumeFd.Get()))
            Add(UniqueFd(::openat(volumeFd.Get(), top.c_str(), kFolderFlags)), folders);
        Add(std::move(volumeFd), folders);
    }
    Add(std::move(rootFd), folders);
    char* real = ::realpath(root.c_str(), nullptr);
    if (real) {
        for (const std::string& point : MountPointsInside(real))
            Add(UniqueFd(::open(point.c_str(), kFolderFlags)), folders);
        std::free(real);
    }
    // One order for every process, so that two that share folders meet at the first of them.
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        return std::pair(a.dev, a.ino) < std::pair(b.dev, b.ino);
    });
    return folders;
}

// The effective user of a process; -1 when it cannot be told.
long UserOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long real = -1, effective = -1;
        if (fields >> real >> effective) return effective;
    }
    return -1;
}

enum class Holders { Counted, OthersOnly, Unknown };

// Who holds the flock on the folder, from /proc/locks. A holder counts when it is this user or
// root, or cannot be told (gone since, or in a process namespace this one does not see).
Holders HoldersOf(const Folder& folder) {
    std::ifstream in("/proc/locks");
    std::vector<long> sameDevice, sameInode;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, id;
        long pid = 0;
        if (!(fields >> number >> kind) || kind != "FLOCK") continue;  // "->": a waiter
        if (!(fields >> mode >> access >> pid >> id)) continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
        if (ino != folder.ino) continue;
        sameInode.push_back(pid);
        if (major == ::major(folder.dev) && minor == ::minor(folder.dev)) sameDevice.push_back(pid);
    }
    // Some file systems show another device number in /proc/locks than stat gives.
    const std::vector<long>& holders = sameDevice.empty() ? sameInode : sameDevice;
    if (holders.empty()) return Holders::Unknown;
    const long self = static_cast<long>(::geteuid());
    for (long pid : holders) {
        const long user = pid > 0 ? UserOf(pid) : -1;
        if (user < 0 || user == self || user == 0) return Holders::Counted;
    }
    return Holders::OthersOnly;
}

}  // namespace

DeviceGuard::Outcome DeviceGuard::Take(const std::string& root) {
    locked_.clear();
    std::vector<Folder> folders = FoldersOf(root);
    if (folders.empty()) return Outcome::Failed;
    for (Folder& folder : folders) {
        bool taken = false;
        // A holder that lets go between the try and the look at /proc/locks is tried again.
        for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
            if (::flock(folder.fd.Get(), LOCK_EX | LOCK_NB) == 0) {
                taken = true;
                break;
            }
            if (errno != EWOULDBLOCK) break;
            const Holders holders = HoldersOf(folder);
            if (holders == Holders::OthersOnly) break;
            if (holders == Holders::Counted || attempt == 2) {
                locked_.clear();
                return Outcome::HeldElsewhere;
            }
        }
        if (taken) locked_.push_back(std::move(folder.fd));
    }
    return Outcome::Taken;
}

}  // namespace ce::kernel
