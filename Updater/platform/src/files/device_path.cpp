/*
 * Turns a device path, with "\" or "/" separators, into its names below the root as UTF-8, folding
 * "." and ".." as it goes and refusing bad or overlong names with a Win32 error.
 * HoldsForbiddenUnit screens each name. Relative() joins the names that ParseDevicePath leaves,
 * and the parser keeps a running count of that length so it can check it against PATH_MAX without
 * building the string.
 */
#include "ce/host/device_path.h"

#include <algorithm>
#include <climits>

#include "base/utf.h"
#include "files/device_lookup.h"
#include "ce/errors.h"

namespace ce::files {

bool HoldsForbiddenUnit(std::u16string_view name) {
    for (char16_t unit : name)
        if (unit < 32 || std::u16string_view(u"<>:\"|").find(unit) != std::u16string_view::npos)
            return true;
    return false;
}

}  // namespace ce::files

namespace ce::host {

std::string DevicePath::Relative() const {
    if (parts.empty()) return ".";
    std::string rel;
    for (const std::string& p : parts) {
        if (!rel.empty()) rel += '/';
        rel += p;
    }
    return rel;
}

DevicePath ParseDevicePath(std::u16string_view path) {
    DevicePath result;
    if (path.empty()) {
        result.error = ERROR_PATH_NOT_FOUND;
        return result;
    }
    // Room for every name at once rather than grown a name at a time (bounded: a path of
    // nothing but separators names nothing).
    const auto separators =
        std::count_if(path.begin(), path.end(), [](char16_t c) { return c == u'\\' || c == u'/'; });
    // The reserve is capped at 16, so a long run of separators cannot make it large.
    result.parts.reserve(std::min<std::size_t>(static_cast<std::size_t>(separators) + 1, 16));
    std::size_t relative = 0;  // the size of Relative(), without making it
    std::size_t start = 0;
    // The loop runs with start equal to the size so that an empty unit after a trailing separator
    // is still seen; the break below ends it.
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != u'\\' && path[end] != u'/') ++end;
        std::u16string_view unit = path.substr(start, end - start);
        if (!unit.empty() && unit != u".") {
            if (unit == u"..") {
                if (!result.parts.empty()) {
                    // Removes the last name and, when it was not the first, the "/" before it. For
                    // "a\..\b\", "a" brings the count to 1, ".." brings it back to 0, and "b"
                    // brings it to 1, which is the size of "b".
                    relative -= result.parts.back().size() + (result.parts.size() > 1 ? 1 : 0);
                    result.parts.pop_back();
                }
            } else {
                std::string name;
                if (files::HoldsForbiddenUnit(unit) || !base::AppendNameUtf8(unit, name)) {
                    result.error = ERROR_INVALID_NAME;
                    return result;
                }
                // NAME_MAX is checked against the UTF-8 bytes, not the UTF-16 units.
                if (name.size() > NAME_MAX) {
                    result.error = ERROR_FILENAME_EXCED_RANGE;
                    return result;
                }
                relative += name.size() + (result.parts.empty() ? 0 : 1);
                result.parts.push_back(std::move(name));
            }
        }
        if (end == path.size()) break;
        start = end + 1;
    }
    // With no names left, Relative() is "." (size 1), hence the max.
    if (std::max<std::size_t>(relative, 1) >= PATH_MAX) {
        result.error = ERROR_FILENAME_EXCED_RANGE;
        result.parts.clear();
        return result;
    }
    const char16_t last = path.back();
    // A lone separator names the root, so it is not counted as a trailing separator.
    result.trailingSeparator = (last == u'\\' || last == u'/') && path.size() > 1;
    return result;
}

}  // namespace ce::host
