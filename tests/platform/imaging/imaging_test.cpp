// COM start-up and the imaging factory: opening pictures on the device and drawing them into
// memory DCs.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "test_jpeg.h"
#include "ce/ce.h"
#include "device_fixture.h"

namespace {

using testing_support::Near;
using testing_support::SolidJpeg;
using testing_support::W;

TEST(Com, InitialisationIsCountedPerThread) {
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IImagingFactory, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);

    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    std::thread([] {
        void* other = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IImagingFactory, &other),
                  CO_E_NOTINITIALIZED);
    }).join();

    CoUninitialize();  // one of two: still started
    IImagingFactory* factory = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IImagingFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->AddRef(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);

    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IImagingFactory, &object),
              CO_E_NOTINITIALIZED);
    CoUninitialize();  // more than started: harmless
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CoUninitialize();
}

TEST(Com, OnlyTheImagingFactoryIsKnown) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    const CLSID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Ask {
        const char* name;
        const CLSID& clsid;
        const IID& iid;
        HRESULT expected;
    };
    const Ask asks[] = {
        {"factory", CLSID_ImagingFactory, IID_IImagingFactory, S_OK},
        {"its IUnknown", CLSID_ImagingFactory, IID_IUnknown, S_OK},
        {"another class", other, IID_IImagingFactory, REGDB_E_CLASSNOTREG},
        {"another interface", CLSID_ImagingFactory, IID_IImage, E_NOINTERFACE},
        {"the factory id as a class", IID_IImagingFactory, IID_IImagingFactory,
         REGDB_E_CLASSNOTREG},
    };
    for (const Ask& a : asks) {
        IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(CoCreateInstance(a.clsid, nullptr, CLSCTX_INPROC_SERVER, a.iid,
                                   reinterpret_cast<void**>(&object)),
                  a.expected)
            << a.name;
        if (a.expected == S_OK) {
            ASSERT_NE(object, nullptr) << a.name;
            EXPECT_EQ(object->Release(), 0u) << a.name;
        } else {
            EXPECT_EQ(object, nullptr) << a.name;
        }
    }
    CoUninitialize();
}

// A started COM, a factory and a 40x30 memory DC on the screen DC.
class ImagingTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_ImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IImagingFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        HDC screen = GetDC(nullptr);
        memDC = CreateCompatibleDC(screen);
        bitmap = CreateCompatibleBitmap(screen, 40, 30);
        SelectObject(memDC, reinterpret_cast<HGDIOBJ>(bitmap));
        ReleaseDC(nullptr, screen);
    }
    void TearDown() override {
        DeleteDC(memDC);
        DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap));
        if (factory) factory->Release();
        CoUninitialize();
        DeviceTest::TearDown();
    }

    HRESULT Open(const char* devicePath, IImage** image) {
        const std::u16string path = W(devicePath);
        return factory->CreateImageFromFile(path.c_str(), image);
    }

    IImagingFactory* factory = nullptr;
    HDC memDC = nullptr;
    HBITMAP bitmap = nullptr;
};

TEST_F(ImagingTest, MissingOrDamagedPicturesFailWithANegativeResult) {
    const std::string good = SolidJpeg(64, 64, 0x2080C0);
    WriteFile("\\img\\empty.jpg", "");
    WriteFile("\\img\\truncated.jpg", good.substr(0, good.size() / 2));
    WriteFile("\\img\\text.jpg", "GIF89a and then some");
    WriteFile("\\img\\huge.jpg", testing_support::WithDeclaredSize(good, 65000, 65000));
    MakeDir("\\img\\folder.jpg");
    const struct {
        const char* path;
        HRESULT expected;  // 0: any failure
    } cases[] = {
        {"\\img\\missing.jpg", static_cast<HRESULT>(0x80070002u)},
        {"\\nofolder\\missing.jpg", static_cast<HRESULT>(0x80070003u)},
        {"\\img\\folder.jpg", 0},
        {"\\img\\empty.jpg", 0},
        {"\\img\\truncated.jpg", 0},
        {"\\img\\text.jpg", 0},
        {"\\img\\huge.jpg", E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        IImage* image = reinterpret_cast<IImage*>(0x1);
        const HRESULT hr = Open(c.path, &image);
        EXPECT_TRUE(FAILED(hr)) << c.path;
        if (c.expected) {
            EXPECT_EQ(hr, c.expected) << c.path;
        }
        EXPECT_EQ(image, nullptr) << c.path;
    }
}

TEST_F(ImagingTest, DrawScalesTheWholePictureIntoTheRectangleOnly) {
    // 80x40 picture, left half red, right half blue, drawn shrunk into 20x10 at (5, 5).
    WriteFile("\\ResidentFlash\\Kestrova\\image\\Halves.JPG",
              testing_support::MakeJpeg(80, 40,
                                        [](int x, int) { return x < 40 ? 0xFF0000u : 0x0000FFu; }));
    IImage* image = nullptr;
    ASSERT_EQ(Open("\\residentflash\\KESTROVA\\image\\halves.jpg", &image), S_OK);
    ImageInfo info{};
    ASSERT_EQ(image->GetImageInfo(&info), S_OK);
    EXPECT_EQ(info.Width, 80u);
    EXPECT_EQ(info.Height, 40u);

    const RECT rect = {5, 5, 25, 15};
    ASSERT_EQ(image->Draw(memDC, &rect, nullptr), S_OK);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            const COLORREF c = GetPixel(memDC, x, y);
            const bool inside = x >= 5 && x < 25 && y >= 5 && y < 15;
            if (!inside) {
                ASSERT_EQ(c, RGB(0, 0, 0)) << x << "," << y;
            } else if (x < 14) {
                ASSERT_TRUE(Near(c, RGB(255, 0, 0), 8)) << x << "," << y << " " << std::hex << c;
            } else if (x > 15) {
                ASSERT_TRUE(Near(c, RGB(0, 0, 255), 8)) << x << "," << y << " " << std::hex << c;
            }
        }
    }
    EXPECT_EQ(image->Release(), 0u);
}

