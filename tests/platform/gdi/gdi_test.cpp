// Device contexts, bitmaps and block transfers; frames saved as PNG; resources.
#include <png.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "device_fixture.h"
#include "gdi/gdi_surface.h"

namespace {

using GdiTest = testing_support::DeviceTest;

// A memory DC holding a new bitmap of the given size.
struct MemoryDC {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    // The bitmap the new DC held before, put back in the destructor because a selected bitmap
    // cannot be deleted.
    HGDIOBJ previous = nullptr;
    // The screen DC is only needed to make the compatible DC and bitmap, so it is released at
    // once.
    MemoryDC(int w, int h) {
        HDC screen = GetDC(nullptr);
        dc = CreateCompatibleDC(screen);
        bitmap = CreateCompatibleBitmap(screen, w, h);
        previous = SelectObject(dc, bitmap);
        ReleaseDC(nullptr, screen);
    }
    // The order matters: deselect first, since DeleteObject fails on a bitmap still selected.
    ~MemoryDC() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Fills every pixel with a value made from its position.
    void Pattern() {
        // The value gives red x+1 and blue y+1, so pixel (1,0) is 0x20001, which is RGB(2,0,1).
        // Rows are indexed by stride, which can exceed the width.
        auto t = ce::gdi::TargetOf(dc);
        for (int y = 0; y < t->height; ++y)
            for (int x = 0; x < t->width; ++x)
                t->pixels[y * t->stride + x] =
                    static_cast<std::uint32_t>(0x10000 * (x + 1) + y + 1);
    }
};

// Turns a 0x00RRGGBB pixel into a COLORREF.
COLORREF AsColor(std::uint32_t p) { return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF); }

TEST_F(GdiTest, BitBltClipsToBothSurfaces) {
    struct Case {
        const char* name;
        int x, y, cx, cy, x1, y1;
    };
    const Case cases[] = {
        {"inside", 1, 1, 2, 2, 0, 0},
        {"beyond the destination's right and bottom", 3, 2, 10, 10, 0, 0},
        {"negative destination", -2, -1, 4, 4, 0, 0},
        {"negative source", 0, 0, 4, 4, -3, -2},
        {"source beyond its edge", 0, 0, 6, 6, 4, 3},
        {"entirely outside", 9, 9, 2, 2, 0, 0},
        {"huge sizes", -2147483647, 0, 2147483647, 2147483647, 0, 0},
        {"empty", 0, 0, 0, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh DCs per case, so no case sees an earlier one's pixels; a new destination starts
        // black.
        MemoryDC src(5, 4), dst(4, 3);
        src.Pattern();
        ASSERT_TRUE(BitBlt(dst.dc, c.x, c.y, c.cx, c.cy, src.dc, c.x1, c.y1, SRCCOPY));
        // Every destination pixel: the source pixel it maps to when both lie inside, else black.
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 4; ++x) {
                // long long keeps x - c.x in range in the huge case, where c.x is -2147483647.
                long long sx = static_cast<long long>(x) - c.x + c.x1;
                long long sy = static_cast<long long>(y) - c.y + c.y1;
                // Huge case: -2147483647 + 2147483647 = 0, so the rect ends at x 0 and every
                // destination pixel stays black. Negative destination: the rect covers x -2..1 and
                // y -1..2, and destination (0,0) maps to source (2,1).
                bool inRect = x >= c.x && y >= c.y &&
                              static_cast<long long>(x) < 0LL + c.x + c.cx &&
                              static_cast<long long>(y) < 0LL + c.y + c.cy;
                bool inSource = sx >= 0 && sy >= 0 && sx < 5 && sy < 4;
                COLORREF want = inRect && inSource
                                    ? GetPixel(src.dc, static_cast<int>(sx), static_cast<int>(sy))
                                    : RGB(0, 0, 0);
                EXPECT_EQ(GetPixel(dst.dc, x, y), want) << "at " << x << "," << y;
            }
        }
    }
    MemoryDC a(2, 2);
    a.Pattern();
    EXPECT_EQ(GetPixel(a.dc, 1, 0), AsColor(0x20001));
    // x 2 lies outside the 2-pixel-wide bitmap.
    EXPECT_EQ(GetPixel(a.dc, 2, 0), CLR_INVALID);
    EXPECT_EQ(GetPixel(a.dc, -1, 0), CLR_INVALID);
    // A raster operation other than SRCCOPY is refused.
    EXPECT_FALSE(BitBlt(a.dc, 0, 0, 1, 1, a.dc, 0, 0, 0x00EE0086 /* SRCPAINT */));
}

