/*
 * Converts text between the device's ANSI code page (CP_ACP), UTF-16 units and UTF-8, and turns
 * raw bytes into printable text and names into comparison keys. Printable does most of the work:
 * it keeps printable ASCII as it is, decodes every other byte by TextFrom through DecodeAnsi or
 * DecodeUtf8, and writes each control or undecodable byte as a \xHH escape. KeyOfAnsiPath and
 * KeyOfHostPath both pass each part of the path through FoldedUtf8 and join the parts with '/', so
 * a device path and a host path can be compared key to key.
 */
#include "device_text.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ce/ce.h"
#include "ce/host/device_path.h"

namespace update_tool {

namespace {

// Used to reject a code-page result that is only half of a UTF-16 pair.
bool IsSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    // The append is unchecked, so a lone surrogate is written in its 3-byte form; Utf8OfWide and
    // FoldedUtf8 rely on that.
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(cp));
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

// The code point of valid UTF-8 that starts at utf8[at], and its length; 0 for bytes that are
// none (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view utf8, size_t at, char32_t& cp) {
    // A character is at most four bytes: the window keeps ICU's 32-bit offsets small.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data() + at);
    // The caller keeps `at` below utf8.size(), so the window is 1 to 4 bytes long.
    const std::int32_t length = static_cast<std::int32_t>(std::min<size_t>(4, utf8.size() - at));
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence even after i has moved on, so 0 is
    // returned and the caller's index stays put.
    if (c < 0) return 0;
    cp = static_cast<char32_t>(c);
    return static_cast<size_t>(i);
}

bool UnitsFromUtf8(std::string_view utf8, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const size_t length = DecodeUtf8(utf8, i, cp);
        if (length == 0) return false;
        // A code point past the BMP becomes a pair of units, e.g. U+1F600 becomes D83D DE00.
        if (U_IS_BMP(cp)) {
            out += static_cast<char16_t>(cp);
        } else {
            out += static_cast<char16_t>(U16_LEAD(cp));
            out += static_cast<char16_t>(U16_TRAIL(cp));
        }
        i += length;
    }
    return true;
}

// A name with its letters made small as the device compares names; a byte that is no UTF-8 stays
// itself, as a unit no letter folds to.
std::string FoldedUtf8(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        size_t length = DecodeUtf8(name, i, cp);
        if (length == 0) {
            // For example, byte 0xFF becomes U+DCFF, which is written as ED B3 BF. Valid input
            // never gives these bytes, because DecodeUtf8 rejects surrogates.
            cp = 0xDC00 + static_cast<unsigned char>(name[i]);
            length = 1;
        } else if (cp < 0x10000) {
            WCHAR unit = static_cast<WCHAR>(cp);
            CharLowerBuffW(&unit, 1);
            cp = unit;
        }
        AppendUtf8(out, cp);
        i += length;
    }
    return out;
}

