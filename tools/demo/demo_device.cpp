// Builds a demo device under a host folder: the application folder of Kestrova with its five
// progress pictures (drawn here, encoded by the tests' JPEG helper), its two sound cues
// (generated tones, written by the tests' WAV helper), a start script standing in for
// Kestrova.exe, and a staged update with a patch list that uses every command.
//
//   demo_device <device-root> <sibling-binary>
#include <iconv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "font_text.h"
#include "test_jpeg.h"
#include "test_wave.h"

namespace fs = std::filesystem;

namespace {

struct Rgb {
    int r, g, b;
};

Rgb Mix(Rgb a, Rgb b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {static_cast<int>(a.r + (b.r - a.r) * t), static_cast<int>(a.g + (b.g - a.g) * t),
            static_cast<int>(a.b + (b.b - a.b) * t)};
}

class Canvas {
  public:
    Canvas(int width, int height)
        : width_(width), height_(height), rgb_(static_cast<std::size_t>(width * height * 3)) {}

    int Width() const { return width_; }
    int Height() const { return height_; }

    void Blend(int x, int y, Rgb c, double alpha = 1.0) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        std::uint8_t* p = &rgb_[static_cast<std::size_t>((y * width_ + x) * 3)];
        Rgb old{p[0], p[1], p[2]};
        Rgb out = Mix(old, c, alpha);
        p[0] = static_cast<std::uint8_t>(out.r);
        p[1] = static_cast<std::uint8_t>(out.g);
        p[2] = static_cast<std::uint8_t>(out.b);
    }
    void VerticalGradient(Rgb top, Rgb bottom) {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x)
                Blend(x, y, Mix(top, bottom, static_cast<double>(y) / (height_ - 1)));
    }
    void Rect(int x0, int y0, int x1, int y1, Rgb c, double alpha = 1.0) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) Blend(x, y, c, alpha);
    }
    void Frame(int x0, int y0, int x1, int y1, int width, Rgb c) {
        Rect(x0, y0, x1, y0 + width, c);
        Rect(x0, y1 - width, x1, y1, c);
        Rect(x0, y0, x0 + width, y1, c);
        Rect(x1 - width, y0, x1, y1, c);
    }
    void Circle(double cx, double cy, double radius, Rgb c, double alpha = 1.0) {
        for (int y = static_cast<int>(cy - radius) - 1; y <= cy + radius + 1; ++y) {
            for (int x = static_cast<int>(cx - radius) - 1; x <= cx + radius + 1; ++x) {
                double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);  // soft edge
                if (cover > 0) Blend(x, y, c, alpha * cover);
            }
        }
    }
    // A line of text with its baseline at y, starting at x (or centred on x); returns its width.
    enum class Align { kLeft, kCentre, kRight };
    int Text(const demo::InkLine& line, int x, int y, Rgb c, Align align = Align::kLeft) {
        const int left = align == Align::kLeft     ? x
                         : align == Align::kCentre ? x - line.width / 2
                                                   : x - line.width;
        const int top = y - line.baseline;
        for (int ly = 0; ly < line.height; ++ly)
            for (int lx = 0; lx < line.width; ++lx)
                if (const std::uint8_t ink = line.At(lx, ly))
                    Blend(left + lx, top + ly, c, ink / 255.0);
        return line.width;
    }

    std::string Jpeg(int quality) const {
        return testing_support::MakeJpeg(
            width_, height_,
            [this](int x, int y) {
                const std::uint8_t* p = &rgb_[static_cast<std::size_t>((y * width_ + x) * 3)];
                return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
            },
            {.quality = quality});
    }

  private:
    int width_, height_;
    std::vector<std::uint8_t> rgb_;
};

