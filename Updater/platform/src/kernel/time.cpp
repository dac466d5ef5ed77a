#include "ce/time.h"

#include "ce/host/clock.h"
#include "base/trace.h"

// Caveats: a pause of INFINITE ends like any other; the virtual clock of the tests returns at
// once and only records the pause.
void Sleep(DWORD dwMilliseconds) {
    ce::trace::Call("Sleep", {ce::trace::Decimal(dwMilliseconds)});
    ce::host::CurrentClock().Sleep(dwMilliseconds);
}
