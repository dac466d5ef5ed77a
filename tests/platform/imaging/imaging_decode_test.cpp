// JPEG decoding and resampling as pure functions of bytes and pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "imaging/imaging_decode.h"
#include "imaging/imaging_resample.h"
#include "test_jpeg.h"

namespace {

using ce::imaging::DecodeError;
using ce::imaging::DecodeJpeg;
using ce::imaging::DrawScaled;
using ce::imaging::PixelSource;
using ce::imaging::Scale;
using testing_support::JpegOptions;
using testing_support::MakeJpeg;
using testing_support::Near;

std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Four quadrants: red, green / blue, white. Shows orientation and channel order at once.
std::uint32_t Quadrants(int x, int y, int width, int height) {
    const bool right = x >= width / 2, bottom = y >= height / 2;
    if (!bottom) return right ? 0x00FF00u : 0xFF0000u;
    return right ? 0xFFFFFFu : 0x0000FFu;
}

struct DecodeCase {
    const char* name;
    JpegOptions options;
};

class DecodeKinds : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeKinds, DecodesFullSizeWithColoursInPlace) {
    const JpegOptions options = GetParam().options;
    const std::string jpeg = MakeJpeg(
        64, 48, [](int x, int y) { return Quadrants(x, y, 64, 48); }, options);
    const auto result = DecodeJpeg(Bytes(jpeg), Scale{1, 1});
    ASSERT_EQ(result.error, DecodeError::None);
    ASSERT_EQ(result.picture.width, 64);
    ASSERT_EQ(result.picture.height, 48);
    const auto at = [&](int x, int y) { return result.picture.pixels[y * 64 + x] & 0xFFFFFFu; };
    // Grayscale keeps the blue channel of each quadrant as its grey level.
    const auto expect = [&](std::uint32_t rgb) {
        if (!options.grayscale) return rgb;
        const std::uint32_t g = rgb & 0xFF;
        return (g << 16) | (g << 8) | g;
    };
    EXPECT_TRUE(Near(at(8, 8), expect(0xFF0000u), 6)) << std::hex << at(8, 8);
    EXPECT_TRUE(Near(at(56, 8), expect(0x00FF00u), 6)) << std::hex << at(56, 8);
    EXPECT_TRUE(Near(at(8, 40), expect(0x0000FFu), 6)) << std::hex << at(8, 40);
    EXPECT_TRUE(Near(at(56, 40), expect(0xFFFFFFu), 6)) << std::hex << at(56, 40);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, DecodeKinds,
                         ::testing::Values(DecodeCase{"baseline", {}},
                                           DecodeCase{"progressive", {95, true, false}},
                                           DecodeCase{"grayscale", {95, false, true}},
                                           DecodeCase{"progressive_grayscale", {95, true, true}}),
                         [](const auto& param) { return std::string(param.param.name); });

// Everything up to the first entropy-coded byte.
std::string HeadersOnly(const std::string& jpeg) {
    const std::size_t sos = jpeg.find("\xFF\xDA");
    const std::size_t length = (static_cast<unsigned char>(jpeg[sos + 2]) << 8) |
                               static_cast<unsigned char>(jpeg[sos + 3]);
    return jpeg.substr(0, sos + 2 + length);
}