// The source rect (0,0)-(1,1) overlaps its destination at (1,1). The result must match a copy
// taken before writing, even though (1,1) is written before it is read for (2,2).
TEST_F(GdiTest, BitBltWithinOneSurfaceMovesLikeACopy) {
    MemoryDC m(3, 3);
    m.Pattern();
    std::uint32_t before[9];
    // A copy of the Target, but its pixels still point into the bitmap, so the reads below see the
    // transfer.
    auto t = *ce::gdi::TargetOf(m.dc);
    std::copy_n(t.pixels, 9, before);
    ASSERT_TRUE(BitBlt(m.dc, 1, 1, 2, 2, m.dc, 0, 0, SRCCOPY));
    for (int y = 1; y < 3; ++y)
        for (int x = 1; x < 3; ++x)
            EXPECT_EQ(t.pixels[y * 3 + x], before[(y - 1) * 3 + (x - 1)]) << x << "," << y;
}

TEST_F(GdiTest, StaleAndWrongHandlesFailCleanly) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 4, 4);
    ASSERT_NE(dc, nullptr);
    ASSERT_NE(bmp, nullptr);
    // The screen is 800 by 480, so 799,479 is its last pixel and x 800 lies outside.
    EXPECT_EQ(GetPixel(screen, 799, 479), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(screen, 800, 479), CLR_INVALID);

    // A new memory DC holds a default bitmap, handed back by the first SelectObject.
    HGDIOBJ original = SelectObject(dc, bmp);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(GetPixel(dc, 3, 3), RGB(0, 0, 0)) << "a new bitmap is black";
    // A bitmap sits in one DC at a time and cannot go while selected.
    HDC other = CreateCompatibleDC(screen);
    // bmp is already selected into dc, so another DC cannot take it.
    EXPECT_EQ(SelectObject(other, bmp), nullptr);
    EXPECT_FALSE(DeleteObject(bmp));
    // Putting the original back returns bmp, which then can be deleted.
    EXPECT_EQ(SelectObject(dc, original), reinterpret_cast<HGDIOBJ>(bmp));
    EXPECT_TRUE(DeleteObject(bmp));
    EXPECT_TRUE(DeleteDC(dc));

    // Every call on the stale handles fails without harm.
    SetLastError(0xdeadbeef);
    // A second DeleteDC on the same handle fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(DeleteDC(dc));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(DeleteObject(bmp));
    EXPECT_EQ(SelectObject(other, bmp), nullptr);
    EXPECT_EQ(SelectObject(dc, GetStockObject(BLACK_BRUSH)), nullptr);
    EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);
    EXPECT_FALSE(BitBlt(other, 0, 0, 1, 1, dc, 0, 0, SRCCOPY));
    EXPECT_EQ(CreateCompatibleBitmap(dc, 4, 4), nullptr);
    EXPECT_EQ(CreateCompatibleDC(dc), nullptr);
    EXPECT_FALSE(ce::gdi::TargetOf(dc).has_value());
    // Made-up values and handles of the wrong kind.
    for (std::uintptr_t v : {std::uintptr_t{1}, std::uintptr_t{0x40000001}, ~std::uintptr_t{0}}) {
        HDC bogus = reinterpret_cast<HDC>(v);
        EXPECT_EQ(GetPixel(bogus, 0, 0), CLR_INVALID);
        EXPECT_FALSE(DeleteDC(bogus));
        EXPECT_FALSE(DeleteObject(reinterpret_cast<HGDIOBJ>(v)));
    }
    // A DC handle passed where a GDI object is wanted.
    EXPECT_EQ(SelectObject(other, reinterpret_cast<HGDIOBJ>(other)), nullptr);
    // Zero and negative widths are refused.
    EXPECT_EQ(CreateCompatibleBitmap(screen, 0, 5), nullptr);
    EXPECT_EQ(CreateCompatibleBitmap(screen, -1, 5), nullptr);
    // Stock objects survive deletion.
    EXPECT_TRUE(DeleteObject(GetStockObject(WHITE_BRUSH)));
    // WHITE_BRUSH can still be selected after DeleteObject reported success.
    EXPECT_NE(SelectObject(other, GetStockObject(WHITE_BRUSH)), nullptr);
    // There is no stock object one past NULL_BRUSH.
    EXPECT_EQ(GetStockObject(NULL_BRUSH + 1), nullptr);
    DeleteDC(other);
    ReleaseDC(nullptr, screen);
}

