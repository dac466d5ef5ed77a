// The imaging interfaces: a factory that opens a picture file and an image that draws itself,
// scaled, into a rectangle of a device context. JPEG only, decoded by libjpeg-turbo.
#pragma once

#include "ce/com.h"

inline constexpr CLSID CLSID_ImagingFactory = {
    0x327ABDA8, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
inline constexpr IID IID_IImagingFactory = {
    0x327ABDA7, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
inline constexpr IID IID_IImage = {
    0x327ABDA9, 0x072B, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

struct ImageInfo {
    UINT Width;
    UINT Height;
};

struct IImage : IUnknown {
    virtual HRESULT GetImageInfo(ImageInfo* imageInfo) = 0;
    // The whole picture (or srcRect of it) scaled into dstRect. srcRect is not supported here
    // and must be null.
    virtual HRESULT Draw(HDC hdc, const RECT* dstRect, const RECT* srcRect) = 0;

  protected:
    ~IImage() = default;
};

struct IImagingFactory : IUnknown {
    // A missing, empty, damaged or absurdly large file gives a negative HRESULT.
    virtual HRESULT CreateImageFromFile(LPCWSTR filename, IImage** image) = 0;

  protected:
    ~IImagingFactory() = default;
};
