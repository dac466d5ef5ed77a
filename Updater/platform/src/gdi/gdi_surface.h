// Inside the platform: the pixels a device context draws into. The imaging code draws decoded
// pictures through this; the window system and GDI provide it.
#pragma once

#include <cstdint>
#include <optional>

#include "ce/types.h"

namespace ce::gdi {

// 32-bit pixels 0x00RRGGBB, rows top to bottom; stride counts pixels.
struct PixelTarget {
    std::uint32_t* pixels;
    int width;
    int height;
    int stride;
};

// The bitmap selected into a memory DC, or nullopt when the DC is unknown or holds none.
std::optional<PixelTarget> TargetOf(HDC hdc);

}  // namespace ce::gdi
