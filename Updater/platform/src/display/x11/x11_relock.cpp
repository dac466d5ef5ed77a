// Xlib's internal lock, in a file of its own: Xlib's internal headers and ours both name a BOOL.
#include <X11/Xlibint.h>

namespace ce::display::x11 {

void RelockDisplay(::Display* dpy) { LockDisplay(dpy); }

}  // namespace ce::display::x11
