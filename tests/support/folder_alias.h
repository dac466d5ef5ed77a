// Another path to the same folder, as a device root may be reached: through a symbolic link or,
// where the test may mount (as root), a bind mount. Gone with the object.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class FolderAlias {
  public:
    enum class Kind { Symlink, BindMount };

    FolderAlias(Kind kind, const std::filesystem::path& folder) : kind_(kind) {
        std::string templ = (std::filesystem::temp_directory_path() / "ce-alias-XXXXXX").string();
        if (!::mkdtemp(templ.data())) return;
        holder_ = templ;
        path_ = holder_ / "root";
        std::error_code ec;
        if (kind == Kind::Symlink) {
            std::filesystem::create_directory_symlink(folder, path_, ec);
        } else {
            std::filesystem::create_directory(path_, ec);
            if (!ec && ::mount(folder.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ec = std::error_code(errno, std::generic_category());
            mounted_ = !ec;
        }
        made_ = !ec;
    }
    ~FolderAlias() {
        // Unmounted first: removing the folder through a live bind mount would empty the root.
        if (mounted_ && ::umount2(path_.c_str(), MNT_DETACH) != 0) return;
        std::error_code ec;
        if (!holder_.empty()) std::filesystem::remove_all(holder_, ec);
    }
    FolderAlias(const FolderAlias&) = delete;
    FolderAlias& operator=(const FolderAlias&) = delete;

    // False where this kind of path cannot be made here (a bind mount without the right to mount).
    bool Made() const { return made_; }
    const std::filesystem::path& Path() const { return path_; }
    const char* Name() const { return kind_ == Kind::Symlink ? "symbolic link" : "bind mount"; }

  private:
    Kind kind_;
    std::filesystem::path holder_, path_;
    bool made_ = false;
    bool mounted_ = false;
};

// Runs the check with each other path to the folder that can be made here.
template <typename Check>
void ForEachAlias(const std::filesystem::path& folder, Check&& check) {
    for (auto kind : {FolderAlias::Kind::Symlink, FolderAlias::Kind::BindMount}) {
        FolderAlias alias(kind, folder);
        SCOPED_TRACE(alias.Name());
        if (!alias.Made()) {
            std::printf("no %s here: not tried\n", alias.Name());
            continue;
        }
        check(alias);
    }
}

}  // namespace testing_support
