// Both passes over a fuzzed patch_list.txt, on a virtual device over a small image laid once per
// process. Each input starts from the same moment of the device (a snapshot, restored in a few
// pointers), so an input costs the two passes and one write of the list, and whatever the run
// does stays in memory. Pauses run on a virtual clock; the windows KILL looks for are stand-ins,
// one of which ends at its first WM_DESTROY; the log folder is there, so every line is written.
//
// The host must never change: the image and a file beside it are compared with what was laid,
// every few thousand inputs and at the end. The image's programs note a start beside the image,
// so a program that the run started on the host, and not only recorded, shows there too.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "ce/host/device.h"
#include "ce/host/display.h"
#include "ce/host/programs.h"
#include "ce/host/settings.h"
#include "ce/host/sound.h"
#include "ce/host/stand_ins.h"
#include "ce/host/trace.h"
#include "ce/stdio.h"
#include "log/UpdateLog.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace {

// Every input runs at the same hour, so that it runs alike alone and in a long session.
constexpr SYSTEMTIME kStart{2026, 12, 0, 13, 10, 0, 0, 0};
// How many inputs run between two comparisons of the host with what was laid.
constexpr unsigned kHostCheckEvery = 4096;
// How many inputs a set of stand-ins serves: each keeps every message it received.
constexpr unsigned kStandInsRenewEvery = 20000;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "patch_list_fuzz: %s\n", what.c_str());
    std::abort();
}

void Write(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, perms);
}

