// A device file read whole into memory, for the callers that take a file by name (pictures,
// sounds): mapped and confined to the device root like every other file call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace ce::files {

// 0, or the Win32 error: the lookup's, 2 (ERROR_FILE_NOT_FOUND) when nothing is there, 5
// (ERROR_ACCESS_DENIED) for a folder or anything else that is no regular file, 14
// (ERROR_OUTOFMEMORY) for a file larger than maxBytes, which is left unread. A file that shrinks
// while it is read gives the bytes there were.
DWORD ReadWholeFile(std::u16string_view devicePath, std::size_t maxBytes,
                    std::vector<std::uint8_t>& bytes);

}  // namespace ce::files
