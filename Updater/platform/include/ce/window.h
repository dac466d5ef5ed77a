// Windows, messages and timers (the program's resources are in ce/resources.h). Every top-level
// window is a real X11 window, or lives on an in-memory screen (host setting CE_DISPLAY). Each
// thread has its own queue.
#pragma once

#include "ce/types.h"

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct CREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_WINDOWPOSCHANGED 0x0047
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_TIMER 0x0113
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_USER 0x0400

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_OVERLAPPEDWINDOW (WS_CAPTION | WS_SYSMENU)

#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOACTIVATE 0x0010
#define SWP_SHOWWINDOW 0x0040

inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-2));

#define MAKEINTRESOURCEW(i) \
    (reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(p) ((reinterpret_cast<std::uintptr_t>(p) >> 16) == 0)

// Errors set by the calls below: ERROR_INVALID_WINDOW_HANDLE for a handle that names no window
// (or one that is gone), ERROR_INVALID_PARAMETER for a null pointer or a bad size, and
// ERROR_ACCESS_DENIED for what only the window's own thread may do. Window names (titles and
// class names) compare with letter case folded as file names do.

// The class's atom. Used from the class: the procedure, the background brush and the icon. 0 with
// ERROR_INVALID_PARAMETER without a name (an atom is no name) or procedure, with
// ERROR_CLASS_ALREADY_EXISTS for a name taken.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
// WM_CREATE is sent inside the call; a window procedure answering -1 makes it fail (WM_DESTROY
// follows). CW_USEDEFAULT as the width gives the whole 800x480 screen, as x the top left corner.
// A top-level window gets a window on the display; a child lives in its parent's surface only.
// WS_VISIBLE shows it at once. Null with ERROR_CANNOT_FIND_WND_CLASS for an unknown class, with
// ERROR_INVALID_PARAMETER for a negative size or a parent that is no window.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int x, int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam);
// Hides the window, sends it WM_DESTROY, then drops it with its timers. Only the thread that made
// the window destroys it (ERROR_ACCESS_DENIED otherwise, also for another program's window). A
// thread's windows go with it when the thread ends.
BOOL DestroyWindow(HWND hWnd);
// For another program's window: whether that program still has it.
BOOL IsWindow(HWND hWnd);
// WM_CLOSE destroys the window; WM_ERASEBKGND fills the DC in wParam with the class brush (1 when
// it did); WM_PAINT validates the window. Everything else: 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// The calling thread's next message. Messages sent from other threads are handled inside it and
// never returned; then posted messages in order; then WM_QUIT after PostQuitMessage (FALSE); then
// one WM_PAINT for the oldest invalid visible window; then one WM_TIMER for the most overdue
// timer, however many periods passed; else it waits. hWnd (-1: thread messages only) and the
// range filter what is returned. -1 with ERROR_INVALID_PARAMETER for a null lpMsg.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// The device has no keyboard: nothing to translate, FALSE.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window's procedure, or for a WM_TIMER that carries one, the timer's TIMERPROC. 0 for
// a message without a window.
LRESULT DispatchMessageW(const MSG* lpMsg);
// The calling thread's GetMessageW returns WM_QUIT once no posted message is left.
void PostQuitMessage(int nExitCode);
// Queues the message for the window's thread and returns; a null hWnd posts to the calling
// thread. Another program's window gets it through the display.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Blocks until the window's own thread has handled the message, and meanwhile handles what other
// threads send to the calling one; a window of the calling thread gets the call directly.
// Caveat: another program's window gets the message but cannot answer: 0 comes back.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Returns at once for a window of another thread; a window of the calling thread gets the call
// directly. WM_DESTROY sent this way does not destroy the window (1400 for a dead handle).
BOOL SendNotifyMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Every uElapse milliseconds of the platform clock (at least 10) a WM_TIMER for the window, or
// for the calling thread when hWnd is null; setting an existing timer again restarts it. The
// timer's id (a new one for a thread timer); 0 with ERROR_ACCESS_DENIED for a window of another
// thread or program.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// Timers of the calling thread only; FALSE when there was none.
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Adds the area (null: the whole client area) to the window's invalid part, to be painted by its
// thread's GetMessageW; a null hWnd invalidates every window of the process.
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
// Sends WM_PAINT at once when the window is visible and has an invalid part.
BOOL UpdateWindow(HWND hWnd);
// Validates the window and gives a DC on it with the invalid part in rcPaint; WM_ERASEBKGND is
// sent first when erasing was asked for (fErase: the procedure did not erase). Null for another
// program's window.
HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
// Releases the DC that BeginPaint gave.
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// A DC on the window's client area (GetDC(NULL): the whole 800x480 screen); a transfer onto it
// is shown. Null for another program's window, with ERROR_INVALID_WINDOW_HANDLE for a handle that
// names no window.
HDC GetDC(HWND hWnd);
// Frees a DC from GetDC or BeginPaint: 1; 0 for a memory DC or an unknown handle.
int ReleaseDC(HWND hWnd, HDC hDC);
// 0, 0, width, height; for another program's window, as its program has it.
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);

// SW_HIDE hides; anything else shows and activates. Whether the window was visible before (FALSE
// is no error: 1400 is set only for a window that is gone).
BOOL ShowWindow(HWND hWnd, int nCmdShow);
// Moves and resizes (unless SWP_NOMOVE, SWP_NOSIZE), makes topmost or not (HWND_TOPMOST,
// HWND_NOTOPMOST) and shows (SWP_SHOWWINDOW); a resized window is invalidated whole.
// ERROR_ACCESS_DENIED for another program's window.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
// Brings the window, also another program's, to the front and makes it its thread's active one.
BOOL SetForegroundWindow(HWND hWnd);
// Within the calling thread's own windows only (null otherwise): the window active before.
HWND SetActiveWindow(HWND hWnd);
// Top-level windows of every program on the display, ours first (the newest of them), then
// others' (topmost and most recently raised first). A null name matches any.
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);
