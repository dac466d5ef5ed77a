// The program's entry point keeps the device's wide signature; the Windows headers declare an
// ANSI WinMain, so the program's is renamed and the start-up code calls it.
#pragma once

#include <windows.h>

#define WinMain CeWinMain
int CeWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

namespace ce::win32 {

// Makes the imaging factory known to CoCreateInstance in this process; COM must be started.
HRESULT RegisterImagingFactory();

}  // namespace ce::win32
