// What the files room asks of the storage beneath the device: only what a disk can answer. Device
// paths, forbidden names, case-insensitive lookup, attributes as the device shows them, listing
// order, Win32 errors and the copy's rules stay above, written once; a store knows entries with
// their names as stored, their kind, size, times and mode, reading and writing files, the
// attribute store, and putting a finished copy in place in one step.
//
// Every path (`rel`) is relative to the store's root, names as stored, "/" between them, "." for
// the root itself; a store never reaches outside its root, whatever a link or ".." in it says.
// Every call returns 0 or an errno value (ENOENT for a missing name, ENOTDIR, EISDIR, EACCES,
// EEXIST, ENOTEMPTY, ENOSPC, ENAMETOOLONG, ...), which the files room turns into Win32 errors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace ce::files {

// What an entry is.
struct Status {
    enum class Kind : std::uint8_t { File, Folder, Link, Other };
    Kind kind = Kind::Other;  // Other: a FIFO, a socket, a device node (never opened)
    mode_t mode = 0;          // permission bits (07777)
    std::uint64_t size = 0;   // of a file
    timespec atime{}, mtime{}, ctime{};
    // The same pair is the same object (a file and a link to it, two names of one file).
    std::uint64_t device = 0, inode = 0;

    bool IsFile() const { return kind == Kind::File; }
    bool IsFolder() const { return kind == Kind::Folder; }
    bool IsLink() const { return kind == Kind::Link; }
    bool SameObject(const Status& other) const {
        return device == other.device && inode == other.inode;
    }
};

// A folder of a store, open: calls on the names in it need not find it again. Each store
// derives its own; a folder of one store is never given to another.
class Folder {
  public:
    virtual ~Folder() = default;
    // Its path below the root, names as stored (links resolved), "." for the root.
    virtual const std::string& Rel() const = 0;
};
using FolderRef = std::shared_ptr<const Folder>;

// An open regular file. Not shared between threads without a lock of the caller's.
class File {
  public:
    virtual ~File() = default;
    // -1 with errno on failure, as read(2) and write(2).
    virtual ssize_t Read(void* buffer, std::size_t size) = 0;
    virtual ssize_t ReadAt(void* buffer, std::size_t size, off_t offset) = 0;
    virtual ssize_t Write(const void* data, std::size_t size) = 0;
    // The new offset, or -1 with errno.
    virtual off_t Seek(off_t offset, int whence) = 0;
    virtual int Truncate(off_t size) = 0;
    virtual int GetStatus(Status& out) = 0;
    // The host descriptor behind the file, or -1 where there is none (a virtual device).
    virtual int HostFd() const { return -1; }
};

struct Listed {
    std::string name;     // as stored
    bool folder = false;  // a folder itself (a link to one is not)
};

class Store {
  public:
    virtual ~Store() = default;

    // The root folder; null when the store cannot be reached (no root, an unusable one).
    virtual FolderRef Root() = 0;
    // The folder `rel`, links followed inside the root; ENOENT, ENOTDIR, ...
    virtual int OpenFolder(const std::string& rel, FolderRef& out) = 0;

    // What the entry `name` of `dir` is, a link not followed.
    virtual int StatEntry(const Folder& dir, const std::string& name, Status& out) = 0;
    // What `rel` names, every link followed inside the root ("." is the root).
    virtual int StatPath(const std::string& rel, Status& out) = 0;
    // Whether `rel` names something, as StatPath says, for callers that need nothing more: 0 or
    // StatPath's error. A store that can tell it more cheaply says so.
    virtual int Exists(const std::string& rel) {
        Status st;
        return StatPath(rel, st);
    }
    // The stored name in `dir` that folds to the same as `name` (FoldName), the smallest one
    // when several do; empty when none does.
    virtual std::string MatchName(const Folder& dir, std::string_view name) = 0;
    // Every entry of `dir` but "." and "..", in no particular order.
    virtual int List(const Folder& dir, std::vector<Listed>& out) = 0;
    // The same, each entry handed to `each` (its name as stored; whether it is a folder itself)
    // as it is read, for callers that keep only some of it. A store that can read a folder
    // without holding all of it says so.
    virtual int ListEach(const Folder& dir,
                         const std::function<void(std::string_view name, bool folder)>& each) {
        std::vector<Listed> listed;
        if (int err = List(dir, listed)) return err;
        for (const Listed& entry : listed) each(entry.name, entry.folder);
        return 0;
    }

