// Windows on an X server: one connection per process, every top-level window a real X window.
// A reader thread turns the server's events into invalidation and messages for the window's own
// thread. Other programs of this platform get messages as ClientMessage events of type
// _CE_MESSAGE; any other X client gets the WM_DELETE_WINDOW protocol for a destroy request.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <poll.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "display/display.h"

namespace ce::display {

namespace {

std::string Utf8(std::u16string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

int IgnoreErrors(::Display*, XErrorEvent*) {
    // Windows of other programs may go at any moment; a failed request about one is expected.
    return 0;
}

class X11Backend final : public Backend {
  public:
    explicit X11Backend(::Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
        const char* names[] = {"_NET_WM_NAME",       "UTF8_STRING",         "_MOTIF_WM_HINTS",
                               "_NET_WM_STATE",      "_NET_WM_STATE_ABOVE", "_NET_WM_ICON",
                               "WM_PROTOCOLS",       "WM_DELETE_WINDOW",    "_CE_MESSAGE",
                               "_NET_ACTIVE_WINDOW", "_CE_WINDOW"};
        Atom atoms[std::size(names)];
        XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False,
                     atoms);
        netWmName_ = atoms[0];
        utf8String_ = atoms[1];
        motifHints_ = atoms[2];
        netWmState_ = atoms[3];
        netWmStateAbove_ = atoms[4];
        netWmIcon_ = atoms[5];
        wmProtocols_ = atoms[6];
        wmDeleteWindow_ = atoms[7];
        ceMessage_ = atoms[8];
        netActiveWindow_ = atoms[9];
        ceWindow_ = atoms[10];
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

    std::uintptr_t Create(const WindowSpec& window) override {
        std::lock_guard lock(x_);
        XSetWindowAttributes attrs{};
        attrs.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
        attrs.event_mask = ExposureMask | StructureNotifyMask;
        Window w = XCreateWindow(
            dpy_, root_, window.x, window.y, static_cast<unsigned>(std::max(window.width, 1)),
            static_cast<unsigned>(std::max(window.height, 1)), 0, CopyFromParent, InputOutput,
            CopyFromParent, CWBackPixel | CWEventMask, &attrs);
        const std::string title = Utf8(window.title);
        const std::string cls = Utf8(window.className);
        XChangeProperty(dpy_, w, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        bool latin1 = std::all_of(window.title.begin(), window.title.end(),
                                  [](char16_t c) { return c < 0x100; });
        std::string wmName;
        if (latin1)
            for (char16_t c : window.title) wmName += static_cast<char>(c);
        XChangeProperty(
            dpy_, w, XA_WM_NAME, latin1 ? XA_STRING : utf8String_, 8, PropModeReplace,
            reinterpret_cast<const unsigned char*>(latin1 ? wmName.data() : title.data()),
            static_cast<int>(latin1 ? wmName.size() : title.size()));
        XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
        XSetClassHint(dpy_, w, &hint);
        if (!(window.style & 0x00C00000L)) {  // no WS_CAPTION: no decorations
            long motif[5] = {2, 0, 0, 0, 0};
            XChangeProperty(dpy_, w, motifHints_, motifHints_, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(motif), 5);
        }
        if (window.icon && window.icon->width > 0) {
            std::vector<long> data{window.icon->width, window.icon->height};
            for (std::uint32_t p : window.icon->argb) data.push_back(static_cast<long>(p));
            XChangeProperty(dpy_, w, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
        }
        Atom protocols[] = {wmDeleteWindow_};
        XSetWMProtocols(dpy_, w, protocols, 1);
        long pid = static_cast<long>(::getpid());
        XChangeProperty(dpy_, w, ceWindow_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        // Position as asked, also under a window manager.
        XSizeHints size{};
        size.flags = PPosition | PSize | USPosition;
        size.x = window.x;
        size.y = window.y;
        size.width = window.width;
        size.height = window.height;
        XSetWMNormalHints(dpy_, w, &size);
        own_[w] = Own{};
        // Once CreateWindowExW returns, other programs find the window by its title.
        XSync(dpy_, False);
        return w;
    }

    void Destroy(std::uintptr_t native) override {
        std::lock_guard lock(x_);
        Own gone;
        auto it = own_.find(native);
        if (it == own_.end()) return;
        gone = std::move(it->second);
        own_.erase(it);
        ReleaseImage(gone);
        if (gone.gc) XFreeGC(dpy_, gone.gc);
        XDestroyWindow(dpy_, native);
        XFlush(dpy_);
    }

    void Show(std::uintptr_t native, bool show) override {
        std::lock_guard lock(x_);
        if (show) {
            XMapRaised(dpy_, native);
        } else {
            XUnmapWindow(dpy_, native);
        }
        XFlush(dpy_);
    }

    void SetTopmost(std::uintptr_t native, bool topmost) override {
        std::lock_guard lock(x_);
        // Before mapping the property is read by the window manager; afterwards it is asked.
        if (topmost)
            XChangeProperty(dpy_, native, netWmState_, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&netWmStateAbove_), 1);
        else
            XDeleteProperty(dpy_, native, netWmState_);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = native;
        e.xclient.message_type = netWmState_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = topmost ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        e.xclient.data.l[1] = static_cast<long>(netWmStateAbove_);
        e.xclient.data.l[3] = 1;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        if (topmost) XRaiseWindow(dpy_, native);
        XFlush(dpy_);
    }

    void Activate(std::uintptr_t native) override {
        std::lock_guard lock(x_);
        ActivateLocked(native);
    }

    void MoveResize(std::uintptr_t native, int x, int y, int w, int h) override {
        std::lock_guard lock(x_);
        XMoveResizeWindow(dpy_, native, x, y, static_cast<unsigned>(std::max(w, 1)),
                          static_cast<unsigned>(std::max(h, 1)));
        XFlush(dpy_);
    }

    void Present(std::uintptr_t native, const std::uint32_t* pixels, int width,
                 int height) override {
        std::lock_guard lock(x_);
        if (!directPixels_ || width <= 0 || height <= 0) return;
        auto it = own_.find(native);
        if (it == own_.end()) return;
        Own& o = it->second;
        if (!o.gc) o.gc = XCreateGC(dpy_, native, 0, nullptr);
        if (shm_ && PrepareShm(o, width, height)) {
            std::memcpy(o.image->data, pixels, static_cast<std::size_t>(width) * height * 4);
            XShmPutImage(dpy_, native, o.gc, o.image, 0, 0, 0, 0, static_cast<unsigned>(width),
                         static_cast<unsigned>(height), False);
            // The segment is reused by the next frame: the server must be done with it.
            XSync(dpy_, False);
            return;
        }
        XImage* image = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels)),
                                     static_cast<unsigned>(width), static_cast<unsigned>(height),
                                     32, width * 4);
        if (!image) return;
        XPutImage(dpy_, native, o.gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                  static_cast<unsigned>(height));
        image->data = nullptr;  // the pixels are the caller's
        XDestroyImage(image);
        XFlush(dpy_);
    }

    std::vector<ForeignId> FindForeign(const std::u16string* cls,
                                       const std::u16string* title) override {
        std::lock_guard lock(x_);
        std::vector<ForeignId> found;
        const std::string wantTitle = title ? Utf8(*title) : "";
        const std::string wantClass = cls ? Utf8(*cls) : "";
        auto matches = [&](Window w) {
            if (own_.count(w)) return false;
            if (title) {
                auto name = TitleOf(w);
                if (!name || !SameAscii(*name, wantTitle)) return false;
            }
            if (cls) {
                XClassHint hint{};
                if (!XGetClassHint(dpy_, w, &hint)) return false;
                bool same = (hint.res_class && SameAscii(hint.res_class, wantClass)) ||
                            (hint.res_name && SameAscii(hint.res_name, wantClass));
                if (hint.res_class) XFree(hint.res_class);
                if (hint.res_name) XFree(hint.res_name);
                if (!same) return false;
            }
            return true;
        };
        // Top-level windows and, for window managers that reparent, their children.
        for (Window top : Children(root_)) {
            if (matches(top)) {
                found.push_back(top);
                continue;
            }
            for (Window child : Children(top))
                if (matches(child)) found.push_back(child);
        }
        // XQueryTree lists bottom to top: the topmost match comes first.
        std::reverse(found.begin(), found.end());
        return found;
    }

    bool ForeignAlive(ForeignId id) override {
        std::lock_guard lock(x_);
        return Alive(id);
    }

    bool Alive(Window id) {
        XWindowAttributes attrs;
        return XGetWindowAttributes(dpy_, id, &attrs) != 0;
    }

    bool SendForeign(ForeignId id, UINT msg, WPARAM wParam, LPARAM lParam, bool posted) override {
        std::lock_guard lock(x_);
        if (!Alive(id)) return false;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = id;
        e.xclient.format = 32;
        if (HasProperty(id, ceWindow_)) {
            e.xclient.message_type = ceMessage_;
            e.xclient.data.l[0] = static_cast<long>(msg);
            e.xclient.data.l[1] = static_cast<long>(wParam);
            e.xclient.data.l[2] = static_cast<long>(lParam);
            e.xclient.data.l[3] = posted ? 1 : 0;
        } else if ((msg == 0x0002 || msg == 0x0010) && TakesDeleteWindow(id)) {
            // WM_DESTROY or WM_CLOSE: the nearest an X client knows is the window manager's
            // request to close.
            e.xclient.message_type = wmProtocols_;
            e.xclient.data.l[0] = static_cast<long>(wmDeleteWindow_);
            e.xclient.data.l[1] = CurrentTime;
        } else {
            return true;  // nothing the client would understand; the window exists
        }
        XSendEvent(dpy_, id, False, NoEventMask, &e);
        XFlush(dpy_);
        return true;
    }

    bool ShowForeign(ForeignId id, bool show) override {
        std::lock_guard lock(x_);
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, id, &attrs)) return false;
        const bool was = attrs.map_state != IsUnmapped;
        if (show)
            XMapRaised(dpy_, id);
        else
            XUnmapWindow(dpy_, id);
        XFlush(dpy_);
        return was;
    }

