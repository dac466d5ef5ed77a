#include "folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "name_fold.h"
#include "unique_fd.h"

namespace ce::host {

namespace {

struct Listing {
    timespec mtime{}, ctime{};
    std::unordered_map<std::u32string, std::string> byFold;
};

bool Same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Current(const Listing& l, const struct stat& st) {
    return Same(l.mtime, st.st_mtim) && Same(l.ctime, st.st_ctim);
}

void Keep(std::unordered_map<std::u32string, std::string>& byFold, std::string_view name) {
    auto [it, inserted] = byFold.try_emplace(FoldName(name), name);
    // Two names differing only in case: the smallest wins, so the choice is stable.
    if (!inserted && name < it->second) it->second = name;
}

constexpr std::size_t kMaxFolders = 256;

std::mutex cacheMutex;
std::map<std::pair<dev_t, ino_t>, Listing> cache;

std::pair<dev_t, ino_t> KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

bool Read(int dirFd, Listing& listing) {
    UniqueFd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return false;
    DIR* d = ::fdopendir(dir.Get());
    if (!d) return false;
    dir.Release();
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") Keep(listing.byFold, n);
    }
    ::closedir(d);
    return true;
}

}  // namespace

std::string MatchInFolder(int dirFd, std::string_view name) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return {};
    const std::u32string folded = FoldName(name);
    {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(KeyOf(st));
        if (it != cache.end() && Current(it->second, st)) {
            auto match = it->second.byFold.find(folded);
            return match == it->second.byFold.end() ? std::string() : match->second;
        }
    }
    // The times are taken before reading: a change during the read makes the listing stale.
    Listing listing;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    if (!Read(dirFd, listing)) return {};
    auto match = listing.byFold.find(folded);
    std::string result = match == listing.byFold.end() ? std::string() : match->second;
    std::lock_guard lock(cacheMutex);
    if (cache.size() >= kMaxFolders) cache.clear();
    cache[KeyOf(st)] = std::move(listing);
    return result;
}

FolderChange::FolderChange(int dirFd) : dirFd_(dirFd) {
    if (::fstat(dirFd_, &before_) != 0) return;
    std::lock_guard lock(cacheMutex);
    auto it = cache.find(KeyOf(before_));
    known_ = it != cache.end() && Current(it->second, before_);
}

void FolderChange::Added(std::string_view name) {
    struct stat after {};
    const bool ok = ::fstat(dirFd_, &after) == 0;
    std::lock_guard lock(cacheMutex);
    auto it = cache.find(KeyOf(before_));
    if (it == cache.end()) return;
    if (!known_ || !ok || !Current(it->second, before_)) {
        cache.erase(it);
        return;
    }
    Keep(it->second.byFold, name);
    it->second.mtime = after.st_mtim;
    it->second.ctime = after.st_ctim;
}

void FolderChange::Removed() {
    std::lock_guard lock(cacheMutex);
    cache.erase(KeyOf(before_));
}

}  // namespace ce::host
