// The C library's text files over device paths. The names are those of the device's C library,
// kept in namespace ce because the host's own fopen takes host paths. Declared once for both
// builds: here over the device's files, on desktop Windows over the C runtime's own streams
// (every one opened binary, as the device's files have no text mode; its errno values are the
// runtime's).
#pragma once

#include <cstddef>

namespace ce {

// A stream of fopen; never the host's FILE, so that no host call can be handed one.
struct FILE;

// path is an ANSI path in CP_ACP, mapped and confined like every device path. Modes "r", "a",
// "w", with an optional "+" and "b" or "t" (text and binary are the same on the device's files
// here). Null with errno: ENOENT for a missing file or folder of the path, EISDIR for a
// folder, EACCES to write a read-only file, ENAMETOOLONG, EILSEQ for a name the code page
// cannot give, EINVAL for a bad mode. Only regular files open: a FIFO, socket or device node
// fails with EACCES. Caveat: no sharing modes (a file open here can be deleted or replaced
// elsewhere).
FILE* fopen(const char* path, const char* mode);
// As the C library's own, on a stream of fopen; a null stream, buffer or text gives the
// failure value (null, 0, EOF).
char* fgets(char* buffer, int size, FILE* stream);
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream);
int fputs(const char* text, FILE* stream);
// Closes the stream and frees it, also when the last write fails (EOF then); null gives EOF.
int fclose(FILE* stream);

}  // namespace ce
