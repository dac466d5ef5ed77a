#include "files/file_info.h"

#include "ce/files.h"

namespace ce::host {

DWORD AttributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

FILETIME FileTimeOf(const struct timespec& ts) {
    constexpr long long kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
    const long long ticks =
        (static_cast<long long>(ts.tv_sec) + kEpochDelta) * 10000000LL + ts.tv_nsec / 100;
    const auto u = static_cast<unsigned long long>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

}  // namespace ce::host
