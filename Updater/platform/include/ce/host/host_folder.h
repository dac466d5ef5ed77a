// A host folder read and written as the device's own, from outside a run: what a tool that lays
// out or follows a copy of a device (a scratch copy it runs the program on) needs to find names
// and keep attributes exactly as the program's file calls will.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::host {

// Opens `rel` ("a/b", "." for the folder itself) below the open folder `rootFd`, links resolved
// as the device resolves them, never above it. -1 with errno on failure.
int OpenInDeviceFolder(int rootFd, const std::string& rel, int flags, mode_t mode = 0);

// The same for a regular file only: a FIFO, socket or device node is refused (EACCES), a folder
// is EISDIR, and the open never waits. `st` (when given) holds what it opened.
int OpenFileInDeviceFolder(int rootFd, const std::string& rel, int flags, mode_t mode = 0,
                           struct stat* st = nullptr);

// The name in the open folder `dirFd` that the device takes for `name` (letter case folded as
// the device folds it), the smallest when several do; empty when none does.
std::string DeviceNameIn(int dirFd, std::string_view name);

// `name` below the folder path `rel` ("." for the top).
std::string JoinDeviceRel(const std::string& rel, std::string_view name);

// The hidden and system attributes kept beside the open file `fd` (0 when none), and keeping
// them (0, or an errno value).
DWORD KeptAttributesOf(int fd);
int KeepAttributesOf(int fd, DWORD attributes);

}  // namespace ce::host
