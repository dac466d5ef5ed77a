// Folder listings. The whole listing is read when the search opens: what happens to the folder
// afterwards changes nothing in it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ce/errors.h"
#include "ce/files.h"
#include "device_lookup.h"
#include "file_info.h"
#include "name_fold.h"
#include "win32_error.h"

using ce::host::Lookup;
using ce::host::LookUp;
using ce::host::UniqueFd;

namespace {

struct Entry {
    std::string hostName;  // sort key
    std::u16string name;
    DWORD attributes;
    unsigned long long size;
    FILETIME created, accessed, written;
};

struct Search {
    std::vector<Entry> entries;
    std::size_t next = 0;
};

// Live searches, so that a stale or foreign handle is refused instead of followed.
std::mutex searchesMutex;
std::unordered_set<Search*> searches;

void Fill(const Entry& e, WIN32_FIND_DATAW& data) {
    data = {};
    data.dwFileAttributes = e.attributes;
    data.ftCreationTime = e.created;
    data.ftLastAccessTime = e.accessed;
    data.ftLastWriteTime = e.written;
    data.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
    std::copy(e.name.begin(), e.name.end(), data.cFileName);
    data.cFileName[e.name.size()] = 0;
}

DWORD Open(LPCWSTR pattern, std::unique_ptr<Search>& search) {
    if (!pattern) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(pattern, l, {.wildcardsInLast = true})) return err;
    if (l.isRoot || l.trailingSeparator) return ERROR_FILE_NOT_FOUND;

    UniqueFd dirFd(ce::host::OpenInRoot(l.root.Get(), l.parentRel, O_RDONLY | O_DIRECTORY));
    if (!dirFd.Valid()) return ERROR_PATH_NOT_FOUND;
    DIR* dir = ::fdopendir(dirFd.Get());
    if (!dir) return ce::host::Win32FromErrno(errno);
    const int fd = dirFd.Release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);

    search = std::make_unique<Search>();
    while (dirent* d = ::readdir(dir)) {
        const std::string_view host(d->d_name);
        if (host == "." || host == ".." || !ce::host::MatchesPattern(host, l.name)) continue;
        Entry e;
        if (!ce::host::UnitsFromUtf8(host, e.name) || e.name.size() >= MAX_PATH) continue;
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            UniqueFd target(
                ce::host::OpenInRoot(l.root.Get(), ce::host::JoinRel(l.parentRel, host), O_PATH));
            if (!target.Valid() || ::fstat(target.Get(), &st) != 0) continue;
        }
        e.hostName = host;
        e.attributes = ce::host::AttributesOf(st);
        e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<unsigned long long>(st.st_size);
        e.created = ce::host::FileTimeOf(st.st_ctim);
        e.accessed = ce::host::FileTimeOf(st.st_atim);
        e.written = ce::host::FileTimeOf(st.st_mtim);
        search->entries.push_back(std::move(e));
    }
    if (search->entries.empty()) return ERROR_FILE_NOT_FOUND;
    std::sort(search->entries.begin(), search->entries.end(),
              [](const Entry& a, const Entry& b) { return a.hostName < b.hostName; });
    return 0;
}

}  // namespace

// Caveats: "." and ".." are never reported (as on the device); names longer than MAX_PATH - 1
// units, names that are not valid UTF-8 and links that lead nowhere are skipped. Entries come
// sorted by host name rather than in the order of the directory. Only "*" and "?" are
// wildcards; the short-name (8.3) matching of desktop Windows does not exist.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<Search> search;
    if (DWORD err = Open(lpFileName, search)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    Fill(search->entries[0], *lpFindFileData);
    search->next = 1;
    Search* raw = search.release();
    std::lock_guard lock(searchesMutex);
    searches.insert(raw);
    return raw;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    std::lock_guard lock(searchesMutex);
    auto it = searches.find(static_cast<Search*>(hFindFile));
    if (it == searches.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Search& s = **it;
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (s.next >= s.entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    Fill(s.entries[s.next++], *lpFindFileData);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    std::unique_ptr<Search> owned;
    {
        std::lock_guard lock(searchesMutex);
        auto it = searches.find(static_cast<Search*>(hFindFile));
        if (it == searches.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        owned.reset(*it);
        searches.erase(it);
    }
    return TRUE;
}
