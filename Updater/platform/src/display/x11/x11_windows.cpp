// Our windows as X windows, and the windows of other programs: found by title and class, handed
// messages (over the peer protocol's socket, to programs of this platform, which mark their
// windows with their pid in _CE_WINDOW), asked to close (through the WM_DELETE_WINDOW protocol,
// as any X client is), shown and raised.
#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/utf.h"
#include "display/headless/peer_protocol.h"
#include "display/x11/x11_backend.h"
#include "text/name_fold.h"

namespace ce::display::x11 {

// Under the lock, builds an undecorated-or-framed top-level window on the root, labels it with its
// title, class, hints and our pid, registers it in own_ and, on the first window, opens the
// message listener. It returns 0 once the display is lost. Sizes are raised to at least 1 because
// X refuses a zero width or height.
std::uintptr_t X11Backend::Create(const WindowSpec& window) {
    std::lock_guard lock(x_);
    if (Gone()) return 0;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(dpy_, DefaultScreen(dpy_));
    // Expose is one of the two event types the reader thread passes on for our windows.
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    Window w = XCreateWindow(dpy_, root_, window.x, window.y,
                             static_cast<unsigned>(std::max(window.width, 1)),
                             static_cast<unsigned>(std::max(window.height, 1)), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    const std::string title = base::Utf8FromUnits(window.title);
    const std::string cls = base::Utf8FromUnits(window.className);
    XChangeProperty(dpy_, w, netWmName_, utf8String_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // WM_NAME as STRING is Latin-1, so a title whose units are all below 0x100 is written one byte
    // per unit; "Café" becomes 4 bytes, with é as the single byte 0xE9. Any other title goes as
    // UTF-8 under UTF8_STRING.
    bool latin1 =
        std::all_of(window.title.begin(), window.title.end(), [](char16_t c) { return c < 0x100; });
    std::string wmName;
    if (latin1)
        for (char16_t c : window.title) wmName += static_cast<char>(c);
    XChangeProperty(dpy_, w, XA_WM_NAME, latin1 ? XA_STRING : utf8String_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(latin1 ? wmName.data() : title.data()),
                    static_cast<int>(latin1 ? wmName.size() : title.size()));
    // The class goes into both res_name and res_class, and FindForeign accepts a match on either.
    XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
    XSetClassHint(dpy_, w, &hint);
    if (!window.framed) {  // no decorations
        // The first field flags the decorations field (the third) as set, and that field's 0 asks
        // the window manager for no decorations.
        long motif[5] = {2, 0, 0, 0, 0};
        XChangeProperty(dpy_, w, motifHints_, motifHints_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(motif), 5);
    }
    if (window.icon && window.icon->width > 0) {
        // _NET_WM_ICON is width, height, then width*height ARGB pixels; a 16x16 icon gives 2 + 256
        // = 258 items. Format-32 data goes to Xlib as an array of long, hence the widening.
        std::vector<long> data{window.icon->width, window.icon->height};
        for (std::uint32_t p : window.icon->argb) data.push_back(static_cast<long>(p));
        XChangeProperty(dpy_, w, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
    }
    Atom protocols[] = {wmDeleteWindow_};
    XSetWMProtocols(dpy_, w, protocols, 1);
    // Our pid in _CE_WINDOW is what OwnerOf reads in another program of ours, so that its
    // SendForeign knows which process to ask over the message channel.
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
    // Registration here is what makes IsOwn true in the reader thread, lets Present find the
    // window, and keeps FindForeign from reporting it.
    own_[w] = Own{};
    if (!listenerFd_.Valid()) {
        // Without it our windows take no message from other programs; nothing else changes.
        listenerFd_ = headless::Listen(kMessageChannel);
        // Publishes the descriptor to the reader thread, which adds it to its poll from its next
        // round, within about 50 ms.
        listener_.store(listenerFd_.Get());
    }
    // Once CreateWindowExW returns, other programs find the window by its title.
    XSync(dpy_, False);
    return w;
}

// Takes the entry out of own_, frees its shared image and GC, and destroys the window. A window
// that is not in own_ is left alone.
void X11Backend::Destroy(std::uintptr_t native) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    Own gone;
    auto it = own_.find(native);
    if (it == own_.end()) return;
    gone = std::move(it->second);
    own_.erase(it);
    // The shared memory segment is detached before the window goes; the GC was made for this
    // window by Present.
    ReleaseImage(gone);
    if (gone.gc) XFreeGC(dpy_, gone.gc);
    XDestroyWindow(dpy_, native);
    XFlush(dpy_);
}

// Acts on any window id. XMapRaised maps the window and raises it in one request.
void X11Backend::Show(std::uintptr_t native, bool show) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    if (show) {
        XMapRaised(dpy_, native);
    } else {
        XUnmapWindow(dpy_, native);
    }
    XFlush(dpy_);
}

void X11Backend::SetTopmost(std::uintptr_t native, bool topmost) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    // Before mapping the property is read by the window manager; afterwards it is asked.
    if (topmost)
        XChangeProperty(dpy_, native, netWmState_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&netWmStateAbove_), 1);
    else
        XDeleteProperty(dpy_, native, netWmState_);
    // EWMH _NET_WM_STATE request: l[1] names the single state to change, l[2] stays 0 for no
    // second state, and l[3] set to 1 marks a normal application as the source.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = native;
    e.xclient.message_type = netWmState_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = topmost ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = static_cast<long>(netWmStateAbove_);
    e.xclient.data.l[3] = 1;
    // Sent to the root with the substructure masks, so the window manager, which selects
    // redirection there, receives it.
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    if (topmost) XRaiseWindow(dpy_, native);
    XFlush(dpy_);
}

