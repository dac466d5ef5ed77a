#include "scoped_device.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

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

std::string HostTreeListing(const fs::path& top) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        char stored[16] = {};
        ::lgetxattr(it->path().c_str(), "user.ce.attributes", stored, sizeof stored - 1);
        std::ostringstream line;
        line << it->path().lexically_relative(top).string() << " " << std::oct << st.st_mode
             << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
             << st.st_mtim.tv_nsec << " " << stored;
        if (S_ISREG(st.st_mode)) line << " " << ReadHostFile(it->path());
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path(), ec).string();
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

}  // namespace testing_support
