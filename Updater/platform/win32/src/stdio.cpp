// The device's C library files over the Windows C runtime. The runtime's stream is held in the
// platform's own FILE, as the Linux build holds its descriptor.
#include "ce/stdio.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

namespace ce {

struct FILE {
    std::FILE* stream;
};

FILE* fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    std::string binary;
    for (const char* m = mode; *m; ++m)
        if (*m != 't' && *m != 'b') binary += *m;
    binary += 'b';
    std::FILE* stream = std::fopen(path, binary.c_str());
    if (!stream) return nullptr;
    FILE* file = new (std::nothrow) FILE{stream};
    if (!file) {
        std::fclose(stream);
        errno = ENOMEM;
    }
    return file;
}

char* fgets(char* buffer, int size, FILE* stream) {
    return stream && buffer ? std::fgets(buffer, size, stream->stream) : nullptr;
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    return stream && data ? std::fwrite(data, size, count, stream->stream) : 0;
}

int fputs(const char* text, FILE* stream) {
    return stream && text ? std::fputs(text, stream->stream) : EOF;
}

int fclose(FILE* stream) {
    if (!stream) return EOF;
    const int result = std::fclose(stream->stream);
    delete stream;
    return result;
}

}  // namespace ce
