// Lines per second of the update log against the bare host append it is built on: fopen "a",
// one fwrite and fclose of an entry of the same size, on the same host folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ce/stdio.h"
#include "log/UpdateLog.h"
#include "scoped_device.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

// A typical entry: RM's closing line with a path, in code page 949.
const char* const kFormat =
    "%s %s[%d] \xb0\xe1\xb0\xfa[%d] DELETE \xc6\xc4\xc0\xcf\xc0\xcc\xb8\xa7[%s]\r\n";
const char* const kPath = "\\ResidentFlash\\Update\\Kestrova.exe";

void BM_WriteUpdateLog(benchmark::State& state) {
    for (auto _ : state) WriteUpdateLog(kFormat, "<I>", "CPatchList::RM", 374, 1, kPath);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteUpdateLog);

// An entry of the same length as the log's, made once.
int MakeEntry(char* line, size_t size) {
    int n = snprintf(line, size, "2026/12/13 10:00:00 [Updater]%s %s[%d] ", "<I>", "CPatchList::RM",
                     374);
    n += snprintf(line + n, size - n,
                  "\xb0\xe1\xb0\xfa[1] DELETE \xc6\xc4\xc0\xcf\xc0\xcc\xb8\xa7[%s]\r\n", kPath);
    return n;
}

void BM_BareAppend(benchmark::State& state) {
    const std::string path = (g_root / "ResidentFlash" / "Log" / "bare.log").string();
    char line[1024];
    const int n = MakeEntry(line, sizeof(line));
    for (auto _ : state) {
        FILE* f = ::fopen(path.c_str(), "a");
        fwrite(line, 1, static_cast<size_t>(n), f);
        fclose(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppend);

// The same append through the device's file calls, without the log's formatting: the part of
// the log's cost that is the platform's confined path lookup.
void BM_DeviceAppend(benchmark::State& state) {
    char line[1024];
    const int n = MakeEntry(line, sizeof(line));
    for (auto _ : state) {
        ce::FILE* f = ce::fopen("\\ResidentFlash\\Log\\device.log", "a");
        ce::fwrite(line, 1, static_cast<size_t>(n), f);
        ce::fclose(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceAppend);

}  // namespace

int main(int argc, char** argv) {
    testing_support::ScopedDeviceRoot device("ce-logbench");
    g_root = device.Root();
    fs::create_directories(g_root / "ResidentFlash" / "Log");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
