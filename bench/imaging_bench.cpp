// Decoding the progress screen's five pictures through the imaging factory (CreateImageFromFile
// and Draw into a memory DC of the picture's place) against bare TurboJPEG decoding of the same
// files. Goal: within 1.3x of the bare decode.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "scoped_device.h"
#include "test_jpeg.h"

namespace {

namespace fs = std::filesystem;

struct Picture {
    const char* name;
    int width;
    int height;
};
constexpr Picture kPictures[] = {
    {"update_bg.jpg", 800, 480},     {"autoupdate_img.jpg", 563, 220},
    {"update_gage_01.jpg", 546, 16}, {"update_gage_02.jpg", 546, 16},
    {"update_gage_03.jpg", 546, 16},
};

// Gradients with noise, quality 85, 4:2:0: what a designer's export looks like to the decoder.
std::string RealisticJpeg(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    return testing_support::MakeJpeg(
        width, height,
        [&](int x, int y) {
            const int base[3] = {40 + 180 * x / width, 60 + 120 * y / height,
                                 200 - 150 * (x + y) / (width + height)};
            std::uint32_t rgb = 0;
            for (int c = 0; c < 3; ++c)
                rgb =
                    rgb << 8 | static_cast<std::uint32_t>(std::clamp(base[c] + noise(rng), 0, 255));
            return rgb;
        },
        {.quality = 85, .subsampling = TJSAMP_420, .accurateDct = false});
}

// A device root holding the five pictures, for the whole run.
class Device {
  public:
    Device() {
        const fs::path folder = root_ / "ResidentFlash" / "Kestrova" / "image";
        fs::create_directories(folder);
        unsigned seed = 1;
        for (const Picture& p : kPictures) {
            std::ofstream(folder / p.name, std::ios::binary)
                << RealisticJpeg(p.width, p.height, seed++);
        }
    }
    fs::path HostPath(const Picture& p) const {
        return root_ / "ResidentFlash" / "Kestrova" / "image" / p.name;
    }

  private:
    testing_support::ScopedDeviceRoot device_{"imaging-bench"};
    fs::path root_ = device_.Root();
};

Device& TheDevice() {
    static Device device;
    return device;
}

std::u16string DevicePath(const Picture& p) {
    std::u16string path = u"\\ResidentFlash\\Kestrova\\image\\";
    for (const char* c = p.name; *c; ++c) path += static_cast<char16_t>(*c);
    return path;
}

void BM_ImagingFactory(benchmark::State& state) {
    TheDevice();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IImagingFactory* factory = nullptr;
    CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IImagingFactory,
                     reinterpret_cast<void**>(&factory));
    HDC screen = GetDC(nullptr);
    std::vector<HDC> dcs;
    std::vector<std::u16string> paths;
    for (const Picture& p : kPictures) {
        HDC dc = CreateCompatibleDC(screen);
        SelectObject(dc,
                     reinterpret_cast<HGDIOBJ>(CreateCompatibleBitmap(screen, p.width, p.height)));
        dcs.push_back(dc);
        paths.push_back(DevicePath(p));
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            IImage* image = nullptr;
            if (FAILED(factory->CreateImageFromFile(paths[i].c_str(), &image))) {
                state.SkipWithError("CreateImageFromFile failed");
                break;
            }
            const RECT rect = {0, 0, kPictures[i].width, kPictures[i].height};
            image->Draw(dcs[i], &rect, nullptr);
            image->Release();
        }
    }
    for (HDC dc : dcs) DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    factory->Release();
    CoUninitialize();
}
BENCHMARK(BM_ImagingFactory)->Unit(benchmark::kMicrosecond);

// The peer: read each file and decode it with TurboJPEG into a buffer of its size.
void BM_BareTurboJpeg(benchmark::State& state) {
    std::vector<fs::path> files;
    for (const Picture& p : kPictures) files.push_back(TheDevice().HostPath(p));
    std::vector<std::vector<unsigned char>> out;
    for (const Picture& p : kPictures)
        out.emplace_back(static_cast<std::size_t>(p.width) * p.height * 4);
    tjhandle handle = tjInitDecompress();
    for (auto _ : state) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::ifstream in(files[i], std::ios::binary | std::ios::ate);
            std::vector<char> bytes(static_cast<std::size_t>(in.tellg()));
            in.seekg(0);
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            int w = 0, h = 0, sub = 0, cs = 0;
            const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
            tjDecompressHeader3(handle, data, bytes.size(), &w, &h, &sub, &cs);
            tjDecompress2(handle, data, bytes.size(), out[i].data(), w, w * 4, h, TJPF_BGRX, 0);
            benchmark::DoNotOptimize(out[i].data());
        }
    }
    tjDestroy(handle);
}
BENCHMARK(BM_BareTurboJpeg)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
