// Windows on a real X server: properties read back with Xlib, frames reaching the server, and
// WM_DESTROY sent to a window of another program. Skipped when no X display is reachable.
// gtest before Xlib: Xlib's macros (None, Bool, Status) would break gtest's own names.
#include "device_fixture.h"
#include "patience.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "child_process.h"
#include "base/device_key.h"
#include "display/headless/peer_protocol.h"
#include "display/x11/x11_backend.h"
#include "gdi/gdi_surface.h"

namespace {

using testing_support::DeviceTest;
using Clock = std::chrono::steady_clock;
const auto kDeadline = testing_support::Patience();

// The test's own connection, apart from the platform's.
class X11Test : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        XInitThreads();
        dpy_ = XOpenDisplay(nullptr);
        if (!dpy_) GTEST_SKIP() << "no X display reachable";
        settings.display = ce::host::DisplayKind::kX11;
        ce::host::Configure(settings);
        static const bool registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.lpszClassName = u"X11PROBE";
            static const std::uint8_t bgr[4 * 3] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 1, 2, 3};
            static const ce::IconResource icons[] = {{101, 2, 2, bgr}};
            static const ce::ModuleResources resources{{}, icons};
            wc.hIcon =
                LoadIconW(reinterpret_cast<HINSTANCE>(const_cast<ce::ModuleResources*>(&resources)),
                          MAKEINTRESOURCE(101));
            return RegisterClassW(&wc) != 0;
        }();
        ASSERT_TRUE(registered);
    }
    void TearDown() override {
        if (dpy_) XCloseDisplay(dpy_);
        DeviceTest::TearDown();
    }

    Atom A(const char* name) { return XInternAtom(dpy_, name, False); }

    std::optional<std::string> Property(Window w, const char* name, Atom* type = nullptr) {
        Atom actual;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, w, A(name), 0, 4096, False, AnyPropertyType, &actual, &format,
                               &items, &after, &data) != Success ||
            actual == None)
            return std::nullopt;
        if (type) *type = actual;
        std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        std::string out(reinterpret_cast<char*>(data), items * unit);
        XFree(data);
        return out;
    }

    // The top-level window whose _NET_WM_NAME is the title, or 0.
    Window ByTitle(const std::string& title) {
        Window rootWindow, parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &rootWindow, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i)
                if (Property(children[i], "_NET_WM_NAME") == title) found = children[i];
            XFree(children);
        }
        return found;
    }

    ::Display* dpy_ = nullptr;
};

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST_F(X11Test, RealWindowCarriesItsNamesAndShowsItsFrames) {
    const std::string title = "ce-probe-" + std::to_string(::getpid());
    const std::u16string wide = Wide(title) + u"\u00dc\u4e00";  // Latin-1 and beyond
    HWND h = CreateWindowExW(0, u"X11PROBE", wide.c_str(), WS_VISIBLE, 0, 0, 64, 32, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), h) << "our own window, found first";
    SetWindowPos(h, HWND_TOPMOST, 0, 0, 64, 32, SWP_SHOWWINDOW);

    const std::string utf8 = title + "\xC3\x9C\xE4\xB8\x80";
    Window w = 0;
    for (auto end = Clock::now() + kDeadline; !w && Clock::now() < end; XSync(dpy_, False))
        w = ByTitle(utf8);
    ASSERT_NE(w, 0u);
    Atom type = None;
    EXPECT_EQ(Property(w, "WM_NAME", &type), utf8) << "not Latin-1: sent as UTF-8";
    EXPECT_EQ(type, A("UTF8_STRING"));
    EXPECT_EQ(Property(w, "WM_CLASS"), std::string("X11PROBE\0X11PROBE\0", 18));
    auto motif = Property(w, "_MOTIF_WM_HINTS");
    ASSERT_TRUE(motif.has_value()) << "no caption: no decorations";
    const long* hints = reinterpret_cast<const long*>(motif->data());
    EXPECT_EQ(hints[0], 2);
    EXPECT_EQ(hints[2], 0);
    auto icon = Property(w, "_NET_WM_ICON");
    ASSERT_TRUE(icon.has_value());
    const long* argb = reinterpret_cast<const long*>(icon->data());
    EXPECT_EQ(argb[0], 2);
    EXPECT_EQ(argb[1], 2);
    EXPECT_EQ(static_cast<unsigned long>(argb[2]) & 0xFFFFFFFFul, 0xFFFF0000ul);
    // Set by SetWindowPos after the window was mapped: it may reach the server a little later.
    auto state = Property(w, "_NET_WM_STATE");
    for (auto end = Clock::now() + kDeadline; !state && Clock::now() < end; XSync(dpy_, False))
        state = Property(w, "_NET_WM_STATE");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*reinterpret_cast<const Atom*>(state->data()), A("_NET_WM_STATE_ABOVE"));

    // A frame reaches the server.
    HDC win = GetDC(h);
    HDC dot = CreateCompatibleDC(nullptr);
    HBITMAP dotBmp = CreateCompatibleBitmap(dot, 64, 32);
    SelectObject(dot, dotBmp);
    auto t = ce::gdi::TargetOf(dot);
    ASSERT_TRUE(t.has_value());
    std::fill_n(t->pixels, 64 * 32, 0x00FF8000u);
    ASSERT_TRUE(BitBlt(win, 0, 0, 64, 32, dot, 0, 0, SRCCOPY));
    unsigned long pixel = 0;
    for (auto end = Clock::now() + kDeadline; pixel != 0xFF8000 && Clock::now() < end;) {
        XSync(dpy_, False);
        XImage* image = XGetImage(dpy_, w, 5, 5, 1, 1, AllPlanes, ZPixmap);
        if (image) {
            pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
            XDestroyImage(image);
        }
    }
    EXPECT_EQ(pixel, 0xFF8000ul);
    ReleaseDC(h, win);
    DeleteDC(dot);
    DeleteObject(dotBmp);

    ASSERT_TRUE(DestroyWindow(h));
    EXPECT_EQ(FindWindowW(nullptr, wide.c_str()), nullptr);
}

