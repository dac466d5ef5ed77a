// The reader thread: the server's events for our windows, and the messages other programs of
// ours send them, reported to the window system through its event sink.
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "display/headless/peer_protocol.h"
#include "display/x11/x11_backend.h"

namespace ce::display::x11 {

// Waits on the socket outside the lock, then takes what arrived; events that another
// call's round trip queued meanwhile are picked up within one wait.
void X11Backend::ReadEvents() {
    const int fd = ConnectionNumber(dpy_);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {listener_.load(), POLLIN, 0}};
        ::poll(p, p[1].fd >= 0 ? 2 : 1, 50);
        if (p[1].fd >= 0 && (p[1].revents & POLLIN)) ServeMessage(p[1].fd);
        std::vector<XEvent> mine;
        bool gone;
        {
            std::lock_guard lock(x_);
            while (!Gone() && XPending(dpy_)) {
                XEvent e;
                XNextEvent(dpy_, &e);
                Window target = e.type == Expose          ? e.xexpose.window
                                : e.type == ClientMessage ? e.xclient.window
                                                          : 0;
                if (target && IsOwn(target)) mine.push_back(e);
            }
            gone = Gone();
            if (gone) {
                // Nobody serves it from now on: others find out at once, not after a wait.
                listener_.store(-1);
                listenerFd_.Reset();
            }
        }
        for (const XEvent& e : mine) Deliver(e);
        if (gone) {
            if (EventSink* sink = Events()) sink->DisplayLost(*this);
            return;
        }
    }
}

// One request of another program of ours, from a connection that carries its sender's user:
// only our own user's programs reach our windows, as on the headless display.
void X11Backend::ServeMessage(int listener) {
    base::UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.Valid()) return;
    auto incoming = headless::Receive(peer.Get());
    if (!incoming) return;
    const headless::Request& request = incoming->request;
    headless::Answer answer;
    if (request.op == headless::kSend) {
        std::lock_guard lock(x_);
        answer.ok = !Gone() && IsOwn(request.window) ? 1 : 0;
    }
    // The answer goes first: the message may end the receiving program (a WM_DESTROY), and a
    // sender left without its answer would take a delivered message for a lost one. One thread
    // serves every request, so the next one still finds this message delivered.
    std::string reply;
    headless::Append(reply, answer);
    headless::Reply(peer.Get(), reply);
    peer.Reset();
    EventSink* sink = Events();
    if (answer.ok && sink)
        sink->MessageArrived(
            *this, request.window, request.msg, static_cast<WPARAM>(request.wParam),
            static_cast<LPARAM>(request.lParam), (request.flags & headless::kPosted) != 0);
}

void X11Backend::Deliver(const XEvent& e) {
    EventSink* sink = Events();
    if (!sink) return;
    if (e.type == Expose) {
        RECT r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width,
               e.xexpose.y + e.xexpose.height};
        sink->AreaExposed(*this, e.xexpose.window, r);
    } else if (e.xclient.message_type == wmProtocols_ &&
               static_cast<Atom>(e.xclient.data.l[0]) == wmDeleteWindow_) {
        sink->CloseAsked(*this, e.xclient.window);
    }
}

}  // namespace ce::display::x11