// Everything below `top` as the host has it: names, kinds, modes, sizes, times, contents.
std::string Listing(const fs::path& top) {
    std::vector<std::string> lines;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::ostringstream line;
        line << it->path().lexically_relative(top).string() << " " << std::oct << st.st_mode
             << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec << "."
             << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            line << " " << in.rdbuf();
        }
        lines.push_back(line.str());
    }
    if (ec) Fail("cannot list " + top.string() + ": " + ec.message());
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The windows KILL looks for: one stand-in per title, each renewed on its own (one that ends at
// its first WM_DESTROY is made again after the input that closed it). A pause lets the stand-ins
// that were sent something act on it before the virtual time goes on, as SettlingClock does; a
// pause after nothing was sent to them (SLEEP, the retries: most pauses of a list) has nothing
// to wait for and costs no round trip to their threads.
class Windows final : public ce::host::Clock {
  public:
    explicit Windows(ce::host::Clock& beneath) : beneath_(beneath) {
        // The run's own titles: the first ends at its first WM_DESTROY, the others stay.
        for (int i = 0; i < APP_TITLE_COUNT; ++i)
            windows_.push_back(std::make_unique<Window>(
                g_AppTitles[i], i == 0 ? ce::host::OnDestroy::Ends : ce::host::OnDestroy::Stays));
        ce::host::SetTraceSink([this](std::string_view line) {
            for (const auto& w : windows_)
                if (line.starts_with(w->sendPrefix) || line.starts_with(w->notifyPrefix))
                    w->sent = true;
        });
    }

    SYSTEMTIME LocalTime() override { return beneath_.LocalTime(); }
    void Sleep(DWORD milliseconds) override {
        for (const auto& w : windows_)
            if (w->sent.exchange(false)) w->standIn->Settle();
        beneath_.Sleep(milliseconds);
    }
    DWORD TickCount() override { return beneath_.TickCount(); }

    // After an input: a window that ended is there again for the next, and every so often all
    // are made afresh (each keeps every message it received).
    void Renew(bool all) {
        for (const auto& w : windows_)
            if (all ||
                (w->onDestroy == ce::host::OnDestroy::Ends && !FindWindowW(NULL, w->wide.c_str())))
                w->Make();
    }

  private:
    struct Window {
        Window(const char* title, ce::host::OnDestroy onDestroy)
            : utf8(title),
              sendPrefix("SendMessageW \"" + utf8 + "\" "),
              notifyPrefix("SendNotifyMessageW \"" + utf8 + "\" "),
              wide(utf8.begin(), utf8.end()),
              onDestroy(onDestroy) {
            Make();
        }
        void Make() {
            standIn.reset();
            standIn.emplace(std::vector<ce::host::StandIn>{ce::host::StandIn(utf8, onDestroy)});
        }
        // The trace lines of a message sent to it begin so; made once, as the sink sees every
        // line of the run.
        std::string utf8, sendPrefix, notifyPrefix;
        std::u16string wide;  // the titles are ASCII
        ce::host::OnDestroy onDestroy;
        std::optional<ce::host::StandIns> standIn;
        std::atomic<bool> sent{false};
    };

    ce::host::Clock& beneath_;
    std::vector<std::unique_ptr<Window>> windows_;
};

class Device {
  public:
    Device() {
        std::string templ = (fs::temp_directory_path() / "ce-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) Fail("no scratch folder");
        base_ = templ;
        const fs::path image = base_ / "image";
        Lay(image);

        ce::host::Settings settings;
        settings.root = image.string();
        settings.display = ce::host::DisplayKind::kHeadless;
        ce::host::Configure(settings);
        ce::host::UsePrivateScreen(true);
        ce::host::UseSilentSound(true);
        windows_.emplace(clock_);
        ce::host::InstallClock(&*windows_);

        std::string error;
        device_ = ce::host::VirtualDevice::Over(image.string(), &error);
        if (!device_) Fail(error);
        ce::host::InstallDevice(device_);
        // The attributes the image cannot hold on every host file system are the device's own.
        SetFileAttributesW(TEXT("\\ResidentFlash\\Kestrova\\hidden.dll"), FILE_ATTRIBUTE_HIDDEN);
        SetFileAttributesW(TEXT("\\ResidentFlash\\Update\\lib"), FILE_ATTRIBUTE_HIDDEN);
        // The list and the log of the hour exist at the snapshot, as on a device that ran
        // before: an input rewrites the one and appends to the other.
        WriteList(nullptr, 0);
        WriteUpdateLog("%s laid\r\n", TAG_INFO);
        laid_ = device_->TakeSnapshot();
        host_ = Listing(base_);
    }

    void Run(const std::uint8_t* data, std::size_t size) {
        clock_.SetLocalTime(kStart);
        WriteList(data, size);
        CPatchList::SearchPatchListFiles(UPDATE_FOLDER, PreCopyPass);
        CPatchList::SearchPatchListFiles(UPDATE_FOLDER, PostCopyPass);

        // Back to the laid device before the input ends: what the input made is freed within
        // it, so the fuzzer's leak check, which looks for more allocations than frees in an
        // input, sees only what the code under test kept.
        if (!device_->Restore(laid_)) Fail("the device cannot go back to its snapshot");
        clock_.ClearPauses();
        ce::host::ClearStartedPrograms();
        windows_->Renew(++inputs_ % kStandInsRenewEvery == 0);
        if (inputs_ % kHostCheckEvery == 0) CheckHost();
    }

    static void WriteList(const std::uint8_t* data, std::size_t size) {
        ce::FILE* list = ce::fopen(UPDATE_FOLDER "\\" PATCH_LIST_NAME, "wb");
        if (!list) Fail("the patch list cannot be written");
        if (size != 0 && ce::fwrite(data, 1, size, list) != size) Fail("short write of the list");
        ce::fclose(list);
    }

    void CheckHost() const {
        if (Listing(base_) != host_) Fail("the host changed below " + base_.string());
    }

    void Remove() const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(base_, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }

  private:
    // Every kind of thing a list may name: staged files (one in a hidden folder, one whose name
    // the code page spells in two bytes), application files (one read-only, one hidden), nested
    // folders, programs, the log folder and the mirror's volume.
    void Lay(const fs::path& image) const {
        const auto file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
        const auto readOnly = fs::perms::owner_read | fs::perms::group_read;
        const auto program = fs::perms::owner_all | fs::perms::group_read;
        const std::string noting =
            "#!/bin/sh\necho started >> '" + (base_ / "started").string() + "'\n";
        const fs::path update = image / "ResidentFlash" / "Update";
        const fs::path app = image / "ResidentFlash" / "Kestrova";
        Write(update / "a.dll", "a", file);
        Write(update / "b.txt", "b", file);
        Write(update / "lib" / "c.dll", "c", file);
        Write(update / "\xED\x95\x9C.dll", "hangul", file);
        Write(update / "setup.exe", noting, program);
        Write(app / "Kestrova.exe", noting, program);
        Write(app / "a.dll", "old a", file);
        Write(app / "ro.dll", "read-only", readOnly);
        Write(app / "hidden.dll", "hidden", file);
        Write(app / "old" / "o.dll", "o", file);
        Write(app / "old" / "inner" / "p.dll", "p", readOnly);
        fs::create_directories(image / "ResidentFlash" / "Log");
        fs::create_directories(image / "SDMMC");
        fs::create_directories(image / "Windows");
        Write(base_ / "outside.txt", "outside the device", file);
    }

    fs::path base_;
    std::string host_;
    std::shared_ptr<ce::host::VirtualDevice> device_;
    ce::host::VirtualDevice::SnapshotRef laid_;
    ce::host::VirtualClock clock_{kStart};
    std::optional<Windows> windows_;  // made once the screen is private
    unsigned inputs_ = 0;
};

// Never destroyed: the platform's threads may outlive the static destructors.
Device* g_device = nullptr;

void AtExit() {
    g_device->CheckHost();
    g_device->Remove();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!g_device) {
        g_device = new Device;
        std::atexit(AtExit);
    }
    g_device->Run(data, size);
    return 0;
}
