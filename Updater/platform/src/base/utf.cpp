#include "base/utf.h"

namespace ce::base {

char32_t CodePointAt(std::u16string_view units, std::size_t at, std::size_t& length) {
    const char16_t u = units[at];
    if (IsHighSurrogate(u) && at + 1 < units.size() && IsLowSurrogate(units[at + 1])) {
        length = 2;
        return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
               (static_cast<char32_t>(units[at + 1]) - 0xDC00);
    }
    length = 1;
    return u;
}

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

std::size_t DecodeUtf8(std::string_view s, std::size_t at, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[at]);
    const std::size_t len = b < 0x80         ? 1
                            : (b >> 5) == 6  ? 2
                            : (b >> 4) == 14 ? 3
                            : (b >> 3) == 30 ? 4
                                             : 0;
    if (len == 0 || at + len > s.size()) return 0;
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
        const auto t = static_cast<unsigned char>(s[at + k]);
        if ((t & 0xC0) != 0x80) return 0;
        c = (c << 6) | (t & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    cp = c;
    return len;
}

std::string Utf8FromUnits(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0, n = 0; i < units.size(); i += n)
        AppendUtf8(out, CodePointAt(units, i, n));
    return out;
}

bool AppendNameUtf8(std::u16string_view units, std::string& out) {
    for (std::size_t i = 0, n = 0; i < units.size(); i += n) {
        const char32_t cp = CodePointAt(units, i, n);
        // A zero unit would end the host name early: it would name another file.
        if (n == 1 && (IsSurrogate(units[i]) || units[i] == 0)) return false;
        AppendUtf8(out, cp);
    }
    return true;
}

bool UnitsFromUtf8(std::string_view s, std::u16string& out) {
    out.clear();
    for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
        char32_t cp = 0;
        n = DecodeUtf8(s, i, cp);
        if (n == 0) return false;
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return true;
}

}  // namespace ce::base
