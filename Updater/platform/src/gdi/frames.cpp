// Frames: every block transfer onto a window is kept as the window's last frame and, when the
// host setting CE_FRAMES names a folder, saved there as frame-NNNNNN.png.
#include <png.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/process_wide.h"
#include "ce/host/display.h"
#include "ce/host/settings.h"
#include "gdi/gdi_objects.h"

namespace ce::gdi {

namespace {

struct FrameLog {
    unsigned long total = 0;
    std::map<std::string, unsigned long> numbers;  // per folder, so each run counts from 1
    std::vector<std::uint8_t> rgb;
};

// Callers hold GdiMutex().
FrameLog& TheLog() { return base::ProcessWide<FrameLog>(); }

void Save(const std::string& folder, unsigned long number, const Surface& s, FrameLog& log) {
    log.rgb.resize(s.pixels.size() * 3);
    for (std::size_t i = 0; i < s.pixels.size(); ++i) {
        log.rgb[3 * i] = static_cast<std::uint8_t>(s.pixels[i] >> 16);
        log.rgb[3 * i + 1] = static_cast<std::uint8_t>(s.pixels[i] >> 8);
        log.rgb[3 * i + 2] = static_cast<std::uint8_t>(s.pixels[i]);
    }
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06lu.png", number);
    const std::string path = folder + name;
    const std::string partial = path + ".part";
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(s.width);
    image.height = static_cast<png_uint_32>(s.height);
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;
    // Written aside and renamed, so that a reader never meets half a frame.
    if (png_image_write_to_file(&image, partial.c_str(), 0, log.rgb.data(), 0, nullptr) &&
        std::rename(partial.c_str(), path.c_str()) == 0)
        return;
    std::remove(partial.c_str());
    std::fprintf(stderr, "CE_FRAMES: cannot write %s: %s\n", path.c_str(), image.message);
}

}  // namespace

void RecordFrame(Surface& s) {
    FrameLog& log = TheLog();
    s.lastFrame = s.pixels;  // first: a frame that cannot be kept is not counted
    ++log.total;
    ++s.frames;
    s.lastWidth = s.width;
    s.lastHeight = s.height;
    const std::string folder = ce::host::CurrentSettings()->frames;
    if (folder.empty() || s.width == 0 || s.height == 0) return;
    Save(folder, ++log.numbers[folder], s, log);
}

unsigned long TotalFrames() {
    std::lock_guard lock(GdiMutex());
    return TheLog().total;
}

unsigned long FramesOf(const Surface& s) {
    std::lock_guard lock(GdiMutex());
    return s.frames;
}

std::optional<host::Frame> LastFrameOf(const Surface& s) {
    std::lock_guard lock(GdiMutex());
    if (!s.frames) return std::nullopt;
    return host::Frame{s.lastWidth, s.lastHeight, {s.lastFrame.begin(), s.lastFrame.end()}};
}

}  // namespace ce::gdi
