/*
 * Resolves device paths to a store folder and an entry name, allowing names that differ from the
 * stored spelling through the store's MatchName. LookUp parses the path and checks wildcards, then
 * opens the parent folder in one step or walks it name by name with FindName. It then stats the
 * last name and fills Lookup's store, parent, names, relative paths and status. OpenExact opens a
 * path exactly as written, and callers fall back to LookUp when it fails.
 */
#include "files/device_lookup.h"

#include <fcntl.h>

#include <cerrno>

#include "ce/errors.h"

namespace ce::files {

// Tries the exact name first and otherwise the store's match. It returns empty when nothing
// matches or the match cannot be stat'ed, and fills *entry when given.
std::string FindName(Store& store, const Folder& dir, std::string_view name, Status* entry) {
    Status local;
    Status& st = entry ? *entry : local;
    const std::string exact(name);
    // A link is not followed, so a dangling one keeps its name.
    if (store.StatEntry(dir, exact, st) == 0) return exact;
    std::string match = store.MatchName(dir, name);
    if (!match.empty() && store.StatEntry(dir, match, st) != 0) return {};
    return match;
}

namespace {

DWORD ErrorOfFolder(int err) {
    return err == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
}

}  // namespace

// False on a parse error, for the root, with a trailing separator, or when a part holds * or ?; in
// those cases only LookUp can resolve the path.
bool ExactRel(std::u16string_view devicePath, std::string& rel) {
    const host::DevicePath path = host::ParseDevicePath(devicePath);
    if (path.error || path.parts.empty() || path.trailingSeparator) return false;
    for (const std::string& part : path.parts)
        if (part.find_first_of("*?") != std::string::npos) return false;
    rel = path.Relative();
    return true;
}

std::unique_ptr<File> OpenExact(Store& store, std::u16string_view devicePath, int flags,
                                Status* status) {
    std::string rel;
    if (!ExactRel(devicePath, rel)) return nullptr;
    std::unique_ptr<File> file;
    // Creation and truncation flags are removed, so this path only opens a file that already
    // exists under exactly this name.
    if (store.OpenFile(rel, flags & ~(O_CREAT | O_EXCL | O_TRUNC), 0, file, status) != 0)
        return nullptr;
    return file;
}

// A name that exists as a file but carries a trailing separator ("a.txt\") gets
// ERROR_PATH_NOT_FOUND from LookUp, and that becomes ERROR_INVALID_NAME here.
DWORD FileNameError(DWORD lookUpError, const Lookup& l) {
    return lookUpError == ERROR_PATH_NOT_FOUND && l.exists && l.trailingSeparator
               ? ERROR_INVALID_NAME
               : lookUpError;
}

DWORD LookUp(std::u16string_view devicePath, Lookup& out, LookupOptions options) {
    host::DevicePath path = host::ParseDevicePath(devicePath);
    // A search's last name is a pattern, and one that no name can match finds nothing (as on
    // Win32); its folder is looked up without it.
    bool matchesNothing = false;
    if (path.error == ERROR_INVALID_NAME && options.wildcardsInLast) {
        const std::size_t cut = devicePath.find_last_of(u"\\/");
        const std::size_t start = cut == std::u16string_view::npos ? 0 : cut + 1;
        if (HoldsForbiddenUnit(devicePath.substr(start))) {
            // With no separator, start is 0 and the folder is the root. The empty part appended
            // after it stands in for the last name, so that the folder walk below covers every
            // real part.
            path = host::ParseDevicePath(start ? devicePath.substr(0, start) : u"\\");
            path.parts.emplace_back();
            path.trailingSeparator = false;
            matchesNothing = true;
        }
    }
    if (path.error) return path.error;
    for (std::size_t i = 0; i < path.parts.size(); ++i) {
        const bool last = i + 1 == path.parts.size();
        // Wildcards are allowed only in the last part, and only when the options permit them.
        if (path.parts[i].find_first_of("*?") != std::string::npos &&
            !(last && options.wildcardsInLast))
            return ERROR_INVALID_NAME;
    }
    out.trailingSeparator = path.trailingSeparator;
    out.store = CurrentStore();
    Store& store = *out.store;
    const FolderRef root = store.Root();
    if (!root) return ERROR_PATH_NOT_FOUND;

    // No parts left means the path names the root itself.
    if (path.parts.empty()) {
        out.isRoot = true;
        out.exists = store.StatPath(".", out.st) == 0;
        out.rel = ".";
        out.name.clear();
        return 0;
    }

    // The folder: usually every name is written as stored, and one open finds it.
    const std::string wanted = std::move(path.parts.back());
    path.parts.pop_back();
    std::string dirRel = path.Relative();
    int err = 0;
    if (path.parts.empty()) {
        out.parent = root;
    } else {
        err = store.OpenFolder(dirRel, out.parent);
        if (err && err != ENOENT) return ErrorOfFolder(err);
    }
    // The one-step open found no folder (ENOENT), so each name is matched in turn against what is
    // stored.
    if (!out.parent) {
        dirRel = ".";
        out.parent = root;
        for (const std::string& part : path.parts) {
            std::string real = FindName(store, *out.parent, part);
            if (real.empty()) return ERROR_PATH_NOT_FOUND;
            dirRel = JoinRel(dirRel, real);
            FolderRef next;
            if ((err = store.OpenFolder(dirRel, next))) return ErrorOfFolder(err);
            out.parent = std::move(next);
        }
    }
    out.parentRel = dirRel;
    if (matchesNothing) return ERROR_FILE_NOT_FOUND;

    // A pattern is not resolved: name and rel carry it as written for the caller to search.
    if (options.wildcardsInLast && wanted.find_first_of("*?") != std::string::npos) {
        out.name = wanted;
        out.rel = JoinRel(dirRel, wanted);
        return 0;
    }
    Status& entry = out.entry;
    std::string real = FindName(store, *out.parent, wanted, &entry);
    // An unmatched name keeps its spelling as written, so a caller can create it under that name.
    out.name = real.empty() ? wanted : real;
    out.rel = JoinRel(dirRel, out.name);
    if (!real.empty()) {
        if (entry.IsLink()) {
            // Followed inside the root only; one that leads nowhere there does not exist.
            out.exists = store.StatPath(out.rel, out.st) == 0;
        } else {
            out.st = entry;
            out.exists = true;
        }
    }
    // A trailing separator on anything other than a folder means the path does not exist.
    if (out.exists && out.trailingSeparator && !out.st.IsFolder()) return ERROR_PATH_NOT_FOUND;
    return 0;
}

}  // namespace ce::files
