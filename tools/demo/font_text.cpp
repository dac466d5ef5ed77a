#include "font_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <stdexcept>

namespace demo {

namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence stands for itself, which
// only ever matters for the demo's own fixed texts.
std::vector<char32_t> CodePoints(const std::string& utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        if (i + static_cast<std::size_t>(extra) >= utf8.size()) extra = 0;
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) |
                 (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace

struct Font::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Face() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

Font::Font(const std::filesystem::path& file) : face_(std::make_unique<Face>()) {
    if (FT_Init_FreeType(&face_->library) != 0)
        throw std::runtime_error("cannot start the font renderer");
    if (FT_New_Face(face_->library, file.c_str(), 0, &face_->face) != 0)
        throw std::runtime_error("cannot read the font " + file.string() +
                                 " (the fonts-nanum package installs it)");
}

Font::~Font() = default;

InkLine Font::Render(const std::string& utf8, int pixelSize) const {
    FT_Face face = face_->face;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)) != 0)
        throw std::runtime_error("the font has no size " + std::to_string(pixelSize));
    const int ascender = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    const int descender = static_cast<int>((-face->size->metrics.descender + 63) >> 6);

    struct Placed {
        int left, top, width, rows;
        std::vector<std::uint8_t> ink;
    };
    std::vector<Placed> glyphs;
    long pen = 0;  // 26.6 fixed point
    int right = 0;
    FT_UInt previous = 0;
    for (char32_t cp : CodePoints(utf8)) {
        const FT_UInt index = FT_Get_Char_Index(face, cp);
        if (previous && index && FT_HAS_KERNING(face)) {
            FT_Vector kern{};
            FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kern);
            pen += kern.x;
        }
        if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        Placed p{static_cast<int>(pen >> 6) + slot->bitmap_left,
                 ascender - slot->bitmap_top,
                 static_cast<int>(bitmap.width),
                 static_cast<int>(bitmap.rows),
                 {}};
        p.ink.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.rows));
        for (int y = 0; y < p.rows; ++y)
            std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch, p.width,
                        p.ink.begin() + static_cast<std::ptrdiff_t>(y) * p.width);
        pen += slot->advance.x;
        right = std::max({right, p.left + p.width, static_cast<int>(pen >> 6)});
        glyphs.push_back(std::move(p));
        previous = index;
    }

    InkLine line;
    line.width = std::max(right, 1);
    line.height = ascender + descender;
    line.baseline = ascender;
    line.coverage.assign(
        static_cast<std::size_t>(line.width) * static_cast<std::size_t>(line.height), 0);
    for (const Placed& g : glyphs) {
        for (int y = 0; y < g.rows; ++y) {
            for (int x = 0; x < g.width; ++x) {
                const int lx = g.left + x, ly = g.top + y;
                if (lx < 0 || ly < 0 || lx >= line.width || ly >= line.height) continue;
                std::uint8_t& dst = line.coverage[static_cast<std::size_t>(ly) *
                                                      static_cast<std::size_t>(line.width) +
                                                  static_cast<std::size_t>(lx)];
                dst = std::max(
                    dst, g.ink[static_cast<std::size_t>(y) * static_cast<std::size_t>(g.width) +
                               static_cast<std::size_t>(x)]);
            }
        }
    }
    return line;
}

}  // namespace demo
