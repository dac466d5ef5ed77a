// What a tool that runs device code in its own process sees of it: every line of the call trace
// (as CE_TRACE would hold it), and every line read from a file through ce::fgets, with the
// device path of the file. A tool numbers the lines of its patch list from these, and so knows
// which line each later call belongs to, without a word in the program's own code.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace ce::host {

// Every trace line, whether or not CE_TRACE names a file, on the thread that made the call. An
// empty sink removes it.
using TraceSink = std::function<void(std::string_view line)>;
void SetTraceSink(TraceSink sink);

// `stream` numbers each ce::fopen of the process (from 1); `path` is the path as the caller
// wrote it (code page CP_ACP); `line` what ce::fgets gave, its line end included. Empty hooks
// remove them.
struct StreamHooks {
    std::function<void(std::uint64_t stream, std::string_view path)> opened;
    std::function<void(std::uint64_t stream, std::string_view line)> lineRead;
    std::function<void(std::uint64_t stream)> closed;
};
void SetStreamHooks(StreamHooks hooks);

}  // namespace ce::host
