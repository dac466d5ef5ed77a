// The host store: the device's file system is a host folder. Every path is opened by openat2
// with RESOLVE_IN_ROOT on a descriptor of the root, so "..", absolute paths and symbolic links
// all stay inside it; changes are made on the open folder's descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "files/store/store.h"

namespace ce::files {

// A store over the host folder `root`, opened at the first call that needs it (and again while
// it cannot be opened). Caveat: a root removed and made again under the same name is not noticed.
std::shared_ptr<Store> MakeHostStore(const std::string& root);

// openat2 below the root with RESOLVE_IN_ROOT; -1 with errno on failure.
int OpenInRoot(int rootFd, const std::string& rel, int flags, mode_t mode = 0);

// The device has only files and folders. A regular file below the root, opened by OpenInRoot
// for reading or writing; nothing else is opened so: a FIFO, a socket or a device node standing
// in the tree could block the open or give data without end. The open never waits (O_NONBLOCK,
// cleared again for the file) and takes no terminal. -1 with errno: EISDIR for a folder, EACCES
// for anything else that is not a regular file. `st` (when given) holds what it opened.
int OpenFileInRoot(int rootFd, const std::string& rel, int flags, mode_t mode = 0,
                   struct stat* st = nullptr);

// What a host stat says, as a store's status.
Status StatusOf(const struct stat& st);

}  // namespace ce::files
