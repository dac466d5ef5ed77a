// Finding a device path on the host: case-insensitive, and confined to CE_ROOT. Every open goes
// through openat2 with RESOLVE_IN_ROOT on a descriptor of the root, so "..", absolute paths and
// symbolic links all stay inside it; changes are made on the parent folder's descriptor.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "ce/host/device_path.h"
#include "ce/types.h"
#include "base/unique_fd.h"

namespace ce::files {

// A descriptor that several holders may share; closed with its last holder.
class SharedFd {
  public:
    SharedFd() = default;
    explicit SharedFd(int fd) : fd_(fd >= 0 ? std::make_shared<base::UniqueFd>(fd) : nullptr) {}
    int Get() const { return fd_ ? fd_->Get() : -1; }
    bool Valid() const { return Get() >= 0; }

  private:
    std::shared_ptr<base::UniqueFd> fd_;
};

struct Lookup {
    SharedFd root;          // the device root (O_PATH)
    SharedFd parent;        // the folder holding the object (O_PATH); invalid for the root
    std::string parentRel;  // its path below the root, names as on disk
    std::string name;       // the last name: as on disk when found, else as written
    std::string rel;        // parentRel + "/" + name, or "." for the root
    bool isRoot = false;
    bool exists = false;
    bool trailingSeparator = false;
    struct stat st {};  // of the object when it exists (links followed, inside the root)
};

// Whether a name holds a unit that no name on the device may: < > : " | or one below 32. The
// wildcards * and ? are left to the caller, which knows whether a search pattern may hold them.
bool HoldsForbiddenUnit(std::u16string_view name);

struct LookupOptions {
    bool wildcardsInLast = false;  // a search pattern may end the path
};

// 0, or the Win32 error when the path cannot name anything: a folder on the way is missing or
// is a file (3), a trailing "\" after a file (3), or a bad name (123, 206). A missing last
// name is no error: exists stays false. A search pattern holding a unit that no name may hold
// matches nothing (2) once its folder is found, and never reaches the host.
DWORD LookUp(std::u16string_view devicePath, Lookup& out, LookupOptions options = {});

// A file's name ends at its last character: LookUp's 3 for an existing file named with a trailing
// "\" is 123 (ERROR_INVALID_NAME) to the calls that open what they name, as on Win32.
DWORD FileNameError(DWORD lookUpError, const Lookup& l);

// The object the path names, opened with `flags` by one openat2 below the root, when every name
// in the path is written exactly as on disk: an exact match is the right answer whenever it
// exists. Invalid otherwise (missing, written in another letter case, a bad path, the root, a
// trailing separator, any open error): the caller then takes LookUp, which decides. Never
// creates or truncates. Opened for anything but O_PATH, it is a regular file, as OpenFileInRoot
// opens one; `st` (when given) then holds what it is.
base::UniqueFd OpenExact(std::u16string_view devicePath, int flags, struct stat* st = nullptr);

// openat2 below the root with RESOLVE_IN_ROOT; -1 with errno on failure.
int OpenInRoot(int rootFd, const std::string& rel, int flags, mode_t mode = 0);

// The device has only files and folders. A regular file below the root, opened by OpenInRoot
// for reading or writing; nothing else is opened so: a FIFO, a socket or a device node standing
// in the tree could block the open or give data without end. The open never waits (O_NONBLOCK,
// cleared again for the file) and takes no terminal. -1 with errno: EISDIR for a folder, EACCES
// for anything else that is not a regular file. `st` (when given) holds what it opened.
int OpenFileInRoot(int rootFd, const std::string& rel, int flags, mode_t mode = 0,
                   struct stat* st = nullptr);

// The real name of `name` in the folder `dirFd` (opened inside the root): an exact match
// first, then the folder's listing. Empty when nothing matches; else `linkStat` (when given)
// holds what the name itself is, a link not followed.
std::string FindName(int dirFd, std::string_view name, struct stat* linkStat = nullptr);

// Joins a relative folder path and a name.
std::string JoinRel(const std::string& dirRel, std::string_view name);

}  // namespace ce::files
