// The identity of the device, for the names its programs share: the headless window registry
// (abstract Unix socket names, which the kernel frees with the last descriptor, also when a
// process is killed) and a process's own table of named mutexes.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ce::base {

// 16 hex digits for the device root as the file system knows it (its device, inode and, where
// the file system keeps it, birth time; not its text), so that every path to the same folder - a
// symbolic link, a bind mount - is the same device. A root that cannot be looked at is keyed on
// its text, made absolute.
std::string DeviceKey();

// 16 hex digits that stand for the bytes (FNV-1a).
std::string Digest(const void* data, std::size_t size);

// The abstract socket address of the name ("\0" and the name, no terminator); a name longer
// than an address holds is cut.
socklen_t AbstractAddress(std::string_view name, sockaddr_un& addr);
// How long a name an abstract address holds.
constexpr std::size_t kAbstractNameMax = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace ce::base
