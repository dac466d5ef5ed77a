// The start-up code of a device program on Windows: starts COM as the program does, makes the
// imaging factory known, then calls the program's WinMain. The end of WinMain ends the process
// and all its threads, as on the device.
#include <cstdio>
#include <string>

#include "ce/ce.h"

// After <windows.h>, which it builds on.
#include <shellapi.h>

namespace {

// The arguments after the program name, unquoted and joined by single spaces, as the Linux
// start-up gives them: "sibling.exe "Navi Helper"" passes Navi Helper on both hosts.
std::wstring CommandLine() {
    std::wstring joined;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += L' ';
        joined += argv[i];
    }
    LocalFree(argv);
    return joined;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nCmdShow) {
    // Without the factory every picture would fail as a missing class; the program still runs
    // and reports each one, as it would on a device without the imaging component.
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) hr = ce::win32::RegisterImagingFactory();
    if (FAILED(hr)) std::fprintf(stderr, "imaging factory not registered: 0x%08lX\n", hr);
    std::wstring commandLine = CommandLine();
    return CeWinMain(hInstance, NULL, commandLine.data(), nCmdShow);
}