// The virtual device's screen is in memory whatever CE_DISPLAY says. The X server takes a
// client's requests in order: once the later, shared window is there, the private one would be.
TEST_F(X11Test, PrivateScreenKeepsWindowsOffTheXDisplay) {
    const std::string mine = "ce-private-" + std::to_string(::getpid());
    const std::string shared = "ce-shared-" + std::to_string(::getpid());
    ce::host::UsePrivateScreen(true);
    HWND hidden = CreateWindowExW(0, u"X11PROBE", Wide(mine).c_str(), WS_VISIBLE, 0, 0, 64, 32,
                                  nullptr, nullptr, nullptr, nullptr);
    ce::host::UsePrivateScreen(false);
    HWND shown = CreateWindowExW(0, u"X11PROBE", Wide(shared).c_str(), WS_VISIBLE, 0, 0, 64, 32,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hidden, nullptr);
    ASSERT_NE(shown, nullptr);
    Window w = 0;
    for (auto end = Clock::now() + kDeadline; !w && Clock::now() < end; XSync(dpy_, False))
        w = ByTitle(shared);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(ByTitle(mine), 0u);
    EXPECT_EQ(FindWindowW(nullptr, Wide(mine).c_str()), hidden) << "the process's own, still";
    DestroyWindow(hidden);
    DestroyWindow(shown);
}

