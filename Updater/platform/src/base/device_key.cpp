#include "base/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ce/host/settings.h"

namespace ce::base {

namespace {

std::uint64_t Fnv1a(const void* data, std::size_t size, std::uint64_t h = 0xcbf29ce484222325u) {
    auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3u;
    return h;
}

std::string Hex(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

std::string Digest(const void* data, std::size_t size) { return Hex(Fnv1a(data, size)); }

std::string DeviceKey() {
    const std::string root = host::CurrentSettings()->root;
    // The birth time tells a folder from a later one that got the inode of a removed one.
    struct statx st {};
    if (::statx(AT_FDCWD, root.c_str(), 0, STATX_INO | STATX_BTIME, &st) == 0) {
        const bool born = (st.stx_mask & STATX_BTIME) != 0;
        const std::uint64_t id[4] = {(std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor,
                                     st.stx_ino,
                                     born ? static_cast<std::uint64_t>(st.stx_btime.tv_sec) : 0,
                                     born ? st.stx_btime.tv_nsec : 0u};
        return Digest(id, sizeof id);
    }
    std::error_code ec;
    std::string text = "path:" + std::filesystem::absolute(root, ec).lexically_normal().string();
    return Digest(text.data(), text.size());
}

socklen_t AbstractAddress(std::string_view name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), kAbstractNameMax);
    std::memcpy(addr.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace ce::base
