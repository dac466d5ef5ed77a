// Window classes and windows: creation and destruction, showing, z-order, finding by title and
// the paint cycle (invalidation, BeginPaint/EndPaint).
#include <algorithm>
#include <cstring>
#include <new>

#include "base/process_wide.h"
#include "ce/errors.h"
#include "ce/gdi.h"
#include "ce/host/display.h"
#include "ce/window.h"
#include "text/name_fold.h"
#include "window/message.h"
#include "window/window_table.h"

namespace ce::window {

namespace {

std::u16string FromWide(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// With the user lock held. lpClassName: an atom or a name.
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR lpClassName) {
    for (auto& c : TheState().classes) {
        if (IS_INTRESOURCE(lpClassName) ? c->atom == reinterpret_cast<std::uintptr_t>(lpClassName)
                                        : ce::text::SameName(c->name, lpClassName))
            return c;
    }
    return nullptr;
}

RECT ClientOf(const Window& w) { return RECT{0, 0, w.width, w.height}; }

// With the user lock held: adds the area to the window's invalid part.
void InvalidateLocked(Window& w, const RECT* area, bool erase) {
    RECT r = ClientOf(w);
    if (area) {
        r.left = std::max(r.left, area->left);
        r.top = std::max(r.top, area->top);
        r.right = std::min(r.right, area->right);
        r.bottom = std::min(r.bottom, area->bottom);
    }
    if (r.left >= r.right || r.top >= r.bottom) return;
    if (w.invalid) {
        w.invalidRect.left = std::min(w.invalidRect.left, r.left);
        w.invalidRect.top = std::min(w.invalidRect.top, r.top);
        w.invalidRect.right = std::max(w.invalidRect.right, r.right);
        w.invalidRect.bottom = std::max(w.invalidRect.bottom, r.bottom);
    } else {
        w.invalidRect = r;
    }
    w.invalid = true;
    w.erase = w.erase || erase;
    if (w.queue) WakeQueue(*w.queue);
}

void SetVisible(const std::shared_ptr<Window>& w, bool show) {
    bool changed = false;
    NativeWindow shown;
    {
        std::lock_guard lock(TheState().mutex);
        changed = w->visible != show;
        w->visible = show;
        if (changed && show) InvalidateLocked(*w, nullptr, true);
        shown = NativeWindow{w->backend, w->native};
    }
    if (changed && shown.native) shown.backend->Show(shown.native, show);
}

// The window behind a handle, or null with 1400.
std::shared_ptr<Window> Lookup(HWND hWnd) {
    std::lock_guard lock(TheState().mutex);
    auto w = FindWindowLocked(hWnd);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// What the display reports about our windows.
class Sink final : public display::EventSink {
  public:
    void AreaExposed(const display::Backend& backend, std::uintptr_t native,
                     const RECT& area) override {
        std::lock_guard lock(TheState().mutex);
        for (auto& [key, w] : TheState().windows)
            if (!w->foreign && w->backend == &backend && w->native == native)
                InvalidateLocked(*w, &area, true);
    }
    void MessageArrived(const display::Backend& backend, std::uintptr_t native, UINT msg,
                        WPARAM wParam, LPARAM lParam, bool posted) override {
        DeliverNative(backend, native, msg, wParam, lParam, posted);
    }
    // As the device's own frame would ask.
    void CloseAsked(const display::Backend& backend, std::uintptr_t native) override {
        DeliverNative(backend, native, WM_CLOSE, 0, 0, false);
    }
    // The windows go on in memory, where the device's other programs still find them.
    void DisplayLost(const display::Backend& gone) override {
        display::Backend& headless = display::Headless();
        std::vector<std::shared_ptr<Window>> moving;
        {
            std::lock_guard lock(TheState().mutex);
            for (auto& [key, w] : TheState().windows)
                if (!w->foreign && w->backend == &gone) moving.push_back(w);
        }
        for (auto& w : moving) {
            display::WindowSpec request;
            bool visible, topmost;
            {
                std::lock_guard lock(TheState().mutex);
                request.hwnd = w->handle;
                request.title = w->title;
                request.className = w->cls->name;
                request.framed = (w->style & WS_CAPTION) != 0;
                request.x = w->x;
                request.y = w->y;
                request.width = w->width;
                request.height = w->height;
                visible = w->visible;
                topmost = w->topmost;
            }
            std::uintptr_t native = 0;
            try {
                native = headless.Create(request);
            } catch (const std::bad_alloc&) {
                // Without the memory the window stays the process's own, shown nowhere.
            }
            if (native) {
                headless.Show(native, visible);
                headless.SetTopmost(native, topmost);
            }
            {
                std::lock_guard lock(ce::gdi::GdiMutex());
                w->surface->backend = native ? &headless : nullptr;
                w->surface->native = native;
            }
            std::lock_guard lock(TheState().mutex);
            w->backend = native ? &headless : nullptr;
            w->native = native;
        }
    }
};

display::Backend& BackendForNewWindow() {
    // Never destroyed: the display's reader may still report while the process ends.
    display::SetEventSink(base::ProcessWide<Sink>());
    return display::Current();
}

}  // namespace

}  // namespace ce::window

using namespace ce::window;

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (!lpWndClass || !lpWndClass->lpszClassName || IS_INTRESOURCE(lpWndClass->lpszClassName) ||
        !lpWndClass->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = TheState();
    std::lock_guard lock(s.mutex);
    if (FindClassLocked(lpWndClass->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    try {
        auto c = std::make_shared<WindowClass>();
        c->name = lpWndClass->lpszClassName;
        c->wc = *lpWndClass;
        c->wc.lpszClassName = nullptr;  // the caller's buffer may go; the name is kept above
        c->wc.lpszMenuName = nullptr;
        s.classes.push_back(c);
        c->atom = s.nextAtom++;
        return c->atom;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
    auto queue = CurrentQueue();
    if (nWidth == CW_USEDEFAULT) {
        nWidth = ce::display::kScreenWidth;
        nHeight = ce::display::kScreenHeight;
    }
    if (x == CW_USEDEFAULT) x = y = 0;
    if (nWidth < 0 || nHeight < 0 || (hWndParent && !IsWindow(hWndParent))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Everything the window needs is made before anyone can reach it: without the memory for
    // it the call fails as a whole, and leaves no window behind.
    std::shared_ptr<Window> w;
    State& s = TheState();
    try {
        w = std::make_shared<Window>();
        {
            std::lock_guard lock(s.mutex);
            w->cls = lpClassName ? FindClassLocked(lpClassName) : nullptr;
            if (!w->cls) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
            w->handle = reinterpret_cast<HWND>(s.nextHandle);
            s.nextHandle += 4;
        }
        w->proc = w->cls->wc.lpfnWndProc;
        w->title = FromWide(lpWindowName);
        w->style = dwStyle;
        w->exStyle = dwExStyle;
        w->parent = hWndParent;
        w->x = x;
        w->y = y;
        w->width = nWidth;
        w->height = nHeight;
        w->queue = queue;
        w->surface = ce::gdi::NewWindowSurface(w->handle, nWidth, nHeight);
        // Child windows live inside their parent's surface only.
        w->backend = hWndParent ? nullptr : &BackendForNewWindow();
        // The display's window exists before any other thread can reach this one.
        if (w->backend) {
            ce::display::WindowSpec request;
            request.hwnd = w->handle;
            request.title = w->title;
            request.className = w->cls->name;
            request.framed = (dwStyle & WS_CAPTION) != 0;
            request.x = x;
            request.y = y;
            request.width = nWidth;
            request.height = nHeight;
            if (w->cls->wc.hIcon) request.icon = ce::gdi::IconOf(w->cls->wc.hIcon);
            w->native = w->backend->Create(request);
            std::lock_guard lock(ce::gdi::GdiMutex());
            w->surface->backend = w->backend;
            w->surface->native = w->native;
        }
        std::lock_guard lock(s.mutex);
        s.windows.emplace(reinterpret_cast<std::uintptr_t>(w->handle), w);
    } catch (const std::bad_alloc&) {
        if (w && w->native) w->backend->Destroy(w->native);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     y,
                     x,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    if (CallProc(w->handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(w->handle);
        return nullptr;
    }
    if (!IsWindow(w->handle)) return nullptr;  // destroyed by its own WM_CREATE
    if (dwStyle & WS_VISIBLE) SetVisible(w, true);
    return w->handle;
}

BOOL DestroyWindow(HWND hWnd) {
    auto w = Lookup(hWnd);
    if (!w) return FALSE;
    {
        std::lock_guard lock(TheState().mutex);
        // Only the owning thread destroys a window; another program's windows are out of reach.
        if (w->foreign || !IsOwnThread(*w)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (w->destroying) return TRUE;
        w->destroying = true;
    }
    if (NativeWindow shown = NativeOf(*w); shown.native) shown.backend->Show(shown.native, false);
    CallProc(hWnd, WM_DESTROY, 0, 0);
    Forget(w);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) {
    std::shared_ptr<Window> w;
    {
        std::lock_guard lock(TheState().mutex);
        w = FindWindowLocked(hWnd);
    }
    if (!w) return FALSE;
    if (w->foreign) return w->backend->ForeignAlive(w->foreignId) ? TRUE : FALSE;
    return TRUE;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM) {
    switch (Msg) {
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_ERASEBKGND: {
            auto w = Lookup(hWnd);
            if (!w) return 0;
            HBRUSH brush = w->cls->wc.hbrBackground;
            return ce::gdi::FillWithBrush(reinterpret_cast<HDC>(wParam), brush) ? 1 : 0;
        }
        case WM_PAINT: {
            // Validates, so that an unhandled paint does not come back forever.
            PAINTSTRUCT ps;
            if (BeginPaint(hWnd, &ps)) EndPaint(hWnd, &ps);
            return 0;
        }
        default:
            return 0;
    }
}

BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
    std::lock_guard lock(TheState().mutex);
    if (!hWnd) {
        for (auto& [key, w] : TheState().windows)
            if (!w->foreign) InvalidateLocked(*w, nullptr, bErase);
        return TRUE;
    }
    auto w = FindWindowLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!w->foreign) InvalidateLocked(*w, lpRect, bErase);
    return TRUE;
}

BOOL UpdateWindow(HWND hWnd) {
    auto w = Lookup(hWnd);
    if (!w) return FALSE;
    bool due;
    {
        std::lock_guard lock(TheState().mutex);
        due = !w->foreign && w->invalid && w->visible;
    }
    if (due) SendInternal(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (!lpPaint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::memset(lpPaint, 0, sizeof *lpPaint);
    auto w = Lookup(hWnd);
    if (!w || w->foreign) return nullptr;
    bool erase;
    std::shared_ptr<ce::gdi::Surface> surface;
    {
        std::lock_guard lock(TheState().mutex);
        if (w->invalid) lpPaint->rcPaint = w->invalidRect;
        erase = w->invalid && w->erase;
        w->invalid = false;
        w->erase = false;
        surface = w->surface;
    }
    HDC hdc = ce::gdi::CreateWindowDC(surface);
    lpPaint->hdc = hdc;
    if (erase)
        lpPaint->fErase = SendInternal(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0;
    return hdc;
}

BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    if (!lpPaint) return FALSE;
    ReleaseDC(hWnd, lpPaint->hdc);
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    auto w = Lookup(hWnd);
    if (!w || !lpRect) return FALSE;
    if (w->foreign) {
        auto r = w->backend->ForeignClientRect(w->foreignId);
        if (!r) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        *lpRect = *r;
        return TRUE;
    }
    std::lock_guard lock(TheState().mutex);
    *lpRect = ClientOf(*w);
    return TRUE;
}

// GetDC and ReleaseDC live with the windows: a window handle means something only here.
HDC GetDC(HWND hWnd) {
    if (!hWnd) return ce::gdi::ScreenDC();
    auto w = Lookup(hWnd);
    if (!w || w->foreign) return nullptr;
    return ce::gdi::CreateWindowDC(w->surface);
}

int ReleaseDC(HWND, HDC hDC) { return ce::gdi::ReleaseWindowDC(hDC); }

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    auto w = Lookup(hWnd);
    if (!w) return FALSE;
    const bool show = nCmdShow != SW_HIDE;
    if (w->foreign) {
        if (w->backend->ShowForeign(w->foreignId, show)) return TRUE;
        // FALSE also means "was hidden": only a window that is gone sets the error.
        if (!w->backend->ForeignAlive(w->foreignId)) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    bool was;
    {
        std::lock_guard lock(TheState().mutex);
        was = w->visible;
    }
    SetVisible(w, show);
    if (NativeWindow shown = NativeOf(*w); show && shown.native)
        shown.backend->Activate(shown.native);
    return was ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    auto w = Lookup(hWnd);
    if (!w) return FALSE;
    if (w->foreign) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!(uFlags & SWP_NOSIZE) && (cx < 0 || cy < 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool resized = false;
    bool noMemory = false;
    bool topmostChanged = false;
    int nx, ny, nw, nh;
    bool topmost;
    {
        std::lock_guard lock(TheState().mutex);
        if (!(uFlags & SWP_NOMOVE)) {
            w->x = X;
            w->y = Y;
        }
        if (!(uFlags & SWP_NOSIZE) && (cx != w->width || cy != w->height)) {
            w->width = cx;
            w->height = cy;
            resized = true;
        }
        if (!(uFlags & SWP_NOZORDER) &&
            (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST)) {
            topmostChanged = true;
            w->topmost = hWndInsertAfter == HWND_TOPMOST;
        }
        nx = w->x;
        ny = w->y;
        nw = w->width;
        nh = w->height;
        topmost = w->topmost;
    }
    if (resized) {
        try {
            std::lock_guard lock(ce::gdi::GdiMutex());
            w->surface->Resize(nw, nh);
        } catch (const std::bad_alloc&) {
            // The window keeps the pixels it had; what falls outside them is not drawn.
            noMemory = true;
        }
        std::lock_guard lock(TheState().mutex);
        InvalidateLocked(*w, nullptr, true);
    }
    if (NativeWindow shown = NativeOf(*w); shown.native) {
        if (!(uFlags & SWP_NOMOVE) || resized)
            shown.backend->MoveResize(shown.native, nx, ny, nw, nh);
        if (topmostChanged) shown.backend->SetTopmost(shown.native, topmost);
    }
    if (uFlags & SWP_SHOWWINDOW) SetVisible(w, true);
    if (noMemory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL SetForegroundWindow(HWND hWnd) {
    auto w = Lookup(hWnd);
    if (!w) return FALSE;
    if (w->foreign) {
        if (w->backend->ActivateForeign(w->foreignId)) return TRUE;
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (NativeWindow shown = NativeOf(*w); shown.native) shown.backend->Activate(shown.native);
    std::lock_guard lock(TheState().mutex);
    if (w->queue) w->queue->active = hWnd;
    return TRUE;
}

HWND SetActiveWindow(HWND hWnd) {
    auto w = Lookup(hWnd);
    if (!w) return nullptr;
    std::lock_guard lock(TheState().mutex);
    // Activation stays within the calling thread's own windows.
    if (w->foreign || !IsOwnThread(*w)) return nullptr;
    HWND previous = w->queue->active;
    w->queue->active = hWnd;
    return previous;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    State& s = TheState();
    {
        std::lock_guard lock(s.mutex);
        std::shared_ptr<WindowClass> cls;
        if (lpClassName) {
            cls = FindClassLocked(lpClassName);
            if (!cls && IS_INTRESOURCE(lpClassName)) return nullptr;
        }
        // The newest window is the one on top.
        std::uintptr_t best = 0;
        for (auto& [key, w] : s.windows) {
            if (w->foreign || w->parent || w->destroying) continue;
            if (lpClassName && (!cls || w->cls != cls)) continue;
            if (lpWindowName && !ce::text::SameName(w->title, lpWindowName)) continue;
            best = std::max(best, key);
        }
        if (best) return reinterpret_cast<HWND>(best);
    }
    if (lpClassName && IS_INTRESOURCE(lpClassName)) return nullptr;
    ce::display::Backend& backend = ce::display::Current();
    std::u16string cls = FromWide(lpClassName), title = FromWide(lpWindowName);
    auto found = backend.FindForeign(lpClassName ? &cls : nullptr, lpWindowName ? &title : nullptr);
    if (found.empty()) return nullptr;
    std::lock_guard lock(s.mutex);
    for (auto& [key, w] : s.windows)
        if (w->foreign && w->backend == &backend && w->foreignId == found.front()) return w->handle;
    auto w = std::make_shared<Window>();
    w->handle = reinterpret_cast<HWND>(s.nextHandle);
    s.nextHandle += 4;
    w->foreign = true;
    w->backend = &backend;
    w->foreignId = found.front();
    w->title = title;
    s.windows.emplace(reinterpret_cast<std::uintptr_t>(w->handle), w);
    return w->handle;
}

namespace ce::host {

namespace {
std::shared_ptr<gdi::Surface> SurfaceOfWindow(HWND hWnd) {
    std::lock_guard lock(window::TheState().mutex);
    auto w = window::FindWindowLocked(hWnd);
    return w ? w->surface : nullptr;
}
}  // namespace

unsigned long FrameCount(HWND hWnd) {
    if (!hWnd) return gdi::TotalFrames();
    auto s = SurfaceOfWindow(hWnd);
    return s ? gdi::FramesOf(*s) : 0;
}

void UsePrivateScreen(bool isPrivate) { ce::display::SetPrivateScreen(isPrivate); }

std::optional<Frame> LastFrame(HWND hWnd) {
    auto s = SurfaceOfWindow(hWnd);
    if (!s) return std::nullopt;
    std::lock_guard lock(gdi::GdiMutex());
    if (!s->frames) return std::nullopt;
    return Frame{s->lastWidth, s->lastHeight, {s->lastFrame.begin(), s->lastFrame.end()}};
}

}  // namespace ce::host