TEST_F(X11Test, DestroyRequestReachesAnotherXClientThroughItsProtocol) {
    const std::string title = "plain-x-" + std::to_string(::getpid());
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(dpy_, w, title.c_str());
    Atom del = A("WM_DELETE_WINDOW");
    XSetWMProtocols(dpy_, w, &del, 1);
    XSync(dpy_, False);

    const std::u16string wide = Wide(title);
    HWND h = FindWindowW(nullptr, wide.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(IsWindow(h));
    EXPECT_FALSE(ShowWindow(h, SW_SHOW)) << "it was hidden";
    EXPECT_TRUE(SetForegroundWindow(h));
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));

    bool asked = false, mapped = false;
    for (auto end = Clock::now() + kDeadline; !(asked && mapped) && Clock::now() < end;) {
        XSync(dpy_, False);
        XWindowAttributes attrs;
        if (XGetWindowAttributes(dpy_, w, &attrs)) mapped = attrs.map_state != IsUnmapped;
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == ClientMessage && e.xclient.message_type == A("WM_PROTOCOLS") &&
                static_cast<Atom>(e.xclient.data.l[0]) == del)
                asked = true;
        }
    }
    EXPECT_TRUE(asked);
    EXPECT_TRUE(mapped);

    XDestroyWindow(dpy_, w);
    XSync(dpy_, False);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(X11Test, OtherClientsTitlesAndClassesCompareWithLetterCaseFolded) {
    const std::string pid = std::to_string(::getpid());
    // A UTF-8 title, a Latin-1 one (WM_NAME as STRING) and a class name, none ASCII only.
    const std::string utf8Title = "fold-\xD0\x96\xCE\xA3-" + pid;  // Zhe, Sigma
    const std::string latin1Title = "fold-\xC4-" + pid;            // A with diaeresis
    const std::string cls = "Kl\xC3\xA4sse-" + pid;
    Window a = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XChangeProperty(dpy_, a, A("_NET_WM_NAME"), A("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8Title.data()),
                    static_cast<int>(utf8Title.size()));
    XClassHint hint{const_cast<char*>(cls.c_str()), const_cast<char*>(cls.c_str())};
    XSetClassHint(dpy_, a, &hint);
    Window b = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(dpy_, b, latin1Title.c_str());
    XSync(dpy_, False);

    const std::u16string p = Wide(pid);
    HWND byUtf8 = FindWindowW(nullptr, (u"FOLD-\u0436\u03C3-" + p).c_str());
    EXPECT_NE(byUtf8, nullptr);
    HWND byLatin1 = FindWindowW(nullptr, (u"FOLD-\u00E4-" + p).c_str());
    EXPECT_NE(byLatin1, nullptr);
    EXPECT_NE(byLatin1, byUtf8);
    EXPECT_EQ(FindWindowW((u"KL\u00C4SSE-" + p).c_str(), nullptr), byUtf8);
    EXPECT_EQ(FindWindowW(nullptr, (u"FOLD-\u0436\u03C3\u03C3-" + p).c_str()), nullptr);
    EXPECT_EQ(FindWindowW((u"KLASSE-" + p).c_str(), nullptr), nullptr) << "accents are kept";

    XDestroyWindow(dpy_, a);
    XDestroyWindow(dpy_, b);
    XSync(dpy_, False);
}

// The child's side: runs only when the test below starts this program for it.
int childPipe = -1;
LRESULT CALLBACK ChildProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER + 7) {
        const std::string line = "ping " + std::to_string(w) + "\n";
        (void)!::write(childPipe, line.data(), line.size());
        return 0;
    }
    if (m == WM_DESTROY) {
        const char line[] = "destroy\n";
        (void)!::write(childPipe, line, sizeof line - 1);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

TEST_F(X11Test, ChildServesItsWindow) {
    const char* title = std::getenv("CE_X11_CHILD_TITLE");
    const char* fd = std::getenv("CE_X11_CHILD_FD");
    if (!title || !fd) GTEST_SKIP() << "started by the cross-program test only";
    childPipe = std::atoi(fd);
    WNDCLASSW wc{};
    wc.lpfnWndProc = ChildProc;
    wc.lpszClassName = u"X11CHILD";
    ASSERT_NE(RegisterClassW(&wc), 0);
    const std::u16string wide = Wide(title);
    HWND h = CreateWindowExW(0, u"X11CHILD", wide.c_str(), WS_VISIBLE, 0, 0, 10, 10, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    const char ready[] = "ready\n";
    ASSERT_EQ(::write(childPipe, ready, sizeof ready - 1), 6);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    EXPECT_TRUE(IsWindow(h)) << "a sent WM_DESTROY destroys nothing";
}

TEST_F(X11Test, DestroySentToAnotherProgramReachesItsWindowProcedure) {
    const std::string title = "ce-child-" + std::to_string(::getpid());
    testing_support::ChildRun child("X11Test.ChildServesItsWindow",
                                    {"CE_X11_CHILD_TITLE=" + title, "CE_X11_CHILD_FD=3"},
                                    /*childFd=*/3, /*quiet=*/false);
    child.ReadUntil("ready\n", kDeadline);
    ASSERT_EQ(child.Said(), "ready\n");

    HWND h = FindWindowW(nullptr, Wide(title).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(IsWindow(h));
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    child.ReadUntil("destroy\n", kDeadline);
    EXPECT_EQ(child.Said(), "ready\ndestroy\n");
    EXPECT_EQ(child.WaitExit(kDeadline), 0);
    // Its program has ended, and the window with it.
    bool gone = false;
    for (auto end = Clock::now() + kDeadline; !gone && Clock::now() < end;) gone = !IsWindow(h);
    EXPECT_TRUE(gone);
}

// The platform's messages between programs travel over a socket that names the sender's user:
// a ClientMessage any client of the server can make is not taken for one.
TEST_F(X11Test, MessageForgedByAnyXClientIsNotTakenForAProgramsMessage) {
    const std::string title = "ce-forged-" + std::to_string(::getpid());
    testing_support::ChildRun child("X11Test.ChildServesItsWindow",
                                    {"CE_X11_CHILD_TITLE=" + title, "CE_X11_CHILD_FD=3"},
                                    /*childFd=*/3, /*quiet=*/false);
    child.ReadUntil("ready\n", kDeadline);
    ASSERT_EQ(child.Said(), "ready\n");
    Window w = ByTitle(title);
    ASSERT_NE(w, 0u);
    for (long posted : {0, 1}) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = A("_CE_MESSAGE");
        e.xclient.format = 32;
        e.xclient.data.l[0] = WM_USER + 7;
        e.xclient.data.l[1] = 1;
        e.xclient.data.l[3] = posted;
        XSendEvent(dpy_, w, False, NoEventMask, &e);
    }
    XSync(dpy_, False);

    HWND h = FindWindowW(nullptr, Wide(title).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(PostMessageW(h, WM_USER + 7, 2, 0));
    child.ReadUntil("ping 2\n", kDeadline);  // a sent message would overtake it
    EXPECT_TRUE(SendNotifyMessageW(h, WM_DESTROY, 0, 0));
    child.ReadUntil("destroy\n", kDeadline);
    EXPECT_EQ(child.Said(), "ready\nping 2\ndestroy\n");
    EXPECT_EQ(child.WaitExit(kDeadline), 0);
}

// A program of another user reaches our windows through neither X nor the message socket.
TEST_F(X11Test, MessageOfAnotherUsersProgramIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can be another user here";
    HWND h = CreateWindowExW(0, u"X11PROBE", Wide("ce-users-" + std::to_string(::getpid())).c_str(),
                             0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ce::display::headless::Request request;
    request.op = ce::display::headless::kSend;
    request.window = static_cast<std::uint32_t>(ByTitle("ce-users-" + std::to_string(::getpid())));
    request.msg = WM_USER + 7;
    request.flags = ce::display::headless::kPosted;  // so that the queue shows it
    ASSERT_NE(request.window, 0u);
    std::string packet;
    ce::display::headless::Append(packet, request);
    sockaddr_un addr;
    const socklen_t length =
        ce::base::AbstractAddress(std::string("ce-display/") + ce::display::x11::kMessageChannel +
                                      "/" + std::to_string(::getpid()),
                                  addr);

    // The other user asks our socket itself, as a program of its own could.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) ::_exit(3);
        // Refused: the connection ends without an answer, maybe before the request is sent.
        (void)!::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
        char answer[64];
        ::_exit(::recv(fd, answer, sizeof answer, 0) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, else could not ask";

    // Whatever it had delivered would be queued by now, ahead of this.
    ASSERT_TRUE(PostMessageW(h, WM_USER + 8, 0, 0));
    MSG msg;
    do ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    while (msg.message != WM_USER + 8 && msg.message != WM_USER + 7);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 8));
    DestroyWindow(h);
}

}  // namespace
