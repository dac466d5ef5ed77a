// What tests and tools see of the display: the frames transferred to windows. A frame is one
// block transfer onto a window's DC; it holds the window's whole client area afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ce/types.h"

namespace ce::host {

struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom
};

// Frames transferred to the window so far; with nullptr, to every window of the process.
unsigned long FrameCount(HWND hWnd = nullptr);
// The last frame transferred to the window; nullopt for an unknown window or before any frame.
std::optional<Frame> LastFrame(HWND hWnd);

}  // namespace ce::host
