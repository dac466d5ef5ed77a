// One PaintProgress (three transfers into the back buffer and one onto the window) against
// memcpy of the same bytes: the background, central and gauge surfaces and the 800x480 frame.
// Headless, no frames saved. Goal: within 2x of memcpy.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/MainWindow.h"
#include "ce/ce.h"
#include "scoped_device.h"
#include "screen/ProgressScreen.h"
#include "test_jpeg.h"

namespace {

namespace fs = std::filesystem;

std::string SolidJpeg(int width, int height, unsigned char shade) {
    return testing_support::SolidJpeg(
        width, height, shade * 0x010101u,
        {.quality = 85, .subsampling = TJSAMP_420, .accurateDct = false});
}

// Paints through the program's own window procedure; creation builds the screen as the
// program's does, without starting an update.
LRESULT BenchWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            CreateBackBuffer(hWnd);
            LoadProgressImages();
            return 0;
        case WM_PAINT:
        case WM_ERASEBKGND:
            return MainWndProc(hWnd, message, wParam, lParam);
        default:
            return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

// The progress window on a headless display with its five pictures loaded.
class Screen {
  public:
    Screen() {
        const fs::path folder = root_ / "ResidentFlash" / "Kestrova" / "image";
        fs::create_directories(folder);
        const struct {
            const char* name;
            int width, height;
        } pictures[] = {{"update_bg.jpg", 800, 480},
                        {"autoupdate_img.jpg", 563, 220},
                        {"update_gage_01.jpg", 546, 16},
                        {"update_gage_02.jpg", 546, 16},
                        {"update_gage_03.jpg", 546, 16}};
        unsigned char shade = 40;
        for (const auto& p : pictures)
            std::ofstream(folder / p.name, std::ios::binary)
                << SolidJpeg(p.width, p.height, shade += 40);

        WNDCLASSW wc{};
        wc.lpfnWndProc = BenchWndProc;
        wc.lpszClassName = TEXT("PaintBench");
        RegisterClassW(&wc);
        window = CreateWindowExW(0, TEXT("PaintBench"), TEXT("Updater"), WS_VISIBLE, 0, 0, 800, 480,
                                 nullptr, nullptr, nullptr, nullptr);
        UpdateWindow(window);
    }
    ~Screen() { DestroyWindow(window); }
    HWND window = nullptr;

  private:
    testing_support::ScopedDeviceRoot device_{"paint-bench"};
    fs::path root_ = device_.Root();
};

void BM_PaintProgress(benchmark::State& state) {
    static Screen screen;
    for (int i = 0; i < PROGRESS_IMAGE_COUNT; ++i)
        if (!GetProgressSurface(i) || !GetProgressSurface(i)->IsValid())
            state.SkipWithError("a picture did not load");
    for (auto _ : state) {
        InvalidateRect(screen.window, nullptr, FALSE);
        UpdateWindow(screen.window);
    }
    state.SetBytesProcessed(
        state.iterations() *
        static_cast<std::int64_t>((800 * 480 + 563 * 220 + 546 * 16 + 800 * 480) * 4));
}
BENCHMARK(BM_PaintProgress)->Unit(benchmark::kMicrosecond);

// The peer: the same four copies as plain memcpy between buffers of the same sizes.
void BM_MemcpySameBytes(benchmark::State& state) {
    const std::size_t frame = 800 * 480;
    std::vector<std::uint32_t> background(frame, 1), central(563 * 220, 2), gauge(546 * 16, 3);
    std::vector<std::uint32_t> buffer(frame), window(frame);
    for (auto _ : state) {
        std::memcpy(buffer.data(), background.data(), frame * 4);
        for (int y = 0; y < 220; ++y)
            std::memcpy(&buffer[(109 + y) * 800 + 114], &central[y * 563], 563 * 4);
        for (int y = 0; y < 16; ++y)
            std::memcpy(&buffer[(343 + y) * 800 + 128], &gauge[y * 546], 546 * 4);
        std::memcpy(window.data(), buffer.data(), frame * 4);
        benchmark::DoNotOptimize(window.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(
        state.iterations() *
        static_cast<std::int64_t>((800 * 480 + 563 * 220 + 546 * 16 + 800 * 480) * 4));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
