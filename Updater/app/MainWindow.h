// Start-up, the single-instance guard and the progress window.
#pragma once

#include "ce/ce.h"

int InitInstance(HINSTANCE instance, int showCommand);
ATOM RegisterWndClass(HINSTANCE instance, LPCWSTR className);
LRESULT MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
