// How a device path names a host file under CE_ROOT, as a pure function that touches no file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace ce::host {

struct DevicePath {
    // Host names (UTF-8) from the root down, with "." dropped and ".." taken back lexically,
    // never above the root. Letter case is as written; the lookup matches it to the disk.
    std::vector<std::string> parts;
    bool trailingSeparator = false;  // written with a final "\" (folders only)
    DWORD error = 0;                 // the Win32 error when the path cannot name anything

    // parts joined with "/", "." for the root itself.
    std::string Relative() const;
};

// "\" and "/" both separate; a path without a leading separator also starts at the root, as
// the device has no current folder. Errors: empty path 3 (ERROR_PATH_NOT_FOUND), a unit that
// is not valid UTF-16 or that no device name may hold (< > : " | and 1-31) 123
// (ERROR_INVALID_NAME), a name or path longer than the host takes 206 (ERROR_FILENAME_EXCED_RANGE).
DevicePath ParseDevicePath(std::u16string_view path);

}  // namespace ce::host
