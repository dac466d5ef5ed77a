// Device paths of any units: mapped to host names, then looked up, opened and listed on a small
// tree whose one link points out of the root. The mapping keeps its shape (no empty, ".", ".."
// or separator-holding name, none with a unit that no device name may hold; never above the
// root), and nothing the calls find or open is the file beside the root.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/ce.h"
#include "ce/host/device_path.h"
#include "ce/host/settings.h"

namespace fs = std::filesystem;

namespace {

struct Device {
    fs::path root;
    Device() {
        const fs::path memory =
            fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string templ = (memory / "ce-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) __builtin_trap();
        const fs::path base = templ;
        root = base / "root";
        fs::create_directories(root / "A" / "b");
        std::ofstream(root / "A" / "file.txt") << "inside";
        std::ofstream(base / "secret") << "outside";
        fs::create_symlink(base / "secret", root / "A" / "link");
        fs::create_symlink("../../secret", root / "A" / "b" / "up");
        ce::host::Settings settings;
        settings.root = root.string();
        settings.display = ce::host::DisplayKind::kHeadless;
        ce::host::Configure(settings);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Device device;
    std::u16string path;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        path += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

    const ce::host::DevicePath mapped = ce::host::ParseDevicePath(path);
    for (const std::string& part : mapped.parts) {
        if (part.empty() || part == "." || part == ".." ||
            part.find_first_of(std::string("/\\\0<>:\"|", 8)) != std::string::npos)
            __builtin_trap();
        for (char c : part)
            if (c > 0 && c < 32) __builtin_trap();
    }
    if (!mapped.error && mapped.Relative().front() == '/') __builtin_trap();

    // The only file that reads "outside" lies beside the root.
    path.push_back(0);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        std::string ansi;
        for (char16_t c : path) ansi += static_cast<char>(c);
        ce::FILE* f = ce::fopen(ansi.c_str(), "r");
        if (f) {
            char line[16] = {};
            if (ce::fgets(line, sizeof line, f) && std::string(line) == "outside") __builtin_trap();
            ce::fclose(f);
        }
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        for (int n = 0; n < 64 && FindNextFileW(search, &found); ++n) {
        }
        FindClose(search);
    }
    return 0;
}
