#include "app/MainWindow.h"

#include <string.h>

#include "app/resource.h"
#include "log/UpdateLog.h"
#include "patch/UpdateLayout.h"
#include "patch/UpdateRun.h"
#include "screen/ProgressScreen.h"

// Posted to the progress window when the worker thread cannot be started: the run then takes
// place on the main thread, after the screen has been shown, so that the update still happens
// and the window still closes instead of hanging with nothing running.
#define WM_RUNUPDATE_HERE (WM_USER + 1)

// Set only when the worker could not be started, and cleared by the one run it allows: the same
// message number sent by any other program is not this window's and runs nothing.
static BOOL g_bRunUpdateHere = FALSE;

// The window starts one update and reports one end: a WM_CREATE or WM_DESTROY that another
// program sends it runs nothing twice and ends nothing early. Main thread only.
static BOOL g_bCreated = FALSE;
static BOOL g_bEnded = FALSE;

static const char g_szBannerRow[] =
    "###############################################################\r\n";

int InitInstance(HINSTANCE hInstance, int nCmdShow) {
    WCHAR szTitle[100];
    WCHAR szWindowClass[100];
    memset(szTitle, 0, sizeof(szTitle));
    memset(szWindowClass, 0, sizeof(szWindowClass));
    LoadStringW(hInstance, IDS_APP_TITLE, szTitle, 100);
    LoadStringW(hInstance, IDS_WINDOW_CLASS, szWindowClass, 100);

    // The handle stays open for the life of the process: it is what makes a later start give way.
    HANDLE hMutex = CreateMutexW(NULL, TRUE, TEXT("Updater"));
    DWORD dwError = GetLastError();
    if (hMutex != NULL) ReleaseMutex(hMutex);
    if (dwError == ERROR_ALREADY_EXISTS) {
        HWND hWndRunning = FindWindowW(NULL, TEXT("Updater"));
        if (hWndRunning != NULL) {
            ShowWindow(hWndRunning, SW_SHOW);
            SetForegroundWindow(hWndRunning);
            SetActiveWindow(hWndRunning);
        }
        return 0;
    }

    if (GetFileAttributesW(TEXT(DEBUG_MARKER)) != INVALID_FILE_ATTRIBUTES)
        SetDebugMirror(1);
    else
        SetDebugMirror(0);

    if (!RegisterWndClass(hInstance, szWindowClass)) return 0;

    HWND hWnd = CreateWindowExW(0, szWindowClass, szTitle, WS_VISIBLE, 0, 0, 800, 480, NULL, NULL,
                                hInstance, NULL);
    if (hWnd == NULL) return 0;

    SetWindowPos(hWnd, HWND_TOPMOST, 0, 0, 800, 480, SWP_SHOWWINDOW);
    ShowWindow(hWnd, nCmdShow);
    UpdateWindow(hWnd);
    return 1;
}

ATOM RegisterWndClass(HINSTANCE hInstance, LPCWSTR szWindowClass) {
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = MainWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = hInstance;
    wc.hIcon = LoadIconW(hInstance, MAKEINTRESOURCE(IDI_UPDATER));
    wc.hCursor = NULL;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszMenuName = NULL;
    wc.lpszClassName = szWindowClass;
    return RegisterClassW(&wc);
}

LRESULT MainWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            if (g_bCreated) return 0;
            g_bCreated = TRUE;
            WriteUpdateLog(g_szBannerRow);
            WriteUpdateLog("%s ####################### Updater Start #######################\r\n",
                           TAG_INFO);
            WriteUpdateLog(g_szBannerRow);
            CreateBackBuffer(hWnd);
            LoadProgressImages();
            SetTimer(hWnd, ANIMATION_TIMER_ID, ANIMATION_PERIOD_MS, NULL);
            if (CreateThread(NULL, 0, RunUpdate, hWnd, 0, NULL) == NULL) {
                g_bRunUpdateHere = TRUE;
                PostMessageW(hWnd, WM_RUNUPDATE_HERE, 0, 0);
            }
            return 0;

        case WM_RUNUPDATE_HERE:
            if (!g_bRunUpdateHere) return DefWindowProcW(hWnd, message, wParam, lParam);
            g_bRunUpdateHere = FALSE;
            // Ends with the WM_DESTROY below, sent on this same thread as a direct call.
            RunUpdate(hWnd);
            return 0;

        case WM_DESTROY:
            // Only the run's own end closes the program: a cut update must not look finished.
            if (g_bEnded || !IsUpdateRunOver()) return 0;
            g_bEnded = TRUE;
            WriteUpdateLog(g_szBannerRow);
            WriteUpdateLog("%s ####################### Updater End #######################\r\n",
                           TAG_INFO);
            WriteUpdateLog(g_szBannerRow);
            PostQuitMessage(0);
            return 0;

        case WM_CLOSE:
            // Nobody closes the progress window but the run, when it has ended.
            return 0;

        case WM_PAINT:
            PaintProgress(hWnd);
            return 0;

        case WM_ERASEBKGND:
            return 1;

        case WM_TIMER:
            if (wParam == ANIMATION_TIMER_ID) AdvanceGauge(hWnd);
            return 0;

        default:
            return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}
