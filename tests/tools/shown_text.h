// What the tools' shown text must be, checked independently of the code that makes it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tool_testing {

// Valid UTF-8 without a control character (C0, DEL, C1); line feeds only where allowed.
inline bool PrintableText(std::string_view text, bool lineFeeds = false) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > text.size()) return false;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        bool shortest = n == 1 || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) ||
                        (n == 4 && cp >= 0x10000 && cp < 0x110000);
        if (!shortest || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if ((cp < 0x20 && !(lineFeeds && cp == '\n')) || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += n;
    }
    return true;
}

// The bytes a shown text stands for: \xNN is byte NN, everything else is itself.
inline std::string BytesOf(std::string_view text) {
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tool_testing
