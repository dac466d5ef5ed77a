// Device contexts, 32-bit compatible bitmaps and block transfer.
#pragma once

#include "ce/types.h"

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5

#define SRCCOPY 0x00CC0020u

using COLORREF = DWORD;
#define RGB(r, g, b)                                                                               \
    (static_cast<COLORREF>(static_cast<BYTE>(r) | (static_cast<WORD>(static_cast<BYTE>(g)) << 8) | \
                           (static_cast<DWORD>(static_cast<BYTE>(b)) << 16)))
#define GetRValue(c) (static_cast<BYTE>(c))
#define GetGValue(c) (static_cast<BYTE>((c) >> 8))
#define GetBValue(c) (static_cast<BYTE>((c) >> 16))
#define CLR_INVALID 0xFFFFFFFFu

HGDIOBJ GetStockObject(int i);

// GetDC(NULL) is the whole screen (800x480).
HDC GetDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hDC);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
// 32 bits per pixel, contents undefined until drawn (here: black).
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
BOOL DeleteObject(HGDIOBJ ho);
// On the device every GDI handle converts to HGDIOBJ; here the handle types are distinct.
inline HGDIOBJ SelectObject(HDC hdc, HBITMAP h) {
    return SelectObject(hdc, reinterpret_cast<HGDIOBJ>(h));
}
inline HGDIOBJ SelectObject(HDC hdc, HBRUSH h) {
    return SelectObject(hdc, reinterpret_cast<HGDIOBJ>(h));
}
inline BOOL DeleteObject(HBITMAP h) { return DeleteObject(reinterpret_cast<HGDIOBJ>(h)); }
inline BOOL DeleteObject(HBRUSH h) { return DeleteObject(reinterpret_cast<HGDIOBJ>(h)); }
// SRCCOPY only; clipped to both surfaces. A transfer to a window's DC is one frame.
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
COLORREF GetPixel(HDC hdc, int x, int y);
