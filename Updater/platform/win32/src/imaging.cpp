// The device's imaging interfaces over WIC: the factory decodes a JPEG file at once into 32-bit
// pixels, the image stretches them into a rectangle of a device context.
#include <wincodec.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "ce/imaging.h"
#include "ce/startup.h"
#include "imaging/com_object.h"

namespace {

constexpr LONGLONG kMaxFileBytes = 64LL * 1024 * 1024;
// 32 Mpixel: far beyond any screen of the device, small enough to hold as 32-bit pixels.
constexpr std::uint64_t kMaxPixels = 32ULL * 1024 * 1024;

// Holds one reference of a COM object and gives it back.
template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p_) p_->Release();
    }
    T** Out() { return &p_; }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }

  private:
    T* p_ = nullptr;
};

class Image final : public ce::imaging::ComObject<IImage> {
  public:
    Image(UINT width, UINT height, std::vector<std::uint8_t> bgrx)
        : width_(width), height_(height), bgrx_(std::move(bgrx)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, IID_IImage, ppv);
    }

    HRESULT STDMETHODCALLTYPE GetImageInfo(ImageInfo* imageInfo) override {
        if (!imageInfo) return E_POINTER;
        imageInfo->Width = width_;
        imageInfo->Height = height_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Draw(HDC hdc, const RECT* dstRect, const RECT* srcRect) override {
        if (srcRect) return E_NOTIMPL;
        if (!dstRect) return E_POINTER;
        const LONGLONG width = LONGLONG{dstRect->right} - dstRect->left;
        const LONGLONG height = LONGLONG{dstRect->bottom} - dstRect->top;
        if (width <= 0 || height <= 0 || !hdc) return E_INVALIDARG;

        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = static_cast<LONG>(width_);
        info.bmiHeader.biHeight = -static_cast<LONG>(height_);  // rows top to bottom
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetStretchBltMode(hdc, HALFTONE);
        SetBrushOrgEx(hdc, 0, 0, nullptr);
        const int lines =
            StretchDIBits(hdc, dstRect->left, dstRect->top, static_cast<int>(width),
                          static_cast<int>(height), 0, 0, static_cast<int>(width_),
                          static_cast<int>(height_), bgrx_.data(), &info, DIB_RGB_COLORS, SRCCOPY);
        return lines == 0 ? E_INVALIDARG : S_OK;
    }

  private:
    UINT width_;
    UINT height_;
    std::vector<std::uint8_t> bgrx_;
};

HRESULT Decode(LPCWSTR filename, IImage** image) {
    ComPtr<IWICImagingFactory> wic;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(wic.Out()))))
        return E_FAIL;
    ComPtr<IWICBitmapDecoder> decoder;
    if (FAILED(wic->CreateDecoderFromFilename(filename, nullptr, GENERIC_READ,
                                              WICDecodeMetadataCacheOnDemand, decoder.Out())))
        return E_FAIL;
    GUID format = {};
    if (FAILED(decoder->GetContainerFormat(&format)) || format != GUID_ContainerFormatJpeg)
        return E_FAIL;
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.Out()))) return E_FAIL;
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) return E_FAIL;
    if (std::uint64_t{width} * height > kMaxPixels) return E_OUTOFMEMORY;
    ComPtr<IWICBitmapSource> bgrx;
    if (FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGR, frame.Get(), bgrx.Out())))
        return E_FAIL;

    std::vector<std::uint8_t> pixels;
    try {
        pixels.resize(std::size_t{width} * height * 4);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Pixels are read here, so a damaged file fails now and not in Draw.
    if (FAILED(
            bgrx->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data())))
        return E_FAIL;
    Image* made = new (std::nothrow) Image(width, height, std::move(pixels));
    if (!made) return E_OUTOFMEMORY;
    *image = made;
    return S_OK;
}

class ImagingFactory final : public ce::imaging::ComObject<IImagingFactory> {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return Answer(riid, IID_IImagingFactory, ppv);
    }

    HRESULT STDMETHODCALLTYPE CreateImageFromFile(LPCWSTR filename, IImage** image) override {
        if (!image) return E_POINTER;
        *image = nullptr;
        if (!filename) return E_POINTER;
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(filename, GetFileExInfoStandard, &data))
            return HRESULT_FROM_WIN32(GetLastError());
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        const LONGLONG size = (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > kMaxFileBytes) return E_OUTOFMEMORY;
        if (size == 0) return E_FAIL;
        return Decode(filename, image);
    }
};

// The class object that CoCreateInstance asks for a factory: one per process, never freed.
class FactoryClass final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ImagingFactory* factory = new (std::nothrow) ImagingFactory;
        if (!factory) return E_OUTOFMEMORY;
        const HRESULT hr = factory->QueryInterface(riid, ppv);
        factory->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

namespace ce::win32 {

HRESULT RegisterImagingFactory() {
    static FactoryClass factoryClass;
    DWORD cookie = 0;
    return CoRegisterClassObject(CLSID_ImagingFactory, &factoryClass, CLSCTX_INPROC_SERVER,
                                 REGCLS_MULTIPLEUSE, &cookie);
}

}  // namespace ce::win32
