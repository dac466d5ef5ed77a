// What tests and tools see of the display: the frames transferred to windows (a frame is one
// block transfer onto a window's DC; it holds the window's whole client area afterwards), and the
// virtual device's screen.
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

// The virtual device's screen: while set, new windows go to the in-memory screen whatever
// CE_DISPLAY says, and that screen is this process's alone. No other program of the device finds
// its windows or sends them messages, and FindWindowW finds this process's own windows only, so a
// run on the virtual device closes no real program's window. Set it before the first window;
// windows already on an X display stay there. A virtual device from the settings
// (CE_STORE=overlay) has it without asking.
void UsePrivateScreen(bool isPrivate);

}  // namespace ce::host
