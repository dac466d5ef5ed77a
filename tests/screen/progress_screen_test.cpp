// The progress screen composed on a headless display and checked by its pixels: five solid
// pictures in their places, the gauge cycle, and what missing or damaged pictures leave behind.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/MainWindow.h"
#include "ce/ce.h"
#include "device_fixture.h"
#include "patience.h"
#include "screen/ProgressScreen.h"
#include "test_jpeg.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Near;
using testing_support::SolidJpeg;

constexpr char kImageFolder[] = "\\ResidentFlash\\Kestrova\\image\\";
constexpr std::uint32_t kBackground = 0x1E3A5F;
constexpr std::uint32_t kCentral = 0xF0A030;
constexpr std::uint32_t kGauge[3] = {0xD02020, 0x20C040, 0x2060E0};
constexpr std::uint32_t kBlack = 0x000000;
constexpr int kTolerance = 6;

const char* const kFiles[5] = {"update_bg.jpg", "autoupdate_img.jpg", "update_gage_01.jpg",
                               "update_gage_02.jpg", "update_gage_03.jpg"};

int erases = 0;

// The screen's messages go to the program's own window procedure, so that a change in how it
// paints, erases or animates shows here. Creation builds the screen as the program's does, but
// starts no update; destruction is left to the default procedure, which writes no banner.
LRESULT TestWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            CreateBackBuffer(hWnd);
            LoadProgressImages();
            return 0;
        case WM_ERASEBKGND:
            ++erases;
            return MainWndProc(hWnd, message, wParam, lParam);
        case WM_PAINT:
        case WM_TIMER:
            return MainWndProc(hWnd, message, wParam, lParam);
        default:
            return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

class ProgressScreenTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        debugOut = root / "debug-out.txt";
        settings.debugOut = debugOut.string();
        ce::host::Configure(settings);
        erases = 0;
        static const ATOM registered = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = TestWndProc;
            wc.lpszClassName = TEXT("ProgressScreenTest");
            wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
            return RegisterClassW(&wc);
        }();
        ASSERT_NE(registered, 0);
    }

    void TearDown() override {
        if (windowDC) ReleaseDC(window, windowDC);
        if (window) DestroyWindow(window);
        DeviceTest::TearDown();
    }

    // The five pictures in solid colours; `skip` leaves one out.
    void WritePictures(int skip = -1) {
        const std::uint32_t colours[5] = {kBackground, kCentral, kGauge[0], kGauge[1], kGauge[2]};
        const int sizes[5][2] = {{800, 480}, {563, 220}, {546, 16}, {546, 16}, {546, 16}};
        for (int i = 0; i < 5; ++i)
            if (i != skip)
                WriteFile(std::string(kImageFolder) + kFiles[i],
                          SolidJpeg(sizes[i][0], sizes[i][1], colours[i]));
    }

    // Creates, shows and paints the window as the program's start-up does.
    void Start() {
        window = CreateWindowExW(0, TEXT("ProgressScreenTest"), TEXT("Updater"), WS_VISIBLE, 0, 0,
                                 800, 480, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        ShowWindow(window, SW_SHOW);
        UpdateWindow(window);
        windowDC = GetDC(window);
    }

    // One tick of the animation timer, then the paint it asks for.
    void TickAndPaint(int ticks = 1) {
        for (int i = 0; i < ticks; ++i) SendMessageW(window, WM_TIMER, ANIMATION_TIMER_ID, 0);
        UpdateWindow(window);
    }

    std::uint32_t Screen(int x, int y) const {
        const COLORREF c = GetPixel(windowDC, x, y);
        return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
    }

    // The gauge frame (1 to 3) on the screen, 0 when none of them.
    int GaugeShown() const {
        for (int i = 0; i < 3; ++i)
            if (Near(Screen(400, 350), kGauge[i], kTolerance)) return i + 1;
        return 0;
    }

    std::string DebugOutput() const { return testing_support::ReadHostFile(debugOut); }

    fs::path debugOut;
    HWND window = nullptr;
    HDC windowDC = nullptr;
};

struct Probe {
    int x, y;
    std::uint32_t colour;
};

void ExpectPixels(const std::vector<Probe>& probes,
                  const std::function<std::uint32_t(int, int)>& at) {
    for (const Probe& p : probes)
        EXPECT_TRUE(Near(at(p.x, p.y), p.colour, kTolerance))
            << "(" << p.x << ", " << p.y << "): " << std::hex << at(p.x, p.y) << " wanted "
            << p.colour;
}

