// The host files that the platform's outputs go to (CE_DEBUG_OUT, CE_TRACE). Whatever the setting
// names, writing to it never holds the program up for long: a FIFO without a reader, a folder or
// anything else that cannot be opened at once is skipped, with one line on stderr, and a reader
// that stops reading costs one bounded wait, after which lines that find no room are dropped.
#pragma once

#include <string>
#include <string_view>

namespace ce::base {

// Appends `bytes` to the file `path`, named by the host setting `setting`; creates it when
// missing. The caller keeps records of concurrent callers apart.
void AppendToHostOutput(const char* setting, const std::string& path, std::string_view bytes);

}  // namespace ce::base
