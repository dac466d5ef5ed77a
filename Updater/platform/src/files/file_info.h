// Device attributes and times of stored files, and the host store's attribute store.
#pragma once

#include <sys/stat.h>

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

// 100-ns intervals since 1601-01-01 UTC.
FILETIME FileTimeOf(const struct timespec& ts);

}  // namespace ce::files
