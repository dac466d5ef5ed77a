// The call trace (host setting CE_TRACE): one line per traced call, its name and then its
// arguments separated by single spaces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::base {

// Whether a trace file is set; callers may skip building their line when not.
bool TraceEnabled();

// Appends one line (a "\n" is added) with a single write, so lines of concurrent callers and
// processes never mix. Does nothing without a trace file.
void TraceLine(std::string_view line);

// The call's name and its rendered arguments, joined by single spaces.
void TraceCall(std::string_view name, std::initializer_list<std::string_view> arguments);

// Renderings of arguments: a device path as written (NULL for a null pointer), a text in
// double quotes (NULL for a null pointer), a number in decimal or in 0x hex.
std::string TracePath(LPCWSTR devicePath);
std::string TraceQuoted(LPCWSTR text);
std::string TraceDecimal(long long value);
std::string TraceHex(std::uint64_t value);

}  // namespace ce::base