// Goes the same way as ActivateForeign; ActivateLocked does the work under the lock taken here.
void X11Backend::Activate(std::uintptr_t native) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    ActivateLocked(native);
}

void X11Backend::MoveResize(std::uintptr_t native, int x, int y, int w, int h) {
    std::lock_guard lock(x_);
    if (Gone()) return;
    XMoveResizeWindow(dpy_, native, x, y, static_cast<unsigned>(std::max(w, 1)),
                      static_cast<unsigned>(std::max(h, 1)));
    XFlush(dpy_);
}

// A null cls or title means that filter is off; with both null, every window that is not ours, at
// the first or second level, is returned. Names are compared as UTF-8 through text::SameName.
std::vector<ForeignId> X11Backend::FindForeign(const std::u16string* cls,
                                               const std::u16string* title) {
    std::lock_guard lock(x_);
    if (Gone()) return {};
    std::vector<ForeignId> found;
    const std::string wantTitle = title ? base::Utf8FromUnits(*title) : "";
    const std::string wantClass = cls ? base::Utf8FromUnits(*cls) : "";
    auto matches = [&](Window w) {
        if (own_.count(w)) return false;
        if (title) {
            auto name = TitleOf(w);
            if (!name || !text::SameName(*name, wantTitle)) return false;
        }
        if (cls) {
            XClassHint hint{};
            // Without a WM_CLASS the window cannot match a class filter.
            if (!XGetClassHint(dpy_, w, &hint)) return false;
            bool same = (hint.res_class && text::SameName(hint.res_class, wantClass)) ||
                        (hint.res_name && text::SameName(hint.res_name, wantClass));
            if (hint.res_class) XFree(hint.res_class);
            if (hint.res_name) XFree(hint.res_name);
            if (!same) return false;
        }
        return true;
    };
    // Top-level windows and, for window managers that reparent, their children.
    for (Window top : Children(root_)) {
        // A top-level match is taken as it is, and its children are not searched as well.
        if (matches(top)) {
            found.push_back(top);
            continue;
        }
        // Only one level below a top-level window is searched.
        for (Window child : Children(top))
            if (matches(child)) found.push_back(child);
    }
    // XQueryTree lists bottom to top: the topmost match comes first.
    std::reverse(found.begin(), found.end());
    return found;
}

bool X11Backend::ForeignAlive(ForeignId id) {
    std::lock_guard lock(x_);
    if (Gone()) return false;
    return Alive(id);
}

