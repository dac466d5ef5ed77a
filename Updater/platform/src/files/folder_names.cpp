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

// A folder's names in one buffer and an open-addressed table over their folded forms: a few
// bytes a name beyond the name itself, as a folder may hold many thousands of files.
class Listing {
  public:
    timespec mtime{}, ctime{};
    std::string rel;  // the path it was last found current through

    // The name kept for names folding to `folded`; empty when there is none.
    std::string Find(const std::u32string& folded) const {
        if (slots_.empty()) return {};
        const std::uint32_t hash = HashOf(folded);
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& slot = slots_[i];
            if (slot.at == 0) return {};
            if (slot.hash == hash && text::FoldName(NameAt(slot)) == folded)
                return std::string(NameAt(slot));
        }
    }

    // Two names differing only in case: the smallest is kept, so the choice is stable.
    void Keep(std::string_view name) {
        if ((count_ + 1) * 2 > slots_.size()) Grow();
        const std::u32string folded = text::FoldName(name);
        const std::uint32_t hash = HashOf(folded);
        for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& slot = slots_[i];
            if (slot.at != 0) {
                if (slot.hash != hash || text::FoldName(NameAt(slot)) != folded) continue;
                if (name < NameAt(slot)) slot.at = Append(name);
                return;
            }
            slot = Slot{hash, Append(name)};
            ++count_;
            return;
        }
    }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t at = 0;  // where the name starts in names_, plus one; 0 when free
    };

    static std::uint32_t HashOf(const std::u32string& folded) {
        return static_cast<std::uint32_t>(std::hash<std::u32string>{}(folded));
    }
    std::string_view NameAt(const Slot& slot) const { return names_.c_str() + slot.at - 1; }
    std::uint32_t Append(std::string_view name) {
        const auto at = static_cast<std::uint32_t>(names_.size() + 1);
        names_ += name;
        names_ += '\0';
        return at;
    }
    void Grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.at == 0) continue;
            std::size_t i = slot.hash & (slots_.size() - 1);
            while (slots_[i].at != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }

    std::string names_;  // each name ends in a NUL
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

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

bool Read(int dirFd, Listing& listing) {
    base::UniqueFd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return false;
    DIR* d = ::fdopendir(dir.Get());
    if (!d) return false;
    dir.Release();
    while (dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") listing.Keep(n);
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
    Cache& cache = base::ProcessWide<Cache>();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.folders.find(KeyOf(st));
        if (it != cache.folders.end() && Current(it->second, st)) {
            if (seen) *seen = st;
            if (!rel.empty() && it->second.rel != rel) it->second.rel = rel;
            return it->second.Find(folded);
        }
    }
    // The times are taken before reading: a change during the read makes the listing stale.
    Listing listing;
    listing.mtime = st.st_mtim;
    listing.ctime = st.st_ctim;
    listing.rel = rel;
    if (!Read(dirFd, listing)) return {};
    std::string result = listing.Find(folded);
    if (seen) *seen = st;
    std::lock_guard lock(cache.mutex);
    if (cache.folders.size() >= kMaxFolders) cache.folders.clear();
    cache.folders[KeyOf(st)] = std::move(listing);
    return result;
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
    it->second.Keep(name);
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
