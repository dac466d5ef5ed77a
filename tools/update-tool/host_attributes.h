// The attributes that a device image keeps beside its files (hidden, system), read and written
// through the platform's own store, for host folders that need not be the device's root.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/unique_fd.h"

namespace update_tool {

class HostAttributes {
  public:
    // FILE_ATTRIBUTE_HIDDEN and FILE_ATTRIBUTE_SYSTEM as kept for the entry (a link itself,
    // never what it points to); 0 where none are kept or it cannot be read.
    std::uint32_t Of(const std::filesystem::path& entry);

  private:
    // The folder last asked about stays open: a walk asks about one folder's entries in a row.
    std::filesystem::path folder_;
    ce::base::UniqueFd folderFd_;
};

// Gives `to` the kept attributes of `from`; false when they could not be written.
bool CopyKeptAttributes(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace update_tool
