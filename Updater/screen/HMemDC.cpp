#include "screen/HMemDC.h"

#include <string.h>

HMemDC::HMemDC(HDC referenceDC, LPCWSTR folder, LPCWSTR fileName, int left, int top, int right,
               int bottom) {
    WCHAR szPath[1024];
    memset(szPath, 0, sizeof(szPath));
    wsprintfW(szPath, TEXT("%s\\%s"), folder, fileName);

    if (SetDC(referenceDC, szPath, left, top, right, bottom) == 0) {
        NKDbgPrintfW(TEXT("[ERROR] HMemDC::SetDC Fail [ERROR] %s\n"), szPath);
        m_bValid = 0;
        m_hMemDC = NULL;
        m_hBitmap = NULL;
    } else {
        m_bValid = 1;
    }

    // Kept either way: the rectangle is also where the surface is drawn.
    m_rect.left = left;
    m_rect.top = top;
    m_rect.right = right;
    m_rect.bottom = bottom;
}

HMemDC::~HMemDC() { Release(); }

void HMemDC::Release() {
    if (m_hMemDC != NULL) DeleteDC(m_hMemDC);
    if (m_hBitmap != NULL) DeleteObject(reinterpret_cast<HGDIOBJ>(m_hBitmap));
    m_hMemDC = NULL;
    m_hBitmap = NULL;
}

int HMemDC::SetDC(HDC referenceDC, LPCWSTR path, int left, int top, int right, int bottom) {
    IImagingFactory* pImagingFactory = NULL;
    IImage* pImage = NULL;

    HRESULT hr = CoCreateInstance(CLSID_ImagingFactory, NULL, CLSCTX_INPROC_SERVER,
                                  IID_IImagingFactory, reinterpret_cast<void**>(&pImagingFactory));
    if (FAILED(hr)) {
        NKDbgPrintfW(TEXT("[ERROR] CoCreateInstance Fail [ERROR] %s\n"), path);
        return 0;
    }

    hr = pImagingFactory->CreateImageFromFile(path, &pImage);
    if (FAILED(hr)) {
        NKDbgPrintfW(TEXT("[ERROR] CreateImageFromFile Fail [ERROR] %s\n"), path);
        pImagingFactory->Release();
        return 0;
    }

    int width = right - left;
    int height = bottom - top;

    Release();
    // Both on the reference DC: a bitmap made on the fresh memory DC would be monochrome on
    // the device.
    m_hMemDC = CreateCompatibleDC(referenceDC);
    m_hBitmap = CreateCompatibleBitmap(referenceDC, width, height);
    SelectObject(m_hMemDC, reinterpret_cast<HGDIOBJ>(m_hBitmap));

    RECT rcDest;
    rcDest.left = 0;
    rcDest.top = 0;
    rcDest.right = width;
    rcDest.bottom = height;
    pImage->Draw(m_hMemDC, &rcDest, NULL);

    pImage->Release();
    pImagingFactory->Release();
    return 1;
}
