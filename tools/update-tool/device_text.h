// The device's text and paths as the update's author sees them: CP_ACP bytes shown as UTF-8,
// and device paths reduced to the keys the device's case-insensitive lookup compares.
#pragma once

#include <string>
#include <string_view>

namespace update_tool {

// UTF-16 of ANSI bytes in CP_ACP, made by the same conversion the commands use.
std::u16string WideOfAnsi(std::string_view ansi);
// UTF-8 of UTF-16 units.
std::string Utf8OfWide(std::u16string_view wide);
// Where bytes from outside come from: device text in CP_ACP (patch lists, device log lines), or
// host text, UTF-8 by convention but unchecked (host names, host paths, programs' output).
enum class TextFrom { Ansi, Host };

// Bytes from outside as text that is safe on a terminal, in JSON and in HTML: valid UTF-8 that
// holds no control character. Every byte that is no printable character of its encoding (C0 and
// C1 controls, DEL, bytes that do not decode) is written \xNN, and a backslash that would read as
// such an escape is written \x5C, so the bytes can always be told back: `\xNN` is byte NN,
// everything else is itself. Device paths keep their plain backslashes.
enum PrintableOptions {
    kKeepLineFeeds = 1,      // a line feed stays, as the line break of a text of many lines
    kEscapeBackslashes = 2,  // every backslash is \x5C: a name, where it separates nothing
};
std::string Printable(std::string_view bytes, TextFrom from, int options = 0);
// Device text (CP_ACP) for people: Printable(ansi, TextFrom::Ansi).
std::string Display(std::string_view ansi);
// Host text for people: Printable(text, TextFrom::Host).
std::string HostText(std::string_view text);
// A host name shown as one name of a device path: HostText, its backslashes escaped.
std::string HostName(std::string_view name);
// Whether every byte of the text is a character of CP_ACP.
bool ValidAnsi(std::string_view ansi);
bool ValidUtf8(std::string_view text);
// The ANSI name that the folder operations hand to RM and CP for a host (UTF-8) name, and
// whether it still names the same file (false when CP_ACP cannot express the name).
std::string AnsiOfHostName(std::string_view utf8, bool* sameName);
// The lookup key of a device path in CP_ACP bytes: its names from the root, letter case folded,
// joined with "/"; "" for the root. invalid is set when the path can name nothing.
std::string KeyOfAnsiPath(std::string_view ansi, bool* invalid = nullptr);
// The key of a host (UTF-8) path relative to the device root, its names joined with "/".
std::string KeyOfHostPath(std::string_view relative);

}  // namespace update_tool
