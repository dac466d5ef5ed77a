#include "text/name_fold.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/utf.h"

namespace ce::text {

char32_t FoldCodePoint(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of capital and small letter; the odd-capital runs are the L, N and Z groups.
        const bool oddCapital = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        if (oddCapital) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
    return c;
}

// Unit by unit: every letter that folds is in the BMP, and surrogates fold to themselves.
bool SameName(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldCodePoint(x) == FoldCodePoint(y); });
}

bool SameName(std::string_view a, std::string_view b) { return FoldName(a) == FoldName(b); }

std::u32string ListingKey(std::string_view utf8) {
    std::u32string key = FoldName(utf8);
    for (char32_t& cp : key) cp = static_cast<char32_t>(::u_toupper(static_cast<UChar32>(cp)));
    return key;
}

std::u32string FoldName(std::string_view s) {
    std::u32string out;
    FoldName(s, out);
    return out;
}

void FoldName(std::string_view s, std::u32string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
        char32_t cp = 0;
        n = base::DecodeUtf8(s, i, cp);
        if (n == 0) {
            out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i]));
            n = 1;
        } else {
            out += FoldCodePoint(cp);
        }
    }
}

}  // namespace ce::text

namespace ce::text {

bool MatchesPattern(std::string_view name, std::string_view pattern) {
    if (pattern == "*.*" || pattern == "*") return true;
    const std::u32string n = FoldName(name);
    const std::u32string p = FoldName(pattern);
    // Greedy match with one back-track point: the last "*" seen.
    std::size_t ni = 0, pi = 0, starP = std::u32string::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++ni;
            ++pi;
        } else if (pi < p.size() && p[pi] == U'*') {
            starP = pi++;
            starN = ni;
        } else if (starP != std::u32string::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

}  // namespace ce::text
