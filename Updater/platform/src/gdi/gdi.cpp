// Device contexts, bitmaps, brushes and icons. Every object sits in one table keyed by its
// handle value, so a stale or made-up handle is detected and fails, never dereferenced. A call
// that runs out of memory fails as documented (null or FALSE, 8) and leaves the table as it was.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <variant>

#include "base/process_wide.h"
#include "ce/errors.h"
#include "ce/gdi.h"
#include "display/display.h"
#include "gdi/gdi_objects.h"
#include "gdi/gdi_surface.h"

namespace ce::gdi {

namespace {

struct Bitmap {
    std::shared_ptr<Surface> surface;
    HDC selectedInto = nullptr;
    bool stock = false;
};

struct Brush {
    std::optional<std::uint32_t> color;  // nullopt: the hollow brush
    bool stock = false;
};

struct Icon {
    IconImage image;
};

struct DC {
    enum class Kind { Memory, Window, Screen } kind = Kind::Memory;
    HBITMAP bitmap = nullptr;         // memory DCs: the selected bitmap
    std::shared_ptr<Surface> target;  // window and screen DCs: what they draw on
    HBRUSH brush = nullptr;
};

using Object = std::variant<Bitmap, Brush, Icon, DC>;

// Pixels for a screen or a window; without the memory for them, none: it then draws and shows
// nothing, and everything else goes on.
std::shared_ptr<Surface> NewScreenSurface(int width, int height) {
    try {
        return std::make_shared<Surface>(width, height);
    } catch (const std::bad_alloc&) {
        return std::make_shared<Surface>(0, 0);
    }
}

struct Table {
    std::unordered_map<std::uintptr_t, Object> objects;
    // Multiples of 4 in a range of their own, apart from kernel handles and windows.
    std::uintptr_t next = 0x40000000;
    HGDIOBJ stock[NULL_BRUSH + 1] = {};
    HBITMAP defaultBitmap = nullptr;
    std::shared_ptr<Surface> screen =
        NewScreenSurface(display::kScreenWidth, display::kScreenHeight);
};

std::uintptr_t Key(const void* h) { return reinterpret_cast<std::uintptr_t>(h); }

// The call's result, or `failed` with 8 when memory ran out on the way.
template <class Call, class Result>
Result OrNoMemory(Call call, Result failed) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return failed;
    }
}

// Callers hold GdiMutex().
Table& TheTable() {
    static Table* table = [] {
        auto* t = new Table;  // outlives threads that still draw while the process ends
        const std::uint32_t grays[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
        for (int i = WHITE_BRUSH; i <= NULL_BRUSH; ++i) {
            std::uintptr_t v = t->next;
            t->next += 4;
            Brush b;
            b.stock = true;
            if (i != NULL_BRUSH) b.color = grays[i];
            t->objects.emplace(v, b);
            t->stock[i] = reinterpret_cast<HGDIOBJ>(v);
        }
        // A new memory DC holds a 1x1 bitmap until the program selects its own.
        std::uintptr_t v = t->next;
        t->next += 4;
        t->objects.emplace(v, Bitmap{std::make_shared<Surface>(1, 1), nullptr, true});
        t->defaultBitmap = reinterpret_cast<HBITMAP>(v);
        return t;
    }();
    return *table;
}

template <class T>
T* Find(const void* handle) {
    auto& objects = TheTable().objects;
    auto it = objects.find(Key(handle));
    if (it == objects.end()) return nullptr;
    return std::get_if<T>(&it->second);
}

template <class H>
H Insert(Object object) {
    Table& t = TheTable();
    std::uintptr_t v = t.next;
    t.next += 4;
    t.objects.emplace(v, std::move(object));
    return reinterpret_cast<H>(v);
}

// The pixels a DC reads and writes, or null.
Surface* SurfaceOf(const DC& dc) {
    if (dc.kind != DC::Kind::Memory) return dc.target.get();
    Bitmap* bmp = Find<Bitmap>(dc.bitmap);
    return bmp ? bmp->surface.get() : nullptr;
}

Surface* SurfaceOf(HDC hdc) {
    DC* dc = Find<DC>(hdc);
    return dc ? SurfaceOf(*dc) : nullptr;
}

HDC NewMemoryDC() {
    DC dc;
    dc.kind = DC::Kind::Memory;
    dc.bitmap = TheTable().defaultBitmap;
    dc.brush = reinterpret_cast<HBRUSH>(TheTable().stock[WHITE_BRUSH]);
    return Insert<HDC>(dc);
}

void Unselect(DC& dc) {
    if (Bitmap* bmp = Find<Bitmap>(dc.bitmap); bmp && !bmp->stock) bmp->selectedInto = nullptr;
    dc.bitmap = nullptr;
}

}  // namespace

