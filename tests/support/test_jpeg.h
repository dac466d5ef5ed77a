// JPEG pictures made inside a test or benchmark with TurboJPEG's compressor.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

struct JpegOptions {
    int quality = 95;
    bool progressive = false;
    bool grayscale = false;
    int subsampling = TJSAMP_444;  // of colour pictures
    bool accurateDct = true;
};

// colour(x, y) gives 0x00RRGGBB.
inline std::string MakeJpeg(int width, int height,
                            const std::function<std::uint32_t(int, int)>& colour,
                            JpegOptions options = {}) {
    const int channels = options.grayscale ? 1 : 3;
    std::vector<unsigned char> raw(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = colour(x, y);
            unsigned char* p = &raw[(static_cast<std::size_t>(y) * width + x) * channels];
            if (options.grayscale) {
                p[0] = static_cast<unsigned char>(c & 0xFF);
            } else {
                p[0] = static_cast<unsigned char>(c >> 16);
                p[1] = static_cast<unsigned char>(c >> 8);
                p[2] = static_cast<unsigned char>(c);
            }
        }
    }
    tjhandle handle = tjInitCompress();
    if (!handle) throw std::runtime_error("tjInitCompress failed");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int flags = (options.accurateDct ? TJFLAG_ACCURATEDCT : 0) |
                      (options.progressive ? TJFLAG_PROGRESSIVE : 0);
    const int rc = tjCompress2(
        handle, raw.data(), width, 0, height, options.grayscale ? TJPF_GRAY : TJPF_RGB, &jpeg,
        &size, options.grayscale ? TJSAMP_GRAY : options.subsampling, options.quality, flags);
    tjDestroy(handle);
    if (rc != 0) {
        tjFree(jpeg);
        throw std::runtime_error("tjCompress2 failed");
    }
    std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    return bytes;
}

inline std::string SolidJpeg(int width, int height, std::uint32_t rgb, JpegOptions options = {}) {
    return MakeJpeg(
        width, height, [rgb](int, int) { return rgb; }, options);
}

// Rewrites the frame header (SOF0/SOF2) to declare another size; the body stays as it was.
inline std::string WithDeclaredSize(std::string jpeg, int width, int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        const auto b = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (b == 0xC0 || b == 0xC2)) {
            jpeg[i + 5] = static_cast<char>(height >> 8);
            jpeg[i + 6] = static_cast<char>(height & 0xFF);
            jpeg[i + 7] = static_cast<char>(width >> 8);
            jpeg[i + 8] = static_cast<char>(width & 0xFF);
            return jpeg;
        }
    }
    throw std::runtime_error("no frame header");
}

// Each channel of a and b within tolerance.
inline bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int ca = static_cast<int>((a >> shift) & 0xFF);
        const int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

}  // namespace testing_support
