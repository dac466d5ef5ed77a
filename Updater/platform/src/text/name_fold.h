// Letter-case folding of host names (UTF-8), for the device's case-insensitive names.
#pragma once

#include <string>
#include <string_view>

namespace ce::text {

// Code points of a UTF-8 name, each folded to lower case; bytes that are not valid UTF-8 stay
// as they are (one code point per byte, in the range 0xDC80-0xDCFF so they never match a
// letter). Caveat: folds ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width
// Latin letters; other scripts compare exactly.
std::u32string FoldName(std::string_view utf8);
// The same into `out`, which keeps its storage: for a lookup made again and again.
void FoldName(std::string_view utf8, std::u32string& out);

// The same folding for one code point.
char32_t FoldCodePoint(char32_t cp);

// Whether two names are the same with letter case folded as for file names: window titles and
// class names, as UTF-16 or as UTF-8.
bool SameName(std::u16string_view a, std::u16string_view b);
bool SameName(std::string_view utf8a, std::string_view utf8b);

// The key that orders a folder's listing: the name in capitals, as the device's file systems
// index names (so "_" comes after the letters); names with the same key (they differ only in
// case, possible on the host) go by bytes.
std::u32string ListingKey(std::string_view utf8);

}  // namespace ce::text

namespace ce::text {

// Whether a name matches a search pattern with "*" (any run) and "?" (one character), letter
// case folded; "*.*" matches every name, with or without a dot.
bool MatchesPattern(std::string_view name, std::string_view pattern);

}  // namespace ce::text
