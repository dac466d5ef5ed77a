// The C library's text files over device paths: a host FILE over a file of the store, opened
// through the confined lookup.
#include "ce/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_wide.h"
#include "ce/errors.h"
#include "ce/host/streams.h"
#include "ce/text.h"
#include "files/device_lookup.h"
#include "base/write_gate.h"
#include "text/text_convert.h"

namespace ce {

namespace {

// The buffer of a host FILE, as large as the one the C library would allocate for it itself, so
// that reads and writes reach the store in the same pieces.
constexpr std::size_t kBufferSize = BUFSIZ;
using Buffer = std::unique_ptr<char[]>;

// Buffers of closed files, for the next opens: the update log opens its file once per entry, and
// a fresh buffer each time is most of what an entry costs in memory.
struct SpareBuffers {
    static constexpr std::size_t kKept = 8;
    std::mutex mutex;
    std::vector<Buffer> buffers;
};

Buffer TakeBuffer() {
    SpareBuffers& spare = ce::base::ProcessWide<SpareBuffers>();
    {
        std::lock_guard lock(spare.mutex);
        if (!spare.buffers.empty()) {
            Buffer buffer = std::move(spare.buffers.back());
            spare.buffers.pop_back();
            return buffer;
        }
    }
    return std::make_unique_for_overwrite<char[]>(kBufferSize);
}

void GiveBack(Buffer buffer) {
    SpareBuffers& spare = ce::base::ProcessWide<SpareBuffers>();
    std::lock_guard lock(spare.mutex);
    if (spare.buffers.size() < SpareBuffers::kKept) {
        if (spare.buffers.capacity() < SpareBuffers::kKept)
            spare.buffers.reserve(SpareBuffers::kKept);
        spare.buffers.push_back(std::move(buffer));
    }
}

}  // namespace

struct FILE {
    std::FILE* host;
    std::uint64_t serial;
    Buffer buffer;  // the host FILE's, given back when it is closed
};

namespace {

struct Hooks {
    std::mutex mutex;
    std::shared_ptr<const ce::host::StreamHooks> hooks;
    std::atomic<bool> set{false};
    std::atomic<std::uint64_t> opened{0};
};

std::shared_ptr<const ce::host::StreamHooks> CurrentHooks() {
    Hooks& h = ce::base::ProcessWide<Hooks>();
    if (!h.set.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(h.mutex);
    return h.hooks;
}

int ErrnoOf(DWORD win32) {
    switch (win32) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
            return EACCES;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        default:
            return EINVAL;
    }
}

// The host FILE writes through to the store's file itself: no fcntl or fstat of its own per
// open, which the update log (one open per entry) would pay on every line.
ssize_t CookieRead(void* cookie, char* buffer, std::size_t size) {
    return static_cast<ce::files::File*>(cookie)->Read(buffer, size);
}

ssize_t CookieWrite(void* cookie, const char* data, std::size_t size) {
    auto* file = static_cast<ce::files::File*>(cookie);
    // What one flush hands over (a whole log entry) is written whole or not at all.
    ce::base::WholeWrite whole;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = file->Write(data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
    const off_t at = static_cast<ce::files::File*>(cookie)->Seek(*offset, whence);
    if (at < 0) return -1;
    *offset = at;
    return 0;
}

int CookieClose(void* cookie) {
    delete static_cast<ce::files::File*>(cookie);
    return 0;
}

std::FILE* HostFile(std::unique_ptr<ce::files::File> file, const char* mode) {
    static const cookie_io_functions_t kFunctions{CookieRead, CookieWrite, CookieSeek, CookieClose};
    std::FILE* host = ::fopencookie(file.get(), mode, kFunctions);
    if (host) file.release();
    return host;
}

}  // namespace

FILE* fopen(const char* path, const char* mode) {
    if (!path || !mode || !*mode || !std::strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    const char kind = mode[0];
    const bool update = std::strchr(mode, '+') != nullptr;
    std::u16string wide;
    if (ce::text::ToWide(CP_ACP, MB_ERR_INVALID_CHARS, path, wide) != 0) {
        errno = EILSEQ;
        return nullptr;
    }
    const bool writes = kind != 'r' || update;
    int flags = update ? O_RDWR : (kind == 'r' ? O_RDONLY : O_WRONLY);
    if (kind == 'a') flags |= O_APPEND;

    // A file that exists as written opens at once; anything else takes the full lookup.
    const std::shared_ptr<ce::files::Store> store = ce::files::CurrentStore();
    ce::files::Status st;
    std::unique_ptr<ce::files::File> file = ce::files::OpenExact(*store, wide, flags, &st);
    if (file) {
        // Root could write it; the device never writes a read-only file.
        if (writes && !(st.mode & S_IWUSR)) {
            errno = EACCES;
            return nullptr;
        }
    } else {
        ce::files::Lookup l;
        if (DWORD err = ce::files::LookUp(wide, l)) {
            errno = ErrnoOf(ce::files::FileNameError(err, l));
            return nullptr;
        }
        if (l.isRoot || (l.exists && l.st.IsFolder())) {
            errno = EISDIR;
            return nullptr;
        }
        if (l.exists && !l.st.IsFile()) {
            errno = EACCES;
            return nullptr;
        }
        if (kind == 'r' && !l.exists) {
            errno = ENOENT;
            return nullptr;
        }
        if (writes && l.exists && !(l.st.mode & S_IWUSR)) {
            errno = EACCES;
            return nullptr;
        }
        if (kind != 'r') flags |= O_CREAT;
        if (int err = l.store->OpenFile(l.rel, flags, 0666, file)) {
            errno = err;
            return nullptr;
        }
    }
    if (kind == 'w') {
        if (int err = file->Truncate(0)) {
            errno = err;
            return nullptr;
        }
    }
    const char* hostMode = kind == 'r'   ? (update ? "r+" : "r")
                           : kind == 'w' ? (update ? "w+" : "w")
                                         : (update ? "a+" : "a");
    std::FILE* host = HostFile(std::move(file), hostMode);
    if (!host) return nullptr;
    Buffer buffer = TakeBuffer();
    ::setvbuf(host, buffer.get(), _IOFBF, kBufferSize);
    const std::uint64_t serial = ce::base::ProcessWide<Hooks>().opened.fetch_add(1) + 1;
    if (const auto hooks = CurrentHooks(); hooks && hooks->opened) hooks->opened(serial, path);
    return new FILE{host, serial, std::move(buffer)};
}

char* fgets(char* buffer, int size, FILE* stream) {
    if (!stream || !buffer || size <= 0) return nullptr;
    char* line = std::fgets(buffer, size, stream->host);
    if (line)
        if (const auto hooks = CurrentHooks(); hooks && hooks->lineRead)
            hooks->lineRead(stream->serial, line);
    return line;
}

std::size_t fwrite(const void* data, std::size_t size, std::size_t count, FILE* stream) {
    if (!stream || !data) return 0;
    const std::size_t n = std::fwrite(data, size, count, stream->host);
    if (const auto hooks = CurrentHooks(); hooks && hooks->written && n > 0)
        hooks->written(stream->serial, std::string_view(static_cast<const char*>(data), n * size));
    return n;
}

int fputs(const char* text, FILE* stream) {
    if (!stream || !text) return EOF;
    return std::fputs(text, stream->host);
}

int fclose(FILE* stream) {
    if (!stream) return EOF;
    if (const auto hooks = CurrentHooks(); hooks && hooks->closed) hooks->closed(stream->serial);
    const int r = std::fclose(stream->host);
    GiveBack(std::move(stream->buffer));
    delete stream;
    return r;
}

}  // namespace ce

namespace ce::host {

void SetStreamHooks(StreamHooks hooks) {
    auto& h = base::ProcessWide<Hooks>();
    const bool any = hooks.opened || hooks.lineRead || hooks.closed || hooks.written;
    auto fresh = any ? std::make_shared<const StreamHooks>(std::move(hooks)) : nullptr;
    std::lock_guard lock(h.mutex);
    h.set.store(any, std::memory_order_release);
    h.hooks.swap(fresh);
}

}  // namespace ce::host