std::mutex& GdiMutex() {
    struct Lock {
        std::mutex mutex;
    };
    return base::ProcessWide<Lock>().mutex;
}

void Surface::Resize(int w, int h) {
    Pixels grown(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < std::min(h, height); ++y)
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width, std::min(w, width),
                    grown.begin() + static_cast<std::ptrdiff_t>(y) * w);
    pixels = std::move(grown);
    width = w;
    height = h;
}

std::shared_ptr<Surface> NewWindowSurface(HWND window, int width, int height) {
    auto s = NewScreenSurface(std::max(width, 0), std::max(height, 0));
    s->window = window;
    return s;
}

HDC CreateWindowDC(const std::shared_ptr<Surface>& surface) {
    std::lock_guard lock(GdiMutex());
    return OrNoMemory(
        [&] {
            DC dc;
            dc.kind = DC::Kind::Window;
            dc.target = surface;
            dc.brush = reinterpret_cast<HBRUSH>(TheTable().stock[WHITE_BRUSH]);
            return Insert<HDC>(dc);
        },
        HDC{});
}

bool FillWithBrush(HDC hdc, HBRUSH brush) {
    std::lock_guard lock(GdiMutex());
    Surface* s = SurfaceOf(hdc);
    Brush* b = Find<Brush>(brush);
    if (!s || !b || !b->color) return false;
    std::fill(s->pixels.begin(), s->pixels.end(), *b->color);
    if (s->window) Present(*s);
    return true;
}

void Present(Surface& s) {
    if (s.backend && s.native) s.backend->Present(s.native, s.pixels.data(), s.width, s.height);
}

HICON RegisterIcon(IconImage image) {
    std::lock_guard lock(GdiMutex());
    return OrNoMemory([&] { return Insert<HICON>(Icon{std::move(image)}); }, HICON{});
}

std::optional<IconImage> IconOf(HICON icon) {
    std::lock_guard lock(GdiMutex());
    Icon* i = Find<Icon>(icon);
    if (!i) return std::nullopt;
    return OrNoMemory([&] { return std::optional<IconImage>(i->image); },
                      std::optional<IconImage>());
}

std::optional<PixelTarget> TargetOf(HDC hdc) {
    std::lock_guard lock(GdiMutex());
    DC* dc = Find<DC>(hdc);
    if (!dc || dc->kind != DC::Kind::Memory) return std::nullopt;
    Bitmap* bmp = Find<Bitmap>(dc->bitmap);
    if (!bmp || bmp->stock) return std::nullopt;
    Surface& s = *bmp->surface;
    return PixelTarget{s.pixels.data(), s.width, s.height, s.width};
}

}  // namespace ce::gdi

using namespace ce::gdi;

HGDIOBJ GetStockObject(int i) {
    std::lock_guard lock(GdiMutex());
    if (i < WHITE_BRUSH || i > NULL_BRUSH) return nullptr;
    return TheTable().stock[i];
}

HDC ce::gdi::ScreenDC() {
    std::lock_guard lock(GdiMutex());
    return OrNoMemory(
        [] {
            DC dc;
            dc.kind = DC::Kind::Screen;
            dc.target = TheTable().screen;
            dc.brush = reinterpret_cast<HBRUSH>(TheTable().stock[WHITE_BRUSH]);
            return Insert<HDC>(dc);
        },
        HDC{});
}

int ce::gdi::ReleaseWindowDC(HDC hDC) {
    std::lock_guard lock(GdiMutex());
    DC* dc = Find<DC>(hDC);
    if (!dc || dc->kind == DC::Kind::Memory) return 0;
    TheTable().objects.erase(Key(hDC));
    return 1;
}

