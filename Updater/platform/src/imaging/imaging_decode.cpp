#include "imaging/imaging_decode.h"

#include <turbojpeg.h>

#include <bit>
#include <new>

namespace ce::imaging {

namespace {

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

// 0x00RRGGBB as a 32-bit word is B, G, R, X in memory on a little-endian host.
constexpr int kPixelFormat = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;

// Stop at the first warning: a truncated body would otherwise decode "successfully" with grey
// rows. The scan limit keeps a crafted progressive file from spinning for minutes.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

HeaderResult ReadHeader(tjhandle handle, std::span<const std::uint8_t> jpeg) {
    HeaderResult result;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        result.error = DecodeError::NotJpeg;
        return result;
    }
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                            &height, &subsampling, &colorspace) != 0 ||
        width <= 0 || height <= 0) {
        result.error = DecodeError::NotJpeg;
        return result;
    }
    result.header = {width, height};
    if (static_cast<std::int64_t>(width) * height > kMaxPixels)
        result.error = DecodeError::TooLarge;
    return result;
}

}  // namespace

HeaderResult ReadJpegHeader(std::span<const std::uint8_t> jpeg) {
    TjHandle handle(tjInitDecompress());
    if (!handle) return {{}, DecodeError::OutOfMemory};
    return ReadHeader(handle.get(), jpeg);
}

int Scaled(int dimension, Scale scale) {
    return static_cast<int>((static_cast<std::int64_t>(dimension) * scale.num + scale.denom - 1) /
                            scale.denom);
}

Scale ChooseScale(JpegHeader header, int targetWidth, int targetHeight) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    Scale best;
    for (int i = 0; factors && i < count; ++i) {
        const Scale s{factors[i].num, factors[i].denom};
        if (s.num > s.denom) continue;
        if (Scaled(header.width, s) < targetWidth || Scaled(header.height, s) < targetHeight)
            continue;
        // Smaller factor: s.num / s.denom < best.num / best.denom.
        if (static_cast<std::int64_t>(s.num) * best.denom <
            static_cast<std::int64_t>(best.num) * s.denom)
            best = s;
    }
    return best;
}

DecodeResult DecodeJpeg(std::span<const std::uint8_t> jpeg, Scale scale) {
    return DecodeJpeg(jpeg, [scale](JpegHeader) { return scale; });
}

DecodeResult DecodeJpeg(std::span<const std::uint8_t> jpeg,
                        const std::function<Scale(JpegHeader)>& choose) {
    DecodeResult result;
    TjHandle handle(tjInitDecompress());
    if (!handle) {
        result.error = DecodeError::OutOfMemory;
        return result;
    }
    const HeaderResult header = ReadHeader(handle.get(), jpeg);
    result.header = header.header;
    if (header.error != DecodeError::None) {
        result.error = header.error;
        return result;
    }
    const Scale scale = choose(header.header);
    const int width = Scaled(header.header.width, scale);
    const int height = Scaled(header.header.height, scale);
    std::unique_ptr<std::uint32_t[]> pixels(
        new (std::nothrow) std::uint32_t[static_cast<std::size_t>(width) * height]);
    if (!pixels) {
        result.error = DecodeError::OutOfMemory;
        return result;
    }
    if (tjDecompress2(handle.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      reinterpret_cast<unsigned char*>(pixels.get()), width, width * 4, height,
                      kPixelFormat, kDecodeFlags) != 0) {
        result.error = DecodeError::Damaged;
        return result;
    }
    result.picture = {width, height, std::move(pixels)};
    return result;
}

}  // namespace ce::imaging
