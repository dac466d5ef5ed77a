// The device's C library files over the Windows C runtime. The names stay in namespace ce, as
// in the Linux build.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ce {

using FILE = ::FILE;

// path is ANSI in the system code page, as on the device. The device's files have no text
// mode: every stream is opened binary, whatever the mode says.
FILE* fopen(const char* path, const char* mode);
// As the C runtime's own; a null stream, buffer or text gives the failure value.
char* fgets(char* buffer, int size, FILE* stream);
std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream);
int fputs(const char* text, FILE* stream);
int fclose(FILE* stream);

}  // namespace ce
