// The imaging factory and its images. A picture is read and fully decoded when it is opened, so
// that a damaged file fails there and not in Draw, whose result callers tend to ignore.
#include <atomic>
#include <new>
#include <string_view>
#include <vector>

#include "ce/errors.h"
#include "ce/imaging.h"
#include "imaging/com_object.h"
#include "files/whole_file.h"
#include "gdi/gdi_surface.h"
#include "imaging/imaging_decode.h"
#include "imaging/imaging_factory.h"
#include "imaging/imaging_resample.h"

namespace ce::imaging {

namespace {

// A JPEG file larger than this is refused unread: no sane picture within the pixel budget needs
// more.
constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;
// Pictures up to this size keep their full-size decode for Draw; larger ones are checked at the
// smallest DCT scale and decoded again, scaled, when drawn.
constexpr std::int64_t kKeptPixels = 2 * 1024 * 1024;

HRESULT FromWin32(DWORD error) { return static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u); }

HRESULT FromDecode(DecodeError error) {
    switch (error) {
        case DecodeError::None:
            return S_OK;
        case DecodeError::TooLarge:
        case DecodeError::OutOfMemory:
            return E_OUTOFMEMORY;
        case DecodeError::NotJpeg:
        case DecodeError::Damaged:
            break;
    }
    return E_FAIL;
}

std::size_t Length(LPCWSTR s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

class Image final : public ce::imaging::ComObject<IImage> {
  public:
    Image(std::vector<std::uint8_t> bytes, JpegHeader header, Picture kept)
        : bytes_(std::move(bytes)), header_(header), kept_(std::move(kept)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, IID_IImage, ppv);
    }

    HRESULT GetImageInfo(ImageInfo* info) override {
        if (!info) return E_POINTER;
        info->Width = static_cast<UINT>(header_.width);
        info->Height = static_cast<UINT>(header_.height);
        return S_OK;
    }

    HRESULT Draw(HDC hdc, const RECT* dstRect, const RECT* srcRect) override {
        if (!dstRect) return E_POINTER;
        if (srcRect) return E_NOTIMPL;
        const std::optional<gdi::PixelTarget> target = gdi::TargetOf(hdc);
        if (!target) return E_INVALIDARG;
        const std::int64_t width = std::int64_t{dstRect->right} - dstRect->left;
        const std::int64_t height = std::int64_t{dstRect->bottom} - dstRect->top;
        if (width <= 0 || height <= 0) return E_INVALIDARG;

        const Scale scale =
            ChooseScale(header_, static_cast<int>(std::min<std::int64_t>(width, header_.width)),
                        static_cast<int>(std::min<std::int64_t>(height, header_.height)));
        const Picture* picture = &kept_;
        DecodeResult scaled;
        if (!kept_.pixels || scale.num != scale.denom) {
            scaled = DecodeJpeg(bytes_, scale);
            if (scaled.error != DecodeError::None) return FromDecode(scaled.error);
            picture = &scaled.picture;
        }
        DrawScaled({picture->pixels.get(), picture->width, picture->height, picture->width},
                   *target, dstRect->left, dstRect->top, dstRect->right, dstRect->bottom);
        return S_OK;
    }

  private:
    std::vector<std::uint8_t> bytes_;
    JpegHeader header_;
    Picture kept_;  // full size, or empty for a large picture
};

class ImagingFactory final : public ce::imaging::ComObject<IImagingFactory> {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, IID_IImagingFactory, ppv);
    }

    HRESULT CreateImageFromFile(LPCWSTR filename, IImage** image) override {
        if (!image) return E_POINTER;
        *image = nullptr;
        if (!filename) return E_INVALIDARG;
        std::vector<std::uint8_t> bytes;
        // A file over the cap comes back as ERROR_OUTOFMEMORY, that is E_OUTOFMEMORY.
        if (DWORD error = files::ReadWholeFile(std::u16string_view(filename, Length(filename)),
                                               kMaxFileBytes, bytes))
            return FromWin32(error);

        // Decode the whole body now: at full size when it is worth keeping, else at the
        // smallest scale, which still reads every coded byte.
        bool keep = false;
        DecodeResult decoded = DecodeJpeg(bytes, [&keep](JpegHeader header) {
            keep = static_cast<std::int64_t>(header.width) * header.height <= kKeptPixels;
            return keep ? Scale{1, 1} : Scale{1, 8};
        });
        if (decoded.error != DecodeError::None) return FromDecode(decoded.error);
        if (!keep) decoded.picture = {};

        Image* created =
            new (std::nothrow) Image(std::move(bytes), decoded.header, std::move(decoded.picture));
        if (!created) return E_OUTOFMEMORY;
        *image = created;
        return S_OK;
    }
};

}  // namespace

HRESULT CreateImagingFactory(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ImagingFactory* factory = new (std::nothrow) ImagingFactory;
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

}  // namespace ce::imaging
