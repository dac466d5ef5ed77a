// Time and pauses. Both run over the platform's clock, which tests may make virtual.
#pragma once

#include "ce/types.h"

// Local time to the millisecond; a null pointer is ignored.
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
// Caveats: a pause of INFINITE ends like any other; the virtual clock of the tests returns at
// once and only records the pause.
void Sleep(DWORD dwMilliseconds);
// Milliseconds of a steady clock, wrapping at 2^32: only differences mean anything.
DWORD GetTickCount();
