// Scaling a decoded picture into a rectangle of a pixel target: area averaging where it shrinks,
// bilinear where it enlarges, a plain copy where the size already fits. Each axis on its own.
#pragma once

#include <cstdint>

#include "gdi/gdi_surface.h"

namespace ce::imaging {

struct PixelSource {
    const std::uint32_t* pixels;  // 0x??RRGGBB, the top byte is ignored
    int width;
    int height;
    int stride;  // in pixels
};

// The whole source scaled to [left, right) x [top, bottom) of the target; only the part inside
// the target is written. An empty rectangle or source draws nothing.
void DrawScaled(const PixelSource& source, const gdi::PixelTarget& target, std::int64_t left,
                std::int64_t top, std::int64_t right, std::int64_t bottom);

}  // namespace ce::imaging
