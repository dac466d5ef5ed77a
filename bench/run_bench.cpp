// The whole update run against its physical peer, two `cp -r` of the same staged tree (the run
// copies it twice: to the mirror and to the application folder), in the same process and on the
// same disk; and the run's peak memory as the tree grows in file count and in file size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "scoped_device.h"
#include "patch/UpdateRun.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A device root holding a staged update of `files` files of `bytes` bytes each.
class Device {
  public:
    Device(long files, long bytes) : clock_(SYSTEMTIME{2026, 12, 0, 13, 10, 0, 0, 0}) {
        fs::create_directories(Staging());
        fs::create_directories(root_ / "ResidentFlash" / "Log");
        fs::create_directories(root_ / "SDMMC");
        std::string content(static_cast<size_t>(std::min<long>(bytes, 1 << 20)), 'x');
        for (long i = 0; i < files; ++i) {
            std::ofstream out(Staging() / ("file" + std::to_string(i) + ".dll"), std::ios::binary);
            for (long left = bytes; left > 0; left -= static_cast<long>(content.size()))
                out.write(content.data(), std::min<long>(left, static_cast<long>(content.size())));
        }
        previous_ = ce::host::InstallClock(&clock_);
        ClearCopies();
    }
    ~Device() { ce::host::InstallClock(previous_); }

    fs::path Staging() const { return root_ / "ResidentFlash" / "Update"; }
    fs::path Mirror() const { return root_ / "SDMMC" / "AirUpdate"; }
    fs::path App() const { return root_ / "ResidentFlash" / "Kestrova"; }

    void ClearCopies() {
        fs::remove_all(Mirror());
        fs::remove_all(App());
        fs::remove_all(root_ / "ResidentFlash" / "Log");
        fs::create_directories(App());
        fs::create_directories(root_ / "ResidentFlash" / "Log");
        clock_.ClearPauses();
    }

  private:
    testing_support::ScopedDeviceRoot device_{"ce-bench"};
    fs::path root_ = device_.Root();
    ce::host::VirtualClock clock_;
    ce::host::Clock* previous_ = nullptr;
};

void CopyTree(const fs::path& from, const fs::path& to) {
    std::string src = from.string(), dst = to.string();
    char cp[] = "cp", r[] = "-r";
    char* argv[] = {cp, r, src.data(), dst.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start cp");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cp failed");
}

void SetBytes(benchmark::State& state) {
    // Two copies of the whole tree per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * state.range(0) * state.range(1));
}

void BM_RunUpdate(benchmark::State& state) {
    Device device(state.range(0), state.range(1));
    for (auto _ : state) {
        RunUpdate(nullptr);
        state.PauseTiming();
        device.ClearCopies();
        state.ResumeTiming();
    }
    SetBytes(state);
}

void BM_TwoCpR(benchmark::State& state) {
    Device device(state.range(0), state.range(1));
    for (auto _ : state) {
        fs::remove_all(device.App());
        CopyTree(device.Staging(), device.Mirror());
        CopyTree(device.Staging(), device.App());
        state.PauseTiming();
        device.ClearCopies();
        state.ResumeTiming();
    }
    SetBytes(state);
}

long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The peak resident memory during a run, above what the process held before it.
void BM_RunUpdatePeakRss(benchmark::State& state) {
    Device device(state.range(0), state.range(1));
    long growthKiB = 0;
    for (auto _ : state) {
        const long before = StatusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the high-water mark
        RunUpdate(nullptr);
        growthKiB = std::max(growthKiB, StatusKiB("VmHWM:") - before);
        state.PauseTiming();
        device.ClearCopies();
        state.ResumeTiming();
    }
    state.counters["rss_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
}

constexpr long kKiB = 1024, kMiB = 1024 * 1024;

}  // namespace

BENCHMARK(BM_RunUpdate)
    ->Args({2000, 4 * kKiB})
    ->Args({8, 64 * kMiB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_TwoCpR)
    ->Args({2000, 4 * kKiB})
    ->Args({8, 64 * kMiB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_RunUpdatePeakRss)
    ->Args({100, 4 * kKiB})
    ->Args({10000, 4 * kKiB})
    ->Args({1, 1 * kMiB})
    ->Args({1, 512 * kMiB})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

BENCHMARK_MAIN();
