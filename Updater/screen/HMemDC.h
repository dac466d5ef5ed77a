// An image surface: a memory DC holding one picture, already scaled to its place on the screen.
#pragma once

#include "ce/ce.h"

class HMemDC {
  public:
    HMemDC(HDC referenceDC, LPCWSTR folder, LPCWSTR fileName, int left, int top, int right,
           int bottom);

    int SetDC(HDC referenceDC, LPCWSTR path, int left, int top, int right, int bottom);
    HDC GetMemDC() const { return m_hMemDC; }
    const RECT& GetRect() const { return m_rect; }
    int IsValid() const { return m_bValid; }

  private:
    int m_bValid = 0;
    HDC m_hMemDC = nullptr;
    HBITMAP m_hBitmap = nullptr;
    RECT m_rect{};
};
