#include "scoped_device.h"

#include <iconv.h>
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

SYSTEMTIME StartTime() {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 13;
    t.wDayOfWeek = 0;
    t.wHour = 10;
    return t;
}

namespace {
std::string Convert(const char* to, std::string_view in) {
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
    out.resize(out.size() - dstLeft);
    return out;
}
}  // namespace

std::u16string W(std::string_view utf8) {
    std::string bytes = Convert("UTF-16LE", utf8);
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string Cp949(std::string_view utf8) { return Convert("CP949", utf8); }

}  // namespace testing_support
