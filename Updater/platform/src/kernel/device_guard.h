// What the named mutexes hold: the device's folders themselves, locked with flock, so that every
// process that reaches the device's files holds or sees the same locks, whatever path, mount
// namespace, network namespace or bind mount it reaches them by.
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace ce::kernel {

// The folders that stand for the device rooted at `root`: the root, its folders and theirs
// (depth 2: the volumes and their top folders), and the root of every mount point inside it.
class DeviceGuard {
  public:
    enum class Outcome { Taken, HeldElsewhere, Failed };

    // Locks every folder of the device, or none. A folder locked by a process of another user
    // (not root) is passed over: nobody else can make this device's programs give way.
    Outcome Take(const std::string& root);

  private:
    std::vector<base::UniqueFd> locked_;
};

}  // namespace ce::kernel