// The rectangles' edges, inside and just outside (right and bottom are exclusive).
const std::vector<Probe> kComposition = {
    {0, 0, kBackground},     {799, 479, kBackground}, {113, 200, kBackground},
    {677, 200, kBackground}, {400, 108, kBackground}, {400, 329, kBackground},
    {114, 109, kCentral},    {676, 328, kCentral},    {400, 220, kCentral},
    {127, 350, kBackground}, {674, 350, kBackground}, {400, 342, kBackground},
    {400, 359, kBackground}, {128, 343, kGauge[0]},   {673, 358, kGauge[0]},
};

// Reads a saved frame back: 0x00RRGGBB per pixel.
std::vector<std::uint32_t> ReadPng(const fs::path& file, int& width, int& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (rgb[3 * i] << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
    return pixels;
}

TEST_F(ProgressScreenTest, FirstPaintComposesAllPicturesInOneFrame) {
    const fs::path frames = root / "frames";
    fs::create_directories(frames);
    settings.frames = frames.string();
    ce::host::Configure(settings);
    WritePictures();
    Start();

    ExpectPixels(kComposition, [this](int x, int y) { return Screen(x, y); });
    EXPECT_EQ(GaugeShown(), 1);
    EXPECT_EQ(DebugOutput(), "");
    for (int i = 0; i < PROGRESS_IMAGE_COUNT; ++i) {
        ASSERT_NE(GetProgressSurface(i), nullptr);
        EXPECT_EQ(GetProgressSurface(i)->IsValid(), 1);
    }

    // The window received exactly one transfer: the whole composed screen.
    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(frames)) saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].filename(), "frame-000001.png");
    int width = 0, height = 0;
    const std::vector<std::uint32_t> frame = ReadPng(saved[0], width, height);
    ASSERT_EQ(width, 800);
    ASSERT_EQ(height, 480);
    ExpectPixels(kComposition, [&](int x, int y) { return frame[y * 800 + x]; });
}

TEST_F(ProgressScreenTest, PictureOfAnotherSizeFillsItsRectangle) {
    WritePictures();
    // 100x40, left half orange, right half purple: enlarged to 563x220 at (114, 109).
    WriteFile(std::string(kImageFolder) + "autoupdate_img.jpg",
              testing_support::MakeJpeg(100, 40,
                                        [](int x, int) { return x < 50 ? kCentral : 0x8030C0u; }));
    Start();
    ExpectPixels({{114, 109, kCentral},
                  {380, 328, kCentral},
                  {412, 109, 0x8030C0u},
                  {676, 328, 0x8030C0u},
                  {113, 109, kBackground},
                  {677, 328, kBackground},
                  {114, 108, kBackground},
                  {676, 329, kBackground}},
                 [this](int x, int y) { return Screen(x, y); });
}

TEST_F(ProgressScreenTest, GaugeCyclesThroughItsThreeFrames) {
    WritePictures();
    Start();
    ASSERT_EQ(GaugeShown(), 1);
    erases = 0;
    const struct {
        int ticks;        // timer ticks before the paint
        int shown;        // gauge frame on the screen after it
        BYTE indexAfter;  // GaugeFrame after the paint
    } steps[] = {
        {1, 2, 1}, {1, 3, 2}, {1, 1, 0},  // 1, 2, 3, 1: the index 3 is never painted
        {2, 3, 2},                        // two ticks, one paint: frame 3
        {2, 1, 0},                        // index 4 is out of range: back to frame 1
    };
    for (const auto& step : steps) {
        TickAndPaint(step.ticks);
        EXPECT_EQ(GaugeShown(), step.shown) << "after " << step.ticks << " tick(s)";
        EXPECT_EQ(GetGaugeFrame(), step.indexAfter);
        // Background and central picture stay in place on every frame.
        ExpectPixels({{10, 10, kBackground}, {400, 220, kCentral}},
                     [this](int x, int y) { return Screen(x, y); });
    }
    // The timer invalidates without erasing.
    EXPECT_EQ(erases, 0);
}

