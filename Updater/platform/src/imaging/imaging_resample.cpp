#include "imaging/imaging_resample.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ce::imaging {

namespace {

// For each destination index of one axis: the source indices it reads and their weights.
struct AxisTaps {
    std::vector<int> first;       // first source index
    std::vector<int> count;       // number of source indices
    std::vector<std::size_t> at;  // offset of its weights in `weight`
    std::vector<float> weight;    // sums to 1 per destination index
};

// Destination indices [from, to) of an axis that maps `src` source pixels onto `dst`.
AxisTaps MakeTaps(std::int64_t src, std::int64_t dst, std::int64_t from, std::int64_t to) {
    AxisTaps taps;
    const auto n = static_cast<std::size_t>(to - from);
    taps.first.reserve(n);
    taps.count.reserve(n);
    taps.at.reserve(n);
    for (std::int64_t i = from; i < to; ++i) {
        taps.at.push_back(taps.weight.size());
        if (dst == src) {
            taps.first.push_back(static_cast<int>(i));
            taps.count.push_back(1);
            taps.weight.push_back(1.0f);
        } else if (dst < src) {
            // Area averaging: destination pixel i covers [i*src, (i+1)*src) in units of 1/dst
            // source pixels; each source pixel j covers [j*dst, (j+1)*dst).
            const std::int64_t begin = i * src, end = begin + src;
            const std::int64_t j0 = begin / dst, j1 = (end + dst - 1) / dst;
            taps.first.push_back(static_cast<int>(j0));
            taps.count.push_back(static_cast<int>(j1 - j0));
            for (std::int64_t j = j0; j < j1; ++j) {
                const std::int64_t overlap =
                    std::min(end, (j + 1) * dst) - std::max(begin, j * dst);
                taps.weight.push_back(static_cast<float>(overlap) / static_cast<float>(src));
            }
        } else {
            // Bilinear with pixel centres aligned: source position ((2i+1)*src - dst) / (2*dst).
            const std::int64_t num = (2 * i + 1) * src - dst, den = 2 * dst;
            std::int64_t j0 = num < 0 ? 0 : num / den;
            float frac = num < 0 ? 0.0f : static_cast<float>(num % den) / static_cast<float>(den);
            if (j0 >= src - 1) {
                j0 = src - 1;
                frac = 0.0f;
            }
            taps.first.push_back(static_cast<int>(j0));
            if (frac == 0.0f) {
                taps.count.push_back(1);
                taps.weight.push_back(1.0f);
            } else {
                taps.count.push_back(2);
                taps.weight.push_back(1.0f - frac);
                taps.weight.push_back(frac);
            }
        }
    }
    return taps;
}

std::uint32_t Pack(float r, float g, float b) {
    const auto channel = [](float v) {
        return static_cast<std::uint32_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
    };
    return (channel(r) << 16) | (channel(g) << 8) | channel(b);
}

}  // namespace

void DrawScaled(const PixelSource& source, const gdi::PixelTarget& target, std::int64_t left,
                std::int64_t top, std::int64_t right, std::int64_t bottom) {
    if (!source.pixels || !target.pixels || source.width <= 0 || source.height <= 0) return;
    if (right <= left || bottom <= top) return;
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(right, target.width);
    const std::int64_t y1 = std::min<std::int64_t>(bottom, target.height);
    if (x1 <= x0 || y1 <= y0) return;
    const std::int64_t width = right - left, height = bottom - top;

    if (width == source.width && height == source.height) {
        for (std::int64_t y = y0; y < y1; ++y) {
            const std::uint32_t* in = source.pixels + (y - top) * source.stride + (x0 - left);
            std::uint32_t* out = target.pixels + y * target.stride + x0;
            for (std::int64_t x = 0; x < x1 - x0; ++x) out[x] = in[x] & 0x00FFFFFFu;
        }
        return;
    }

    const AxisTaps cols = MakeTaps(source.width, width, x0 - left, x1 - left);
    const AxisTaps rows = MakeTaps(source.height, height, y0 - top, y1 - top);
    // Only the source columns that the visible destination columns read.
    const int colBegin = cols.first.front();
    const int colEnd = cols.first.back() + cols.count.back();
    std::vector<float> line(static_cast<std::size_t>(colEnd - colBegin) * 3);

    for (std::size_t r = 0; r < rows.first.size(); ++r) {
        std::fill(line.begin(), line.end(), 0.0f);
        for (int k = 0; k < rows.count[r]; ++k) {
            const float w = rows.weight[rows.at[r] + static_cast<std::size_t>(k)];
            const std::uint32_t* in =
                source.pixels + static_cast<std::ptrdiff_t>(rows.first[r] + k) * source.stride;
            float* acc = line.data();
            for (int x = colBegin; x < colEnd; ++x, acc += 3) {
                const std::uint32_t p = in[x];
                acc[0] += w * static_cast<float>((p >> 16) & 0xFF);
                acc[1] += w * static_cast<float>((p >> 8) & 0xFF);
                acc[2] += w * static_cast<float>(p & 0xFF);
            }
        }
        std::uint32_t* out = target.pixels + (y0 + static_cast<std::int64_t>(r)) * target.stride;
        for (std::size_t c = 0; c < cols.first.size(); ++c) {
            float red = 0, green = 0, blue = 0;
            const float* acc = line.data() + static_cast<std::size_t>(cols.first[c] - colBegin) * 3;
            for (int k = 0; k < cols.count[c]; ++k, acc += 3) {
                const float w = cols.weight[cols.at[c] + static_cast<std::size_t>(k)];
                red += w * acc[0];
                green += w * acc[1];
                blue += w * acc[2];
            }
            out[x0 + static_cast<std::int64_t>(c)] = Pack(red, green, blue);
        }
    }
}

}  // namespace ce::imaging
