// The same update run on the host folder and on a virtual device over the same image: the log
// (time stamps masked), the trace and the resulting tree (content, read-only, hidden and system,
// modification time) must agree, but for the differences that the shared comparison accepts
// (tests/support/store_differential.h, which the store differential fuzz target runs too).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce/host/programs.h"
#include "ce/host/settings.h"
#include "patience.h"
#include "scoped_device.h"
#include "store_differential.h"

namespace {

namespace fs = std::filesystem;
using store_differential::Utf8;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class StoreDifferential : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_.emplace("ce-differential");
        image = scratch_->Root() / "image";
        fs::create_directories(image);
        started_ = scratch_->Root() / "started.txt";
        ::setenv("UPDATER_DIFF_STARTED", started_.c_str(), 1);
    }
    void TearDown() override {
        ce::host::Settings settings;
        settings.display = ce::host::DisplayKind::kHeadless;
        ce::host::Configure(settings);
        scratch_.reset();
    }

    // Runs the image on both stores and checks that nothing unexplained differs. The image is
    // copied for the host run and read, never changed, by the virtual device.
    void Compare(const std::string& what) {
        const store_differential::Comparison c =
            store_differential::Compare(image, scratch_->Root());
        EXPECT_FALSE(c.imageChanged) << what << ": the virtual device changed its image";
        EXPECT_FALSE(c.outsideChanged) << what << ": a run reached the file beside its device";
        EXPECT_FALSE(c.host.tree.empty()) << what;
        for (const std::string& d : c.unexplained) ADD_FAILURE() << what << ": " << d;
        // The host started programs (each notes its start outside the device); the virtual
        // device started none and recorded the same ones.
        EXPECT_TRUE(c.host.started.empty()) << what;
        std::vector<std::string> recorded;
        for (const ce::host::StartedProgram& p : c.overlay.started)
            recorded.push_back(Normal(Laid(Utf8(p.application))));
        std::sort(recorded.begin(), recorded.end());
        std::vector<std::string> ran;
        const auto deadline = std::chrono::steady_clock::now() + testing_support::Patience();
        do {
            ran.clear();
            for (const std::string& line : Lines(testing_support::ReadHostFile(started_)))
                ran.push_back(Normal(line));
            if (ran.size() >= recorded.size()) break;
            std::this_thread::yield();
        } while (std::chrono::steady_clock::now() < deadline);
        std::sort(ran.begin(), ran.end());
        EXPECT_EQ(ran, recorded) << what;
        fs::remove(started_);
    }

    // A program's name as a comparable key: the last name of its path, in lower case (a
    // program copied before its start notes the path it was laid at).
    static std::string Normal(std::string path) {
        for (char& c : path)
            c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return path.substr(path.find_last_of('/') + 1);
    }

    // The path below the image of the file a device path starts, through its links: a program
    // started by a link notes the path its own file was laid at. Names compare as the device
    // compares them (ASCII letters in any case).
    std::string Laid(const std::string& devicePath) const {
        const auto folded = [](std::string name) {
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return name;
        };
        fs::path at = image;
        std::istringstream names(devicePath);
        for (std::string name; std::getline(names, name, '\\');) {
            if (name.empty()) continue;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(at, ec))
                if (folded(entry.path().filename().string()) == folded(name))
                    name = entry.path().filename();
            at /= name;
        }
        for (int hops = 0; hops < 8 && fs::is_symlink(at); ++hops)
            at = at.parent_path() / fs::read_symlink(at);
        return at.lexically_normal().lexically_relative(image).string();
    }

    fs::path image;

  private:
    fs::path started_;
    std::optional<testing_support::ScopedDeviceRoot> scratch_;
};

// A program that notes its start outside the device: inside, it would change the host run's
// tree at a time of its own.
std::string Noting(const std::string& devicePath) {
    return "#!/bin/sh\necho '" + devicePath + "' >> \"$UPDATER_DIFF_STARTED\"\n";
}

// The two trees of the Win32 oracle, laid by its own script, their programs noting their start.
TEST_F(StoreDifferential, OracleTrees) {
    for (const char* tree : {"demo", "edges"}) {
        SCOPED_TRACE(tree);
        fs::remove_all(image);
        const std::string lay = std::string("python3 '") + UPDATER_TEST_SUPPORT +
                                "/../oracle/update_run.py' --build '" UPDATER_BIN_DIR
                                "/..' --lay " +
                                tree + " '" + image.string() + "'";
        ASSERT_EQ(std::system(lay.c_str()), 0) << lay;
        for (const char* program :
             {"ResidentFlash/Kestrova/Kestrova.exe", "ResidentFlash/Update/postinstall.exe"}) {
            if (!fs::exists(image / program)) continue;
            struct stat laid {};
            ::stat((image / program).c_str(), &laid);
            std::ofstream(image / program, std::ios::trunc) << Noting(program);
            const timespec times[2] = {laid.st_atim, laid.st_mtim};
            ::utimensat(AT_FDCWD, (image / program).c_str(), times, 0);
        }
        Compare(tree);
    }
}

// Generated lists over generated trees (the shared generator, seeded): every command, with
// arguments that name files and folders that are there, are there in another letter case, are
// read-only, hidden or system, or are not there at all.
TEST_F(StoreDifferential, GeneratedListsOverGeneratedTrees) {
    unsigned first = 1, count = 40;
    if (const char* seed = std::getenv("UPDATER_TEST_SEED")) {
        first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
        count = 1;
    }
    for (unsigned seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("UPDATER_TEST_SEED=" + std::to_string(seed));
        fs::remove_all(image);
        fs::create_directories(image);
        std::mt19937 random(seed);
        store_differential::Generator(
            [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); },
            Noting)
            .Lay(image);
        Compare("seed " + std::to_string(seed));
        if (HasFailure()) break;  // one seed at a time is enough to read
    }
}

}  // namespace
