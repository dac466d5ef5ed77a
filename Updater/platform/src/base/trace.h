// The call trace (host setting CE_TRACE): one line per traced call, its name and then its
// arguments separated by single spaces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::trace {

// Whether a trace file is set; callers may skip building their line when not.
bool Enabled();

// Appends one line (a "\n" is added) with a single write, so lines of concurrent callers and
// processes never mix. Does nothing without a trace file.
void Line(std::string_view line);

// The call's name and its rendered arguments, joined by single spaces.
void Call(std::string_view name, std::initializer_list<std::string_view> arguments);

// Renderings of arguments: a device path as written (NULL for a null pointer), a text in
// double quotes (NULL for a null pointer), a number in decimal or in 0x hex.
std::string Path(LPCWSTR devicePath);
std::string Quoted(LPCWSTR text);
std::string Decimal(long long value);
std::string Hex(std::uint64_t value);

}  // namespace ce::trace
