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

// Every GDI object sits in one table: a stale or made-up handle fails with ERROR_INVALID_HANDLE,
// never reaches memory. Pixels are 32 bits everywhere.

// The stock brushes WHITE_BRUSH to NULL_BRUSH (hollow); null for anything else. Deleting one
// does nothing.
HGDIOBJ GetStockObject(int i);

// A memory DC holding a 1x1 default bitmap until one is selected; hdc may be null.
HDC CreateCompatibleDC(HDC hdc);
// Frees any DC; the bitmap it held may be selected elsewhere or deleted afterwards.
BOOL DeleteDC(HDC hdc);
// 32 bits per pixel, contents undefined until drawn (here: black). Null with
// ERROR_INVALID_PARAMETER for an empty size or one beyond 2^28 pixels.
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
// A bitmap goes into a memory DC only, and into one DC at a time (null otherwise); a brush into
// any DC. The object it replaces.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
// Bitmaps and brushes; FALSE while selected into a DC, as the device refuses. DCs and icons are
// not deleted this way (ERROR_INVALID_HANDLE).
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
// SRCCOPY only (ERROR_INVALID_PARAMETER otherwise, also for a negative size); clipped to both
// surfaces, and a transfer within one surface may overlap. A transfer to a window's DC is one
// frame (ce/host/display.h).
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
// CLR_INVALID outside the surface or for an unknown DC.
COLORREF GetPixel(HDC hdc, int x, int y);
