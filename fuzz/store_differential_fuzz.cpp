// A whole update of a generated patch list over a generated tree, once on the host store (a
// copy of the tree in a scratch folder) and once on a virtual device over the tree itself: any
// difference in the log (time stamps masked), the trace or the resulting tree (content,
// read-only, hidden and system, modification time) that the shared comparison does not accept
// ends the process, as does a virtual device that changed its image.
//
// The input's bytes are the generator's choices (tests/support/store_differential.h, the one the
// store differential test seeds), so every input is a valid tree and list. The programs of the
// tree do nothing: the host run starts them for real, and nothing it starts comes from outside
// the scratch folder, since device paths stay inside the root.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ce/ce.h"
#include "ce/host/display.h"
#include "patch/UpdateLayout.h"
#include "scoped_device.h"
#include "store_differential.h"

namespace fs = std::filesystem;

namespace {

// The scratch area: under TMPDIR, removed at exit. Never destroyed itself: the platform's
// threads may outlive the static destructors.
testing_support::ScopedDeviceRoot* g_scratch = nullptr;

void RemoveScratch() { testing_support::RemoveHostTree(g_scratch->Root()); }

// The generator's choices, from the input's bytes; zeros once they run out.
class Choices {
  public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int operator()(int n) {
        unsigned value = Next();
        if (n > 256) value = value << 8 | Next();
        return static_cast<int>(value % static_cast<unsigned>(n));
    }

  private:
    unsigned Next() { return at_ < size_ ? data_[at_++] : 0; }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string DoNothing(const std::string&) { return "#!/bin/sh\nexit 0\n"; }

// Back to the scratch root's host store: the virtual device of the run, which the settings
// keep until a call asks for another store, goes within the input, so that the fuzzer's leak
// check (more allocations than frees in an input) sees only what the code under test kept.
void LeaveTheDevice() {
    g_scratch->Configure();
    GetFileAttributesW(TEXT("\\"));
}

}  // namespace

// Every input forks this process for the programs the host run starts: a quarantine smaller
// than the default 256 MiB keeps the copied page tables small, and still holds the memory of
// several whole inputs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!g_scratch) {
        g_scratch = new testing_support::ScopedDeviceRoot("ce-fuzz-differential");
        std::atexit(RemoveScratch);
        // The run's KILL reaches no window of another process.
        ce::host::UsePrivateScreen(true);
    }
    const fs::path image = g_scratch->Root() / "image";
    testing_support::RemoveHostTree(image);
    fs::create_directories(image);
    store_differential::Generator(Choices(data, size), DoNothing).Lay(image);

    const store_differential::Comparison c = store_differential::Compare(image, g_scratch->Root());
    LeaveTheDevice();
    bool failed = false;
    if (c.host.tree.empty()) {
        std::fprintf(stderr, "store_differential_fuzz: the host run left no tree\n");
        failed = true;
    }
    if (c.imageChanged) {
        std::fprintf(stderr, "store_differential_fuzz: the virtual device changed its image\n");
        failed = true;
    }
    if (c.outsideChanged) {
        std::fprintf(stderr, "store_differential_fuzz: a run reached the file beside its device\n");
        failed = true;
    }
    for (const std::string& d : c.unexplained) {
        std::fprintf(stderr, "store_differential_fuzz: %s\n", d.c_str());
        failed = true;
    }
    if (failed) {
        std::fprintf(
            stderr, "store_differential_fuzz: the list was:\n%s\n",
            testing_support::ReadHostFile(image / "ResidentFlash" / "Update" / PATCH_LIST_NAME)
                .c_str());
        std::abort();
    }
    return 0;
}
