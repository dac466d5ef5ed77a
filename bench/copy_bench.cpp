// CopyFileW against cp (run as a process, on the same files in the same run): 2,000 files of
// 4 KiB and 8 files of 64 MiB, to fresh and to existing destinations.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "scoped_device.h"

namespace {

namespace fs = std::filesystem;

struct Set {
    const char* name;
    int files;
    std::size_t bytes;
};
constexpr Set kSmall{"Small", 2000, 4 * 1024};
constexpr Set kLarge{"Large", 8, 64u << 20};

// One device root for the whole run, with a source folder per set.
class Device {
  public:
    Device() {
        for (const Set& set : {kSmall, kLarge}) {
            fs::create_directories(root_ / set.name / "Src");
            std::string data(set.bytes, '\0');
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
            for (int i = 0; i < set.files; ++i) {
                std::ofstream(root_ / set.name / "Src" / FileName(i), std::ios::binary)
                    .write(data.data(), static_cast<std::streamsize>(data.size()));
            }
        }
        Settle();
    }
    static std::string FileName(int i) { return "file" + std::to_string(i) + ".bin"; }
    fs::path Dest(const Set& set) const { return root_ / set.name / "Dst"; }
    fs::path Source(const Set& set) const { return root_ / set.name / "Src"; }
    void ResetDest(const Set& set, bool filled) const {
        fs::remove_all(Dest(set));
        fs::create_directories(Dest(set));
        if (filled) fs::copy(Source(set), Dest(set));
        Settle();
    }
    // Writes still on their way to the disk would slow down whichever contender runs next.
    static void Settle() { ::sync(); }

  private:
    testing_support::ScopedDeviceRoot device_{"ce-copy-bench"};
    fs::path root_ = device_.Root();
};

Device& TheDevice() {
    static Device device;
    return device;
}

void Run(benchmark::State& state, const Set& set, bool existing, bool useCp) {
    Device& device = TheDevice();
    std::vector<std::u16string> from, to;
    for (int i = 0; i < set.files; ++i) {
        const std::string name = Device::FileName(i);
        const std::u16string wide(name.begin(), name.end());
        const std::u16string base =
            u"\\" + std::u16string(set.name, set.name + std::char_traits<char>::length(set.name));
        from.push_back(base + u"\\Src\\" + wide);
        to.push_back(base + u"\\Dst\\" + wide);
    }
    const std::string cp =
        "cp -p -R '" + device.Source(set).string() + "/.' '" + device.Dest(set).string() + "/'";
    device.ResetDest(set, existing);
    for (auto _ : state) {
        if (!existing) {
            state.PauseTiming();
            device.ResetDest(set, false);
            state.ResumeTiming();
        }
        if (useCp) {
            if (std::system(cp.c_str()) != 0) state.SkipWithError("cp failed");
        } else {
            for (int i = 0; i < set.files; ++i)
                if (!CopyFileW(from[i].c_str(), to[i].c_str(), FALSE)) {
                    state.SkipWithError("CopyFileW failed");
                    break;
                }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * set.files *
                            static_cast<std::int64_t>(set.bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * set.files);
}

void BM_Small_Fresh_CopyFileW(benchmark::State& s) { Run(s, kSmall, false, false); }
void BM_Small_Fresh_cp(benchmark::State& s) { Run(s, kSmall, false, true); }
void BM_Small_Existing_CopyFileW(benchmark::State& s) { Run(s, kSmall, true, false); }
void BM_Small_Existing_cp(benchmark::State& s) { Run(s, kSmall, true, true); }
void BM_Large_Fresh_CopyFileW(benchmark::State& s) { Run(s, kLarge, false, false); }
void BM_Large_Fresh_cp(benchmark::State& s) { Run(s, kLarge, false, true); }
void BM_Large_Existing_CopyFileW(benchmark::State& s) { Run(s, kLarge, true, false); }
void BM_Large_Existing_cp(benchmark::State& s) { Run(s, kLarge, true, true); }

BENCHMARK(BM_Small_Fresh_CopyFileW)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Small_Fresh_cp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Small_Existing_CopyFileW)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Small_Existing_cp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Large_Fresh_CopyFileW)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Large_Fresh_cp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Large_Existing_CopyFileW)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Large_Existing_cp)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
