// A cache of folder listings for the case-insensitive lookup: a name that is not on disk as
// written would otherwise cost a scan of its whole folder each time it is looked up.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace ce::files {

// The name on disk that folds to the same as `name` in the folder `dirFd` (opened inside the
// root), the smallest one when several do; empty when none does. A listing is reused while
// the folder's change times stay as they were when it was read.
std::string MatchInFolder(int dirFd, std::string_view name);

// A change this process makes in a folder: the listing follows it instead of being read again.
// Caveat: a change by someone else between Begin and End (a few system calls apart) is missed
// until the folder changes again.
class FolderChange {
  public:
    explicit FolderChange(int dirFd);
    // Call after the change succeeded; a change that did not happen needs no call.
    void Added(std::string_view name);
    void Removed();

  private:
    int dirFd_;
    bool known_ = false;
    struct stat before_ {};
};

}  // namespace ce::files
