// update-tool at the sizes a hostile update can reach, each beside its peer in the same run:
//  - `plan --json` of a 1,000,000-line list, the command itself (time and peak memory of the
//    child), beside `cat` of the same list; and the plan's JSON written as it is made beside the
//    whole document built first and then dumped;
//  - the log of a run set against its plan, 4,100 and 1,000,000 lines, beside one comparison of
//    the two lists line by line (the floor: each line looked at once);
//  - the digest of a 2 GiB staged file (sparse), beside `sha256sum` and a bare read loop of it;
//  - `plan` of the demo update, the program's own run in this process on a virtual device over
//    the demo image, beside a real rehearsal of it (`rehearse --real`: the Updater process in its
//    sandbox on a copy of the image), and beside the default `rehearse` on the virtual device.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "alignment.h"
#include "check.h"
#include "report.h"
#include "scoped_device.h"
#include "tree_snapshot.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A device image whose staged list has `lines` lines of every kind, kept for the whole run.
class Image {
  public:
    explicit Image(int lines) {
        fs::create_directories(root_ / "ResidentFlash" / "Update");
        fs::create_directories(root_ / "ResidentFlash" / "Kestrova");
        fs::create_directories(root_ / "SDMMC");
        std::ofstream(root_ / "ResidentFlash" / "Kestrova" / "Kestrova.exe") << "#!/bin/true\n";
        static const char* const kinds[] = {"KILL(Navi %d)",
                                            "RM(\\ResidentFlash\\Kestrova\\old%d.dll)",
                                            "MKDIR(\\ResidentFlash\\Kestrova\\dir%d)",
                                            "CP(missing%d.dll)(\\ResidentFlash\\Kestrova)",
                                            "SLEEP(0)",
                                            "# comment %d",
                                            "RUN(\\ResidentFlash\\Kestrova\\none%d.exe)",
                                            "RMDIR(\\ResidentFlash\\Kestrova\\gone%d)"};
        std::ofstream list(List(), std::ios::binary);
        char line[128];
        for (int i = 0; i < lines; ++i) {
            snprintf(line, sizeof(line), kinds[i % 8], i);
            list << line << "\r\n";
        }
    }
    fs::path Root() const { return root_; }
    fs::path List() const { return root_ / "ResidentFlash" / "Update" / "patch_list.txt"; }

  private:
    testing_support::ScopedDeviceRoot device_{"tool-bench"};
    fs::path root_ = device_.Root();
};

Image& ImageOf(int lines) {
    static std::map<int, std::unique_ptr<Image>> images;
    auto& image = images[lines];
    if (!image) image = std::make_unique<Image>(lines);
    return *image;
}

struct ChildUse {
    double peakMB = 0;  // the child's peak resident memory
    double cpuS = 0;    // its processor time, user and system
};

