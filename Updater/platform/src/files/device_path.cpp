#include "ce/host/device_path.h"

#include <climits>

#include "ce/errors.h"

namespace ce::host {

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Strict conversion for names: a lone surrogate names nothing on the host.
bool NameToUtf8(std::u16string_view units, std::string& out) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                (static_cast<char32_t>(units[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHigh(u) || IsLow(u) || u == 0) {
            // A zero unit would end the host name early: it would name another file.
            return false;
        } else {
            AppendUtf8(out, u);
        }
    }
    return true;
}

}  // namespace

std::string Utf8FromUnits(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        if (IsHigh(u) && i + 1 < units.size() && IsLow(units[i + 1])) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                                (static_cast<char32_t>(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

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
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && path[end] != u'\\' && path[end] != u'/') ++end;
        std::u16string_view unit = path.substr(start, end - start);
        if (!unit.empty() && unit != u".") {
            if (unit == u"..") {
                if (!result.parts.empty()) result.parts.pop_back();
            } else {
                std::string name;
                if (!NameToUtf8(unit, name)) {
                    result.error = ERROR_INVALID_NAME;
                    return result;
                }
                if (name.size() > NAME_MAX) {
                    result.error = ERROR_FILENAME_EXCED_RANGE;
                    return result;
                }
                result.parts.push_back(std::move(name));
            }
        }
        if (end == path.size()) break;
        start = end + 1;
    }
    if (result.Relative().size() >= PATH_MAX) {
        result.error = ERROR_FILENAME_EXCED_RANGE;
        result.parts.clear();
        return result;
    }
    const char16_t last = path.back();
    result.trailingSeparator = (last == u'\\' || last == u'/') && path.size() > 1;
    return result;
}

}  // namespace ce::host
