#include "files/store/overlay_lower.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ce::files {

namespace {

// Bounds on what is kept open: the folders a run walks through, and the files it copies from.
constexpr std::size_t kFoldersKept = 256;
constexpr std::size_t kFilesKept = 8;

}  // namespace

LowerImage::LowerImage(std::shared_ptr<Store> store, LinkReader links)
    : store_(std::move(store)), links_(std::move(links)) {}

int LowerImage::FolderAt(const std::string& rel, FolderRef& out) {
    if (!store_) return ENOENT;
    std::lock_guard lock(foldersMutex_);
    if (auto it = folders_.find(rel); it != folders_.end()) {
        out = it->second;
        return 0;
    }
    if (int err = store_->OpenFolder(rel, out)) return err;
    if (folders_.size() >= kFoldersKept) folders_.clear();
    folders_.emplace(rel, out);
    return 0;
}

int LowerImage::StatRoot(Status& out) {
    if (!store_ || !store_->Root()) return ENOENT;
    return store_->StatPath(".", out);
}

int LowerImage::StatEntry(const std::string& dirRel, const std::string& name, Status& out) {
    FolderRef dir;
    if (int err = FolderAt(dirRel, dir)) return err;
    return store_->StatEntry(*dir, name, out);
}

int LowerImage::List(const std::string& dirRel, std::vector<Listed>& out) {
    out.clear();
    FolderRef dir;
    if (int err = FolderAt(dirRel, dir)) return err;
    return store_->List(*dir, out);
}

std::string LowerImage::MatchName(const std::string& dirRel, std::string_view name) {
    FolderRef dir;
    if (FolderAt(dirRel, dir) != 0) return {};
    return store_->MatchName(*dir, name);
}

DWORD LowerImage::StoredAttributes(const std::string& dirRel, const std::string& name) {
    FolderRef dir;
    if (FolderAt(dirRel, dir) != 0) return 0;
    return store_->StoredAttributes(*dir, name);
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