    // Opens the regular file `rel` (links followed inside the root). `flags`: O_RDONLY, O_WRONLY
    // or O_RDWR, with O_APPEND and O_CREAT (made with `mode`); never O_TRUNC. EISDIR for a
    // folder, EACCES for anything else that is not a regular file. The open never waits.
    // O_NONBLOCK: the file may be left non-blocking (a copy's source, which PutCopy alone
    // reads); a store that never blocks ignores it. `status` (when given) holds what was opened.
    virtual int OpenFile(const std::string& rel, int flags, mode_t mode, std::unique_ptr<File>& out,
                         Status* status = nullptr) = 0;

    // Removes the file or link `name` of `dir` (never a folder).
    virtual int Remove(const Folder& dir, const std::string& name) = 0;
    virtual int MakeFolder(const Folder& dir, const std::string& name) = 0;
    // Removes the empty folder `name` of `dir`: ENOTEMPTY, ENOTDIR for anything else.
    virtual int RemoveFolder(const Folder& dir, const std::string& name) = 0;
    // Sets the permission bits of what `rel` names (links followed inside the root).
    virtual int SetMode(const std::string& rel, mode_t mode) = 0;

    // The attributes the mode cannot hold (FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM) of the
    // entry `name` of `dir` (a link itself), or of an open file; 0 where none are kept.
    virtual DWORD StoredAttributes(const Folder& dir, const std::string& name) = 0;
    virtual DWORD StoredAttributesOf(File& file) = 0;
    // The same, for an entry whose own status (StatEntry, a link not followed) the caller took
    // a moment ago: a store may answer from what it read of the entry before, while that status
    // shows the entry unchanged since.
    virtual DWORD StoredAttributesOfEntry(const Folder& dir, const std::string& name,
                                          const Status& entry) {
        (void)entry;
        return StoredAttributes(dir, name);
    }
    // Keeps `attributes & (HIDDEN | SYSTEM)` for the entry; keeping 0 removes them.
    virtual int StoreAttributes(const Folder& dir, const std::string& name, DWORD attributes) = 0;

    // Puts a copy of `source` (open for reading, `status` what it is) under `name` in `dir`,
    // with its permission bits, access and modification times and `stored` attributes: the
    // name then holds either what it held before or the whole copy, whatever cuts the copy.
    // `replaces`: something has the name (it is replaced); else the name is free, and an entry
    // that appeared meanwhile (or a dangling link) is replaced all the same. Reports the
    // mutation "CopyFileW, written, before the replace" (ce/host/faults.h) once the copy is
    // whole and not yet in place.
    virtual int PutCopy(File& source, const Status& status, DWORD stored, const Folder& dir,
                        const std::string& name, bool replaces) = 0;

    // Whether programs found here may be started on the host: a virtual device starts none.
    virtual bool Virtual() const = 0;
};

// The store in force: the one installed (see ce/host/device.h), else the one the settings name
// (CE_STORE), over the settings' root. Shared, so that a call in flight keeps its store when
// another is installed.
std::shared_ptr<Store> CurrentStore();

// Makes `store` the store of the whole process; null returns to the settings' store.
void InstallStore(std::shared_ptr<Store> store);

// Joins a relative folder path and a name.
std::string JoinRel(const std::string& dirRel, std::string_view name);

}  // namespace ce::files
