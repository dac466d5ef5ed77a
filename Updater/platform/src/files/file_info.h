// Device attributes and times of host files.
#pragma once

#include <sys/stat.h>

#include "ce/types.h"

namespace ce::host {

// DIRECTORY for a folder; ARCHIVE for anything else, plus READONLY without the owner write bit.
DWORD AttributesOf(const struct stat& st);

// 100-ns intervals since 1601-01-01 UTC.
FILETIME FileTimeOf(const struct timespec& ts);

}  // namespace ce::host
