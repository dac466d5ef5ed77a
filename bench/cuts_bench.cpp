// update-tool cuts, the whole power-cut analysis, beside its peers in the same run:
//  - the demo update (laid by demo_device) and a 1,000-file update with a 50-line list; goals:
//    within 10 s and within 60 s on 2 cores;
//  - one whole run of the same update on the virtual device, the unit the analysis is made of
//    (`runs` below: how many such runs the analysis cost);
//  - `cp -a` of the image, what each cut cost the old way before the run had even started (a
//    process and an image copy per cut), times the cut points: `copies_s`.
// Counters: the cut points, the distinct states run again, the processor time of the processes
// that ran them, and the peak memory of this process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ce/host/device.h"
#include "cuts.h"
#include "device_run.h"
#include "scoped_device.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WriteFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

// The images, laid once for the whole run.
class Image {
  public:
    virtual ~Image() = default;
    fs::path Root() const { return device_.Root() / "image"; }

  protected:
    testing_support::ScopedDeviceRoot device_{"cuts-bench"};
};

class DemoImage : public Image {
  public:
    DemoImage() {
        const std::string bin = UPDATER_BIN_DIR;
        if (Spawn({bin + "/demo_device", Root().string(), bin + "/sibling"}) != 0)
            throw std::runtime_error("demo_device failed");
    }
};

// 1,000 staged files of 1 to 8 KiB, a tenth of them replacing older ones; a list of 50 lines
// that closes a helper, removes an old folder and five old libraries, makes four folders and
// moves 36 of the files into them, and pauses.
class ThousandFiles : public Image {
  public:
    ThousandFiles() {
        const fs::path staged = Root() / "ResidentFlash/Update";
        const fs::path app = Root() / "ResidentFlash/Kestrova";
        fs::create_directories(Root() / "SDMMC/AirUpdate");
        fs::create_directories(Root() / "ResidentFlash/Log");
        for (int i = 0; i < 1000; ++i) {
            char name[32];
            snprintf(name, sizeof name, "file%04d.dat", i);
            WriteFile(staged / name, std::string(static_cast<std::size_t>(1024 + (i * 37) % 7000),
                                                 static_cast<char>(i % 251)));
            if (i % 10 == 0) WriteFile(app / name, std::string(300, 'o'));
        }
        for (int i = 0; i < 5; ++i) {
            WriteFile(app / "old" / ("cache" + std::to_string(i) + ".bin"), std::string(4096, 'x'));
            WriteFile(app / ("legacy" + std::to_string(i) + ".dll"), std::string(100, 'l'));
        }
        WriteFile(app / "Kestrova.exe", "#!/bin/sh\n", fs::perms(0755));
        std::string list =
            "# 50 lines\r\nKILL(Navi Helper)\r\nRMDIR(\\ResidentFlash\\Kestrova\\old)\r\n";
        for (int k = 0; k < 4; ++k)
            list += "MKDIR(\\ResidentFlash\\Kestrova\\sub" + std::to_string(k) + ")\r\n";
        for (int k = 0; k < 5; ++k)
            list += "RM(\\ResidentFlash\\Kestrova\\legacy" + std::to_string(k) + ".dll)\r\n";
        for (int k = 0; k < 36; ++k) {
            char line[96];
            snprintf(line, sizeof line, "CP(file%04d.dat)(\\ResidentFlash\\Kestrova\\sub%d)\r\n",
                     k * 25, k % 4);
            list += line;
        }
        list += "SLEEP(100)\r\nWAITREBOOT(1000)\r\n";
        WriteFile(staged / "patch_list.txt", list);
    }
};

Image& ImageOf(int which) {
    static std::map<int, std::unique_ptr<Image>> images;
    auto& image = images[which];
    if (!image) {
        if (which == 0)
            image = std::make_unique<DemoImage>();
        else
            image = std::make_unique<ThousandFiles>();
    }
    return *image;
}

double ChildrenCpu() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double PeakMB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// The unit: one whole run of the update on a virtual device over the image.
double OneRun(const fs::path& root) {
    update_tool::DeviceRunOptions options;
    options.device = ce::host::VirtualDevice::Over(root.string());
    options.readLog = false;
    const auto start = std::chrono::steady_clock::now();
    update_tool::RunOnDevice(options);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `cp -a` of the image: what each cut took before its run began, the old way.
double OneCopy(const fs::path& root) {
    const fs::path copy = root.parent_path() / "copy";
    const auto start = std::chrono::steady_clock::now();
    Spawn({"/bin/cp", "-a", root.string(), copy.string()});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    testing_support::RemoveHostTree(copy);
    return seconds;
}

void BM_Cuts(benchmark::State& state) {
    Image& image = ImageOf(static_cast<int>(state.range(0)));
    update_tool::CutsOptions options;
    options.root = image.Root().string();
    update_tool::CutsResult result;
    const double cpuBefore = ChildrenCpu();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        result = update_tool::AnalyseCuts(options);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double n = static_cast<double>(state.iterations());
    const double run = OneRun(image.Root());
    state.counters["points"] = static_cast<double>(result.points);
    state.counters["states"] = static_cast<double>(result.states);
    state.counters["divergent"] = static_cast<double>(result.divergent.size());
    state.counters["children_cpu_s"] = (ChildrenCpu() - cpuBefore) / n;
    state.counters["one_run_s"] = run;
    state.counters["runs"] = seconds / n / run;
    state.counters["copies_s"] = OneCopy(image.Root()) * static_cast<double>(result.points);
    state.counters["peak_MB"] = PeakMB();
}

// The peer: one whole run of the same update.
void BM_OneRun(benchmark::State& state) {
    Image& image = ImageOf(static_cast<int>(state.range(0)));
    for (auto _ : state) OneRun(image.Root());
}

}  // namespace

// 0: the demo update; 1: 1,000 files, 50 lines.
BENCHMARK(BM_Cuts)->Arg(0)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OneRun)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cuts)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneRun)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
