// A stand-in for the device's other applications: one window titled by the command line
// ("sibling Kestrova"), which ends when its window receives WM_DESTROY - or, started as
// "sibling --stay Kestrova", ignores it, like an application that will not close. Started as
// "sibling --send 0x401 Updater" it shows no window: it sends that message to the window of that
// title and ends, 0 when the window was found; "--post" posts it instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ce/ce.h"
#include "resource.h"

namespace {

using WString = std::basic_string<WCHAR>;

BOOL g_bStay = FALSE;
std::string g_title;  // for the host's console only

LRESULT SiblingWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        fprintf(stderr, "sibling \"%s\": WM_DESTROY, %s\n", g_title.c_str(),
                g_bStay ? "staying" : "ending");
        if (!g_bStay) PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

}  // namespace

// "0x401 Title" or "2 Title": the message number, decimal or hexadecimal, then the title.
int SendToWindow(const WString& arguments, BOOL bPost) {
    std::string number;
    std::size_t at = 0;
    while (at < arguments.size() && arguments[at] != TEXT(' '))
        number += static_cast<char>(arguments[at++]);
    const WString title = at < arguments.size() ? arguments.substr(at + 1) : WString();
    const UINT message = static_cast<UINT>(strtoul(number.c_str(), NULL, 0));
    HWND hWnd = FindWindowW(NULL, title.c_str());
    BOOL bSent = FALSE;
    if (hWnd != NULL)
        bSent = bPost ? PostMessageW(hWnd, message, 0, 0) : SendNotifyMessageW(hWnd, message, 0, 0);
    if (!bSent) {
        fprintf(stderr, "sibling: no window to send %s to\n", number.c_str());
        return 1;
    }
    fprintf(stderr, "sibling: sent %s\n", number.c_str());
    return 0;
}

int WinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int nCmdShow) {
    WString title = lpCmdLine ? lpCmdLine : TEXT("");
    const WString send = TEXT("--send ");
    const WString post = TEXT("--post ");
    if (title.compare(0, send.size(), send) == 0)
        return SendToWindow(title.substr(send.size()), FALSE);
    if (title.compare(0, post.size(), post) == 0)
        return SendToWindow(title.substr(post.size()), TRUE);
    const WString stay = TEXT("--stay");
    if (title.compare(0, stay.size(), stay) == 0 &&
        (title.size() == stay.size() || title[stay.size()] == TEXT(' '))) {
        g_bStay = TRUE;
        title.erase(0, title.size() == stay.size() ? stay.size() : stay.size() + 1);
    }
    if (title.empty()) title = TEXT("Sibling");
    for (WCHAR c : title) g_title += c < 0x80 ? static_cast<char>(c) : '?';

    WCHAR szClass[100];
    memset(szClass, 0, sizeof(szClass));
    LoadStringW(hInstance, IDS_WINDOW_CLASS, szClass, 100);

    // A shade per title so that the stacked windows can be told apart on the screen.
    unsigned hash = 0;
    for (WCHAR c : title) hash = hash * 31 + c;
    const int brushes[] = {LTGRAY_BRUSH, GRAY_BRUSH, DKGRAY_BRUSH};

    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = SiblingWndProc;
    wc.hInstance = hInstance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(brushes[hash % 3]));
    wc.lpszClassName = szClass;
    if (!RegisterClassW(&wc)) return 1;

    int offset = static_cast<int>(hash % 8) * 40;
    HWND hWnd = CreateWindowExW(0, szClass, title.c_str(), WS_VISIBLE | WS_CAPTION, 40 + offset,
                                40 + offset, 320, 200, NULL, NULL, hInstance, NULL);
    if (hWnd == NULL) return 1;
    ShowWindow(hWnd, nCmdShow);
    UpdateWindow(hWnd);
    fprintf(stderr, "sibling \"%s\": window shown%s\n", g_title.c_str(),
            g_bStay ? " (ignores WM_DESTROY)" : "");

    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}
