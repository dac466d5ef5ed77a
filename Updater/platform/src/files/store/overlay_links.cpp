#include "files/store/overlay_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace ce::files {

ImageLinks::ImageLinks(const std::string& image)
    : root_(::open(image.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_.Valid()) error_ = errno;
}

int ImageLinks::Read(const std::string& rel, std::string& target) const {
    if (!root_.Valid()) return ENOENT;
    const std::size_t cut = rel.rfind('/');
    const std::string folder = cut == std::string::npos ? "." : rel.substr(0, cut);
    const std::string name = cut == std::string::npos ? rel : rel.substr(cut + 1);
    // The folder below the image, with nothing followed on the way: the caller found every name
    // in it to be a folder, and a link that appeared since is refused rather than followed.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    base::UniqueFd dir;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, root_.Get(), folder.c_str(), &how, sizeof how);
        if (fd >= 0) {
            dir.Reset(static_cast<int>(fd));
            break;
        }
        if (errno != EAGAIN && errno != EINTR) return errno == ELOOP ? ENOENT : errno;
    }
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir.Get(), name.c_str(), text.data(), text.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            target = std::move(text);
            return 0;
        }
        text.resize(text.size() * 2);
    }
}

}  // namespace ce::files
