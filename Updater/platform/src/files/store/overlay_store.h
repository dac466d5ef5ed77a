// The virtual device's store: an in-memory, copy-on-write overlay on a device image folder, or on
// nothing. Reads fall through to the image, opened read-only and confined to it as the host store
// confines itself to CE_ROOT; every change lives in memory, so nothing done here reaches the
// image or the host.
//
// What differs from a host folder, on purpose: no permission is checked (the device has none;
// the files room checks read-only itself), reading never changes an access time, and the times
// the device sets (a new file, a write, a folder's entries changing) come from the platform clock
// (ce/host/clock.h), whose local time is read as the host reads its own: a virtual clock makes
// them the same on every run. New files and folders take the process's umask, as on the host.
//
// Caveats: an image file with two names that the run changes shows the change under both, but
// the differences list it only under the name it was changed through. A Folder names a path: a
// folder removed and made again under its name is the new one to a Folder opened before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/store/overlay_lower.h"
#include "files/store/store.h"

namespace ce::files {

struct OverlayCore;
struct OverlaySnapshot;

class OverlayStore final : public Store {
  public:
    // Over `lower` (read only, never changed), whose links `links` reads; `lower` null gives an
    // empty device. A lower store whose Root() is null gives a store whose Root() is null.
    OverlayStore(std::shared_ptr<Store> lower, LinkReader links);
    ~OverlayStore() override;

    FolderRef Root() override;
    int OpenFolder(const std::string& rel, FolderRef& out) override;
    int StatEntry(const Folder& dir, const std::string& name, Status& out) override;
    int StatPath(const std::string& rel, Status& out) override;
    std::string MatchName(const Folder& dir, std::string_view name) override;
    int List(const Folder& dir, std::vector<Listed>& out) override;
    int OpenFile(const std::string& rel, int flags, mode_t mode, std::unique_ptr<File>& out,
                 Status* status = nullptr) override;
    int Remove(const Folder& dir, const std::string& name) override;
    int MakeFolder(const Folder& dir, const std::string& name) override;
    int RemoveFolder(const Folder& dir, const std::string& name) override;
    int SetMode(const std::string& rel, mode_t mode) override;
    DWORD StoredAttributes(const Folder& dir, const std::string& name) override;
    DWORD StoredAttributesOf(File& file) override;
    int StoreAttributes(const Folder& dir, const std::string& name, DWORD attributes) override;
    int PutCopy(File& source, const Status& status, DWORD stored, const Folder& dir,
                const std::string& name, bool replaces) override;
    bool Virtual() const override { return true; }

    // The whole device at one moment. Taking one costs a few pointers whatever the device
    // holds, and a change made after it copies only the path to what it changes.
    using SnapshotRef = std::shared_ptr<const OverlaySnapshot>;
    SnapshotRef Snapshot() const;
    // Makes the device what it was at the moment; EINVAL for another store's snapshot. Files
    // open across it go on with their objects as the moment has them.
    int Restore(const SnapshotRef& snapshot);

    struct Item {
        std::string rel;  // names as stored, "/" between them
        Status status;    // a link not followed
        DWORD stored = 0;
        // A file whose bytes are all the unwritten bytes of one image file: that file's
        // identity (else 0, 0). Two files of the same one hold the same bytes.
        std::uint64_t imageDevice = 0, imageInode = 0;
    };
    struct Change {
        enum class What : std::uint8_t { Added, Removed, Changed };
        What what = What::Changed;
        std::string rel;
        Item before, after;  // before: not for Added; after: not for Removed
    };
    // What differs between two moments, in path order: every path added or removed (all of a
    // folder's contents with it), and every one whose kind, identity, permission bits, size,
    // modification time, stored attributes or bytes changed (bytes written count, whatever
    // they are). `from` null is the image as it is; `to` null is now. The root is left out.
    int Changes(const SnapshotRef& from, const SnapshotRef& to, std::vector<Change>& out) const;
    // The entry `rel` (found as the device finds names, a link not followed) at a moment (null:
    // now), with its path as stored.
    int Look(const SnapshotRef& at, const std::string& rel, Item& out) const;
    // Every entry of the device at a moment (null: now) but the root, in path order.
    int Tree(const SnapshotRef& at, std::vector<Item>& out) const;
    // Reads the regular file `rel` (links followed inside the root) as it was at a moment (null:
    // now): up to `size` bytes at `offset`; `got` is how many.
    int ReadAt(const SnapshotRef& at, const std::string& rel, std::uint64_t offset, void* buffer,
               std::size_t size, std::size_t& got) const;
    // The bytes of files that the device holds in memory now, each shared chunk once (what only
    // older snapshots hold is not counted): an unchanged image file's bytes never are.
    std::uint64_t BytesHeld() const;

  private:
    std::shared_ptr<OverlayCore> core_;
};

// A virtual device over the host folder `image`; an empty `image` gives an empty device (a root
// folder and nothing in it). An image that cannot be opened gives a store whose Root() is null.
std::shared_ptr<Store> MakeOverlayStore(const std::string& image);

// The same as the overlay it is: null with `error` (an errno value) when `image` cannot be used.
std::shared_ptr<OverlayStore> OpenOverlayStore(const std::string& image, int& error);

}  // namespace ce::files
