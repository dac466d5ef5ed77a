#include "app/MainWindow.h"

int WinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nCmdShow) {
    MSG msg;

    if (!InitInstance(hInstance, nCmdShow)) return 0;

    while (GetMessageW(&msg, NULL, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