void WriteBytes(const fs::path& path, const void* data, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}
void WriteText(const fs::path& path, const std::string& text) {
    WriteBytes(path, text.data(), text.size());
}
void WriteScript(const fs::path& path, const std::string& text) {
    WriteText(path, text);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::string ToCp949(const std::string& utf8) {
    iconv_t cd = iconv_open("CP949", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    std::string out(utf8.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(utf8.data());
    std::size_t srcLeft = utf8.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    std::size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) throw std::runtime_error("iconv failed");
    out.resize(out.size() - dstLeft);
    return out;
}

// The typefaces of the pictures' words.
struct Type {
    demo::Font regular{DEMO_FONT_REGULAR};
    demo::Font bold{DEMO_FONT_BOLD};
};

// The text at the largest size up to `size` that fits `width` pixels, as a designer shrinks a
// line that a translation made longer.
demo::InkLine Fit(const demo::Font& font, const std::string& text, int size, int width) {
    demo::InkLine line = font.Render(text, size);
    while (line.width > width && size > 8) line = font.Render(text, --size);
    return line;
}

// The full-screen background: a night-blue gradient, soft lights, a title bar with the product's
// name, the warning under the gauge and a footer.
Canvas Background(const Type& type) {
    using A = Canvas::Align;
    Canvas c(800, 480);
    c.VerticalGradient({0x0b, 0x1d, 0x3a}, {0x17, 0x5a, 0x74});
    c.Circle(90, 420, 180, {0x2f, 0x9c, 0xb8}, 0.25);
    c.Circle(720, 60, 140, {0x6a, 0x8c, 0xf0}, 0.20);
    c.Circle(640, 430, 90, {0xf0, 0xb0, 0x40}, 0.12);
    for (int i = 0; i < 8; ++i)  // diagonal light streaks
        for (int y = 0; y < 480; ++y)
            c.Rect(560 + i * 34 - y / 2, y, 566 + i * 34 - y / 2, y + 1, {0xff, 0xff, 0xff}, 0.05);
    c.Rect(0, 0, 800, 70, {0x05, 0x0e, 0x1e}, 0.55);
    c.Circle(44, 35, 18, {0x4c, 0xc3, 0xe8});
    c.Rect(36, 27, 52, 43, {0x05, 0x0e, 0x1e}, 0.7);
    c.Text(Fit(type.bold, "Kestrova 소프트웨어 업데이트", 22, 440), 76, 36, {0xf2, 0xf6, 0xff});
    c.Text(Fit(type.regular, "Kestrova software update", 13, 300), 77, 56, {0x9a, 0xb4, 0xd8});
    c.Text(Fit(type.regular, "자동 업데이트 · Auto update", 13, 220), 776, 40, {0x9a, 0xb4, 0xd8},
           A::kRight);
    c.Text(
        Fit(type.regular, "새 소프트웨어를 설치하고 있습니다 · Installing new software", 15, 546),
        401, 98, {0xe0, 0xea, 0xf8}, A::kCentre);
    c.Rect(0, 440, 800, 480, {0x05, 0x0e, 0x1e}, 0.6);
    c.Text(Fit(type.regular, "완료되면 Kestrova가 다시 시작됩니다", 12, 360), 24, 465,
           {0x7f, 0x98, 0xb8});
    c.Text(Fit(type.regular, "Kestrova restarts by itself when done", 12, 360), 776, 465,
           {0x7f, 0x98, 0xb8}, A::kRight);
    c.Text(Fit(type.bold, "업데이트가 끝날 때까지 전원을 끄지 마십시오", 17, 546), 401, 388,
           {0xff, 0xd8, 0x8c}, A::kCentre);
    c.Text(
        Fit(type.regular, "Do not switch off the ignition until the update is complete.", 13, 546),
        401, 410, {0xc8, 0xd6, 0xea}, A::kCentre);
    return c;
}

// The central picture: a light card with a download symbol, the title and a few lines.
Canvas CentralPicture(const Type& type) {
    Canvas c(563, 220);
    c.VerticalGradient({0xf4, 0xf8, 0xfc}, {0xc6, 0xd8, 0xec});
    c.Frame(0, 0, 563, 220, 3, {0x3a, 0x5e, 0x8c});
    c.Circle(110, 110, 78, {0x1f, 0x6f, 0xc8});
    c.Circle(110, 110, 64, {0x3a, 0x8c, 0xe0});
    c.Rect(100, 58, 120, 118, {0xff, 0xff, 0xff});
    for (int row = 0; row < 30; ++row)  // arrow head
        c.Rect(110 - 30 + row, 118 + row, 110 + 30 - row, 119 + row, {0xff, 0xff, 0xff});
    c.Rect(72, 156, 148, 162, {0xff, 0xff, 0xff});
    c.Text(Fit(type.bold, "업데이트 중", 30, 320), 218, 62, {0x1a, 0x2c, 0x48});
    c.Text(Fit(type.regular, "Updating", 16, 320), 220, 86, {0x4a, 0x5c, 0x78});
    c.Text(Fit(type.regular, "잠시만 기다려 주십시오.", 15, 320), 220, 118, {0x2a, 0x3c, 0x58});
    c.Text(Fit(type.regular, "화면이 닫히면 업데이트가 끝난 것입니다.", 14, 320), 220, 140,
           {0x4a, 0x5c, 0x78});
    c.Text(Fit(type.bold, "전원을 끄지 마십시오 · Do not switch off", 15, 320), 220, 176,
           {0xc0, 0x40, 0x30});
    return c;
}

// One gauge frame: a track filled to step/3, with segment ticks.
Canvas Gauge(int step) {
    Canvas c(546, 16);
    c.Rect(0, 0, 546, 16, {0x14, 0x20, 0x30});
    c.Frame(0, 0, 546, 16, 1, {0x5a, 0x70, 0x88});
    int filled = 2 + (542 * step) / 3;
    for (int y = 2; y < 14; ++y)
        c.Rect(2, y, filled, y + 1, Mix({0x8c, 0xf0, 0x6c}, {0x28, 0x96, 0x30}, (y - 2) / 11.0));
    for (int x = 2 + 27; x < 544; x += 27) c.Rect(x, 2, x + 1, 14, {0x0a, 0x14, 0x20}, 0.5);
    return c;
}

// A short tone sequence as 16-bit mono PCM at 22050 Hz.
std::string Cue(std::initializer_list<double> frequencies) {
    const int rate = 22050, perTone = rate / 6;
    std::vector<std::int16_t> samples;
    for (double f : frequencies) {
        for (int i = 0; i < perTone; ++i) {
            double envelope = std::min(1.0, std::min(i, perTone - i) / 400.0);
            samples.push_back(
                static_cast<std::int16_t>(9000 * envelope * std::sin(2 * M_PI * f * i / rate)));
        }
    }
    return testing_support::Pcm16Wave(rate, samples);
}

std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

void Build(const fs::path& root, const fs::path& sibling) {
    const fs::path app = root / "ResidentFlash" / "Kestrova";
    const fs::path staging = root / "ResidentFlash" / "Update";
    fs::create_directories(root / "ResidentFlash" / "Log");
    fs::create_directories(root / "SDMMC");

    auto jpeg = [&](const std::string& name, const Canvas& c) {
        const std::string bytes = c.Jpeg(90);
        WriteBytes(app / "image" / name, bytes.data(), bytes.size());
    };
    const Type type;
    jpeg("update_bg.jpg", Background(type));
    jpeg("autoupdate_img.jpg", CentralPicture(type));
    for (int step = 1; step <= 3; ++step)
        jpeg("update_gage_0" + std::to_string(step) + ".jpg", Gauge(step));

    const std::string start = Cue({660, 880});
    const std::string end = Cue({880, 660, 990});
    WriteBytes(app / "sound" / "call_60.wav", start.data(), start.size());
    WriteBytes(app / "sound" / "call_61.wav", end.data(), end.size());

    // The installed version: the update replaces, removes and moves some of these.
    WriteScript(
        app / "Kestrova.exe",
        "#!/bin/sh\n"
        "# Kestrova (demo stand-in): notes its start in the device, then shows its window.\n"
        "echo \"Kestrova started, pid $$\" >> \"$CE_ROOT/ResidentFlash/Kestrova/started.log\"\n"
        "exec " +
            ShellQuote(fs::absolute(sibling).string()) + " Kestrova\n");
    WriteText(app / "Kestrova.dll", "Kestrova core 2.3.0\n");
    WriteText(app / "legacy.dll", "legacy codec 1.0\n");
    WriteText(app / "old" / "cache1.bin", std::string(4096, '\x11'));
    WriteText(app / "old" / "cache2.bin", std::string(4096, '\x22'));

    // The staged update.
    WriteText(staging / "Kestrova.dll", "Kestrova core 2.4.0\n");
    std::string maps;
    for (int i = 0; i < 65536; ++i) maps += static_cast<char>((i * 7) & 0xff);
    WriteText(staging / "maps.dat", maps);
    WriteText(staging / "navi_plugin.dll", "navigation plug-in 1.2\n");
    WriteText(staging / "공지.txt", ToCp949("Kestrova 2.4.0 업데이트 안내\r\n"));
    WriteScript(staging / "postinstall.exe",
                "#!/bin/sh\n"
                "# Runs after the copy (RUN line of the patch list).\n"
                "echo \"postinstall ran $(date '+%F %T')\" >> "
                "\"$CE_ROOT/ResidentFlash/Kestrova/postinstall.log\"\n");
    WriteText(staging / "patch_list.txt",
              ToCp949("# Kestrova 2.4.0 업데이트 패치 목록\r\n"
                      "// before the copy into the application folder\r\n"
                      "KILL(Navi Helper)\r\n"
                      "RMDIR(\\ResidentFlash\\Kestrova\\old)\r\n"
                      "MKDIR(\\ResidentFlash\\Kestrova\\plugins)\r\n"
                      "RM(\\ResidentFlash\\Kestrova\\legacy.dll)\r\n"
                      "CP(navi_plugin.dll)(/ResidentFlash/Kestrova/plugins)\r\n"
                      "SLEEP(300)\r\n"
                      "// after the copy\r\n"
                      "RUN(\\ResidentFlash\\Kestrova\\postinstall.exe)\r\n"
                      "WAITREBOOT(1000)\r\n"));

    // A draft of the next update, faulty on purpose, for update-tool check to find its faults;
    // the Updater never looks at it. settings.ini is read-only on the device.
    const fs::path draft = root / "ResidentFlash" / "UpdateDraft";
    WriteText(app / "settings.ini", "volume=7\r\n");
    fs::permissions(app / "settings.ini",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    WriteText(draft / "settings.ini", "volume=5\r\n");
    WriteText(draft / "patch_list.txt",
              ToCp949("# Kestrova 2.5.0 초안\r\n"
                      "kill(Navi Helper)\r\n"
                      "MKDIR(\\ResidentFlash\\Kestrova\\voices\r\n"
                      "CP(settings.ini)(\\ResidentFlash\\Kestrova)\r\n"
                      "CP(voices.dat)(\\ResidentFlash\\Kestrova\\voices)\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <device-root> <sibling-binary>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
        std::fprintf(stderr, "%s: %s exists and is not empty\n", argv[0], argv[1]);
        return 2;
    }
    try {
        Build(root, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
