/*
 * Presents an overlay store to tools as a VirtualDevice. Each query (Tree, Find, Changes,
 * ReadFile) takes an optional snapshot, which StateOf turns into the store's own state reference,
 * or null when none is given. Store errno values become false plus a readable message through
 * Fail. The store's entries become device Items through ItemOf. InstallDevice makes a device's
 * store the one the files code works on.
 */
#include "ce/host/device.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/process_wide.h"
#include "ce/files.h"
#include "files/store/overlay_store.h"
#include "files/store/store.h"

namespace ce::host {

using files::OverlayStore;

// Holds an overlay snapshot state so that callers can keep and pass it back without seeing the
// store's types.
class VirtualDevice::Snapshot {
  public:
    explicit Snapshot(OverlayStore::SnapshotRef state) : state_(std::move(state)) {}
    const OverlayStore::SnapshotRef& State() const { return state_; }

  private:
    OverlayStore::SnapshotRef state_;
};

struct VirtualDevice::Impl {
    std::shared_ptr<OverlayStore> store;
};

namespace {

// A missing snapshot passes a null state, leaving its meaning to the store.
OverlayStore::SnapshotRef StateOf(const VirtualDevice::SnapshotRef& snapshot) {
    return snapshot ? snapshot->State() : nullptr;
}

// Always returns false, so callers can end with `return Fail(...)`; the message is "what:
// strerror(err)" only when `error` is given.
bool Fail(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + std::strerror(err);
    return false;
}

// Size is kept only for files. Mode keeps the low 12 bits. readOnly is set only for a non-folder
// without the owner write bit, so a 0444 file is read-only and a 0555 folder is not. Hidden and
// system come from the stored attributes.
VirtualDevice::Item ItemOf(const OverlayStore::Item& from) {
    using Kind = files::Status::Kind;
    VirtualDevice::Item item;
    item.path = from.rel;
    switch (from.status.kind) {
        case Kind::File:
            item.kind = VirtualDevice::Item::Kind::File;
            break;
        case Kind::Folder:
            item.kind = VirtualDevice::Item::Kind::Folder;
            break;
        case Kind::Link:
            item.kind = VirtualDevice::Item::Kind::Link;
            break;
        case Kind::Other:
            item.kind = VirtualDevice::Item::Kind::Other;
            break;
    }
    item.size = from.status.IsFile() ? from.status.size : 0;
    item.mode = from.status.mode & 07777;
    item.readOnly = !from.status.IsFolder() && !(from.status.mode & 0200);
    item.hidden = (from.stored & FILE_ATTRIBUTE_HIDDEN) != 0;
    item.system = (from.stored & FILE_ATTRIBUTE_SYSTEM) != 0;
    item.mtime = from.status.mtime;
    item.device = from.status.device;
    item.inode = from.status.inode;
    item.imageDevice = from.imageDevice;
    item.imageInode = from.imageInode;
    return item;
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<VirtualDevice> device;
};

}  // namespace

VirtualDevice::VirtualDevice(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns null, with `error` filled when given, when the image folder cannot be opened as an
// overlay store.
std::shared_ptr<VirtualDevice> VirtualDevice::Over(const std::string& imageFolder,
                                                   std::string* error) {
    int err = 0;
    auto store = files::OpenOverlayStore(imageFolder, err);
    if (!store) {
        Fail(error, "the device image " + imageFolder + " cannot be used", err);
        return nullptr;
    }
    return std::shared_ptr<VirtualDevice>(
        new VirtualDevice(std::make_shared<Impl>(Impl{std::move(store)})));
}

VirtualDevice::SnapshotRef VirtualDevice::TakeSnapshot() const {
    return std::make_shared<const Snapshot>(impl_->store->Snapshot());
}

// False for a null snapshot or any nonzero result from the store.
bool VirtualDevice::Restore(const SnapshotRef& snapshot) {
    return snapshot && impl_->store->Restore(snapshot->State()) == 0;
}

// `out` is cleared first, so on failure it is left empty.
bool VirtualDevice::Tree(std::vector<Item>& out, const SnapshotRef& at, std::string* error) const {
    out.clear();
    std::vector<OverlayStore::Item> items;
    if (int err = impl_->store->Tree(StateOf(at), items))
        return Fail(error, "the device's tree cannot be read", err);
    out.reserve(items.size());
    for (const OverlayStore::Item& i : items) out.push_back(ItemOf(i));
    return true;
}

bool VirtualDevice::Find(const std::string& path, Item& out, const SnapshotRef& at,
                         std::string* error) const {
    OverlayStore::Item item;
    if (int err = impl_->store->Look(StateOf(at), path, item))
        return Fail(error, path + " is not on the device", err);
    out = ItemOf(item);
    return true;
}

bool VirtualDevice::Changes(std::vector<Change>& out, const SnapshotRef& from,
                            const SnapshotRef& to, std::string* error) const {
    out.clear();
    std::vector<OverlayStore::Change> changes;
    if (int err = impl_->store->Changes(StateOf(from), StateOf(to), changes))
        return Fail(error, "the device's changes cannot be read", err);
    out.reserve(changes.size());
    // An Added change carries only `after` and a Removed one only `before`; a Changed one carries
    // both.
    for (const OverlayStore::Change& c : changes) {
        Change change;
        change.what = c.what == OverlayStore::Change::What::Added     ? Change::What::Added
                      : c.what == OverlayStore::Change::What::Removed ? Change::What::Removed
                                                                      : Change::What::Changed;
        change.path = c.rel;
        if (c.what != OverlayStore::Change::What::Added) change.before = ItemOf(c.before);
        if (c.what != OverlayStore::Change::What::Removed) change.after = ItemOf(c.after);
        out.push_back(std::move(change));
    }
    return true;
}

// Reads in 64 KiB pieces until a read returns nothing: a 100000-byte file gives 65536 bytes, then
// 34464, then 0. On a failure, pieces already handed to `sink` stay delivered.
bool VirtualDevice::ReadFile(const std::string& path,
                             const std::function<void(std::string_view)>& sink,
                             const SnapshotRef& at, std::string* error) const {
    std::string buffer(1 << 16, '\0');
    for (std::uint64_t offset = 0;;) {
        std::size_t got = 0;
        if (int err =
                impl_->store->ReadAt(StateOf(at), path, offset, buffer.data(), buffer.size(), got))
            return Fail(error, path + " cannot be read", err);
        if (got == 0) return true;
        sink(std::string_view(buffer.data(), got));
        offset += got;
    }
}

bool VirtualDevice::ReadFile(const std::string& path, std::string& bytes, const SnapshotRef& at,
                             std::string* error) const {
    bytes.clear();
    return ReadFile(
        path, [&bytes](std::string_view piece) { bytes.append(piece); }, at, error);
}

std::uint64_t VirtualDevice::BytesHeld() const { return impl_->store->BytesHeld(); }

// Under one lock, sets or clears (for null) the process's installed store and records the device,
// so the two stay paired. Returns the device that was installed before.
std::shared_ptr<VirtualDevice> InstallDevice(std::shared_ptr<VirtualDevice> device) {
    Installed& installed = base::ProcessWide<Installed>();
    std::lock_guard lock(installed.mutex);
    files::InstallStore(device ? device->impl_->store : nullptr);
    installed.device.swap(device);
    return device;
}

}  // namespace ce::host
