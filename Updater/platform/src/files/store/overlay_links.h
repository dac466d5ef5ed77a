// The text of the links in a device image folder. The virtual device resolves every link itself,
// in its own view of the tree (a link may lead into what the run changed), so it asks the image
// only what a link says, never where it leads.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace ce::files {

class ImageLinks {
  public:
    // The host folder `image`, opened for the life of the object; Valid() says whether it was.
    explicit ImageLinks(const std::string& image);

    bool Valid() const { return root_.Valid(); }
    int Error() const { return error_; }  // why it could not be opened
    // The text of the link `rel` below the image (a path that holds no link itself): 0 or an
    // errno value, EINVAL when it is no link.
    int Read(const std::string& rel, std::string& target) const;

  private:
    base::UniqueFd root_;
    int error_ = 0;
};

}  // namespace ce::files
