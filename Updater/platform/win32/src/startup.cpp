// The start-up code of a device program on Windows: starts COM as the program does, makes the
// imaging factory known, then calls the program's WinMain. The end of WinMain ends the process
// and all its threads, as on the device.
#include <cstdio>

#include "ce/ce.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
    // Without the factory every picture would fail as a missing class; the program still runs
    // and reports each one, as it would on a device without the imaging component.
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) hr = ce::win32::RegisterImagingFactory();
    if (FAILED(hr)) std::fprintf(stderr, "imaging factory not registered: 0x%08lX\n", hr);
    return CeWinMain(hInstance, NULL, lpCmdLine, nCmdShow);
}