TEST_F(GdiTest, TargetOfGivesTheSelectedBitmapsPixels) {
    HDC dc = CreateCompatibleDC(nullptr);
    // A new DC has only its default bitmap, for which TargetOf gives nothing.
    EXPECT_FALSE(ce::gdi::TargetOf(dc).has_value()) << "only the default bitmap";
    HBITMAP bmp = CreateCompatibleBitmap(dc, 7, 3);
    SelectObject(dc, bmp);
    auto t = ce::gdi::TargetOf(dc);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->width, 7);
    EXPECT_EQ(t->height, 3);
    ASSERT_GE(t->stride, 7);
    // Row 2, column 6 through the stride; GetPixel sees the write.
    t->pixels[2 * t->stride + 6] = 0x123456;
    EXPECT_EQ(GetPixel(dc, 6, 2), RGB(0x12, 0x34, 0x56));
    // The screen DC has no bitmap target.
    EXPECT_FALSE(ce::gdi::TargetOf(GetDC(nullptr)).has_value());
    DeleteDC(dc);
    DeleteObject(bmp);
}

LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProcW(h, m, w, l);
}

// The pixels of a PNG file, 0x00RRGGBB, read independently of the code under test.
std::vector<std::uint32_t> ReadPng(const std::string& path, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // An empty vector on failure makes the caller's size checks fail.
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Three bytes per pixel, with any alpha dropped.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows are packed, 3 * width bytes each.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    // For example, bytes FF 00 00 become 0xFF0000.
    std::vector<std::uint32_t> out(rgb.size() / 3);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = (std::uint32_t{rgb[3 * i]} << 16) | (std::uint32_t{rgb[3 * i + 1]} << 8) |
                 rgb[3 * i + 2];
    return out;
}

