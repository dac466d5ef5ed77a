// Folder listings. The names are read when the search opens, so what happens to the folder
// afterwards neither hides nor repeats an entry; each entry is looked at (stat) only when it is
// reported, and the names are kept in one buffer, so a large folder costs a few bytes a name.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/errors.h"
#include "ce/files.h"
#include "files/copy_temporary.h"
#include "files/device_lookup.h"
#include "files/file_info.h"
#include "base/handles.h"
#include "base/utf.h"
#include "text/name_fold.h"
#include "base/win32_error.h"

using ce::files::Lookup;
using ce::files::LookUp;

namespace {

struct Search final : ce::base::HandleObject {
    bool ClosedByCloseHandle() const override { return false; }

    std::mutex mutex;  // one report at a time
    std::shared_ptr<ce::files::Store> store;
    ce::files::FolderRef dir;  // the folder, read at the start
    // Every entry as its kind ('d' for a folder, else 'f'), its host name and a terminating
    // NUL; `order`: where each begins, sorted by name; `next`: the next one to report.
    std::string entries;
    std::vector<std::uint32_t> order;
    std::size_t next = 0;
};

void Fill(std::u16string_view name, const ce::files::Status& st, DWORD stored,
          WIN32_FIND_DATAW& data) {
    data = {};
    data.dwFileAttributes = ce::files::AttributesOf(st) | stored;
    data.ftCreationTime = ce::files::FileTimeOf(st.ctime);
    data.ftLastAccessTime = ce::files::FileTimeOf(st.atime);
    data.ftLastWriteTime = ce::files::FileTimeOf(st.mtime);
    const auto size = st.IsFolder() ? 0ull : static_cast<unsigned long long>(st.size);
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
    std::copy(name.begin(), name.end(), data.cFileName);
    data.cFileName[name.size()] = 0;
}

void FillGone(std::u16string_view name, char kind, WIN32_FIND_DATAW& data) {
    data = {};
    data.dwFileAttributes = kind == 'd' ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    std::copy(name.begin(), name.end(), data.cFileName);
    data.cFileName[name.size()] = 0;
}

// Reports the next entry that can be reported; false when none is left. An entry that has gone
// since the search began is still reported (it was there), by its kind alone: size and times
// 0. A link that leads nowhere is skipped.
bool ReportNext(Search& s, WIN32_FIND_DATAW& data) {
    std::u16string name;
    while (s.next < s.order.size()) {
        const char kind = s.entries[s.order[s.next]];
        const std::string_view hostName(s.entries.c_str() + s.order[s.next] + 1);
        ++s.next;
        ce::base::UnitsFromUtf8(hostName, name);  // checked when the search opened
        const std::string stored(hostName);
        ce::files::Status entry;
        if (s.store->StatEntry(*s.dir, stored, entry) != 0) {
            FillGone(name, kind, data);
            return true;
        }
        ce::files::Status st = entry;
        if (st.IsLink() && s.store->StatPath(ce::files::JoinRel(s.dir->Rel(), hostName), st) != 0)
            continue;
        Fill(name, st, s.store->StoredAttributesOfEntry(*s.dir, stored, entry), data);
        return true;
    }
    return false;
}

bool ReachableName(std::u16string_view name) {
    return !ce::files::HoldsForbiddenUnit(name) && name.find_first_of(u"*?") == name.npos;
}

DWORD Open(LPCWSTR pattern, std::shared_ptr<Search>& search) {
    if (!pattern) return ERROR_INVALID_PARAMETER;
    Lookup l;
    if (DWORD err = LookUp(pattern, l, {.wildcardsInLast = true}))
        return ce::files::FileNameError(err, l) != err ? ERROR_FILE_NOT_FOUND : err;
    if (l.isRoot || l.trailingSeparator) return ERROR_FILE_NOT_FOUND;

    auto s = std::make_shared<Search>();
    s->store = l.store;
    s->dir = l.parent;

    // Each entry's kind and name in one buffer: a large folder costs a few bytes a name.
    std::string& names = s->entries;
    std::vector<std::uint32_t>& starts = s->order;
    // The listing keys of the names that are not all ASCII (an ASCII name's key is itself in
    // capitals), as UTF-8, whose bytes order as its characters do, by where the name begins.
    std::string keys;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyOf;
    std::u16string units;
    const int err = s->store->ListEach(*s->dir, [&](std::string_view host, bool folder) {
        if (!ce::text::MatchesPattern(host, l.name)) return;
        if (!ce::base::UnitsFromUtf8(host, units) || units.size() >= MAX_PATH) return;
        // A name the device cannot hold is out of reach of every call: listed, it would only
        // carry its characters (a line break, say) into whatever the program writes about it.
        if (!ReachableName(units)) return;
        if (ce::files::IsCopyTemporaryName(host)) return;  // the layer's own, never the device's
        const auto start = static_cast<std::uint32_t>(names.size());
        starts.push_back(start);
        names += folder ? 'd' : 'f';
        names += host;
        names += '\0';
        if (std::all_of(host.begin(), host.end(), [](char c) { return (c & 0x80) == 0; })) return;
        keyOf.emplace_back(start, static_cast<std::uint32_t>(keys.size()));
        for (char32_t cp : ce::text::ListingKey(host)) ce::base::AppendUtf8(keys, cp);
        keys += '\0';
    });
    if (err) return ce::base::Win32FromErrno(err);
    if (starts.empty()) return ERROR_FILE_NOT_FOUND;
    // In the order of their names in capitals, as the device's file systems index them (so "_"
    // comes after the letters); names that differ only in case (possible on the host) by bytes.
    const auto key = [&](std::uint32_t start, bool& ascii) {
        const auto it =
            std::lower_bound(keyOf.begin(), keyOf.end(), std::make_pair(start, std::uint32_t{0}));
        ascii = it == keyOf.end() || it->first != start;
        return ascii ? std::string_view(names.c_str() + start + 1)
                     : std::string_view(keys.c_str() + it->second);
    };
    const auto upper = [](char c, bool ascii) {
        return static_cast<unsigned char>(ascii && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    };
    std::sort(starts.begin(), starts.end(), [&](std::uint32_t a, std::uint32_t b) {
        bool asciiA = false, asciiB = false;
        const std::string_view keyA = key(a, asciiA), keyB = key(b, asciiB);
        for (std::size_t i = 0; i < keyA.size() && i < keyB.size(); ++i) {
            const unsigned char ca = upper(keyA[i], asciiA), cb = upper(keyB[i], asciiB);
            if (ca != cb) return ca < cb;
        }
        if (keyA.size() != keyB.size()) return keyA.size() < keyB.size();
        return std::string_view(names.c_str() + a + 1) < std::string_view(names.c_str() + b + 1);
    });
    names.shrink_to_fit();
    starts.shrink_to_fit();
    search = std::move(s);
    return 0;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<Search> search;
    if (DWORD err = Open(lpFileName, search)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (!ReportNext(*search, *lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return ce::base::InsertHandle(std::move(search));
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    const auto search = ce::base::LookupHandleAs<Search>(hFindFile);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpFindFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(search->mutex);
    if (!ReportNext(*search, *lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (!ce::base::RemoveHandleAs<Search>(hFindFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