TEST_F(ProgressScreenTest, AnimationTimerDrivesTheGaugeOnThePlatformClock) {
    WritePictures();
    Start();
    ASSERT_NE(SetTimer(window, ANIMATION_TIMER_ID, ANIMATION_PERIOD_MS, nullptr), 0u);
    // Should a due timer never arrive, a WM_NULL ends the wait and the test fails instead of
    // hanging.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, testing_support::Patience(), [&] { return finished; }))
            PostMessageW(window, WM_NULL, 0, 0);
    });
    for (int expected : {2, 3, 1}) {
        clock.Advance(ANIMATION_PERIOD_MS);
        MSG timer{}, paint{};
        GetMessageW(&timer, nullptr, 0, 0);
        EXPECT_EQ(timer.message, static_cast<UINT>(WM_TIMER));
        EXPECT_EQ(timer.wParam, static_cast<WPARAM>(ANIMATION_TIMER_ID));
        if (timer.message != WM_TIMER) break;
        DispatchMessageW(&timer);
        GetMessageW(&paint, nullptr, 0, 0);
        EXPECT_EQ(paint.message, static_cast<UINT>(WM_PAINT));
        if (paint.message != WM_PAINT) break;
        DispatchMessageW(&paint);
        EXPECT_EQ(GaugeShown(), expected);
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_one();
    watchdog.join();
    KillTimer(window, ANIMATION_TIMER_ID);
}

TEST_F(ProgressScreenTest, MissingGaugeFrameKeepsTheFrameBeforeAndIsReported) {
    WritePictures(3);
    Start();
    const std::string path = "\\ResidentFlash\\Kestrova\\image\\update_gage_02.jpg";
    EXPECT_EQ(DebugOutput(), "[ERROR] CreateImageFromFile Fail [ERROR] " + path +
                                 "\n[ERROR] HMemDC::SetDC Fail [ERROR] " + path + "\n");
    ASSERT_NE(GetProgressSurface(3), nullptr);
    EXPECT_EQ(GetProgressSurface(3)->IsValid(), 0);
    EXPECT_EQ(GetProgressSurface(3)->GetMemDC(), nullptr);
    const RECT& rc = GetProgressSurface(3)->GetRect();
    EXPECT_EQ((std::vector<LONG>{rc.left, rc.top, rc.right, rc.bottom}),
              (std::vector<LONG>{128, 343, 674, 359}));

    EXPECT_EQ(GaugeShown(), 1);
    TickAndPaint();
    EXPECT_EQ(GaugeShown(), 1);  // the second frame's tick
    TickAndPaint();
    EXPECT_EQ(GaugeShown(), 3);
    TickAndPaint();
    EXPECT_EQ(GaugeShown(), 1);
}

TEST_F(ProgressScreenTest, MissingBackgroundLeavesTheRestUndrawn) {
    WritePictures(0);
    Start();
    ExpectPixels(
        {{10, 10, kBlack}, {799, 479, kBlack}, {400, 220, kCentral}, {400, 350, kGauge[0]}},
        [this](int x, int y) { return Screen(x, y); });
    EXPECT_NE(DebugOutput().find("[ERROR] HMemDC::SetDC Fail [ERROR] "
                                 "\\ResidentFlash\\Kestrova\\image\\update_bg.jpg\n"),
              std::string::npos);
}

TEST_F(ProgressScreenTest, FailedComStartIsReportedAndLoadingGoesOn) {
    // COM already started in the other model: the progress screen's own start fails.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    WritePictures();
    Start();
    EXPECT_EQ(DebugOutput(), "[Card App] CoInitialize Failed!\r\n");
    EXPECT_EQ(GaugeShown(), 1);
    // The start it did not make is not ended.
    IImagingFactory* factory = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IImagingFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    if (factory) factory->Release();
    CoUninitialize();
}

// Where the demo's pictures carry words: the areas, on the screen, of a line of text.
struct WordArea {
    const char* name;
    int left, top, right, bottom;
};

// Edges between ink and paper along the area's rows: set text crosses a stroke every few pixels,
// a bar or a gradient barely ever. Ink is what stands out from the area's median brightness.
struct Strokes {
    int busiestRow = 0;  // edges on the row with the most
    int rowsWithText = 0;
};

Strokes StrokesIn(const WordArea& area, const std::function<std::uint32_t(int, int)>& at) {
    auto luma = [&](int x, int y) {
        const std::uint32_t c = at(x, y);
        return static_cast<int>(((c >> 16) & 0xFF) * 3 + ((c >> 8) & 0xFF) * 6 + (c & 0xFF)) / 10;
    };
    std::vector<int> all;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x) all.push_back(luma(x, y));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                     all.end());
    const int paper = all[all.size() / 2];
    Strokes s;
    for (int y = area.top; y < area.bottom; ++y) {
        int edges = 0;
        bool inked = false;
        for (int x = area.left; x < area.right; ++x) {
            const bool ink = std::abs(luma(x, y) - paper) > 48;
            edges += ink != inked;
            inked = ink;
        }
        s.busiestRow = std::max(s.busiestRow, edges);
        s.rowsWithText += edges >= 8;
    }
    return s;
}

