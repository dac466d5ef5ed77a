#include "scoped_device.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

ScopedDeviceRoot::ScopedDeviceRoot(std::string_view prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
    root_ = templ;
    settings.root = root_.string();
    settings.display = ce::host::DisplayKind::kHeadless;
    Configure();
}

ScopedDeviceRoot::~ScopedDeviceRoot() { RemoveHostTree(root_); }

void RemoveHostTree(const fs::path& root) {
    std::error_code ec;
    // Read-only files and folders must be writable again before the tree can go.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
}

void ScopedDeviceRoot::Configure() const { ce::host::Configure(settings); }

fs::path ScopedDeviceRoot::Host(std::string_view devicePath) const {
    return HostPath(root_, devicePath);
}

fs::path HostPath(const fs::path& root, std::string_view devicePath) {
    fs::path p = root;
    std::string part;
    for (char c : devicePath) {
        if (c == '\\') {
            if (!part.empty()) p /= part;
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) p /= part;
    return p;
}

std::string ReadHostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace testing_support
