// The C library's text files over device paths. The names are those of the device's C library,
// kept in namespace ce because the host's own fopen takes host paths.
#pragma once

#include <cstddef>
#include <memory>

#include "ce/types.h"

namespace ce {

struct FILE;

// path is an ANSI path in CP_ACP, mapped and confined like every device path. Modes "r", "a",
// "w", with an optional "b" or "t" (text and binary are the same on the device's files here).
FILE* fopen(const char* path, const char* mode);
char* fgets(char* buffer, int size, FILE* stream);
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream);
int fputs(const char* text, FILE* stream);
int fclose(FILE* stream);

}  // namespace ce
