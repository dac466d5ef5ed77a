// JPEG decoding for the imaging interfaces: libjpeg-turbo behind a pure function of the file's
// bytes, with a pixel budget so that a hostile header cannot exhaust memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace ce::imaging {

// Pixels 0x00RRGGBB, rows top to bottom, no padding.
struct Picture {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint32_t[]> pixels;
};

enum class DecodeError {
    None,
    NotJpeg,   // empty, not a JPEG, or a header libjpeg-turbo refuses
    Damaged,   // the header reads but the body does not decode cleanly (warnings included)
    TooLarge,  // the declared size exceeds kMaxPixels
    OutOfMemory,
};

// A picture above this many pixels (4096 x 4096) is refused before anything is allocated for it.
inline constexpr std::int64_t kMaxPixels = 4096 * 4096;

struct JpegHeader {
    int width = 0;
    int height = 0;
};

struct HeaderResult {
    JpegHeader header;
    DecodeError error = DecodeError::None;
};
HeaderResult ReadJpegHeader(std::span<const std::uint8_t> jpeg);

// A DCT scaling factor num/denom of libjpeg-turbo; 1/1 decodes at full size.
struct Scale {
    int num = 1;
    int denom = 1;
};
// The smallest factor not above 1/1 whose result still covers target in both dimensions; 1/1
// when the target is as large as the picture or larger (enlarging is left to the resampler).
Scale ChooseScale(JpegHeader header, int targetWidth, int targetHeight);
int Scaled(int dimension, Scale scale);

struct DecodeResult {
    JpegHeader header;  // set once the header was read
    Picture picture;
    DecodeError error = DecodeError::None;
};
// The whole picture at the given scale. Baseline, progressive and grayscale; any libjpeg-turbo
// warning (a truncated or corrupt body) is a failure.
DecodeResult DecodeJpeg(std::span<const std::uint8_t> jpeg, Scale scale);
// The same, at the scale that `choose` picks from the header.
DecodeResult DecodeJpeg(std::span<const std::uint8_t> jpeg,
                        const std::function<Scale(JpegHeader)>& choose);

}  // namespace ce::imaging
