// Inside the platform: how the window system itself reaches a window procedure.
#pragma once

#include <cstdint>

#include "ce/window.h"
#include "display/display.h"

namespace ce::window {

// Without the user lock: the message reaches the window's procedure on the calling thread.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// SendMessageW without its trace line: for the window system's own messages.
LRESULT SendInternal(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// A message from another program for one of our windows, from the display's event thread: it
// arrives as a sent or posted message of the window's own thread. What only the window system
// itself makes (WM_CREATE, WM_QUIT, a WM_TIMER naming a timer routine) is dropped.
void DeliverNative(const display::Backend& backend, std::uintptr_t native, UINT msg, WPARAM wParam,
                   LPARAM lParam, bool posted);

}  // namespace ce::window
