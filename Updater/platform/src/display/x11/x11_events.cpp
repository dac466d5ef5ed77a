// The reader thread: the server's events for our windows become invalidation and messages for
// the window's own thread, through the window system's event sink.
#include <poll.h>

#include <vector>

#include "ce/window.h"
#include "display/x11/x11_backend.h"

namespace ce::display::x11 {

// Waits on the socket outside the lock, then takes what arrived; events that another
// call's round trip queued meanwhile are picked up within one wait.
void X11Backend::ReadEvents() {
    const int fd = ConnectionNumber(dpy_);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        std::vector<XEvent> mine;
        {
            std::lock_guard lock(x_);
            while (XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                Window target = e.type == Expose          ? e.xexpose.window
                                : e.type == ClientMessage ? e.xclient.window
                                                          : 0;
                if (target && IsOwn(target)) mine.push_back(e);
            }
        }
        for (const XEvent& e : mine) Deliver(e);
    }
}

void X11Backend::Deliver(const XEvent& e) {
    EventSink* sink = Events();
    if (!sink) return;
    if (e.type == Expose) {
        RECT r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width,
               e.xexpose.y + e.xexpose.height};
        sink->AreaExposed(*this, e.xexpose.window, r);
    } else if (e.xclient.message_type == ceMessage_) {
        sink->MessageArrived(*this, e.xclient.window, static_cast<UINT>(e.xclient.data.l[0]),
                             static_cast<WPARAM>(e.xclient.data.l[1]),
                             static_cast<LPARAM>(e.xclient.data.l[2]), e.xclient.data.l[3] != 0);
    } else if (e.xclient.message_type == wmProtocols_ &&
               static_cast<Atom>(e.xclient.data.l[0]) == wmDeleteWindow_) {
        sink->MessageArrived(*this, e.xclient.window, WM_CLOSE, 0, 0, false);
    }
}

}  // namespace ce::display::x11
