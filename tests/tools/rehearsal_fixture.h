// A device image to rehearse and the host around it, and bin/update-tool run on it as its users
// run it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_run.h"
#include "device_fixture.h"

namespace tool_testing {

namespace fs = std::filesystem;

// The whole file; what could be read of it when the read fails midway (a process's /proc file
// whose process has just ended).
inline std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
    }
    return bytes;
}

inline void Write(const fs::path& path, const std::string& bytes,
                  fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

// Every entry below a folder, links not followed: its kind, mode and bytes or link text.
inline std::map<std::string, std::string> HostTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string key = fs::relative(it->path(), root).generic_string();
        std::string mode = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode))
            out[key] = mode + " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            out[key] = mode + ":" + Slurp(it->path());
        else
            out[key] = mode;
    }
    return out;
}

// Processes whose command line holds `marker`, zombies left out.
inline std::vector<pid_t> ProcessesWith(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = Slurp(e.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
        if (Slurp(e.path() / "cmdline").find(marker) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

struct Outcome : testing_support::CommandOutcome {
    nlohmann::json json;
};

// A device image and the host around it: two canary folders that a rehearsal must never change
// (one in the host's temporary folder, hidden inside the sandbox, one beside the build, shown
// read-only there), the temporary folder the tool makes its scratch area in, and a report
// folder.
class Rehearsal : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        const std::string tag = root.filename().string();
        image = root / "image";
        tmp = root.parent_path() / (tag + "-tmp");
        out = root.parent_path() / (tag + "-out");
        canaries = {root.parent_path() / (tag + "-canary"),
                    fs::path(UPDATER_BIN_DIR).parent_path() / (tag + "-canary")};
        fs::create_directories(tmp);
        for (const fs::path& c : canaries) Write(c / "keep.txt", "host file\n");
        Write(image / "ResidentFlash/Update/patch_list.txt", "SLEEP(10)\r\n");
        // The main application, which the run starts again at its end.
        Write(image / "ResidentFlash/Kestrova/Kestrova.exe", "#!/bin/sh\n", fs::perms(0755));
        fs::create_directories(image / "SDMMC/AirUpdate");
    }
    void TearDown() override {
        for (pid_t p : ProcessesWith(root.filename().string())) ::kill(p, SIGKILL);
        for (const fs::path& p : {tmp, out, canaries[0], canaries[1]}) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(p, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(p, ec);
        }
        DeviceTest::TearDown();
    }

    std::string Command(const std::string& args, const std::string& environment = "") const {
        return "TMPDIR=" + tmp.string() + " " + environment + " " + UPDATER_BIN_DIR +
               "/update-tool " + args;
    }

    Outcome Run(const std::string& args, const std::string& environment = "") const {
        Outcome o{testing_support::RunCommand(
            Command(args, environment),
            root.parent_path() / (root.filename().string() + "-stderr.txt"))};
        o.json = nlohmann::json::parse(o.out, nullptr, false);
        return o;
    }

    Outcome Rehearse(const std::string& options = "", const std::string& environment = "") const {
        return Run(
            "--json rehearse --real " + image.string() + " --out " + out.string() + " " + options,
            environment);
    }

    std::map<std::string, std::string> Canaries() const {
        std::map<std::string, std::string> all;
        for (const fs::path& c : canaries)
            for (const auto& [k, v] : HostTree(c)) all[c.string() + "/" + k] = v;
        return all;
    }

    // Nothing the rehearsal made is left: no scratch area, no process of its sandbox.
    void ExpectNothingLeft() const {
        EXPECT_TRUE(fs::is_empty(tmp)) << (fs::is_empty(tmp) ? "" : HostTree(tmp).begin()->first);
        EXPECT_TRUE(ProcessesWith(root.filename().string()).empty());
    }

    fs::path image, tmp, out;
    std::vector<fs::path> canaries;
};

}  // namespace tool_testing