TEST_F(ImagingTest, DrawClipsToTheBitmapAndRefusesWhatItCannotDo) {
    WriteFile("\\a.jpg", SolidJpeg(8, 8, 0x00FF00));
    IImage* image = nullptr;
    ASSERT_EQ(Open("\\a.jpg", &image), S_OK);
    const RECT spill = {30, 20, 50, 40};  // enlarged, three quarters outside the 40x30 bitmap
    EXPECT_EQ(image->Draw(memDC, &spill, nullptr), S_OK);
    EXPECT_TRUE(Near(GetPixel(memDC, 39, 29), RGB(0, 255, 0), 8));
    EXPECT_EQ(GetPixel(memDC, 29, 29), RGB(0, 0, 0));

    const RECT empty = {10, 10, 10, 20};
    const RECT source = {0, 0, 4, 4};
    HDC noBitmap = CreateCompatibleDC(memDC);
    EXPECT_TRUE(FAILED(image->Draw(memDC, &empty, nullptr)));
    EXPECT_TRUE(FAILED(image->Draw(memDC, nullptr, nullptr)));
    EXPECT_TRUE(FAILED(image->Draw(memDC, &spill, &source)));
    EXPECT_TRUE(FAILED(image->Draw(noBitmap, &spill, nullptr)));
    EXPECT_TRUE(FAILED(image->Draw(nullptr, &spill, nullptr)));
    DeleteDC(noBitmap);
    image->Release();
}

// A picture too large to keep decoded is checked when opened and decoded scaled when drawn.
TEST_F(ImagingTest, LargePictureIsDecodedAtAReducedScale) {
    const auto quadrants = [](int x, int y) {
        if (y < 550) return x < 1000 ? 0xFF0000u : 0x00FF00u;
        return x < 1000 ? 0x0000FFu : 0xFFFFFFu;
    };
    const std::string big = testing_support::MakeJpeg(2000, 1100, quadrants, {80});
    WriteFile("\\big.jpg", big);
    WriteFile("\\big-cut.jpg", big.substr(0, big.size() * 3 / 4));
    IImage* image = nullptr;
    EXPECT_TRUE(FAILED(Open("\\big-cut.jpg", &image)));
    EXPECT_EQ(image, nullptr);

    ASSERT_EQ(Open("\\big.jpg", &image), S_OK);
    const RECT rect = {0, 0, 40, 22};
    ASSERT_EQ(image->Draw(memDC, &rect, nullptr), S_OK);
    EXPECT_TRUE(Near(GetPixel(memDC, 5, 5), RGB(255, 0, 0), 10));
    EXPECT_TRUE(Near(GetPixel(memDC, 35, 5), RGB(0, 255, 0), 10));
    EXPECT_TRUE(Near(GetPixel(memDC, 5, 17), RGB(0, 0, 255), 10));
    EXPECT_TRUE(Near(GetPixel(memDC, 35, 17), RGB(255, 255, 255), 10));
    EXPECT_EQ(GetPixel(memDC, 5, 25), RGB(0, 0, 0));
    image->Release();
}

}  // namespace
