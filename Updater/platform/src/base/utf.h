// The platform's one UTF-16/UTF-8 codec: device strings are UTF-16, host names and texts UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ce::base {

inline bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool IsSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// The code point that starts at units[at] and how many units it takes (1 or 2); a lone
// surrogate is returned as itself, one unit.
char32_t CodePointAt(std::u16string_view units, std::size_t at, std::size_t& length);

// The UTF-8 form of one code point (below 0x110000) added to out.
void AppendUtf8(std::string& out, char32_t cp);

// The code point that starts at utf8[at] and its length in bytes; 0 when the bytes there are not
// valid UTF-8 (truncated, overlong, a surrogate, beyond U+10FFFF).
std::size_t DecodeUtf8(std::string_view utf8, std::size_t at, char32_t& cp);

// UTF-8 of UTF-16 units; a lone surrogate becomes its own 3-byte form (for logs, traces and
// titles, never for names, which must be valid).
std::string Utf8FromUnits(std::u16string_view units);

// Strict: false (out unspecified) when the units hold a lone surrogate or a zero unit, which
// name nothing on the host. Appends to out.
bool AppendNameUtf8(std::u16string_view units, std::string& out);

// UTF-16 units of UTF-8; false when the bytes are not valid UTF-8.
bool UnitsFromUtf8(std::string_view utf8, std::u16string& out);

}  // namespace ce::base
