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
// UTF-8 of ANSI bytes for people to read: control bytes and bytes that CP_ACP cannot read are
// shown as \xNN, a tab as \t, a carriage return as \r.
std::string Display(std::string_view ansi);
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
