// Both passes over a fuzzed patch_list.txt on a small device tree. Pauses run on a virtual clock;
// programs named by RUN lines are never executable here (no file of the tree has an execute bit),
// so nothing starts. A file beside the device root must survive every input: no path of a patch
// list reaches outside the root.
//
// Fast enough to find something: the tree lies in memory (/dev/shm where there is one), and it
// is built again only after an input that changed it; most inputs change nothing and cost the
// two passes and one write of the list.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/host/clock.h"
#include "ce/host/faults.h"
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
    std::atomic<bool> changed{true};

    Device() {
        const fs::path memory =
            fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string templ = (memory / "ce-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) __builtin_trap();
        base = templ;
        root = base / "root";
        outside = base / "outside.txt";
        Write(outside, kOutsideContent);
        fs::create_directories(root);
        ce::host::Settings settings;
        settings.root = root.string();
        settings.display = ce::host::DisplayKind::kHeadless;
        ce::host::Configure(settings);
        ce::host::InstallClock(&clock);
        // Every change of the tree goes through one of the reporting calls.
        ce::host::SetMutationHook([this](const char*) { changed = true; });
    }

    static void Write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    void Rebuild() {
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
        changed = false;
    }

    void Reset(const std::uint8_t* data, std::size_t size) {
        if (changed) Rebuild();
        std::ofstream(root / "ResidentFlash" / "Update" / "patch_list.txt",
                      std::ios::binary | std::ios::trunc)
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
