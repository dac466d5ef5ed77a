// One 800x480 transfer onto a window with frames saved (CE_FRAMES), against writing the same
// frame's raw bytes to a file: what saving a frame as PNG costs over the disk's own limit.
// Goal: a saved frame costs well under the 500 ms gauge period (under 100 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "scoped_device.h"
#include "gdi/gdi_surface.h"

namespace {

namespace fs = std::filesystem;

LRESULT BenchProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// A picture with some structure (gradients and fine detail), so that compression has work to do.
void Fill(HDC dc) {
    auto t = ce::gdi::TargetOf(dc);
    for (int y = 0; y < t->height; ++y)
        for (int x = 0; x < t->width; ++x)
            t->pixels[y * t->stride + x] = static_cast<std::uint32_t>(
                ((x * 255 / 800) << 16) | ((y * 255 / 480) << 8) | ((x ^ y) & 0x3F));
}

void BM_TransferWithFrameSaved(benchmark::State& state) {
    testing_support::ScopedDeviceRoot device("ce-frames-bench");
    device.settings.frames = device.Root().string();
    device.Configure();
    WNDCLASSW wc{};
    wc.lpfnWndProc = BenchProc;
    wc.lpszClassName = u"FRAMESBENCH";
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(0, u"FRAMESBENCH", u"bench", 0, 0, 0, 800, 480, nullptr, nullptr,
                             nullptr, nullptr);
    HDC buffer = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(buffer, 800, 480);
    SelectObject(buffer, bmp);
    Fill(buffer);
    HDC win = GetDC(h);
    for (auto _ : state) BitBlt(win, 0, 0, 800, 480, buffer, 0, 0, SRCCOPY);
    state.SetBytesProcessed(state.iterations() * 800 * 480 * 4);
    ReleaseDC(h, win);
    DestroyWindow(h);
    DeleteDC(buffer);
    DeleteObject(bmp);
}
BENCHMARK(BM_TransferWithFrameSaved)->Unit(benchmark::kMillisecond);

void BM_RawFrameWrite(benchmark::State& state) {
    testing_support::ScopedDeviceRoot device("ce-frames-bench");
    const fs::path& folder = device.Root();
    std::vector<unsigned char> rgb(800 * 480 * 3, 0x55);
    unsigned long n = 0;
    for (auto _ : state) {
        std::string path = (folder / ("raw-" + std::to_string(++n))).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(rgb.data(), 1, rgb.size(), f);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * 800 * 480 * 4);
}
BENCHMARK(BM_RawFrameWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