HDC CreateCompatibleDC(HDC hdc) {
    std::lock_guard lock(GdiMutex());
    if (hdc && !Find<DC>(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return OrNoMemory(NewMemoryDC, HDC{});
}

BOOL DeleteDC(HDC hdc) {
    std::lock_guard lock(GdiMutex());
    DC* dc = Find<DC>(hdc);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Unselect(*dc);
    TheTable().objects.erase(Key(hdc));
    return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
    std::lock_guard lock(GdiMutex());
    if (!Find<DC>(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Caveat: every bitmap is 32 bits per pixel, also one made compatible with a memory DC
    // that still holds its 1x1 default bitmap (monochrome on the device).
    if (cx <= 0 || cy <= 0 || static_cast<long long>(cx) * cy > (1LL << 28)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OrNoMemory(
        [&] {
            return Insert<HBITMAP>(Bitmap{std::make_shared<Surface>(cx, cy), nullptr, false});
        },
        HBITMAP{});
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    std::lock_guard lock(GdiMutex());
    DC* dc = Find<DC>(hdc);
    if (!dc) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (Bitmap* bmp = Find<Bitmap>(h)) {
        HBITMAP hbm = reinterpret_cast<HBITMAP>(h);
        // Only a memory DC holds a bitmap, and a bitmap sits in one DC at a time.
        if (dc->kind != DC::Kind::Memory) return nullptr;
        if (bmp->stock ? false : (bmp->selectedInto && bmp->selectedInto != hdc)) return nullptr;
        HBITMAP previous = dc->bitmap;
        if (previous == hbm) return reinterpret_cast<HGDIOBJ>(previous);
        Unselect(*dc);
        dc->bitmap = hbm;
        if (!bmp->stock) bmp->selectedInto = hdc;
        return reinterpret_cast<HGDIOBJ>(previous);
    }
    if (Find<Brush>(h)) {
        HGDIOBJ previous = reinterpret_cast<HGDIOBJ>(dc->brush);
        dc->brush = reinterpret_cast<HBRUSH>(h);
        return previous;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

BOOL DeleteObject(HGDIOBJ ho) {
    std::lock_guard lock(GdiMutex());
    Table& t = TheTable();
    auto it = t.objects.find(Key(ho));
    if (it == t.objects.end() || std::holds_alternative<DC>(it->second) ||
        std::holds_alternative<Icon>(it->second)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto* bmp = std::get_if<Bitmap>(&it->second)) {
        if (bmp->stock) return TRUE;
        if (bmp->selectedInto) return FALSE;  // still in a DC: the device refuses too
    }
    if (auto* brush = std::get_if<Brush>(&it->second)) {
        if (brush->stock) return TRUE;
        for (auto& [key, object] : t.objects)
            if (auto* dc = std::get_if<DC>(&object);
                dc && dc->brush == reinterpret_cast<HBRUSH>(ho))
                return FALSE;
    }
    t.objects.erase(it);
    return TRUE;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
    std::lock_guard lock(GdiMutex());
    Surface* dst = SurfaceOf(hdc);
    Surface* src = SurfaceOf(hdcSrc);
    if (!dst || !src) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (rop != SRCCOPY || cx < 0 || cy < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Clip the rectangle to both surfaces, moving source and destination together. 64-bit
    // arithmetic: the program's coordinates may be anything.
    long long dx = x, dy = y, sx = x1, sy = y1, w = cx, h = cy;
    auto clipLow = [](long long& a, long long& b, long long& len) {
        if (a < 0) {
            b -= a;
            len += a;
            a = 0;
        }
    };
    clipLow(dx, sx, w);
    clipLow(sx, dx, w);
    clipLow(dy, sy, h);
    clipLow(sy, dy, h);
    w = std::min({w, dst->width - dx, src->width - sx});
    h = std::min({h, dst->height - dy, src->height - sy});
    if (w > 0 && h > 0) {
        const bool overlap = dst == src && sy < dy;
        for (long long row = 0; row < h; ++row) {
            long long r = overlap ? h - 1 - row : row;  // same surface moved down: bottom first
            const std::uint32_t* from = src->pixels.data() + (sy + r) * src->width + sx;
            std::uint32_t* to = dst->pixels.data() + (dy + r) * dst->width + dx;
            std::memmove(to, from, static_cast<std::size_t>(w) * sizeof(std::uint32_t));
        }
    }
    if (dst->window) {
        Present(*dst);
        // The pixels are there; only the copy kept of the frame may find no memory.
        return OrNoMemory(
            [&] {
                RecordFrame(*dst);
                return TRUE;
            },
            FALSE);
    }
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
    std::lock_guard lock(GdiMutex());
    Surface* s = SurfaceOf(hdc);
    if (!s || x < 0 || y < 0 || x >= s->width || y >= s->height) return CLR_INVALID;
    std::uint32_t p = s->pixels[static_cast<std::size_t>(y) * s->width + x];
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}
