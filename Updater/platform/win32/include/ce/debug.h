// Kernel debug output, which desktop Windows does not have: the text goes to OutputDebugStringW
// and, when the environment variable CE_DEBUG_OUT names a file (a Windows path), is appended
// there with each unit as the UTF-8 of its code point, as the Linux host writes it.
#pragma once

#include <windows.h>

// Formatted as wsprintfW formats. Caveat: like wsprintfW, at most 1024 units of text.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