TEST(JpegDecode, DamagedInputFailsWithoutAllocatingThePicture) {
    const std::string good = testing_support::SolidJpeg(64, 64, 0x336699);
    const struct {
        const char* name;
        std::string bytes;
        DecodeError expected;
    } cases[] = {
        {"empty", "", DecodeError::NotJpeg},
        {"marker only", "\xFF\xD8", DecodeError::NotJpeg},
        {"text", "this is not a picture at all", DecodeError::NotJpeg},
        {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", DecodeError::NotJpeg},
        {"cut inside the tables", good.substr(0, 100), DecodeError::NotJpeg},
        {"headers without data", HeadersOnly(good), DecodeError::Damaged},
        {"truncated", good.substr(0, good.size() - 40), DecodeError::Damaged},
        {"65000 x 65000", testing_support::WithDeclaredSize(good, 65000, 65000),
         DecodeError::TooLarge},
        {"one pixel above budget", testing_support::WithDeclaredSize(good, 4097, 4096),
         DecodeError::TooLarge},
    };
    for (const auto& c : cases) {
        const auto result = DecodeJpeg(Bytes(c.bytes), Scale{1, 1});
        EXPECT_EQ(result.error, c.expected) << c.name;
        EXPECT_FALSE(result.picture.pixels) << c.name;
    }
    EXPECT_EQ(ce::imaging::ReadJpegHeader(Bytes(cases[7].bytes)).error, DecodeError::TooLarge);
}

TEST(JpegDecode, ChoosesTheSmallestDctScaleThatStillCoversTheTarget) {
    const struct {
        int width, height, targetWidth, targetHeight;
        Scale expected;
    } cases[] = {
        {800, 480, 800, 480, {1, 1}},   // exact fit
        {1600, 960, 800, 480, {1, 2}},  // exactly half
        {1600, 960, 801, 480, {5, 8}},  // just above half in one dimension
        {4000, 4000, 10, 10, {1, 8}},   // far larger: the smallest factor
        {100, 100, 200, 200, {1, 1}},   // enlarging is the resampler's job
        {800, 480, 100, 479, {1, 1}},   // the tighter dimension decides
    };
    for (const auto& c : cases) {
        const Scale s =
            ce::imaging::ChooseScale({c.width, c.height}, c.targetWidth, c.targetHeight);
        EXPECT_EQ(s.num * c.expected.denom, c.expected.num * s.denom)
            << c.width << "x" << c.height << " -> " << c.targetWidth << "x" << c.targetHeight
            << ": got " << s.num << "/" << s.denom;
        EXPECT_GE(ce::imaging::Scaled(c.width, s), std::min(c.width, c.targetWidth));
        EXPECT_GE(ce::imaging::Scaled(c.height, s), std::min(c.height, c.targetHeight));
    }
}

TEST(JpegDecode, ScaledDecodeHasTheScaledSize) {
    const std::string jpeg =
        MakeJpeg(203, 101, [](int x, int y) { return Quadrants(x, y, 203, 101); });
    const auto result = DecodeJpeg(Bytes(jpeg), Scale{3, 8});
    ASSERT_EQ(result.error, DecodeError::None);
    EXPECT_EQ(result.picture.width, 77);  // ceil(203 * 3 / 8)
    EXPECT_EQ(result.picture.height, 38);
    EXPECT_TRUE(Near(result.picture.pixels[5 * 77 + 5], 0xFF0000u, 8));
}

// A target filled with a marker colour, to see what was and was not written.
struct Canvas {
    Canvas(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, kMark) {}
    ce::gdi::PixelTarget Target() { return {pixels.data(), width, height, width}; }
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    static constexpr std::uint32_t kMark = 0x123456;
    int width, height;
    std::vector<std::uint32_t> pixels;
};

TEST(Resample, SameSizeCopiesIntoTheRectangleAndClipsToTheTarget) {
    const std::vector<std::uint32_t> src = {0xFF000001, 0xFF000002, 0xFF000003,
                                            0xFF000004, 0xFF000005, 0xFF000006};
    Canvas canvas(4, 3);
    // 3x2 picture at (2, 2): only its top-left 2x1 lies inside the 4x3 target.
    DrawScaled(PixelSource{src.data(), 3, 2, 3}, canvas.Target(), 2, 2, 5, 4);
    EXPECT_EQ(canvas.At(2, 2), 0x000001u);  // the unused top byte is cleared
    EXPECT_EQ(canvas.At(3, 2), 0x000002u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            if (y == 2 && x >= 2) continue;
            EXPECT_EQ(canvas.At(x, y), Canvas::kMark) << x << "," << y;
        }
    }
    // A rectangle starting left of and above the target shows the picture's far corner.
    Canvas shifted(2, 2);
    DrawScaled(PixelSource{src.data(), 3, 2, 3}, shifted.Target(), -2, -1, 1, 1);
    EXPECT_EQ(shifted.At(0, 0), 0x000006u);
    EXPECT_EQ(shifted.At(1, 0), Canvas::kMark);
}

TEST(Resample, ShrinkAveragesAreasAndEnlargeInterpolates) {
    // Black and white columns: halving the width gives mid grey everywhere.
    const std::vector<std::uint32_t> stripes = {0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF,
                                                0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF};
    Canvas halved(2, 1);
    DrawScaled(PixelSource{stripes.data(), 4, 2, 4}, halved.Target(), 0, 0, 2, 1);
    EXPECT_EQ(halved.At(0, 0), 0x808080u);
    EXPECT_EQ(halved.At(1, 0), 0x808080u);

    // Black to white over two pixels, enlarged to four: 0, 1/4, 3/4, 1 with centres aligned.
    const std::vector<std::uint32_t> ramp = {0x000000, 0xFFFFFF};
    Canvas wide(4, 2);
    DrawScaled(PixelSource{ramp.data(), 2, 1, 2}, wide.Target(), 0, 0, 4, 2);
    const std::uint32_t expected[] = {0x000000, 0x404040, 0xBFBFBF, 0xFFFFFF};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(wide.At(x, y), expected[x]) << x << "," << y;
}

TEST(Resample, NonIntegerShrinkKeepsTheMeanColour) {
    std::mt19937 rng(7);
    std::vector<std::uint32_t> noise(37 * 23);
    double sum[3] = {};
    for (auto& p : noise) {
        p = rng() & 0xFFFFFF;
        for (int c = 0; c < 3; ++c) sum[c] += (p >> (8 * c)) & 0xFF;
    }
    Canvas small(10, 7);
    DrawScaled(PixelSource{noise.data(), 37, 23, 37}, small.Target(), 0, 0, 10, 7);
    double out[3] = {};
    for (auto p : small.pixels)
        for (int c = 0; c < 3; ++c) out[c] += (p >> (8 * c)) & 0xFF;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c] / 70, sum[c] / (37 * 23), 1.0) << c;
}

TEST(Resample, EmptyOrOutsideRectanglesDrawNothing) {
    const std::vector<std::uint32_t> src(4, 0xFFFFFF);
    const struct {
        std::int64_t l, t, r, b;
    } rects[] = {{1, 1, 1, 3}, {2, 2, 1, 1}, {4, 0, 8, 4}, {-5, -5, 0, 0}, {0, 4, 4, 9}};
    for (const auto& r : rects) {
        Canvas canvas(4, 4);
        DrawScaled(PixelSource{src.data(), 2, 2, 2}, canvas.Target(), r.l, r.t, r.r, r.b);
        for (auto p : canvas.pixels) ASSERT_EQ(p, Canvas::kMark) << r.l << "," << r.t;
    }
}

TEST(Resample, HugeRectangleComputesOnlyTheVisiblePart) {
    const std::vector<std::uint32_t> ramp = {0x000000, 0xFFFFFF};
    Canvas canvas(8, 8);
    DrawScaled(PixelSource{ramp.data(), 2, 1, 2}, canvas.Target(), 0, 0, 2'000'000'000,
               2'000'000'000);
    for (auto p : canvas.pixels) EXPECT_EQ(p, 0x000000u);  // the far left of the ramp
}

}  // namespace
