// The connection to the X server: opened once for the life of the process, with the atoms the
// other parts use, and the small property queries they share.
#include <X11/Xatom.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iterator>
#include <thread>

#include "display/x11/x11_backend.h"

namespace ce::display {

namespace x11 {

namespace {

int IgnoreErrors(::Display*, XErrorEvent*) {
    // Windows of other programs may go at any moment; a failed request about one is expected.
    return 0;
}

// Set once the connection to the server is lost; read under the backend's lock before every use
// of the connection. Xlib holds on to the connection's lock in the thread that met the loss, so
// no other thread may call it again.
std::atomic<bool> lost{false};

int SayConnectionLost(::Display*) {
    std::fputs("the X display is gone: windows stay in memory\n", stderr);
    return 0;
}

// Instead of Xlib's exit: the program goes on without its display. Xlib let go of the display's
// lock before the handlers and its caller lets go of it again on return: taken back here, the
// two balance.
void GoOnWithoutDisplay(::Display* dpy, void*) {
    lost.store(true);
    RelockDisplay(dpy);
}

}  // namespace

X11Backend::X11Backend(::Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    const char* names[] = {"_NET_WM_NAME",  "UTF8_STRING",         "_MOTIF_WM_HINTS",
                           "_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_ICON",
                           "WM_PROTOCOLS",  "WM_DELETE_WINDOW",    "_NET_ACTIVE_WINDOW",
                           "_CE_WINDOW"};
    Atom atoms[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    netWmName_ = atoms[0];
    utf8String_ = atoms[1];
    motifHints_ = atoms[2];
    netWmState_ = atoms[3];
    netWmStateAbove_ = atoms[4];
    netWmIcon_ = atoms[5];
    wmProtocols_ = atoms[6];
    wmDeleteWindow_ = atoms[7];
    netActiveWindow_ = atoms[8];
    ceWindow_ = atoms[9];
    int screen = DefaultScreen(dpy_);
    Visual* visual = DefaultVisual(dpy_, screen);
    depth_ = DefaultDepth(dpy_, screen);
    // Pixels go to the server as they are: 0x00RRGGBB is the usual 24-bit TrueColor layout.
    directPixels_ = (depth_ == 24 || depth_ == 32) && visual->red_mask == 0xFF0000 &&
                    visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
    visual_ = visual;
    int major, minor;
    Bool pixmaps;
    shm_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps) == True;
    std::thread(&X11Backend::ReadEvents, this).detach();
}

bool X11Backend::Gone() const { return lost.load(); }

bool X11Backend::Alive(Window id) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy_, id, &attrs) != 0;
}

std::vector<Window> X11Backend::Children(Window parent) {
    Window rootReturn, parentReturn;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy_, parent, &rootReturn, &parentReturn, &children, &count)) {
        out.assign(children, children + count);
        if (children) XFree(children);
    }
    return out;
}

std::optional<std::string> X11Backend::StringProperty(Window w, Atom property) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, property, 0, 1024, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    if (data && format == 8) out = std::string(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return out;
}

}  // namespace x11

Backend* X11() {
    static Backend* backend = []() -> Backend* {
        XInitThreads();
        ::Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return nullptr;
        XSetErrorHandler(x11::IgnoreErrors);
        XSetIOErrorHandler(x11::SayConnectionLost);
        XSetIOErrorExitHandler(dpy, x11::GoOnWithoutDisplay, nullptr);
        try {
            return new x11::X11Backend(dpy);  // one connection for the life of the process
        } catch (const std::exception&) {
            // No memory or no thread for its reader: the windows stay in memory instead.
            XCloseDisplay(dpy);
            return nullptr;
        }
    }();
    return backend;
}

}  // namespace ce::display
