// A cache of folder listings for the case-insensitive lookup: a name that is not on disk as
// written would otherwise cost a scan of its whole folder each time it is looked up. Only the
// names' hashes are kept, so a name that is there in another case still costs a scan; most names
// looked up so are not there in any case (a copy's new destination).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace ce::files {

// The name on disk that folds to the same as `name` in the folder `dirFd` (opened inside the
// root, as `rel` when known), the smallest one when several do; empty when none does. A listing
// is reused while the folder's change times stay as they were when it was read. `seen` (when
// given) gets the folder's status as it was when the kept listing was found current (or read);
// untouched when no listing could be read.
std::string MatchInFolder(int dirFd, std::string_view name, const std::string& rel = {},
                          std::optional<struct stat>* seen = nullptr);

// A change this process makes in a folder: the listing follows it instead of being read again.
// `seen`: the folder as a lookup just saw it (MatchInFolder's `seen`), taken as its state before
// the change; without it the folder is looked at only when a listing read through `rel` is kept
// (one kept under another path to the same folder is then read again when next needed).
// Caveat: a change by someone else between that look and the change's end (a few system calls
// apart) is missed until the folder changes again.
class FolderChange {
  public:
    FolderChange(int dirFd, const std::string& rel, const struct stat* seen = nullptr);
    // Call after the change succeeded; a change that did not happen needs no call.
    void Added(std::string_view name);
    void Removed();

  private:
    int dirFd_;
    bool looked_ = false;  // before_ holds the folder's state before the change
    bool known_ = false;   // and the kept listing was current then
    struct stat before_ {};
};

}  // namespace ce::files
