// Time and pauses. Both run over the platform's clock, which tests may make virtual.
#pragma once

#include "ce/types.h"

void GetLocalTime(LPSYSTEMTIME lpSystemTime);
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();
