// The virtual device's tree and its differences between two moments, for tools.
#pragma once

#include <vector>

#include "files/store/overlay_store.h"
#include "files/store/overlay_view.h"

namespace ce::files {

// What differs from `before` to `after` (two views over one image), in path order. A folder
// whose changes are the same version on both sides is not looked into: when `sameObjects` says
// that the object tables are the same version too, nothing below it differs.
int Differences(const View& before, const View& after, bool sameObjects,
                std::vector<OverlayStore::Change>& out);

// Every entry of the view but the root, in path order.
int Entries(const View& view, std::vector<OverlayStore::Item>& out);

}  // namespace ce::files
