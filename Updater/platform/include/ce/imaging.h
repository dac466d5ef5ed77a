// The imaging interfaces: a factory that opens a picture file and an image that draws itself,
// scaled, into a rectangle of a device context. Declared once for both builds: here over our COM
// (decoded by libjpeg-turbo), on desktop Windows over its own (decoded by WIC, the factory
// registered by the start-up code). Caveats: JPEG only; no other interface of the imaging API.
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
    // The picture's size in pixels; E_POINTER without a place for it.
    virtual HRESULT STDMETHODCALLTYPE GetImageInfo(ImageInfo* imageInfo) = 0;
    // The whole picture scaled into dstRect (E_POINTER without one, E_INVALIDARG when it is
    // empty or hdc draws nowhere). Caveat: srcRect must be null (E_NOTIMPL otherwise).
    virtual HRESULT STDMETHODCALLTYPE Draw(HDC hdc, const RECT* dstRect, const RECT* srcRect) = 0;

  protected:
    ~IImage() = default;
};

struct IImagingFactory : IUnknown {
    // The picture is read and decoded here, so that a damaged file fails now and not in Draw.
    // A path that names no file gives the Win32 error as an HRESULT (0x80070002 for a missing
    // file, 0x80070005 for a folder), a file over 64 MiB or a picture too large to decode
    // E_OUTOFMEMORY, an empty, damaged or non-JPEG file E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE CreateImageFromFile(LPCWSTR filename, IImage** image) = 0;

  protected:
    ~IImagingFactory() = default;
};
