// Inside the display: windows on an X server, one connection per process and every top-level
// window a real X window. The backend is split by concern: the connection (x11_connection.cpp),
// the windows and those of other programs (x11_windows.cpp), presenting pixels (x11_present.cpp)
// and the reader thread that reports the server's events and the other programs' messages to the
// window system (x11_events.cpp).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "display/display.h"

namespace ce::display::x11 {

// The name, in place of a device's, under which our X programs take each other's messages: an X
// server's windows are shared by every device root on it.
inline constexpr const char* kMessageChannel = "x11";

// Takes the display's own lock again (x11_relock.cpp).
void RelockDisplay(::Display* dpy);

class X11Backend final : public Backend {
  public:
    explicit X11Backend(::Display* dpy);
    std::uintptr_t Create(const WindowSpec& window) override;
    void Destroy(std::uintptr_t native) override;
    void Show(std::uintptr_t native, bool show) override;
    void SetTopmost(std::uintptr_t native, bool topmost) override;
    void Activate(std::uintptr_t native) override;
    void MoveResize(std::uintptr_t native, int x, int y, int w, int h) override;
    void Present(std::uintptr_t native, const std::uint32_t* pixels, int width,
                 int height) override;
    std::vector<ForeignId> FindForeign(const std::u16string* cls,
                                       const std::u16string* title) override;
    bool ForeignAlive(ForeignId id) override;
    Delivery SendForeign(ForeignId id, UINT msg, WPARAM wParam, LPARAM lParam,
                         bool posted) override;
    bool AskToClose(ForeignId id) override;
    bool ShowForeign(ForeignId id, bool show) override;
    bool ActivateForeign(ForeignId id) override;
    std::optional<RECT> ForeignClientRect(ForeignId id) override;
    bool Gone() const override;

  private:
    struct Own {
        GC gc = nullptr;
        XImage* image = nullptr;
        XShmSegmentInfo shm{};
    };

    bool Alive(Window id);
    bool ActivateLocked(Window id);
    bool PrepareShm(Own& o, int width, int height);
    void ReleaseImage(Own& o);
    std::vector<Window> Children(Window parent);
    std::optional<std::string> StringProperty(Window w, Atom property);
    std::optional<std::string> TitleOf(Window w);
    bool TakesDeleteWindow(Window w);
    // The process of this platform that owns the window (its _CE_WINDOW), if it is one.
    std::optional<long> OwnerOf(Window w);
    // Messages of our platform's other programs come over a Unix socket, which tells who sent
    // them; an X ClientMessage can come from any client of the server, of any user.
    void ServeMessage(int listener);
    bool IsOwn(Window w) { return own_.count(w) != 0; }
    // Waits on the socket outside the lock, then takes what arrived; events that another
    // call's round trip queued meanwhile are picked up within one wait.
    void ReadEvents();
    void Deliver(const XEvent& e);

    ::Display* dpy_;
    Window root_;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    bool directPixels_ = false;
    bool shm_ = false;
    Atom netWmName_, utf8String_, motifHints_, netWmState_, netWmStateAbove_, netWmIcon_,
        wmProtocols_, wmDeleteWindow_, netActiveWindow_, ceWindow_;
    // Every use of the connection and of own_: Xlib's own locking is not relied upon.
    std::mutex x_;
    std::unordered_map<std::uintptr_t, Own> own_;
    // Where the other programs' messages arrive; opened with our first window, read by the
    // reader thread alone.
    std::atomic<int> listener_{-1};
    base::UniqueFd listenerFd_;
};

}  // namespace ce::display::x11