// Reads the owner's pid under the lock and asks that process without it. A window that is gone
// gives kNoWindow; a window without a usable _CE_WINDOW gives kNoMessages.
Delivery X11Backend::SendForeign(ForeignId id, UINT msg, WPARAM wParam, LPARAM lParam,
                                 bool posted) {
    std::optional<long> owner;
    {
        std::lock_guard lock(x_);
        if (Gone() || !Alive(id)) return Delivery::kNoWindow;
        owner = OwnerOf(id);
    }
    if (!owner) return Delivery::kNoMessages;
    // Outside the lock: the owner may be asking us at the same time.
    headless::Request request;
    request.op = headless::kSend;
    request.window = static_cast<std::uint32_t>(id);
    request.msg = msg;
    request.flags = posted ? headless::kPosted : 0;
    request.wParam = wParam;
    request.lParam = lParam;
    std::string packet;
    headless::Append(packet, request);
    // The request goes to the message channel of the owner's pid; ServeMessage on its side answers
    // ok only for its own live windows.
    auto reply = headless::Ask(kMessageChannel, static_cast<pid_t>(*owner), packet);
    // The answer is read at offset 0 of the reply; a missing or unreadable reply gives nullopt.
    auto answer = reply ? headless::ReadAt<headless::Answer>(*reply, 0) : std::nullopt;
    if (answer && answer->ok) return Delivery::kDelivered;
    // Not taken (another user's program, one that does not answer): lost like an event.
    return ForeignAlive(id) ? Delivery::kDelivered : Delivery::kNoWindow;
}

bool X11Backend::AskToClose(ForeignId id) {
    std::lock_guard lock(x_);
    if (Gone() || !Alive(id)) return false;
    // A live window that does not list WM_DELETE_WINDOW is sent nothing, yet the call still
    // reports true.
    if (!TakesDeleteWindow(id)) return true;
    // The window manager's request to close, as its close button sends it.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.format = 32;
    e.xclient.message_type = wmProtocols_;
    e.xclient.data.l[0] = static_cast<long>(wmDeleteWindow_);
    e.xclient.data.l[1] = CurrentTime;
    // An empty event mask makes X deliver the event to the client that created the window,
    // whatever that client selects.
    XSendEvent(dpy_, id, False, NoEventMask, &e);
    XFlush(dpy_);
    return true;
}

// Returns whether the window was mapped before the change; IsUnviewable counts as mapped.
bool X11Backend::ShowForeign(ForeignId id, bool show) {
    std::lock_guard lock(x_);
    if (Gone()) return false;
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

bool X11Backend::ActivateForeign(ForeignId id) {
    std::lock_guard lock(x_);
    if (Gone()) return false;
    return ActivateLocked(id);
}

// The caller holds x_. It asks the window manager through _NET_ACTIVE_WINDOW and also maps and
// raises the window itself, which works on its own when no window manager answers.
bool X11Backend::ActivateLocked(Window id) {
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

std::optional<RECT> X11Backend::ForeignClientRect(ForeignId id) {
    std::lock_guard lock(x_);
    if (Gone()) return std::nullopt;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy_, id, &attrs)) return std::nullopt;
    // The origin is always 0,0, and the size is the window's inside size, without its border.
    return RECT{0, 0, attrs.width, attrs.height};
}

// Prefers _NET_WM_NAME as UTF-8 and otherwise reads WM_NAME. StringProperty reads at most 1024
// longs, about 4 KB.
std::optional<std::string> X11Backend::TitleOf(Window w) {
    if (auto name = StringProperty(w, netWmName_)) return name;
    auto name = StringProperty(w, XA_WM_NAME);
    if (!name) return name;
    // A STRING title is Latin-1.
    std::string utf8;
    // Each byte is taken as its own code point, so 0xE9 becomes U+00E9, two UTF-8 bytes.
    for (unsigned char c : *name) base::AppendUtf8(utf8, c);
    return utf8;
}

// A single format-32 CARDINAL comes back from Xlib as one long. Only values from 1 to INT_MAX are
// accepted, so the pid fits pid_t; 0, negative or larger values give nullopt.
std::optional<long> X11Backend::OwnerOf(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(dpy_, w, ceWindow_, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1) {
        const long value = *reinterpret_cast<const long*>(data);
        if (value > 0 && value <= INT_MAX) pid = value;
    }
    if (data) XFree(data);
    return pid;
}

// True only when the window's WM_PROTOCOLS list holds WM_DELETE_WINDOW; a window without the
// property gives false.
bool X11Backend::TakesDeleteWindow(Window w) {
    Atom* protocols = nullptr;
    int count = 0;
    bool takes = false;
    if (XGetWMProtocols(dpy_, w, &protocols, &count)) {
        takes = std::find(protocols, protocols + count, wmDeleteWindow_) != protocols + count;
        XFree(protocols);
    }
    return takes;
}

}  // namespace ce::display::x11
