// update-tool check beside its peer, one pass of the interpreter itself: a 10,000-line list and a
// staged folder of 10,000 files, checked, against one SearchPatchListFiles pass of the same list
// on a device where every command only looks and logs (nothing it names exists, the clock is
// virtual), so that each call is recorded in the log and none changes anything.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ce/host/clock.h"
#include "check.h"
#include "patch/PatchList.h"
#include "scoped_device.h"

namespace {

namespace fs = std::filesystem;

// A device root with a staged update: a list of `lines` lines and `files` staged files.
class Device {
  public:
    Device(int lines, int files) : clock_(SYSTEMTIME{2026, 12, 0, 13, 10, 0, 0, 0}) {
        fs::create_directories(Staging());
        fs::create_directories(root_ / "ResidentFlash" / "Log");
        static const char* const kinds[] = {"KILL(Navi %d)",
                                            "RM(\\ResidentFlash\\Kestrova\\old%d.dll)",
                                            "MKDIR(\\ResidentFlash\\Kestrova\\dir%d\\sub)",
                                            "CP(missing%d.dll)(\\ResidentFlash\\Kestrova)",
                                            "SLEEP(0)",
                                            "# comment %d",
                                            "RUN(\\ResidentFlash\\Kestrova\\none%d.exe)",
                                            "RMDIR(\\ResidentFlash\\Kestrova\\gone%d)"};
        std::ofstream list(Staging() / "patch_list.txt", std::ios::binary);
        char line[128];
        for (int i = 0; i < lines; ++i) {
            snprintf(line, sizeof(line), kinds[i % 8], i);
            list << line << "\r\n";
        }
        for (int i = 0; i < files; ++i)
            std::ofstream(Staging() / ("file" + std::to_string(i) + ".dll")) << "x";
        previous_ = ce::host::InstallClock(&clock_);
    }
    ~Device() { ce::host::InstallClock(previous_); }
    fs::path Staging() const { return root_ / "ResidentFlash" / "Update"; }
    void ClearLog() const {
        for (const auto& e : fs::directory_iterator(root_ / "ResidentFlash" / "Log"))
            fs::remove(e.path());
    }

  private:
    testing_support::ScopedDeviceRoot device_{"check-bench"};
    fs::path root_ = device_.Root();
    ce::host::VirtualClock clock_;
    ce::host::Clock* previous_ = nullptr;
};

void BM_Check(benchmark::State& state) {
    Device device(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        update_tool::CheckResult r = update_tool::CheckUpdate(device.Staging(), std::nullopt);
        benchmark::DoNotOptimize(r.findings.size());
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) + state.range(1)));
}

// The peer: one pre-copy pass of the same list by the interpreter.
void BM_InterpreterPass(benchmark::State& state) {
    Device device(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", PreCopyPass));
        state.PauseTiming();
        device.ClearLog();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// {lines, staged files}
BENCHMARK(BM_Check)->Args({10000, 0})->Args({10, 10000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterpreterPass)->Args({10000, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
