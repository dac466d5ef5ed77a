// Start-up, the single-instance guard and the progress window.
#pragma once

#include "ce/ce.h"

// Gives way (0) when another Updater holds the mutex "Updater": its window, when found, is shown
// and brought forward, and nothing else is done (no log, no marker read). Otherwise sets
// DebugMirror from the marker file, registers the window class and creates, shows and paints the
// topmost 800x480 progress window, whose WM_CREATE starts the update; 1 when the window exists,
// 0 when the class or the window could not be made. The mutex stays held to the process's end.
int InitInstance(HINSTANCE instance, int showCommand);
// Registers the progress window's class: MainWndProc, the program's icon, a white background.
// The class atom, 0 on failure.
ATOM RegisterWndClass(HINSTANCE instance, LPCWSTR className);
// The progress window's procedure. WM_CREATE writes the start banner, builds the screen, starts
// the animation timer and the update's worker thread (or, when no thread can be started, runs the
// update on this thread once the window is up); WM_PAINT, WM_ERASEBKGND and WM_TIMER draw and
// animate the screen; WM_DESTROY writes the end banner and ends the message loop. Everything else
// goes to DefWindowProcW.
LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
