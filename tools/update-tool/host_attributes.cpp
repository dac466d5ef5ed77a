#include "host_attributes.h"

#include <fcntl.h>

#include "files/file_info.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

ce::base::UniqueFd OpenFolder(const fs::path& folder) {
    return ce::base::UniqueFd(
        ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::uint32_t HostAttributes::Of(const fs::path& entry) {
    fs::path folder = entry.parent_path();
    if (!folderFd_.Valid() || folder != folder_) {
        folderFd_ = OpenFolder(folder);
        folder_ = folder;
    }
    if (!folderFd_.Valid()) return 0;
    return ce::files::StoredAttributes(folderFd_.Get(), entry.filename().string());
}

bool CopyKeptAttributes(const fs::path& from, const fs::path& to) {
    const std::uint32_t kept = HostAttributes().Of(from);
    if (kept == 0) return true;  // a new entry has none; a file system may keep none at all
    ce::base::UniqueFd folder = OpenFolder(to.parent_path());
    if (!folder.Valid()) return false;
    return ce::files::StoreAttributes(folder.Get(), to.filename().string(), kept) == 0;
}

}  // namespace update_tool
