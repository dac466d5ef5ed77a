// Kernel debug output: the host setting CE_DEBUG_OUT names a file to append to (each unit as
// the UTF-8 of its code point), standard error otherwise.
#pragma once

#include "ce/types.h"

// Same formatting as wsprintfW, without its 1024-unit limit. Caveats: the text goes out as it
// was formatted, without a line end of its own; the file is a host path, outside the device.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
