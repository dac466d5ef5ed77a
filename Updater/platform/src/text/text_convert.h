// Code-page conversion inside the platform, shared by the conversion calls, the formatter and
// the C library's file names.
#pragma once

#include <string>
#include <string_view>

#include "ce/types.h"

namespace ce::text {

// Whether the host has a table for the code page (CP_ACP: the acp setting).
bool CanConvert(UINT codePage);

// Whether the code page may stand for CP_ACP: one the host converts whose characters are one or
// two bytes with no state between them (the ANSI code pages), or UTF-8. UTF-16, UTF-32 and
// UTF-7 are no such pages: their bytes are not the program's text.
bool IsAnsiCodePage(UINT codePage);

// 0 or the Win32 error. CP_ACP and CP_OEMCP stand for the acp setting.
DWORD ToWide(UINT codePage, DWORD flags, std::string_view bytes, std::u16string& out);
DWORD ToMultiByte(UINT codePage, DWORD flags, std::u16string_view units,
                  std::string_view defaultChar, bool* usedDefault, std::string& out);

}  // namespace ce::text
