// The device's imaging interfaces, which desktop Windows does not have: a factory that opens a
// picture file and an image that draws itself, scaled, into a rectangle of a device context.
// The start-up code registers the factory, decoded by WIC, so CoCreateInstance finds it.
// Caveat: no other interface of the imaging API.
#pragma once

#include <windows.h>
#include <objbase.h>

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
};

struct IImagingFactory : IUnknown {
    // The picture is read and decoded here, so that a damaged file fails now and not in Draw.
    // A path that names no file gives the Win32 error as an HRESULT (0x80070002 for a missing
    // file, 0x80070005 for a folder), a file over 64 MiB or a picture too large to decode
    // E_OUTOFMEMORY, an empty, damaged or non-JPEG file E_FAIL.
    virtual HRESULT STDMETHODCALLTYPE CreateImageFromFile(LPCWSTR filename, IImage** image) = 0;
};

namespace ce::win32 {

// Makes the factory known to CoCreateInstance in this process; COM must be started.
HRESULT RegisterImagingFactory();

}  // namespace ce::win32
