// Finding a device path in the store: case-insensitive, and confined to the store's root.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ce/host/device_path.h"
#include "ce/types.h"
#include "files/store/store.h"

namespace ce::files {

struct Lookup {
    std::shared_ptr<Store> store;  // the store it was found in, for every call that follows
    FolderRef parent;              // the folder holding the object; null for the root
    std::string parentRel;         // its path below the root, names as stored
    std::string name;              // the last name: as stored when found, else as written
    std::string rel;               // parentRel + "/" + name, or "." for the root
    bool isRoot = false;
    bool exists = false;
    bool trailingSeparator = false;
    Status st;     // of the object when it exists (links followed, inside the root)
    Status entry;  // of the last name itself when it exists (a link not followed)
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
// matches nothing (2) once its folder is found, and never reaches the store.
DWORD LookUp(std::u16string_view devicePath, Lookup& out, LookupOptions options = {});

// A file's name ends at its last character: LookUp's 3 for an existing file named with a trailing
// "\" is 123 (ERROR_INVALID_NAME) to the calls that open what they name, as on Win32.
DWORD FileNameError(DWORD lookUpError, const Lookup& l);

// The path below the root when every name in `devicePath` can be taken as written: no bad
// name, no wildcard, not the root, no trailing separator. An exact match is the right answer
// whenever it exists, so the calls try it first and take LookUp, which decides, when it fails.
bool ExactRel(std::u16string_view devicePath, std::string& rel);

// The regular file `devicePath` names, opened with `flags` (never creating or truncating) when
// every name in it is written exactly as stored; null otherwise, and the caller takes LookUp.
// `status` (when given) holds what was opened.
std::unique_ptr<File> OpenExact(Store& store, std::u16string_view devicePath, int flags,
                                Status* status = nullptr);

// The real name of `name` in the folder `dir`: an exact match first, then a case-insensitive
// one. Empty when nothing matches; else `entry` (when given) holds what the name itself is, a
// link not followed.
std::string FindName(Store& store, const Folder& dir, std::string_view name,
                     Status* entry = nullptr);

}  // namespace ce::files
