// The program's resources: the window title and class name, and the window class's icon.
#include <array>
#include <cstdint>

#include "app/resource.h"
#include "ce/ce.h"
#include "patch/UpdateLayout.h"

namespace {

const ce::StringResource g_strings[] = {
    {IDS_APP_TITLE, u"" PROGRESS_TITLE},
    {IDS_WINDOW_CLASS, u"UPDATER"},
};

// IDI_UPDATER, 32x32: a download arrow over a tray and a half-filled gauge on a blue tile.
// ' ' backdrop, '#' tile edge, '.' tile (shaded top to bottom), 'W' arrow, 'w' tray,
// 'k' gauge frame, 'G' gauge filled, 'g' gauge empty.
constexpr int kIconSize = 32;
// clang-format off
constexpr const char* kIconArt[kIconSize] = {
    "                                ",
    "   ##########################   ",
    "  #..........................#  ",
    " #............................# ",
    " #............................# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #............WWWW............# ",
    " #........WWWWWWWWWWWW........# ",
    " #.........WWWWWWWWWW.........# ",
    " #..........WWWWWWWW..........# ",
    " #...........WWWWWW...........# ",
    " #............WWWW............# ",
    " #.............WW.............# ",
    " #............................# ",
    " #...ww..................ww...# ",
    " #...ww..................ww...# ",
    " #...wwwwwwwwwwwwwwwwwwwwww...# ",
    " #............................# ",
    " #............................# ",
    " #..kkkkkkkkkkkkkkkkkkkkkkkk..# ",
    " #..kGGGGGGGGGGGGGgggggggggk..# ",
    " #..kGGGGGGGGGGGGGgggggggggk..# ",
    " #..kkkkkkkkkkkkkkkkkkkkkkkk..# ",
    " #............................# ",
    "  #..........................#  ",
    "   ##########################   ",
    "                                ",
};
// clang-format on

struct Rgb {
    int r, g, b;
};

constexpr Rgb Mix(Rgb a, Rgb b, int num, int den) {
    return {a.r + (b.r - a.r) * num / den, a.g + (b.g - a.g) * num / den,
            a.b + (b.b - a.b) * num / den};
}

constexpr Rgb ColourOf(char c, int row) {
    switch (c) {
        case '#':
            return {0x10, 0x22, 0x4a};
        case '.':
            return Mix({0x3a, 0x7b, 0xd8}, {0x14, 0x3c, 0x8c}, row, kIconSize - 1);
        case 'W':
            return {0xff, 0xff, 0xff};
        case 'w':
            return {0xc8, 0xd4, 0xe4};
        case 'k':
            return {0x0c, 0x18, 0x30};
        case 'G':
            return Mix({0x7c, 0xe0, 0x5a}, {0x2e, 0xa0, 0x2a}, row - 25, 1);
        case 'g':
            return {0x30, 0x44, 0x60};
        default:
            return {0x28, 0x2c, 0x34};
    }
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 3> DrawIcon() {
    std::array<std::uint8_t, kIconSize * kIconSize * 3> bgr{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            Rgb c = ColourOf(kIconArt[y][x], y);
            std::size_t i = static_cast<std::size_t>((y * kIconSize + x) * 3);
            bgr[i] = static_cast<std::uint8_t>(c.b);
            bgr[i + 1] = static_cast<std::uint8_t>(c.g);
            bgr[i + 2] = static_cast<std::uint8_t>(c.r);
        }
    }
    return bgr;
}

constexpr auto g_iconPixels = DrawIcon();

const ce::IconResource g_icons[] = {
    {IDI_UPDATER, kIconSize, kIconSize, g_iconPixels.data()},
};

}  // namespace

extern const ce::ModuleResources CeModuleResources = {g_strings, g_icons};