    bool ActivateForeign(ForeignId id) override {
        std::lock_guard lock(x_);
        return ActivateLocked(id);
    }

    bool ActivateLocked(Window id) {
        if (!Alive(id)) return false;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = id;
        e.xclient.message_type = netActiveWindow_;
        e.xclient.format = 32;
        e.xclient.data.l[0] = 1;  // a normal application asks
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XMapRaised(dpy_, id);
        XFlush(dpy_);
        return true;
    }

    std::optional<RECT> ForeignClientRect(ForeignId id) override {
        std::lock_guard lock(x_);
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, id, &attrs)) return std::nullopt;
        return RECT{0, 0, attrs.width, attrs.height};
    }

  private:
    struct Own {
        GC gc = nullptr;
        XImage* image = nullptr;
        XShmSegmentInfo shm{};
    };

    bool PrepareShm(Own& o, int width, int height) {
        if (o.image && o.image->width == width && o.image->height == height) return true;
        ReleaseImage(o);
        XImage* image =
            XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &o.shm,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image) return false;
        o.shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height,
                             IPC_CREAT | 0600);
        if (o.shm.shmid < 0 || image->bytes_per_line != width * 4) {
            if (o.shm.shmid >= 0) shmctl(o.shm.shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            shm_ = false;
            return false;
        }
        o.shm.shmaddr = image->data = static_cast<char*>(shmat(o.shm.shmid, nullptr, 0));
        o.shm.readOnly = False;
        if (!XShmAttach(dpy_, &o.shm)) {
            shmdt(o.shm.shmaddr);
            shmctl(o.shm.shmid, IPC_RMID, nullptr);
            image->data = nullptr;
            XDestroyImage(image);
            shm_ = false;
            return false;
        }
        XSync(dpy_, False);
        // Marked for removal now: the segment goes once both sides let go, even after a crash.
        shmctl(o.shm.shmid, IPC_RMID, nullptr);
        o.image = image;
        return true;
    }

    void ReleaseImage(Own& o) {
        if (o.image) {
            XShmDetach(dpy_, &o.shm);
            XSync(dpy_, False);
            shmdt(o.shm.shmaddr);
            o.image->data = nullptr;
            XDestroyImage(o.image);
            o.image = nullptr;
        }
    }

    static bool SameAscii(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   auto up = [](char c) {
                       return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
                   };
                   return up(x) == up(y);
               });
    }

    std::vector<Window> Children(Window parent) {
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

    std::optional<std::string> StringProperty(Window w, Atom property) {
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

    std::optional<std::string> TitleOf(Window w) {
        if (auto name = StringProperty(w, netWmName_)) return name;
        auto name = StringProperty(w, XA_WM_NAME);
        if (!name) return name;
        // A STRING title is Latin-1.
        std::string utf8;
        for (unsigned char c : *name) {
            if (c < 0x80) {
                utf8 += static_cast<char>(c);
            } else {
                utf8 += static_cast<char>(0xC0 | (c >> 6));
                utf8 += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return utf8;
    }

    bool HasProperty(Window w, Atom property) {
        Atom type = None;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, w, property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                           &after, &data);
        if (data) XFree(data);
        return type != None;
    }

    bool TakesDeleteWindow(Window w) {
        Atom* protocols = nullptr;
        int count = 0;
        bool takes = false;
        if (XGetWMProtocols(dpy_, w, &protocols, &count)) {
            takes = std::find(protocols, protocols + count, wmDeleteWindow_) != protocols + count;
            XFree(protocols);
        }
        return takes;
    }

    bool IsOwn(Window w) { return own_.count(w) != 0; }

    // Waits on the socket outside the lock, then takes what arrived; events that another
    // call's round trip queued meanwhile are picked up within one wait.
    void ReadEvents() {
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

    void Deliver(const XEvent& e) {
        EventSink* sink = Events();
        if (!sink) return;
        if (e.type == Expose) {
            RECT r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width,
                   e.xexpose.y + e.xexpose.height};
            sink->AreaExposed(*this, e.xexpose.window, r);
        } else if (e.xclient.message_type == ceMessage_) {
            sink->MessageArrived(*this, e.xclient.window, static_cast<UINT>(e.xclient.data.l[0]),
                                 static_cast<WPARAM>(e.xclient.data.l[1]),
                                 static_cast<LPARAM>(e.xclient.data.l[2]),
                                 e.xclient.data.l[3] != 0);
        } else if (e.xclient.message_type == wmProtocols_ &&
                   static_cast<Atom>(e.xclient.data.l[0]) == wmDeleteWindow_) {
            sink->MessageArrived(*this, e.xclient.window, 0x0010 /* WM_CLOSE */, 0, 0, false);
        }
    }

    ::Display* dpy_;
    Window root_;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    bool directPixels_ = false;
    bool shm_ = false;
    Atom netWmName_, utf8String_, motifHints_, netWmState_, netWmStateAbove_, netWmIcon_,
        wmProtocols_, wmDeleteWindow_, ceMessage_, netActiveWindow_, ceWindow_;
    // Every use of the connection and of own_: Xlib's own locking is not relied upon.
    std::mutex x_;
    std::unordered_map<std::uintptr_t, Own> own_;
};

}  // namespace

Backend* X11() {
    static Backend* backend = []() -> Backend* {
        XInitThreads();
        ::Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return nullptr;
        XSetErrorHandler(IgnoreErrors);
        return new X11Backend(dpy);  // one connection for the life of the process
    }();
    return backend;
}

}  // namespace ce::display
