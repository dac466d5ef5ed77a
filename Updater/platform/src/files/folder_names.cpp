#include "files/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process_wide.h"
#include "text/name_fold.h"
#include "base/unique_fd.h"

namespace ce::files {

namespace {

// A folder's names as the hashes of their folded forms in an open-addressed table: four to
// eight bytes a name, as a folder may hold many thousands of files. A name whose hash is not
// there is in no case in the folder (the usual question: a copy's new destination); one whose
// hash is there is looked for in the folder itself.
class Listing {
  public:
    timespec mtime{}, ctime{};
    std::string rel;  // the path it was last found current through

    bool MayHold(std::uint32_t hash) const {
        if (slots_.empty()) return false;
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == hash) return true;
            if (slots_[i] == 0) return false;
        }
    }

    void Keep(std::uint32_t hash) {
        if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == hash) return;
            if (slots_[i] == 0) {
                slots_[i] = hash;
                ++count_;
                return;
            }
        }
    }

  private:
    void Grow() {
        std::vector<std::uint32_t> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        count_ = 0;
        for (std::uint32_t hash : old)
            if (hash != 0) Keep(hash);
    }

    std::vector<std::uint32_t> slots_;  // 0: free
    std::size_t count_ = 0;
};

// Never 0, which marks a free slot.
std::uint32_t HashOf(const std::u32string& folded) {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::u32string>{}(folded));
    return hash == 0 ? 1 : hash;
}

bool Same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Current(const Listing& l, const struct stat& st) {
    return Same(l.mtime, st.st_mtim) && Same(l.ctime, st.st_ctim);
}

constexpr std::size_t kMaxFolders = 256;

// Process-wide and never destroyed: a detached thread may still look a name up at exit.
struct Cache {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Listing> folders;
};

std::pair<dev_t, ino_t> KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Reads the folder: its names' hashes into `listing` (when given), and the smallest name that
// folds to `folded` into `match`. Two names differing only in case: the smallest is taken, so
// the choice is stable.
bool Read(int dirFd, const std::u32string& folded, Listing* listing, std::string& match) {
    base::UniqueFd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return false;
    DIR* d = ::fdopendir(dir.Get());
    if (!d) return false;
    dir.Release();
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        const std::u32string f = text::FoldName(n);
        if (listing) listing->Keep(HashOf(f));
        if (f == folded && (match.empty() || n < match)) match = n;
    }
    ::closedir(d);
    return true;
}

}  // namespace

std::string MatchInFolder(int dirFd, std::string_view name, const std::string& rel,
                          std::optional<struct stat>* seen) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return {};
    const std::u32string folded = text::FoldName(name);
    const std::uint32_t hash = HashOf(folded);
    Cache& cache = base::ProcessWide<Cache>();
    std::string match;
    {
        std::unique_lock lock(cache.mutex);
        auto it = cache.folders.find(KeyOf(st));
        if (it != cache.folders.end() && Current(it->second, st)) {
            if (seen) *seen = st;
            if (!rel.empty() && it->second.rel != rel) it->second.rel = rel;
            if (!it->second.MayHold(hash)) return {};
            lock.unlock();
            Read(dirFd, folded, nullptr, match);
            return match;
        }
    }
    // The times are taken before reading: a change during the read makes the listing stale.
    Listing listing;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    listing.rel = rel;
    if (!Read(dirFd, folded, &listing, match)) return {};
    if (seen) *seen = st;
    std::lock_guard lock(cache.mutex);
    if (cache.folders.size() >= kMaxFolders) cache.folders.clear();
    cache.folders[KeyOf(st)] = std::move(listing);
    return match;
}

FolderChange::FolderChange(int dirFd, const std::string& rel, const struct stat* seen)
    : dirFd_(dirFd) {
    Cache& cache = base::ProcessWide<Cache>();
    if (seen) {
        before_ = *seen;
    } else {
        // Most changes land in folders whose listing nobody needed: no look at all.
        {
            std::lock_guard lock(cache.mutex);
            bool kept = false;
            for (const auto& [key, listing] : cache.folders) kept = kept || listing.rel == rel;
            if (!kept) return;
        }
        if (::fstat(dirFd_, &before_) != 0) return;
    }
    looked_ = true;
    std::lock_guard lock(cache.mutex);
    auto it = cache.folders.find(KeyOf(before_));
    known_ = it != cache.folders.end() && Current(it->second, before_);
}

void FolderChange::Added(std::string_view name) {
    if (!looked_) return;
    struct stat after {};
    const bool ok = known_ && ::fstat(dirFd_, &after) == 0;
    Cache& cache = base::ProcessWide<Cache>();
    std::lock_guard lock(cache.mutex);
    auto it = cache.folders.find(KeyOf(before_));
    if (it == cache.folders.end()) return;
    if (!ok || !Current(it->second, before_)) {
        cache.folders.erase(it);
        return;
    }
    it->second.Keep(HashOf(text::FoldName(name)));
    it->second.mtime = after.st_mtim;
    it->second.ctime = after.st_ctim;
}

void FolderChange::Removed() {
    if (!looked_) return;
    Cache& cache = base::ProcessWide<Cache>();
    std::lock_guard lock(cache.mutex);
    cache.folders.erase(KeyOf(before_));
}

}  // namespace ce::files