// The demo device's pictures, shown by the program's own screen: where the design has words,
// the screen shows set text (strokes a few pixels apart over the line's height), not bars.
TEST_F(ProgressScreenTest, DemoDevicePicturesShowTheirWords) {
    const fs::path demo = root / "demo";
    const std::string build = std::string(UPDATER_BIN_DIR) + "/demo_device '" + demo.string() +
                              "' '" + UPDATER_BIN_DIR + "/sibling' >/dev/null";
    ASSERT_EQ(std::system(build.c_str()), 0);
    for (const char* file : kFiles)
        WriteFile(std::string(kImageFolder) + file,
                  testing_support::ReadHostFile(demo / "ResidentFlash/Kestrova/image" / file));
    Start();
    for (int i = 0; i < PROGRESS_IMAGE_COUNT; ++i) ASSERT_EQ(GetProgressSurface(i)->IsValid(), 1);

    const WordArea words[] = {
        {"title in the top bar", 76, 14, 440, 44},
        {"warning under the gauge", 128, 370, 674, 394},
        {"its Latin line", 128, 396, 674, 414},
        {"title and its Latin line on the central picture", 332, 138, 560, 200},
        {"footer", 24, 452, 360, 470},
    };
    for (const WordArea& area : words) {
        const Strokes s = StrokesIn(area, [this](int x, int y) { return Screen(x, y); });
        EXPECT_GE(s.busiestRow, 24) << area.name;
        EXPECT_GE(s.rowsWithText, 6) << area.name;
    }
    // Paper between the top bar and the heading over the central picture: no word spills.
    const Strokes gap = StrokesIn({"between the top bar and the heading", 76, 72, 700, 80},
                                  [this](int x, int y) { return Screen(x, y); });
    EXPECT_EQ(gap.rowsWithText, 0);
}

class SurfaceTest : public ProgressScreenTest {};

TEST_F(SurfaceTest, UnusablePicturesLeaveAnInvalidSurfaceAndTwoDebugLines) {
    const std::string good = SolidJpeg(64, 16, 0x808080);
    const struct {
        const char* name;
        std::string content;  // empty name: no file at all
    } cases[] = {
        {"missing", ""},
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 30)},
        {"not a jpeg", "BM this is a bitmap, or so it says"},
        {"65000 x 65000", testing_support::WithDeclaredSize(good, 65000, 65000)},
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HDC screen = GetDC(nullptr);
    for (const auto& c : cases) {
        fs::remove(debugOut);
        if (std::string(c.name) != "missing") WriteFile("\\pics\\p.jpg", c.content);
        HMemDC surface(screen, TEXT("\\pics"), TEXT("p.jpg"), 1, 2, 65, 18);
        EXPECT_EQ(surface.IsValid(), 0) << c.name;
        EXPECT_EQ(surface.GetMemDC(), nullptr) << c.name;
        EXPECT_EQ(surface.GetRect().right, 65) << c.name;
        EXPECT_EQ(DebugOutput(),
                  "[ERROR] CreateImageFromFile Fail [ERROR] \\pics\\p.jpg\n"
                  "[ERROR] HMemDC::SetDC Fail [ERROR] \\pics\\p.jpg\n")
            << c.name;
    }
    ReleaseDC(nullptr, screen);
    CoUninitialize();

    // Without COM the factory itself cannot be made.
    fs::remove(debugOut);
    WriteFile("\\pics\\p.jpg", good);
    HDC screenAgain = GetDC(nullptr);
    HMemDC noCom(screenAgain, TEXT("\\pics"), TEXT("p.jpg"), 0, 0, 64, 16);
    ReleaseDC(nullptr, screenAgain);
    EXPECT_EQ(noCom.IsValid(), 0);
    EXPECT_EQ(DebugOutput(),
              "[ERROR] CoCreateInstance Fail [ERROR] \\pics\\p.jpg\n"
              "[ERROR] HMemDC::SetDC Fail [ERROR] \\pics\\p.jpg\n");
}

}  // namespace
