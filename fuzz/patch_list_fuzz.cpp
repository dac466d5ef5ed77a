// Both passes over a fuzzed patch_list.txt on a small device tree, rebuilt for every input.
// Pauses run on a virtual clock; programs named by RUN lines are never executable here (no file
// of the tree has an execute bit), so nothing starts. A file beside the device root must
// survive every input: no path of a patch list reaches outside the root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/host/clock.h"
#include "ce/host/settings.h"
#include "patch/PatchList.h"

namespace fs = std::filesystem;

namespace {

const char kOutsideContent[] = "outside the device";

struct Device {
    fs::path base;
    fs::path root;
    fs::path outside;
    ce::host::VirtualClock clock{SYSTEMTIME{2026, 12, 0, 13, 10, 0, 0, 0}};

    Device() {
        std::string templ = (fs::temp_directory_path() / "ce-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) __builtin_trap();
        base = templ;
        root = base / "root";
        outside = base / "outside.txt";
        Write(outside, kOutsideContent);
        fs::create_directories(root);
        ce::host::Settings settings;
        settings.root = root.string();
        settings.display = "headless";
        ce::host::Configure(settings);
        ce::host::InstallClock(&clock);
    }

    static void Write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    void Reset(const std::uint8_t* data, std::size_t size) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
        const fs::path update = root / "ResidentFlash" / "Update";
        Write(update / "a.dll", "a");
        Write(update / "b.txt", "b");
        Write(update / "lib" / "c.dll", "c");
        Write(root / "ResidentFlash" / "Kestrova" / "old" / "o.dll", "o");
        fs::create_directories(root / "Windows");
        std::ofstream(update / "patch_list.txt", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        clock.ClearPauses();
    }

    bool OutsideIntact() const {
        std::ifstream in(outside, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return s == kOutsideContent && fs::exists(base / "root");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Device device;
    device.Reset(data, size);
    CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", PreCopyPass);
    CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", PostCopyPass);
    if (!device.OutsideIntact()) __builtin_trap();
    return 0;
}