TEST_F(GdiTest, EveryTransferOntoAWindowIsAFrameSavedAsPng) {
    // The frames folder is set and configured before any window exists.
    settings.frames = (root / "frames").string();
    std::filesystem::create_directories(settings.frames);
    ce::host::Configure(settings);
    WNDCLASSW wc{};
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = u"FRAMED";
    // static, so the class is registered once in the process however often the test runs.
    static const ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
    HWND h = CreateWindowExW(0, u"FRAMED", u"framed", 0, 0, 0, 20, 10, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(h, nullptr);
    // No frame exists before any transfer onto the window.
    EXPECT_FALSE(ce::host::LastFrame(h).has_value());

    MemoryDC buffer(20, 10);
    MemoryDC red(5, 5);
    std::fill_n(ce::gdi::TargetOf(red.dc)->pixels, 25, 0xFF0000u);
    BitBlt(buffer.dc, 0, 0, 5, 5, red.dc, 0, 0, SRCCOPY);  // memory to memory: no frame
    // A total over all windows, taken as a baseline because other tests may have made frames.
    const unsigned long before = ce::host::FrameCount();

    HDC win = GetDC(h);
    // First frame: the buffer, with red at 0..4 by 0..4 and black elsewhere.
    ASSERT_TRUE(BitBlt(win, 0, 0, 20, 10, buffer.dc, 0, 0, SRCCOPY));
    // Second frame: the whole 20 by 10 client area, with red now also at x 15..19, y 5..9.
    ASSERT_TRUE(BitBlt(win, 15, 5, 5, 5, red.dc, 0, 0, SRCCOPY));
    ReleaseDC(h, win);
    EXPECT_EQ(ce::host::FrameCount(h), 2u);
    EXPECT_EQ(ce::host::FrameCount(), before + 2);

    int w = 0, hgt = 0;
    auto first = ReadPng(settings.frames + "/frame-000001.png", w, hgt);
    auto second = ReadPng(settings.frames + "/frame-000002.png", w, hgt);
    ASSERT_EQ(second.size(), 200u) << "the whole client area";
    EXPECT_EQ(w, 20);
    EXPECT_EQ(hgt, 10);
    // Index y*20 + x: (4,4) is the red block's last pixel, and (0,9) and (19,9) are black.
    EXPECT_EQ(first[0], 0xFF0000u);
    EXPECT_EQ(first[4 * 20 + 4], 0xFF0000u);
    EXPECT_EQ(first[9 * 20], 0u);
    EXPECT_EQ(first[9 * 20 + 19], 0u);
    // (19,9) turned red with the second transfer; (14,4) stays black.
    EXPECT_EQ(second[9 * 20 + 19], 0xFF0000u);
    EXPECT_EQ(second[4 * 20 + 14], 0u);
    EXPECT_FALSE(std::filesystem::exists(settings.frames + "/frame-000003.png"));
    auto last = ce::host::LastFrame(h);
    ASSERT_TRUE(last.has_value());
    // LastFrame keeps the same row-major 0x00RRGGBB pixels as the second PNG.
    EXPECT_EQ(last->pixels, second);
    DestroyWindow(h);
}

const WCHAR kTitle[] = u"Updater";
const std::uint8_t kIcon[2 * 1 * 3] = {0x01, 0x02, 0x03, 0xFF, 0x00, 0x80};
const ce::StringResource kStrings[] = {{1, kTitle}, {2, u"UPDATER"}};
const ce::IconResource kIcons[] = {{101, 2, 1, kIcon}};
// The table's address serves as the module handle (see the resources test).
const ce::ModuleResources kResources{kStrings, kIcons};

// For its life, the process may map only about `room` more bytes than it has mapped now.
class AddressSpaceLimit {
  public:
    // VmSize in /proc/self/status is in kB. The soft limit becomes mappedKb * 1024 + room, and the
    // hard limit is kept so the destructor can raise it back. Set() is false when VmSize is not
    // found or setrlimit fails.
    explicit AddressSpaceLimit(rlim_t room) {
        getrlimit(RLIMIT_AS, &before_);
        std::ifstream status("/proc/self/status");
        rlim_t mappedKb = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) mappedKb = std::stoull(line.substr(7));
        rlimit limit = before_;
        limit.rlim_cur = mappedKb * 1024 + room;
        set_ = mappedKb > 0 && setrlimit(RLIMIT_AS, &limit) == 0;
    }
    // Restores the limit saved at construction.
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &before_); }
    bool Set() const { return set_; }

  private:
    rlimit before_{};
    bool set_ = false;
};

