// Device attributes and times of stored files, and the host store's attribute store.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "ce/files.h"
#include "ce/types.h"
#include "files/store/store.h"

namespace ce::files {

// DIRECTORY for a folder; ARCHIVE for anything else, plus READONLY without the owner write bit.
DWORD AttributesOf(const Status& st);

// Attributes the host's permission bits cannot hold (HIDDEN, SYSTEM), kept in the extended
// attribute "user.ce.attributes" of the entry `name` of the folder `dirFd` (a link itself, never
// what it points to) or of an open file. 0 where none are kept or the file system keeps none.
inline constexpr DWORD kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
DWORD StoredAttributes(int dirFd, const std::string& name);
DWORD StoredAttributesOf(int fd);
// The same, given the entry's (or the file's) own status taken just before: what was read of the
// same file before is taken again while its change time stays what it was then (every change of
// an extended attribute sets it).
DWORD StoredAttributes(int dirFd, const std::string& name, const Status& entry);
DWORD StoredAttributesOf(int fd, const Status& st);
// Keeps `attributes & kStoredAttributes`; 0 or an errno value.
int StoreAttributes(int dirFd, const std::string& name, DWORD attributes);
int StoreAttributesOf(int fd, DWORD attributes);

// Attributes read lately, by file, kept while the file's change time stays as it was. A change
// made after the reading cannot carry the same change time as long as that time was already in
// the past when the attributes were read, by more than any file system's clock step; a file
// changed more lately is read every time. A fixed number of files is kept, whatever the tree.
class AttributeMemo {
  public:
    bool Find(const Status& st, DWORD& attributes);
    // `st` was taken before the attributes were read, at `now` or before (the host's clock).
    void Keep(const Status& st, DWORD attributes, const timespec& now);

  private:
    // Whole seconds: a later change falls in a later second even where times are kept in whole
    // seconds, the coarsest of the file systems that keep attributes.
    static constexpr long kSettled = 2;
    static constexpr std::size_t kSlots = 1024;

    struct Slot {
        bool used = false;
        std::uint64_t device = 0, inode = 0;
        timespec ctime{};
        DWORD attributes = 0;
    };
    static std::size_t SlotOf(const Status& st);

    std::mutex mutex_;
    std::array<Slot, kSlots> slots_{};
};

// 100-ns intervals since 1601-01-01 UTC.
FILETIME FileTimeOf(const struct timespec& ts);

}  // namespace ce::files
