// Inside the platform: GDI objects as the window system sees them. A window's client area is a
// Surface; a DC on a window draws into it, and every block transfer onto it becomes a frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "ce/types.h"
#include "display/display.h"

namespace ce::gdi {

// Memory that comes zeroed (calloc: fresh pages for a large block), so that a new surface reads
// as black without a pass over it: a screen-sized surface costs only the pages drawn on.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (void* p = std::calloc(n, sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    // A value-initialised element is the zero the memory already holds.
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept {
        return true;
    }
};
using Pixels = std::vector<std::uint32_t, ZeroedAllocator<std::uint32_t>>;

// Pixels 0x00RRGGBB, rows top to bottom, stride == width. Guarded by GdiMutex().
struct Surface {
    int width = 0;
    int height = 0;
    Pixels pixels;

    // Set for a window's client area: where transfers onto it are shown.
    HWND window = nullptr;
    display::Backend* backend = nullptr;
    std::uintptr_t native = 0;
    unsigned long frames = 0;
    Pixels lastFrame;
    int lastWidth = 0;
    int lastHeight = 0;

    Surface(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {}
    // Throws std::bad_alloc, and then stays as it was.
    void Resize(int w, int h);
};

std::mutex& GdiMutex();

// Without the memory for its pixels the surface has none (0 x 0).
std::shared_ptr<Surface> NewWindowSurface(HWND window, int width, int height);
// A DC on the whole screen (GetDC(NULL)).
HDC ScreenDC();
// A DC drawing into the window's surface; ReleaseDC or DeleteDC frees it.
HDC CreateWindowDC(const std::shared_ptr<Surface>& surface);
// ReleaseDC: frees a window or screen DC; 0 for a memory DC or an unknown handle.
int ReleaseWindowDC(HDC hdc);
// Fills the whole area of the DC with a brush's colour; false for a null brush or a bad handle.
bool FillWithBrush(HDC hdc, HBRUSH brush);
// Sends the surface's current pixels to its display (no frame is counted).
void Present(Surface& surface);
// A block transfer reached the window: keeps the frame and saves it when frames are asked for.
void RecordFrame(Surface& surface);
// Frames transferred to every window so far.
unsigned long TotalFrames();
// Frames transferred to the window's surface so far (the last of them is its lastFrame).
unsigned long FramesOf(const Surface& surface);

using display::IconImage;
HICON RegisterIcon(IconImage image);
std::optional<IconImage> IconOf(HICON icon);

}  // namespace ce::gdi
