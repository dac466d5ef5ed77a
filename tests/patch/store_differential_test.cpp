// The same update run on the host folder and on a virtual device over the same image: the log
// (time stamps masked), the trace and the resulting tree (content, read-only, hidden and system,
// modification time) must agree, but for the differences listed in kAccepted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "ce/host/programs.h"
#include "ce/host/settings.h"
#include "ce/host/sound.h"
#include "device_fixture.h"
#include "files/whole_file.h"
#include "patience.h"
#include "patch/UpdateLayout.h"
#include "run_harness.h"
#include "scoped_device.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Cp949;

// Each accepted difference: a pattern searched in the description of the difference and why the
// two stores may differ there. Nothing else may differ.
struct Accepted {
    const char* pattern;
    const char* why;
};
const std::vector<Accepted> kAccepted = {};

struct Side {
    std::string trace;                        // the trace file's lines
    std::map<std::string, std::string> tree;  // relative path -> state
    std::vector<ce::host::StartedProgram> started;
};

std::string Utf8(const std::u16string& wide) {
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < wide.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

unsigned long long Ticks(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The device's tree as the device's own calls see it, whatever store is beneath: a file's
// state is its attributes, its time (or "run" for one the run wrote afresh: newer than every
// file of the image) and its content, the log's time stamps masked.
void Walk(const std::u16string& folder, const std::string& rel, unsigned long long laidNewest,
          std::map<std::string, std::string>& tree) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)");
    do {
        const std::u16string name = data.cFileName;
        const std::u16string path = folder + u"\\" + name;
        const std::string key = rel.empty() ? Utf8(name) : rel + "/" + Utf8(name);
        std::ostringstream state;
        state << "attributes " << std::hex << data.dwFileAttributes << std::dec;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            tree[key + "/"] = state.str();
            Walk(path, key, laidNewest, tree);
            continue;
        }
        const unsigned long long written = Ticks(data.ftLastWriteTime);
        state << " time " << (written > laidNewest ? std::string("run") : std::to_string(written));
        std::vector<std::uint8_t> bytes;
        const DWORD error = ce::files::ReadWholeFile(path, 1 << 24, bytes);
        std::string content(bytes.begin(), bytes.end());
        if (key.starts_with("ResidentFlash/Log/"))
            content = std::regex_replace(content, stamp, "T");
        state << " read " << error << " content " << content;
        tree[key] = state.str();
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

// The newest modification time of a file in the image, as the device reads it (FILETIME ticks).
unsigned long long NewestTime(const fs::path& image) {
    unsigned long long newest = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(image, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const unsigned long long ticks =
            (static_cast<unsigned long long>(st.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
            static_cast<unsigned long long>(st.st_mtim.tv_nsec) / 100;
        newest = std::max(newest, ticks);
    }
    return newest;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the update on `root` with the store named, a fresh virtual clock at the same hour, the
// trace in `traceFile`; what the device's calls see afterwards.
Side RunOn(const fs::path& root, ce::host::StoreKind store, const fs::path& traceFile,
           unsigned long long laidNewest) {
    ce::host::Settings settings;
    settings.root = root.string();
    settings.display = ce::host::DisplayKind::kHeadless;
    settings.trace = traceFile.string();
    settings.store = store;
    ce::host::Configure(settings);
    ce::host::VirtualClock clock(testing_support::StartTime());
    ce::host::Clock* previous = ce::host::InstallClock(&clock);
    ce::host::ClearStartedPrograms();
    ce::host::UseSilentSound(true);  // the cues are traced all the same
    run_harness::RunUpdateWithWindow();
    ce::host::UseSilentSound(false);
    Side side;
    Walk(u"", "", laidNewest, side.tree);
    side.trace = testing_support::ReadHostFile(traceFile);
    side.started = ce::host::StartedPrograms();
    ce::host::InstallClock(previous);
    return side;
}

// Every difference between the two sides that kAccepted does not explain, as text.
std::vector<std::string> Unexplained(const Side& host, const Side& overlay) {
    std::vector<std::string> found;
    const auto differs = [&](const std::string& text) {
        for (const Accepted& a : kAccepted)
            if (std::regex_search(text, std::regex(a.pattern))) return;
        found.push_back(text);
    };
    const std::vector<std::string> ours = Lines(host.trace), theirs = Lines(overlay.trace);
    for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
        const std::string a = i < ours.size() ? ours[i] : "(none)";
        const std::string b = i < theirs.size() ? theirs[i] : "(none)";
        if (a != b)
            differs("trace line " + std::to_string(i + 1) + ": host '" + a + "' / virtual '" + b +
                    "'");
    }
    std::map<std::string, std::string> all = host.tree;
    all.insert(overlay.tree.begin(), overlay.tree.end());
    for (const auto& [path, _] : all) {
        const auto a = host.tree.find(path), b = overlay.tree.find(path);
        const std::string sa = a == host.tree.end() ? "(missing)" : a->second;
        const std::string sb = b == overlay.tree.end() ? "(missing)" : b->second;
        if (sa == sb) continue;
        // A file's state is long: name its first line that differs.
        const std::vector<std::string> la = Lines(sa), lb = Lines(sb);
        std::size_t i = 0;
        while (i < la.size() && i < lb.size() && la[i] == lb[i]) ++i;
        const auto at = [](const std::vector<std::string>& v, std::size_t n) {
            std::string line = n < v.size() ? v[n] : "(end)";
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        };
        differs("tree " + path + " line " + std::to_string(i + 1) + ": host '" + at(la, i) +
                "' / virtual '" + at(lb, i) + "'");
    }
    return found;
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
    // copied for the host run (links, modes, times and the attribute store kept) and read, never
    // changed, by the virtual device.
    void Compare(const std::string& what) {
        const fs::path hostRoot = scratch_->Root() / "host";
        const std::string copy = "cp -a '" + image.string() + "/.' '" + hostRoot.string() + "/'";
        fs::create_directories(hostRoot);
        ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
        const unsigned long long laid = NewestTime(image);
        const std::string before = testing_support::HostTreeListing(image);
        const Side host =
            RunOn(hostRoot, ce::host::StoreKind::kHost, scratch_->Root() / "host-trace.txt", laid);
        const Side overlay = RunOn(image, ce::host::StoreKind::kOverlay,
                                   scratch_->Root() / "overlay-trace.txt", laid);
        EXPECT_EQ(testing_support::HostTreeListing(image), before)
            << what << ": the virtual device changed its image";
        EXPECT_FALSE(host.tree.empty()) << what;
        for (const std::string& d : Unexplained(host, overlay)) ADD_FAILURE() << what << ": " << d;
        // The host started programs (each notes its start outside the device); the virtual
        // device started none and recorded the same ones.
        EXPECT_TRUE(host.started.empty()) << what;
        std::vector<std::string> recorded;
        for (const ce::host::StartedProgram& p : overlay.started)
            recorded.push_back(Normal(p.application));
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
    static std::string Normal(const std::u16string& path) { return Normal(Utf8(path)); }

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
        fs::remove_all(image.parent_path() / "host");
    }
}

// Generated lists over generated trees: every command, with arguments that name files and
// folders that are there, are there in another letter case, are read-only or hidden, or are not
// there at all.
class Generated {
  public:
    explicit Generated(unsigned seed) : random_(seed) {}

    void Lay(const fs::path& image) {
        const std::vector<std::string> app = {"a.dll",   "B.dll",    "Mixed.DLL",
                                              "cfg.ini", "한글.dll", "keep.txt"};
        fs::create_directories(image / "ResidentFlash" / "Log");
        fs::create_directories(image / "ResidentFlash" / "Kestrova" / "old" / "inner");
        fs::create_directories(image / "ResidentFlash" / "Update" / "sub");
        if (Chance(3)) fs::create_directories(image / "SDMMC");
        for (const std::string& name : app)
            if (Chance(2)) File(image / "ResidentFlash" / "Kestrova" / name, "old " + name);
        File(image / "ResidentFlash" / "Kestrova" / "old" / "x.bin", "x");
        if (Chance(2)) File(image / "ResidentFlash" / "Kestrova" / "old" / "inner" / "y.bin", "y");
        Program(image, "ResidentFlash/Kestrova/Kestrova.exe");
        if (Chance(2)) Program(image, "ResidentFlash/Kestrova/tool.exe");
        for (const char* name : {"a.dll", "b.dll", "mixed.dll", "cfg.ini", "한글.dll"})
            if (Chance(3) != 0)
                File(image / "ResidentFlash" / "Update" / name, std::string("new ") + name);
        File(image / "ResidentFlash" / "Update" / "sub" / "inner.dll", "inner");
        std::string list;
        const int lines = 1 + Pick(12);
        for (int i = 0; i < lines; ++i) list += Line() + "\r\n";
        std::ofstream(image / "ResidentFlash" / "Update" / PATCH_LIST_NAME, std::ios::binary)
            << Cp949(list);
        // Laid files carry fixed times, so that a copy's time shows whose it is.
        std::error_code ec;
        long long t = 1700000000;
        for (auto it = fs::recursive_directory_iterator(image, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const timespec times[2] = {{t, 0}, {t, 0}};
            ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
            t += 60;
        }
    }

  private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    int Chance(int n) { return Pick(n) == 0; }
    template <class T>
    const T& OneOf(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(Pick(static_cast<int>(v.size())))];
    }

    void File(const fs::path& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
        if (Chance(5)) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
        if (Chance(6)) ::lsetxattr(path.c_str(), "user.ce.attributes", "2", 1, 0);  // hidden
    }
    void Program(const fs::path& image, const std::string& rel) {
        const fs::path path = image / rel;
        std::ofstream(path, std::ios::binary) << Noting(rel);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
    }

    std::string Line() {
        const std::vector<std::string> targets = {
            "\\ResidentFlash\\Kestrova\\a.dll",    "\\ResidentFlash\\Kestrova\\MIXED.dll",
            "\\ResidentFlash\\Kestrova\\한글.dll", "\\ResidentFlash\\Kestrova\\missing.dll",
            "\\ResidentFlash\\Kestrova\\old",      "\\ResidentFlash\\Kestrova\\OLD\\inner",
            "\\ResidentFlash\\Kestrova\\new",      "\\ResidentFlash\\Kestrova\\new\\deeper",
            "\\ResidentFlash\\Kestrova\\cfg.ini",  "\\ResidentFlash\\Kestrova\\keep.txt"};
        const std::vector<std::string> staged = {"a.dll",    "B.DLL",      "sub\\inner.dll",
                                                 "한글.dll", "absent.dll", "cfg.ini"};
        const std::vector<std::string> dests = {
            "\\ResidentFlash\\Kestrova", "\\ResidentFlash\\Kestrova\\new",
            "\\ResidentFlash\\Kestrova\\old", "\\ResidentFlash\\Missing"};
        const std::vector<std::string> programs = {"\\ResidentFlash\\Kestrova\\tool.exe",
                                                   "\\ResidentFlash\\Kestrova\\a.dll",
                                                   "\\ResidentFlash\\Kestrova\\none.exe"};
        switch (Pick(10)) {
            case 0:
                return "KILL(" + std::string(Chance(2) ? "Kestrova" : "Navi Helper") + ")";
            case 1:
                return "MKDIR(" + OneOf(targets) + ")";
            case 2:
                return "RMDIR(" + OneOf(targets) + ")";
            case 3:
                return "RM(" + OneOf(targets) + ")";
            case 4:
            case 5:
                return "CP(" + OneOf(staged) + ")(" + OneOf(dests) + ")";
            case 6:
                return "SLEEP(" + std::to_string(Pick(300)) + ")";
            case 7:
                return "RUN(" + OneOf(programs) + ")";
            case 8:
                return "WAITREBOOT(" + std::to_string(Pick(300)) + ")";
            default:
                return Chance(2) ? "# a comment" : "rm(\\ResidentFlash\\Kestrova\\a.dll)";
        }
    }

    std::mt19937 random_;
};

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
        Generated(seed).Lay(image);
        Compare("seed " + std::to_string(seed));
        testing_support::RemoveHostTree(image.parent_path() / "host");
        if (HasFailure()) break;  // one seed at a time is enough to read
    }
}

}  // namespace
