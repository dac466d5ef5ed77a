#include "ce/time.h"

#include "ce/host/clock.h"
#include "base/trace.h"

void Sleep(DWORD dwMilliseconds) {
    ce::base::TraceCall("Sleep", {ce::base::TraceDecimal(dwMilliseconds)});
    ce::host::CurrentClock().Sleep(dwMilliseconds);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (lpSystemTime) *lpSystemTime = ce::host::CurrentClock().LocalTime();
}

DWORD GetTickCount() { return ce::host::CurrentClock().TickCount(); }
