// An image surface: a memory DC holding one picture, already scaled to its place on the screen.
#pragma once

#include "ce/ce.h"

// Owns its memory DC and bitmap. The progress screen makes each surface once and keeps it to the
// end of the process, so nothing releases them on the way; a surface that is itself destroyed
// releases its pair, and one that is set again releases the pair it held first.
class HMemDC {
  public:
    // Loads folder\fileName scaled to the rectangle (left, top, right, bottom). A picture that
    // cannot be loaded leaves an invalid surface (IsValid() 0, no DC) and one line of kernel
    // debug output; the rectangle is kept either way, as the place the surface is drawn.
    HMemDC(HDC referenceDC, LPCWSTR folder, LPCWSTR fileName, int left, int top, int right,
           int bottom);
    ~HMemDC();
    HMemDC(const HMemDC&) = delete;
    HMemDC& operator=(const HMemDC&) = delete;

    // Decodes the picture at path and draws it, scaled to (right - left) x (bottom - top), into a
    // new memory DC compatible with referenceDC. 1 when the picture was decoded (a DC or bitmap
    // the system could not make then leaves the surface blank), 0 when it was not, with one line
    // of kernel debug output naming the failed call. Does not change IsValid() or the rectangle.
    int SetDC(HDC referenceDC, LPCWSTR path, int left, int top, int right, int bottom);
    HDC GetMemDC() const { return m_hMemDC; }
    const RECT& GetRect() const { return m_rect; }
    int IsValid() const { return m_bValid; }

  private:
    void Release();

    int m_bValid = 0;
    HDC m_hMemDC = nullptr;
    HBITMAP m_hBitmap = nullptr;
    RECT m_rect{};
};
