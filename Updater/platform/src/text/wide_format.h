// The wide printf formatter behind wsprintfW and NKDbgPrintfW.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "ce/types.h"

namespace ce::text {

// Appends the formatted text to `out`, at most `limit` units. %s is wide, %S and %hs narrow
// (CP_ACP); "l" is the device's 32-bit long, "ll" and "I64" 64-bit.
void FormatWide(std::u16string& out, LPCWSTR format, va_list args, std::size_t limit);

}  // namespace ce::text