// Sizes first, then converts. Empty input yields empty output with *ok true. With
// MB_ERR_INVALID_CHARS, a byte the code page cannot map makes the sizing call return 0, which sets
// *ok to false.
std::u16string ConvertToWide(std::string_view ansi, DWORD flags, bool* ok) {
    if (ok) *ok = true;
    if (ansi.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, flags, ansi.data(), static_cast<int>(ansi.size()), NULL, 0);
    if (n <= 0) {
        if (ok) *ok = false;
        return {};
    }
    std::u16string out(static_cast<size_t>(n), u'\0');
    MultiByteToWideChar(CP_ACP, flags, ansi.data(), static_cast<int>(ansi.size()),
                        reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    for (char b : bytes) {
        unsigned char c = static_cast<unsigned char>(b);
        out += "\\x";
        // High nibble first: byte 0x9B is written as \x9B.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A backslash followed by what an escape looks like.
bool ReadsAsEscape(std::string_view bytes, size_t at) {
    // An escape needs four bytes: the backslash, 'x' and two hex digits.
    return at + 3 < bytes.size() && bytes[at + 1] == 'x' && IsHexDigit(bytes[at + 2]) &&
           IsHexDigit(bytes[at + 3]);
}

// The character of CP_ACP that starts at ansi[at] (a pair when the code page reads one), and its
// length in bytes; 0 when the code page reads no character there.
size_t DecodeAnsi(std::string_view ansi, size_t at, char32_t& cp) {
    bool ok = false;
    std::u16string w;
    // Two bytes are tried first, so that a lead byte of a double-byte code page is read together
    // with its trail; one byte is the fallback.
    if (at + 1 < ansi.size()) {
        w = ConvertToWide(ansi.substr(at, 2), MB_ERR_INVALID_CHARS, &ok);
        if (ok && w.size() == 1 && !IsSurrogate(w[0])) {
            cp = w[0];
            return 2;
        }
    }
    w = ConvertToWide(ansi.substr(at, 1), MB_ERR_INVALID_CHARS, &ok);
    if (ok && w.size() == 1 && !IsSurrogate(w[0])) {
        cp = w[0];
        return 1;
    }
    return 0;
}

}  // namespace

std::u16string WideOfAnsi(std::string_view ansi) { return ConvertToWide(ansi, 0, nullptr); }

std::string Utf8OfWide(std::u16string_view wide) {
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        // A pair is one code point; a lone surrogate keeps its own 3-byte form.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00);
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Printable(std::string_view bytes, TextFrom from, int options) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Without this, the input bytes \x41 would print the same as an escaped 'A'; they
            // print as \x5Cx41 instead.
            if (c == '\\' && ((options & kEscapeBackslashes) || ReadsAsEscape(bytes, i)))
                out += "\\x5C";
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '\n' && (options & kKeepLineFeeds)) {
            out += '\n';
            ++i;
            continue;
        }
        char32_t cp = c;
        size_t length = 1;
        // A byte below 0x80 that reaches this point is a control character and keeps length 1.
        if (c >= 0x80)
            length = from == TextFrom::Ansi ? DecodeAnsi(bytes, i, cp) : DecodeUtf8(bytes, i, cp);
        // An undecodable byte is escaped alone and the loop moves on by one byte. A decoded
        // control, such as U+0085, has all of its bytes escaped.
        if (length == 0 || IsControl(cp)) {
            length = std::max<size_t>(length, 1);
            AppendEscaped(out, bytes.substr(i, length));
        } else {
            AppendUtf8(out, cp);
        }
        i += length;
    }
    return out;
}

std::string Display(std::string_view ansi) { return Printable(ansi, TextFrom::Ansi); }

std::string HostText(std::string_view text) { return Printable(text, TextFrom::Host); }

std::string HostName(std::string_view name) {
    return Printable(name, TextFrom::Host, kEscapeBackslashes);
}

bool ValidAnsi(std::string_view ansi) {
    bool ok = true;
    ConvertToWide(ansi, MB_ERR_INVALID_CHARS, &ok);
    return ok;
}

bool ValidUtf8(std::string_view text) {
    std::u16string units;
    return UnitsFromUtf8(text, units);
}

std::string AnsiOfHostName(std::string_view utf8, bool* sameName) {
    std::u16string wide;
    // Invalid UTF-8 comes back unchanged, with *sameName false.
    if (!UnitsFromUtf8(utf8, wide)) {
        if (sameName) *sameName = false;
        return std::string(utf8);
    }
    std::string ansi;
    int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()),
                                static_cast<int>(wide.size()), NULL, 0, NULL, NULL);
    if (n > 0) {
        ansi.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(wide.data()),
                            static_cast<int>(wide.size()), ansi.data(), n, NULL, NULL);
    }
    // This is true only when the ANSI converts back to the very same units. A character the code
    // page lacks, or a conversion that produced nothing, makes it false.
    if (sameName) *sameName = WideOfAnsi(ansi) == wide;
    return ansi;
}

std::string KeyOfAnsiPath(std::string_view ansi, bool* invalid) {
    ce::host::DevicePath path = ce::host::ParseDevicePath(WideOfAnsi(ansi));
    // The key is still built from whatever parts the parse produced, even when it reports an
    // error.
    if (invalid) *invalid = path.error != 0;
    std::string key;
    for (const std::string& part : path.parts) {
        if (!key.empty()) key += '/';
        key += FoldedUtf8(part);
    }
    return key;
}

std::string KeyOfHostPath(std::string_view relative) {
    std::string key;
    size_t at = 0;
    // Empty parts and "." parts are skipped, so "a//./B" gives the key "a/b".
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!key.empty()) key += '/';
            key += FoldedUtf8(part);
        }
        at = end + 1;
    }
    return key;
}

}  // namespace update_tool
