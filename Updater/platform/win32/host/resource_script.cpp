// Host tool of the Windows build, linked with a program's resource table: writes that table as
// a resource script for windres, and each icon as an .ico file beside it, so the Windows build
// and the Linux build take their resources from the one table.
//   usage: <program>_rc <output folder> <name>   (writes <name>.rc and <name>-<id>.ico)
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ce/ce.h"

namespace {

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One 32-bit image in an icon file: its header, the pixels bottom row first with full alpha,
// then the transparency mask, all clear.
std::vector<std::uint8_t> IconFile(const ce::IconResource& icon) {
    const auto width = static_cast<std::uint32_t>(icon.width);
    const auto height = static_cast<std::uint32_t>(icon.height);
    const std::uint32_t maskRow = (width + 31) / 32 * 4;
    const std::uint32_t imageBytes = 40 + width * height * 4 + maskRow * height;
    std::vector<std::uint8_t> out;
    Put16(out, 0);  // icon directory: reserved, type 1 (icon), one image
    Put16(out, 1);
    Put16(out, 1);
    out.push_back(static_cast<std::uint8_t>(width < 256 ? width : 0));
    out.push_back(static_cast<std::uint8_t>(height < 256 ? height : 0));
    out.push_back(0);  // no palette
    out.push_back(0);
    Put16(out, 1);   // planes
    Put16(out, 32);  // bits per pixel
    Put32(out, imageBytes);
    Put32(out, 6 + 16);
    Put32(out, 40);  // bitmap header: both halves count in the height
    Put32(out, width);
    Put32(out, height * 2);
    Put16(out, 1);
    Put16(out, 32);
    for (int i = 0; i < 6; ++i) Put32(out, 0);
    for (std::uint32_t y = height; y-- > 0;) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = icon.bgr + (y * width + x) * 3;
            out.insert(out.end(), {p[0], p[1], p[2], 0xFF});
        }
    }
    out.insert(out.end(), maskRow * height, 0);
    return out;
}

// A wide string literal for windres: printable ASCII as it is, every other unit escaped.
std::string Literal(const WCHAR* text) {
    std::string out = "L\"";
    for (; *text; ++text) {
        const unsigned u = *text;
        if (u == '"') {
            out += "\"\"";
        } else if (u == '\\') {
            out += "\\\\";
        } else if (u >= 0x20 && u < 0x7F) {
            out += static_cast<char>(u);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%04x", u);
            out += escaped;
        }
    }
    return out + "\"";
}

// A narrow string literal for windres, such as a file's path.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text)
        out += c == '"' ? std::string("\"\"") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "\"";
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output folder> <name>\n", argc > 0 ? argv[0] : "rc");
        return 2;
    }
    const std::string folder = argv[1];
    const std::string name = argv[2];
    std::string script = "// Written from the program's resource table; edit the table instead.\n";
    for (const ce::IconResource& icon : CeModuleResources.icons) {
        const std::string ico = folder + "/" + name + "-" + std::to_string(icon.id) + ".ico";
        const std::vector<std::uint8_t> bytes = IconFile(icon);
        if (!WriteFile(ico, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], ico.c_str());
            return 1;
        }
        script += std::to_string(icon.id) + " ICON " + Quoted(ico) + "\n";
    }
    if (!CeModuleResources.strings.empty()) {
        script += "STRINGTABLE\nBEGIN\n";
        for (const ce::StringResource& s : CeModuleResources.strings)
            script += "  " + std::to_string(s.id) + ", " + Literal(s.text) + "\n";
        script += "END\n";
    }
    const std::string rc = folder + "/" + name + ".rc";
    if (!WriteFile(rc, script.data(), script.size())) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], rc.c_str());
        return 1;
    }
    return 0;
}