// Runs a program with its output to /dev/null.
ChildUse RunChild(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {usage.ru_maxrss / 1024.0, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// A child's figures as counters: the largest peak, and the processor time of one run.
void Report(benchmark::State& state, const ChildUse& most, double cpu) {
    state.counters["peak_MB"] = most.peakMB;
    state.counters["child_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

std::string Tool() { return std::string(UPDATER_BIN_DIR) + "/update-tool"; }

void BM_PlanCommandJson(benchmark::State& state) {
    Image& image = ImageOf(static_cast<int>(state.range(0)));
    ChildUse most;
    double cpu = 0;
    for (auto _ : state) {
        ChildUse use = RunChild({Tool(), "--json", "plan", image.Root().string()});
        most.peakMB = std::max(most.peakMB, use.peakMB);
        cpu += use.cpuS;
    }
    Report(state, most, cpu);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The peer: reading the list once.
void BM_CatList(benchmark::State& state) {
    Image& image = ImageOf(static_cast<int>(state.range(0)));
    ChildUse most;
    double cpu = 0;
    for (auto _ : state) {
        ChildUse use = RunChild({"/bin/cat", image.List().string()});
        most.peakMB = std::max(most.peakMB, use.peakMB);
        cpu += use.cpuS;
    }
    Report(state, most, cpu);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A sink that counts what it is given.
class CountingBuffer : public std::streambuf {
  public:
    std::uint64_t bytes = 0;

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
    int_type overflow(int_type c) override {
        ++bytes;
        return c;
    }
};

const update_tool::RunPlan& PlanOf(int lines) {
    static std::map<int, update_tool::RunPlan> plans;
    auto it = plans.find(lines);
    if (it == plans.end()) {
        Image& image = ImageOf(lines);
        it = plans
                 .emplace(lines, update_tool::CheckUpdate(image.Root() / "ResidentFlash" / "Update",
                                                          image.Root())
                                     .plan)
                 .first;
    }
    return it->second;
}

void BM_PlanJsonWritten(benchmark::State& state) {
    const update_tool::RunPlan& plan = PlanOf(static_cast<int>(state.range(0)));
    CountingBuffer sink;
    std::ostream out(&sink);
    for (auto _ : state) update_tool::WritePlanJson(plan, out);
    state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
}

// The document built whole, then dumped.
void BM_PlanJsonBuiltWhole(benchmark::State& state) {
    const update_tool::RunPlan& plan = PlanOf(static_cast<int>(state.range(0)));
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes += update_tool::PlanJson(plan).dump(2).size();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The log lines of n steps as a run of them writes them, with one line in 1,000 different.
void Logs(size_t n, std::vector<std::string>& expected, std::vector<std::string>& logged) {
    expected.clear();
    logged.clear();
    for (size_t i = 0; i < n; ++i) {
        expected.push_back(i % 2
                               ? "[INFO] CPatchList::SLEEP (line 188) Sleep 0 ms done"
                               : "[INFO] CPatchList::RM (line 230) result 1 \\ResidentFlash\\K\\" +
                                     std::to_string(i % 977) + ".dll");
        logged.push_back(i % 1000 == 999 ? "something else" : expected.back());
    }
}

void BM_Align(benchmark::State& state) {
    std::vector<std::string> expected, logged;
    Logs(static_cast<size_t>(state.range(0)), expected, logged);
    for (auto _ : state) benchmark::DoNotOptimize(update_tool::Align(expected, logged).size());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The peer: each line compared once with its counterpart.
void BM_CompareLines(benchmark::State& state) {
    std::vector<std::string> expected, logged;
    Logs(static_cast<size_t>(state.range(0)), expected, logged);
    for (auto _ : state) {
        size_t same = 0;
        for (size_t i = 0; i < expected.size(); ++i) same += expected[i] == logged[i];
        benchmark::DoNotOptimize(same);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A staged file of the given size; sparse, so that it costs no disk.
fs::path BigFile(std::int64_t bytes) {
    static std::optional<testing_support::ScopedDeviceRoot> folder;
    if (!folder) folder.emplace("hash-bench");
    fs::path path = folder->Root() / ("big-" + std::to_string(bytes) + ".bin");
    if (!fs::exists(path)) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || ftruncate(fd, bytes) != 0) std::abort();
        close(fd);
    }
    return path;
}

void BM_HashFile(benchmark::State& state) {
    fs::path file = BigFile(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(update_tool::HashFile(file));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha256sum(benchmark::State& state) {
    fs::path file = BigFile(state.range(0));
    ChildUse most;
    double cpu = 0;
    for (auto _ : state) {
        ChildUse use = RunChild({"/usr/bin/sha256sum", file.string()});
        most.peakMB = std::max(most.peakMB, use.peakMB);
        cpu += use.cpuS;
    }
    Report(state, most, cpu);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The physical side: the same bytes read through the same buffer, nothing done with them.
void BM_ReadLoop(benchmark::State& state) {
    fs::path file = BigFile(state.range(0));
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        int fd = open(file.c_str(), O_RDONLY);
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The children's figures are wall time and their counters; the machine's load shows in the first.
// They run first: a child's peak memory counts its parent's at the start, until it has run exec.
// The demo device, laid by demo_device as the demo lays it, once for the whole run.
class DemoImage {
  public:
    DemoImage() {
        const std::string bin = UPDATER_BIN_DIR;
        if (RunChild({bin + "/demo_device", Root().string(), bin + "/sibling"}).cpuS < 0)
            std::abort();
        if (!fs::is_directory(Root() / "ResidentFlash" / "Update")) std::abort();
    }
    fs::path Root() const { return device_.Root() / "image"; }
    fs::path Out() const { return device_.Root() / "report"; }

  private:
    testing_support::ScopedDeviceRoot device_{"plan-bench"};
};

DemoImage& Demo() {
    static DemoImage demo;
    return demo;
}

// plan of the demo update: the real run in this process, on a virtual device over the image.
void BM_PlanDemoInProcess(benchmark::State& state) {
    DemoImage& demo = Demo();
    const fs::path staged = demo.Root() / "ResidentFlash" / "Update";
    size_t calls = 0;
    for (auto _ : state) {
        update_tool::CheckResult r = update_tool::CheckUpdate(staged, demo.Root());
        for (const auto& step : r.plan.steps) calls += step.ops.size();
    }
    if (calls == 0) state.SkipWithError("the plan made no calls");
    state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}

// The peers, as commands: the real rehearsal (the Updater in its sandbox on a copy), and the
// default rehearsal on the virtual device with its report.
void RehearseDemo(benchmark::State& state, bool real) {
    DemoImage& demo = Demo();
    ChildUse most;
    double cpu = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {Tool(), "--json", "rehearse"};
        if (real) args.push_back("--real");
        args.insert(args.end(), {demo.Root().string(), "--out", demo.Out().string()});
        ChildUse use = RunChild(args);
        most.peakMB = std::max(most.peakMB, use.peakMB);
        cpu += use.cpuS;
    }
    if (!fs::exists(demo.Out() / "report.json")) state.SkipWithError("no report was written");
    Report(state, most, cpu);
}
void BM_RehearseDemoReal(benchmark::State& state) { RehearseDemo(state, true); }
void BM_RehearseDemoVirtual(benchmark::State& state) { RehearseDemo(state, false); }

BENCHMARK(BM_PlanDemoInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RehearseDemoReal)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RehearseDemoVirtual)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PlanCommandJson)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_CatList)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Arg(2LL << 30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlanJsonWritten)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlanJsonBuiltWhole)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Align)->Arg(4100)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareLines)->Arg(4100)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashFile)->Arg(2LL << 30)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ReadLoop)->Arg(2LL << 30)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
