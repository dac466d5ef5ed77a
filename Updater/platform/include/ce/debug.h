// Kernel debug output: the host setting CE_DEBUG_OUT names a file to append to (each unit as
// the UTF-8 of its code point), standard error otherwise.
#pragma once

#include "ce/types.h"

// Same formatting as wsprintfW, without its 1024-unit limit.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
