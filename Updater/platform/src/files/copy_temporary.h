// The temporary files of CopyFileW: a copy that is cut between naming its new file and renaming
// it over the destination, or anywhere on a file system without nameless files (FAT), leaves one
// behind, named ".ce-copy-*.tmp". They are the layer's own, never the device's.
#pragma once

#include <string_view>

namespace ce::files {

// Whether `name` is one that CopyFileW gives its temporary files.
bool IsCopyTemporaryName(std::string_view name);

}  // namespace ce::files
