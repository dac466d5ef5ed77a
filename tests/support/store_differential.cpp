#include "store_differential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "ce/ce.h"
#include "ce/host/clock.h"
#include "ce/host/sound.h"
#include "files/whole_file.h"
#include "patch/UpdateLayout.h"
#include "run_harness.h"
#include "scoped_device.h"

namespace store_differential {

namespace fs = std::filesystem;

namespace {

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
// trace in `traceFile` (made afresh); what the device's calls see afterwards.
Side RunOn(const fs::path& root, ce::host::StoreKind store, const fs::path& traceFile,
           unsigned long long laidNewest) {
    std::error_code ec;
    fs::remove(traceFile, ec);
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

}  // namespace

const std::vector<Accepted>& AcceptedDifferences() {
    static const std::vector<Accepted> accepted = {};
    return accepted;
}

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

std::vector<std::string> Unexplained(const Side& host, const Side& overlay) {
    std::vector<std::string> found;
    const auto differs = [&](const std::string& text) {
        for (const Accepted& a : AcceptedDifferences())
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

Comparison Compare(const fs::path& image, const fs::path& scratch) {
    const fs::path hostRoot = scratch / "host";
    testing_support::RemoveHostTree(hostRoot);
    fs::create_directories(hostRoot);
    const std::string copy = "cp -a '" + image.string() + "/.' '" + hostRoot.string() + "/'";
    if (std::system(copy.c_str()) != 0) throw std::runtime_error("cannot copy: " + copy);
    const fs::path outside = scratch / kOutside;
    const std::string outsideText = "beside the device, never reached by a run";
    std::ofstream(outside, std::ios::binary | std::ios::trunc) << outsideText;
    const unsigned long long laid = NewestTime(image);
    const std::string before = testing_support::HostTreeListing(image);
    Comparison c;
    c.host = RunOn(hostRoot, ce::host::StoreKind::kHost, scratch / "host-trace.txt", laid);
    c.overlay = RunOn(image, ce::host::StoreKind::kOverlay, scratch / "overlay-trace.txt", laid);
    c.imageChanged = testing_support::HostTreeListing(image) != before;
    c.outsideChanged = testing_support::ReadHostFile(outside) != outsideText;
    c.unexplained = Unexplained(c.host, c.overlay);
    return c;
}

const std::string& Generator::OneOf(const std::vector<std::string>& v) {
    return v[static_cast<std::size_t>(Pick(static_cast<int>(v.size())))];
}

void Generator::Lay(const fs::path& image) {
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
    // Files below the staging folder keep their attributes until a CP line moves them (the
    // run makes only the top ones normal before it copies them).
    File(image / "ResidentFlash" / "Update" / "sub" / "inner.dll", "inner");
    if (Chance(2)) {
        fs::create_directories(image / "ResidentFlash" / "Update" / "sub" / "deep");
        File(image / "ResidentFlash" / "Update" / "sub" / "deep" / "more.dll", "more");
    }
    Corners(image);
    std::string list;
    const int lines = 1 + Pick(12);
    for (int i = 0; i < lines; ++i) list += Line() + "\r\n";
    std::ofstream(image / "ResidentFlash" / "Update" / PATCH_LIST_NAME, std::ios::binary)
        << testing_support::Cp949(list);
    // In the order of their paths, whatever order the folders list them in.
    std::vector<fs::path> laid;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(image, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        laid.push_back(it->path());
    std::sort(laid.begin(), laid.end());
    long long t = 1700000000;
    for (const fs::path& p : laid) {
        const timespec times[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
        t += 60;
    }
}

void Generator::Corners(const fs::path& image) {
    const fs::path app = image / "ResidentFlash" / "Kestrova";
    const fs::path update = image / "ResidentFlash" / "Update";
    // Two names that fold alike in one folder, as a host folder can hold them.
    if (Chance(4)) File(app / "A.DLL", "other A.DLL");
    if (Chance(4)) File(update / "B.dll", "other B.dll");
    // Links: to a file beside, from the device's root, out of the device (to the file beside
    // the image's folder, which no run may reach), to nothing, to a folder, to a program.
    if (Chance(3)) Link(app / "link.dll", "a.dll");
    if (Chance(4)) Link(app / "rooted.dll", "/ResidentFlash/Kestrova/keep.txt");
    if (Chance(4)) Link(app / "out.dll", "../../../" + std::string(kOutside));
    if (Chance(4)) Link(app / "gone.dll", "nothing.dll");
    if (Chance(4)) Link(app / "lnk", "old");
    if (Chance(4)) Link(app / "toollink.exe", "tool.exe");
    if (Chance(4)) Link(update / "link.dll", "a.dll");
    if (Chance(5)) Link(update / "out.dll", "../../../" + std::string(kOutside));
    // Among the staged files: a FIFO, which no copy may open; a name the code page cannot
    // give; an empty file.
    if (Chance(6)) ::mkfifo((update / "pipe.dll").c_str(), 0644);
    if (Chance(5)) File(update / "\xF0\x9F\x98\x80.dll", "emoji");
    if (Chance(4)) File(update / "empty.dll", "");
    // Where a CP line puts a staged file of a sub-folder: the same sub-folder below the
    // destination, which may be there, there in another letter case, or not there at all.
    if (Chance(2))
        fs::create_directories(app / "sub" / "deep");
    else if (Chance(2))
        fs::create_directories(app / "Sub");
    // A file where a list may want a folder.
    if (Chance(5)) File(app / "new", "a file named new");
    // What an earlier run left: a mirror, a patch list in the application folder.
    if (Chance(3)) {
        fs::create_directories(image / "SDMMC" / "AirUpdate");
        File(image / "SDMMC" / "AirUpdate" / "a.dll", "earlier a.dll");
    }
    if (Chance(4)) File(app / PATCH_LIST_NAME, "RM(\\ResidentFlash\\Kestrova\\keep.txt)\r\n");
    // Folders hidden, system or read-only.
    if (Chance(5)) ::lsetxattr((app / "old").c_str(), "user.ce.attributes", "2", 1, 0);
    if (Chance(6)) ::lsetxattr((update / "sub").c_str(), "user.ce.attributes", "4", 1, 0);
    if (Chance(6))
        fs::permissions(app / "old" / "inner", fs::perms::owner_read | fs::perms::owner_exec |
                                                   fs::perms::group_read | fs::perms::group_exec);
}

void Generator::Link(const fs::path& path, const std::string& target) {
    std::error_code ec;
    fs::create_symlink(target, path, ec);
}

void Generator::File(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    if (Chance(5)) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
    // Hidden, system, or both.
    if (Chance(4)) {
        const char* stored = Chance(2) ? "2" : Chance(2) ? "4" : "6";
        ::lsetxattr(path.c_str(), "user.ce.attributes", stored, 1, 0);
    }
}

void Generator::Program(const fs::path& image, const std::string& rel) {
    const fs::path path = image / rel;
    std::ofstream(path, std::ios::binary) << program_(rel);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
}

std::string Generator::Line() {
    const std::vector<std::string> targets = {
        "\\ResidentFlash\\Kestrova\\a.dll",      "\\ResidentFlash\\Kestrova\\MIXED.dll",
        "\\ResidentFlash\\Kestrova\\한글.dll",   "\\ResidentFlash\\Kestrova\\missing.dll",
        "\\ResidentFlash\\Kestrova\\old",        "\\ResidentFlash\\Kestrova\\OLD\\inner",
        "\\ResidentFlash\\Kestrova\\new",        "\\ResidentFlash\\Kestrova\\new\\deeper",
        "\\ResidentFlash\\Kestrova\\cfg.ini",    "\\ResidentFlash\\Kestrova\\keep.txt",
        "\\ResidentFlash\\Kestrova\\link.dll",   "\\ResidentFlash\\Kestrova\\out.dll",
        "\\ResidentFlash\\Kestrova\\gone.dll",   "\\ResidentFlash\\Kestrova\\LNK",
        "\\ResidentFlash\\Kestrova\\rooted.dll", "\\SDMMC\\AirUpdate"};
    const std::vector<std::string> staged = {
        "a.dll",    "B.DLL",    "sub\\inner.dll", "SUB\\Inner.DLL",         "sub\\deep\\more.dll",
        "한글.dll", "cfg.ini",  "absent.dll",     "..\\Kestrova\\keep.txt", "LINK.dll",
        "out.dll",  "pipe.dll", "empty.dll"};
    const std::vector<std::string> dests = {"\\ResidentFlash\\Kestrova",
                                            "\\ResidentFlash\\Kestrova\\new",
                                            "\\ResidentFlash\\Kestrova\\old",
                                            "\\ResidentFlash\\Missing",
                                            "\\ResidentFlash\\Kestrova\\lnk",
                                            "\\SDMMC\\AirUpdate",
                                            "\\ResidentFlash\\Kestrova\\old\\inner"};
    const std::vector<std::string> programs = {
        "\\ResidentFlash\\Kestrova\\tool.exe", "\\ResidentFlash\\Kestrova\\a.dll",
        "\\ResidentFlash\\Kestrova\\none.exe", "\\ResidentFlash\\Kestrova\\TOOLLINK.exe",
        "\\ResidentFlash\\Kestrova\\out.dll"};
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

}  // namespace store_differential
