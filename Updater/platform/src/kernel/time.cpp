#include "ce/time.h"

#include "ce/host/clock.h"
#include "base/trace.h"

void Sleep(DWORD dwMilliseconds) {
    ce::trace::Call("Sleep", {ce::trace::Decimal(dwMilliseconds)});
    ce::host::CurrentClock().Sleep(dwMilliseconds);
}
