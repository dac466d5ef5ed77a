// Inside the platform: the display a window system draws on. One small interface with a backend
// per host setting CE_DISPLAY; the headless one keeps everything in memory and shares its windows
// with the other programs of the same device root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ce/types.h"

namespace ce::display {

// The device's screen.
constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 480;

// A 32-bit icon: 0xAARRGGBB, rows top to bottom.
struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

// What a backend needs to make a top-level window of its own.
struct WindowSpec {
    HWND hwnd = nullptr;
    std::u16string title;
    std::u16string className;
    bool framed = false;  // a title bar and frame; else the window is bare
    int x = 0, y = 0, width = 0, height = 0;
    std::optional<IconImage> icon;
};

// A window of another program, known only to the display. Ids are the backend's own.
using ForeignId = std::uintptr_t;

// What became of a message handed to another program's window.
enum class Delivery {
    kDelivered,
    kNoWindow,    // the window no longer exists
    kNoMessages,  // its program takes no messages (on X11: a client of another toolkit)
};

class Backend {
  public:
    virtual ~Backend() = default;

    // 0 when the backend keeps no native window.
    virtual std::uintptr_t Create(const WindowSpec&) { return 0; }
    virtual void Destroy(std::uintptr_t) {}
    virtual void Show(std::uintptr_t, bool) {}
    virtual void SetTopmost(std::uintptr_t, bool) {}
    virtual void Activate(std::uintptr_t) {}
    virtual void MoveResize(std::uintptr_t, int, int, int, int) {}
    // pixels: 0x00RRGGBB, width * height, rows top to bottom.
    virtual void Present(std::uintptr_t, const std::uint32_t*, int, int) {}

    // Windows of other programs. lpClass/lpTitle null: any.
    virtual std::vector<ForeignId> FindForeign(const std::u16string*, const std::u16string*) {
        return {};
    }
    virtual bool ForeignAlive(ForeignId) { return false; }
    // Hands msg to the window's program as it is; what it means is the window system's.
    virtual Delivery SendForeign(ForeignId, UINT, WPARAM, LPARAM, bool /*posted*/) {
        return Delivery::kNoWindow;
    }
    // Asks the window's program to close it, as the close button of its frame would; a window
    // that takes no such request stays. False when the window no longer exists.
    virtual bool AskToClose(ForeignId) { return false; }
    virtual bool ShowForeign(ForeignId, bool) { return false; }
    virtual bool ActivateForeign(ForeignId) { return false; }
    virtual std::optional<RECT> ForeignClientRect(ForeignId) { return std::nullopt; }

    // The display went away under the process (an X server that ended or dropped us): every
    // call is then a no-op and new windows go elsewhere.
    virtual bool Gone() const { return false; }
};

// What a backend reports back to the window system, from whichever thread reads its events.
// native: the id Backend::Create returned.
class EventSink {
  public:
    virtual void AreaExposed(const Backend& backend, std::uintptr_t native, const RECT& area) = 0;
    // A message from another program for one of our windows, as it came.
    virtual void MessageArrived(const Backend& backend, std::uintptr_t native, UINT msg,
                                WPARAM wParam, LPARAM lParam, bool posted) = 0;
    // The display's own request to close one of our windows (a window manager's close button).
    virtual void CloseAsked(const Backend& backend, std::uintptr_t native) = 0;
    // The backend is Gone(): its windows are to live on another.
    virtual void DisplayLost(const Backend& backend) = 0;

  protected:
    ~EventSink() = default;
};

// The window system hands its sink over before it makes its first native window.
void SetEventSink(EventSink& sink);
// nullptr until then.
EventSink* Events();

Backend& Headless();
// nullptr when no X display can be reached.
Backend* X11();
// The backend that new windows of the process get, per the settings in force; the headless one
// once the X display is gone, or while the screen is private.
Backend& Current();
// ce::host::UsePrivateScreen: the headless screen then neither shows our windows to the device's
// other programs nor looks for theirs.
bool PrivateScreen();
void SetPrivateScreen(bool isPrivate);

}  // namespace ce::display
