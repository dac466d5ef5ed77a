// The picture loader on damaged JPEG files of every size: the header read, then the whole
// picture at the scale the progress screen would pick. A decode either fails or gives the size
// its header promised, within the pixel budget.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/imaging_decode.h"

using namespace ce::imaging;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const HeaderResult header = ReadJpegHeader(bytes);
    // The first byte also picks a target size, so that every scale is tried.
    const int target = size > 0 ? 1 + data[0] * 4 : 1;
    const DecodeResult decoded = DecodeJpeg(bytes, [&](JpegHeader h) {
        return ChooseScale(h, target < h.width ? target : h.width,
                           target < h.height ? target : h.height);
    });
    if (decoded.error != DecodeError::None) return 0;
    if (header.error != DecodeError::None) __builtin_trap();
    const Picture& p = decoded.picture;
    if (!p.pixels || p.width <= 0 || p.height <= 0) __builtin_trap();
    if (static_cast<std::int64_t>(decoded.header.width) * decoded.header.height > kMaxPixels)
        __builtin_trap();
    if (p.width > decoded.header.width || p.height > decoded.header.height) __builtin_trap();
    // Every pixel is written: reading them all lets the sanitizers see any that is not.
    std::uint32_t sum = 0;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(p.width) * p.height; ++i)
        sum += p.pixels[i];
    return static_cast<int>(sum & 0);
}
