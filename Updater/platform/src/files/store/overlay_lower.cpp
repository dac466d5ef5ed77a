#include "files/store/overlay_lower.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "text/name_fold.h"

namespace ce::files {

namespace {

// Bounds on what is kept: the names of the image's folders (all are read again past it, so a
// huge image costs time, not memory), and the files a run copies from, kept open.
constexpr std::size_t kNamesKept = 1 << 18;
constexpr std::size_t kFilesKept = 8;

// Answers that may differ when asked again, which are not kept.
bool Passing(int err) { return err == EINTR || err == EAGAIN || err == ENOMEM || err == EIO; }

}  // namespace

struct LowerImage::ImageFolder {
    struct Named {
        int err = 0;
        Status status;
        bool storedRead = false;
        DWORD stored = 0;
    };

    FolderRef folder;  // null: `err` says why
    int err = 0;
    std::unordered_map<std::string, Named> names;  // never a name that is not there
    ImageListing listing;
    // The smallest name of each folded form, made from the listing at the first match.
    bool matchesMade = false;
    std::unordered_map<std::u32string, std::string> matches;
};

LowerImage::LowerImage(std::shared_ptr<Store> store, LinkReader links)
    : store_(std::move(store)), links_(std::move(links)) {}

LowerImage::~LowerImage() = default;

void LowerImage::Counted(std::size_t n) { kept_ += n; }

LowerImage::ImageFolder* LowerImage::FolderAt(const std::string& rel, int& err) {
    err = 0;
    if (!store_) {
        err = ENOENT;
        return nullptr;
    }
    // Let go between calls only, so that no call loses what it holds.
    if (kept_ > kNamesKept) {
        folders_.clear();
        kept_ = 0;
    }
    auto it = folders_.find(rel);
    if (it == folders_.end()) {
        auto folder = std::make_unique<ImageFolder>();
        folder->err = store_->OpenFolder(rel, folder->folder);
        if (folder->err == 0 && !folder->folder) folder->err = ENOENT;
        if (Passing(folder->err)) {
            err = folder->err;
            return nullptr;
        }
        Counted(1);
        it = folders_.emplace(rel, std::move(folder)).first;
    }
    if (it->second->err) {
        err = it->second->err;
        return nullptr;
    }
    return it->second.get();
}

int LowerImage::StatRoot(Status& out) {
    if (!store_) return ENOENT;
    std::lock_guard lock(mutex_);
    if (!rootRead_) {
        rootErr_ = store_->Root() ? store_->StatPath(".", root_) : ENOENT;
        if (Passing(rootErr_)) return rootErr_;
        rootRead_ = true;
    }
    if (rootErr_ == 0) out = root_;
    return rootErr_;
}

int LowerImage::StatEntry(const std::string& dirRel, const std::string& name, Status& out) {
    std::lock_guard lock(mutex_);
    int err = 0;
    ImageFolder* folder = FolderAt(dirRel, err);
    if (!folder) return err;
    auto it = folder->names.find(name);
    if (it == folder->names.end()) {
        ImageFolder::Named named;
        named.err = store_->StatEntry(*folder->folder, name, named.status);
        // A name that is not there is asked again rather than kept: the names a run may ask
        // for and miss are countless, those the image holds are not.
        if (Passing(named.err) || named.err == ENOENT) return named.err;
        Counted(1);
        it = folder->names.emplace(name, named).first;
    }
    if (it->second.err == 0) out = it->second.status;
    return it->second.err;
}

int LowerImage::ListLocked(ImageFolder& folder, ImageListing& out) {
    if (!folder.listing) {
        auto listed = std::make_shared<std::vector<Listed>>();
        if (int err = store_->List(*folder.folder, *listed)) return err;
        Counted(listed->size());
        folder.listing = std::move(listed);
    }
    out = folder.listing;
    return 0;
}

int LowerImage::List(const std::string& dirRel, ImageListing& out) {
    out.reset();
    std::lock_guard lock(mutex_);
    int err = 0;
    ImageFolder* folder = FolderAt(dirRel, err);
    if (!folder) return err;
    return ListLocked(*folder, out);
}

std::string LowerImage::MatchName(const std::string& dirRel, std::string_view name) {
    std::lock_guard lock(mutex_);
    int err = 0;
    ImageFolder* folder = FolderAt(dirRel, err);
    if (!folder) return {};
    if (!folder->matchesMade) {
        ImageListing listing;
        if (ListLocked(*folder, listing) != 0) return {};
        for (const Listed& l : *listing) {
            auto [at, added] = folder->matches.try_emplace(text::FoldName(l.name), l.name);
            if (!added && l.name < at->second) at->second = l.name;
        }
        Counted(listing->size());
        folder->matchesMade = true;
    }
    const auto found = folder->matches.find(text::FoldName(name));
    return found == folder->matches.end() ? std::string() : found->second;
}

DWORD LowerImage::StoredAttributes(const std::string& dirRel, const std::string& name) {
    std::lock_guard lock(mutex_);
    int err = 0;
    ImageFolder* folder = FolderAt(dirRel, err);
    if (!folder) return 0;
    auto it = folder->names.find(name);
    if (it != folder->names.end() && it->second.storedRead) return it->second.stored;
    const DWORD stored = store_->StoredAttributes(*folder->folder, name);
    // Kept only with the entry's status, which tells what it belongs to.
    if (it != folder->names.end() && it->second.err == 0) {
        it->second.storedRead = true;
        it->second.stored = stored;
    }
    return stored;
}

int LowerImage::ReadLink(const std::string& rel, std::string& target) {
    if (!links_) return EINVAL;
    return links_(rel, target);
}

int LowerImage::Read(const LowerSource& source, std::uint64_t offset, char* out, std::size_t size) {
    if (!store_) return EIO;
    std::lock_guard lock(filesMutex_);
    auto it = std::find_if(openFiles_.begin(), openFiles_.end(), [&](const OpenSource& o) {
        return o.device == source.device && o.inode == source.inode;
    });
    std::shared_ptr<File> file;
    if (it != openFiles_.end()) {
        file = it->file;
        openFiles_.erase(it);
    } else {
        std::unique_ptr<File> opened;
        Status st;
        if (int err = store_->OpenFile(source.rel, O_RDONLY, 0, opened, &st)) return err;
        // Another file under the name: the image changed beneath the device.
        if (st.device != source.device || st.inode != source.inode) return EIO;
        file = std::move(opened);
        if (openFiles_.size() >= kFilesKept) openFiles_.erase(openFiles_.begin());
    }
    openFiles_.push_back({source.device, source.inode, file});
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = file->ReadAt(out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // shorter than it was
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace ce::files
