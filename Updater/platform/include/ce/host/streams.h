// What a tool that runs device code in its own process sees of the C files it opens: every line
// read through ce::fgets and every write through ce::fwrite, with the device path of its file. A
// tool numbers the lines of its patch list from these, and so knows which line each later call
// belongs to, without a word in the program's own code.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace ce::host {

// `stream` numbers each ce::fopen of the process (from 1); `path` is the path as the caller
// wrote it (code page CP_ACP); `line` what ce::fgets gave, its line end included; `written` the
// bytes a ce::fwrite wrote; `closed` comes with ce::fclose. Empty hooks remove them.
struct StreamHooks {
    std::function<void(std::uint64_t stream, std::string_view path)> opened;
    std::function<void(std::uint64_t stream, std::string_view line)> lineRead;
    std::function<void(std::uint64_t stream)> closed;
    std::function<void(std::uint64_t stream, std::string_view bytes)> written;
};
void SetStreamHooks(StreamHooks hooks);

}  // namespace ce::host
