// The host store's own confinement, name matching and attribute store, for tools that work on a
// copy of a device beside a run.
#include "ce/host/host_folder.h"

#include "files/file_info.h"
#include "files/folder_names.h"
#include "files/store/host_store.h"
#include "files/store/store.h"

namespace ce::host {

int OpenInDeviceFolder(int rootFd, const std::string& rel, int flags, mode_t mode) {
    return files::OpenInRoot(rootFd, rel, flags, mode);
}

int OpenFileInDeviceFolder(int rootFd, const std::string& rel, int flags, mode_t mode,
                           struct stat* st) {
    return files::OpenFileInRoot(rootFd, rel, flags, mode, st);
}

std::string DeviceNameIn(int dirFd, std::string_view name) {
    return files::MatchInFolder(dirFd, name);
}

std::string JoinDeviceRel(const std::string& rel, std::string_view name) {
    return files::JoinRel(rel, name);
}

DWORD KeptAttributesOf(int fd) { return files::StoredAttributesOf(fd); }

int KeepAttributesOf(int fd, DWORD attributes) { return files::StoreAttributesOf(fd, attributes); }

}  // namespace ce::host
