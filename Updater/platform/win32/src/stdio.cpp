// The device's C library files over the Windows C runtime.
#include "ce/stdio.h"

#include <string>

namespace ce {

FILE* fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    std::string binary;
    for (const char* m = mode; *m; ++m)
        if (*m != 't' && *m != 'b') binary += *m;
    binary += 'b';
    return std::fopen(path, binary.c_str());
}

char* fgets(char* buffer, int size, FILE* stream) {
    return stream && buffer ? std::fgets(buffer, size, stream) : nullptr;
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    return stream && data ? std::fwrite(data, size, count, stream) : 0;
}

int fputs(const char* text, FILE* stream) {
    return stream && text ? std::fputs(text, stream) : EOF;
}

int fclose(FILE* stream) { return stream ? std::fclose(stream) : EOF; }

}  // namespace ce
