/*
 * Hashes file bytes with SHA-256 through OpenSSL's EVP interface. Snapshot walks a tree into a
 * path-sorted map of folder flag, size, digest and permissions. SameTree compares two such maps
 * entry by entry, so a snapshot taken before a run and one taken after tell whether the tree
 * changed.
 */
#include "tree_snapshot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace update_tool {

Digest HashBytes(std::string_view bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::optional<Digest> HashFile(const fs::path& path) {
    // O_NOFOLLOW: a link swapped in for the file is not read through.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> buffer(1 << 20);
    // Reads 1 MiB at a time and retries on EINTR. End of file ends with success; a read error ends
    // with failure.
    while (ok) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    close(fd);
    Digest digest{};
    unsigned int length = 0;
    // Any failure, or a digest that is not 32 bytes long, yields no digest.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

std::map<std::string, TreeItem> Snapshot(const fs::path& root) {
    std::map<std::string, TreeItem> out;
    std::error_code ec;
    // Unreadable folders are skipped. Any other error stops the walk and returns what was gathered
    // so far.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // symlink_status describes a link itself, so links fall to the continue below and are
        // never followed.
        fs::file_status st = it->symlink_status(ec);
        TreeItem item;
        item.perms = st.permissions();
        if (fs::is_directory(st)) {
            item.folder = true;
        } else if (fs::is_regular_file(st)) {
            item.size = it->file_size(ec);
            // A file that cannot be read keeps the zero digest: its size still tells a change.
            if (std::optional<Digest> d = HashFile(it->path())) item.digest = *d;
        } else {
            continue;
        }
        // The path below root as the iterator built it; never resolved through a link.
        const std::string& whole = it->path().native();
        const std::string& base = root.native();
        std::string relative =
            whole.size() > base.size() ? whole.substr(base.size()) : std::string();
        while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
        out[relative] = item;
    }
    return out;
}

// Both maps are sorted by path, so once their sizes match they can be walked in step.
bool SameTree(const std::map<std::string, TreeItem>& a, const std::map<std::string, TreeItem>& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x->first != y->first || x->second.folder != y->second.folder ||
            x->second.size != y->second.size || x->second.digest != y->second.digest ||
            x->second.perms != y->second.perms)
            return false;
    return true;
}

}  // namespace update_tool
