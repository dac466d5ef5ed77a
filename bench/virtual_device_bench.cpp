// The whole update run on a virtual device against the same run on its physical peer, a host
// folder on tmpfs (/dev/shm, the fastest host store there is), side by side in one run and in
// the process's CPU time: the virtual device must cost no more. And what the virtual device
// holds in memory for a large image and update: the run's copies share the image's bytes, so it
// should hold little beyond what the run wrote itself (the log), far below the update's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "ce/host/device.h"
#include "ce/host/settings.h"
#include "ce/host/sound.h"
#include "patch/UpdateRun.h"
#include "scoped_device.h"

namespace {

namespace fs = std::filesystem;

constexpr long kKiB = 1024, kMiB = 1024 * 1024;

// A folder of its own on tmpfs when the host has one, else in the temporary folder; removed
// with everything in it at the end.
class MemoryFolder {
  public:
    MemoryFolder() {
        const fs::path memory =
            fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string templ = (memory / "ce-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed for " + templ);
        path_ = templ;
    }
    ~MemoryFolder() { testing_support::RemoveHostTree(path_); }
    MemoryFolder(const MemoryFolder&) = delete;
    MemoryFolder& operator=(const MemoryFolder&) = delete;

    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

void WriteFile(const fs::path& path, long bytes) {
    static const std::string chunk(static_cast<std::size_t>(kMiB), 'u');
    std::ofstream out(path, std::ios::binary);
    for (long left = bytes; left > 0; left -= kMiB) out.write(chunk.data(), std::min(left, kMiB));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A device image: `appFiles` application files of `appBytes` each, `staged` staged files of
// `stagedBytes` each (the first ones replace application files of the same name), the log
// folder and the mirror's volume, no patch list.
void LayImage(const fs::path& root, long appFiles, long appBytes, long staged, long stagedBytes) {
    const fs::path app = root / "ResidentFlash" / "Kestrova";
    const fs::path update = root / "ResidentFlash" / "Update";
    fs::create_directories(app);
    fs::create_directories(update);
    fs::create_directories(root / "ResidentFlash" / "Log");
    fs::create_directories(root / "SDMMC");
    for (long i = 0; i < appFiles; ++i)
        WriteFile(app / ("file" + std::to_string(i) + ".dll"), appBytes);
    for (long i = 0; i < staged; ++i)
        WriteFile(update / ("file" + std::to_string(i) + ".dll"), stagedBytes);
}

// What the run made on a host folder with nothing in its application folder, removed so that
// the next run starts as the first did.
void ClearRun(const fs::path& root) {
    for (const fs::path& made : {root / "SDMMC" / "AirUpdate", root / "ResidentFlash" / "Log",
                                 root / "ResidentFlash" / "Kestrova"})
        fs::remove_all(made);
    fs::create_directories(root / "ResidentFlash" / "Log");
    fs::create_directories(root / "ResidentFlash" / "Kestrova");
}

// The run's surroundings for both stores: a virtual clock at the same hour, no sound.
class Quiet {
  public:
    Quiet() : previous_(ce::host::InstallClock(&clock_)) { ce::host::UseSilentSound(true); }
    ~Quiet() {
        ce::host::UseSilentSound(false);
        ce::host::InstallClock(previous_);
    }
    void Reset() {
        clock_.SetLocalTime(testing_support::StartTime());
        clock_.ClearPauses();
    }

  private:
    ce::host::VirtualClock clock_{testing_support::StartTime()};
    ce::host::Clock* previous_;
};

void Configure(const fs::path& root) {
    ce::host::Settings settings;
    settings.root = root.string();
    settings.display = ce::host::DisplayKind::kHeadless;
    ce::host::Configure(settings);
}

// The run on a host folder on tmpfs: staged files copied to the mirror and over the application.
void BM_RunOnTmpfs(benchmark::State& state) {
    const long staged = state.range(0), bytes = state.range(1);
    MemoryFolder folder;
    LayImage(folder.Path(), 0, 0, staged, bytes);
    Configure(folder.Path());
    Quiet quiet;
    for (auto _ : state) {
        quiet.Reset();
        RunUpdate(nullptr);
        state.PauseTiming();
        ClearRun(folder.Path());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * staged);
}

// The same run on a virtual device over the same image on tmpfs, back to the image after each.
void BM_RunOnVirtualDevice(benchmark::State& state) {
    const long staged = state.range(0), bytes = state.range(1);
    MemoryFolder folder;
    LayImage(folder.Path(), 0, 0, staged, bytes);
    Configure(folder.Path());
    Quiet quiet;
    std::string error;
    const auto device = ce::host::VirtualDevice::Over(folder.Path().string(), &error);
    if (!device) throw std::runtime_error(error);
    const auto laid = device->TakeSnapshot();
    const auto previous = ce::host::InstallDevice(device);
    for (auto _ : state) {
        quiet.Reset();
        RunUpdate(nullptr);
        state.PauseTiming();
        device->Restore(laid);
        state.ResumeTiming();
    }
    ce::host::InstallDevice(previous);
    state.SetItemsProcessed(state.iterations() * staged);
}

long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The memory of a run on a virtual device over a large image: what the device holds afterwards
// (VirtualDevice::BytesHeld) and the peak resident memory the run added, each against the size
// of the update. The image lies in the temporary folder, not in memory: a copy on the virtual
// device must not read it.
void BM_VirtualDeviceMemory(benchmark::State& state) {
    const long imageBytes = state.range(0), updateBytes = state.range(1);
    constexpr long kAppFile = 4 * kMiB, kStagedFile = 1 * kMiB;
    testing_support::ScopedDeviceRoot folder("ce-bench-image");
    const fs::path image = folder.Root() / "image";
    LayImage(image, (imageBytes - updateBytes) / kAppFile, kAppFile, updateBytes / kStagedFile,
             kStagedFile);
    Configure(image);
    Quiet quiet;
    std::string error;
    const auto device = ce::host::VirtualDevice::Over(image.string(), &error);
    if (!device) throw std::runtime_error(error);
    const auto laid = device->TakeSnapshot();
    const auto previous = ce::host::InstallDevice(device);
    double held = 0, growth = 0;
    for (auto _ : state) {
        quiet.Reset();
        const long before = StatusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the high-water mark
        RunUpdate(nullptr);
        growth = std::max(growth, static_cast<double>(StatusKiB("VmHWM:") - before) * kKiB);
        held = std::max(held, static_cast<double>(device->BytesHeld()));
        state.PauseTiming();
        // The run copied the update twice (mirror and application): every copy is a change.
        std::vector<ce::host::VirtualDevice::Change> changes;
        device->Changes(changes, laid);
        state.counters["changes"] = static_cast<double>(changes.size());
        state.ResumeTiming();
        state.PauseTiming();
        device->Restore(laid);
        state.ResumeTiming();
    }
    ce::host::InstallDevice(previous);
    state.counters["held_MiB"] = held / kMiB;
    state.counters["held_per_update"] = held / static_cast<double>(updateBytes);
    state.counters["rss_growth_MiB"] = growth / kMiB;
    state.counters["rss_growth_per_update"] = growth / static_cast<double>(updateBytes);
}

}  // namespace

BENCHMARK(BM_RunOnTmpfs)
    ->Args({10000, 4 * kKiB})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_RunOnVirtualDevice)
    ->Args({10000, 4 * kKiB})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(BM_VirtualDeviceMemory)
    ->Args({1024 * kMiB, 100 * kMiB})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

BENCHMARK_MAIN();
