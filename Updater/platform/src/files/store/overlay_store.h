// The virtual device's store: an in-memory, copy-on-write overlay on a device image folder, or on
// nothing. Reads fall through to the image, opened read-only and confined to it as the host store
// confines itself to CE_ROOT; every change lives in memory, so nothing done here reaches the
// image or the host.
#pragma once

#include <memory>
#include <string>

#include "files/store/store.h"

namespace ce::files {

// A virtual device over the host folder `image`; an empty `image` gives an empty device (a root
// folder and nothing in it). An image that cannot be opened gives a store whose Root() is null.
std::shared_ptr<Store> MakeOverlayStore(const std::string& image);

}  // namespace ce::files
