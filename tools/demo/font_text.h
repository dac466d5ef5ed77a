// Lines of text drawn from a TrueType font, as the progress pictures' designer would set them:
// one line at a time, no wrapping, Hangul and Latin from the same font.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace demo {

// A line of text as ink coverage, 0 (paper) to 255 (full ink), one byte per pixel.
struct InkLine {
    int width = 0;
    int height = 0;
    int baseline = 0;  // rows from the top of the mask to the baseline
    std::vector<std::uint8_t> coverage;

    std::uint8_t At(int x, int y) const {
        return coverage[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x)];
    }
};

class Font {
  public:
    // Throws std::runtime_error naming the file when it cannot be read as a font.
    explicit Font(const std::filesystem::path& file);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // The UTF-8 text at the given pixel size (the em square). A character the font lacks is
    // drawn as its missing-glyph box, as a device's renderer would.
    InkLine Render(const std::string& utf8, int pixelSize) const;

  private:
    struct Face;
    std::unique_ptr<Face> face_;
};

}  // namespace demo
