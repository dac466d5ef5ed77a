// A device of a tool's own: the device's file system as an in-memory, copy-on-write layer over a
// device image folder (or over nothing), which the platform's calls use once it is installed.
// Nothing a run does on it reaches the image or the host: reads fall through to the image, every
// change stays in memory, and a copy of an image file holds no bytes of it. A snapshot of the
// whole device costs a few pointers however much it holds, so a tool may take one at every step
// of a run, go back to any of them, and compare what two moments hold.
//
// Programs started on it are recorded, not started (ce/host/programs.h). File times the run sets
// come from the platform clock (ce/host/clock.h): with a virtual clock, two runs set the same.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ce::host {

class VirtualDevice {
  public:
    // One moment of the whole device. Restored and compared only on the device that took it.
    class Snapshot;
    using SnapshotRef = std::shared_ptr<const Snapshot>;

    // What a path of the device holds.
    struct Item {
        enum class Kind : std::uint8_t { File, Folder, Link, Other };
        std::string path;         // below the root: names as stored (host bytes), "/" between them
        Kind kind = Kind::Other;  // a link is not followed; Other: a FIFO, socket or device node
        std::uint64_t size = 0;   // of a file
        unsigned mode = 0;        // permission bits
        bool readOnly = false;    // a file without its owner write bit, as the device shows it
        bool hidden = false, system = false;
        timespec mtime{};
        // The same pair is the same object; a file the run made or replaced has a new one.
        std::uint64_t device = 0, inode = 0;
        // A file whose bytes are all the unwritten bytes of one image file (an image file, or a
        // copy of one, never written): that file's identity, else 0, 0. Two files of the same
        // one hold the same bytes, known without reading them. Set by Tree and Changes.
        std::uint64_t imageDevice = 0, imageInode = 0;
    };

    struct Change {
        enum class What : std::uint8_t { Added, Removed, Changed };
        What what = What::Changed;
        std::string path;
        Item before;  // not for Added
        Item after;   // not for Removed
    };

    // A device over the host folder `imageFolder`, which is only ever read; an empty one gives
    // an empty device (a root folder and nothing in it). Null when the image cannot be used,
    // with the reason, naming the folder, in `error` (when given).
    static std::shared_ptr<VirtualDevice> Over(const std::string& imageFolder,
                                               std::string* error = nullptr);

    SnapshotRef TakeSnapshot() const;
    // Makes the device what it was at the snapshot; false for another device's.
    bool Restore(const SnapshotRef& snapshot);

    // Every path of the device at a moment (null: now) but the root, in path order. False with
    // the reason in `error` when the image cannot be read.
    bool Tree(std::vector<Item>& out, const SnapshotRef& at = nullptr,
              std::string* error = nullptr) const;
    // The path `path` (found as the device finds names: any letter case, a link not followed)
    // at a moment (null: now), in the time of one lookup however large the device; `out.path`
    // names it as stored. False when nothing is there, with the reason in `error`.
    bool Find(const std::string& path, Item& out, const SnapshotRef& at = nullptr,
              std::string* error = nullptr) const;
    // What differs from one moment to another, in path order: paths added or removed (a
    // folder's contents with it), and paths whose kind, identity, permission bits, size,
    // modification time, hidden or system attribute or bytes changed (bytes written count,
    // whatever they are). `from` null is the image as it is, `to` null is now. The root is
    // left out.
    bool Changes(std::vector<Change>& out, const SnapshotRef& from, const SnapshotRef& to = nullptr,
                 std::string* error = nullptr) const;
    // The bytes of the file `path` (links followed, inside the device) at a moment (null: now),
    // handed to `sink` piece by piece, in order. False with the reason in `error` when it is no
    // regular file or cannot be read.
    bool ReadFile(const std::string& path, const std::function<void(std::string_view)>& sink,
                  const SnapshotRef& at = nullptr, std::string* error = nullptr) const;
    bool ReadFile(const std::string& path, std::string& bytes, const SnapshotRef& at = nullptr,
                  std::string* error = nullptr) const;

    // The bytes of files the device holds in memory now: what the run wrote, each byte once.
    std::uint64_t BytesHeld() const;

  private:
    struct Impl;
    explicit VirtualDevice(std::shared_ptr<Impl> impl);
    friend std::shared_ptr<VirtualDevice> InstallDevice(std::shared_ptr<VirtualDevice> device);

    std::shared_ptr<Impl> impl_;
};

// Makes the platform's file calls use `device`, process-wide, and gives back the device they
// used before (null for the settings' CE_ROOT). Null returns them to the settings. A call in
// flight finishes on the device it began on.
std::shared_ptr<VirtualDevice> InstallDevice(std::shared_ptr<VirtualDevice> device);

}  // namespace ce::host