// A screen short of memory: the calls that need it fail as documented (null or FALSE, 8), a
// window whose pixels do not fit exists all the same, and nothing throws.
TEST_F(GdiTest, CallsShortOfMemoryFailAsDocumented) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"NOMEMORY";
    static const ATOM atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
    HWND shown = CreateWindowExW(0, u"NOMEMORY", u"shown", 0, 0, 0, 800, 480, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(shown, nullptr);
    MemoryDC source(4, 4);
    source.Pattern();
    HDC onWindow = GetDC(shown);
    HDC screen = GetDC(nullptr);
    HWND unshown = nullptr;
    {
        // Room for the tables' small entries, none for a screen's 1.5 MB.
        AddressSpaceLimit limit(256 * 1024);
        // Without the limit, the failures below would not occur.
        ASSERT_TRUE(limit.Set());
        SetLastError(0);
        // 800 * 480 * 4 = 1,536,000 bytes, far over the 256 KiB of room.
        EXPECT_EQ(CreateCompatibleBitmap(screen, 800, 480), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        // The pixels arrive; the copy of the frame that the window keeps does not.
        SetLastError(0);
        // FALSE with ERROR_NOT_ENOUGH_MEMORY, although the pixels arrive (checked after the
        // limit).
        EXPECT_FALSE(BitBlt(onWindow, 0, 0, 4, 4, source.dc, 0, 0, SRCCOPY));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        // Created under the limit, but checked only after the limit is lifted.
        unshown = CreateWindowExW(0, u"NOMEMORY", u"unshown", 0, 0, 0, 800, 480, nullptr, nullptr,
                                  nullptr, nullptr);
    }
    EXPECT_NE(unshown, nullptr);
    RECT r{};
    EXPECT_TRUE(GetClientRect(unshown, &r));
    EXPECT_EQ(r.right, 800);
    // Pattern at (1,1): 0x10000*2 + 2 = 0x20002, which is RGB(2,0,2).
    EXPECT_EQ(GetPixel(onWindow, 1, 1), RGB(2, 0, 2)) << "the transfer itself took place";
    ReleaseDC(nullptr, screen);
    ReleaseDC(shown, onWindow);
    DestroyWindow(unshown);
    DestroyWindow(shown);
#endif
}

TEST_F(GdiTest, StringsAndIconsComeFromTheProgramsResources) {
    // The resource table's address itself is used as the instance handle.
    HINSTANCE inst = reinterpret_cast<HINSTANCE>(const_cast<ce::ModuleResources*>(&kResources));
    struct Case {
        UINT id;
        int size;
        int result;
        std::u16string text;
    };
    // Size 7 leaves room for six chars plus the terminator, giving "Update". Size 1 holds only the
    // terminator, so the result is 0. Missing id 3 also returns 0 and leaves an empty string.
    const Case cases[] = {
        {1, 100, 7, u"Updater"}, {2, 8, 7, u"UPDATER"}, {1, 7, 6, u"Update"},
        {1, 1, 0, u""},          {3, 100, 0, u""},
    };
    for (const Case& c : cases) {
        WCHAR buf[101];
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(LoadStringW(inst, c.id, buf, c.size), c.result) << c.id << "/" << c.size;
        EXPECT_EQ(std::u16string(buf), c.text);
        // The slot just past the given size stays untouched.
        EXPECT_EQ(buf[c.size], u'#') << "nothing written past the buffer";
    }
    const WCHAR* lent = nullptr;
    // With size 0, the buffer receives a pointer to the stored string itself, not a copy, and the
    // result is its length, 7.
    EXPECT_EQ(LoadStringW(inst, 1, reinterpret_cast<LPWSTR>(&lent), 0), 7);
    EXPECT_EQ(lent, kTitle);

    HICON icon = LoadIconW(inst, MAKEINTRESOURCE(101));
    ASSERT_NE(icon, nullptr);
    // Loading the same id again gives the same handle.
    EXPECT_EQ(LoadIconW(inst, MAKEINTRESOURCE(101)), icon);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadIconW(inst, MAKEINTRESOURCE(102)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // A null instance has no resources.
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCE(101)), nullptr);
}

}  // namespace
