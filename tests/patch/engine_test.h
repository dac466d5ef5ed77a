// A device root with the log folder, and the log's entries read back as their message parts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/host/faults.h"
#include "device_fixture.h"
#include "log/UpdateLog.h"

namespace engine_test {

class EngineTest : public testing_support::DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        MakeDir("\\ResidentFlash\\Log");
    }
    void TearDown() override {
        ce::host::SetMutationHook({});
        SetDebugMirror(0);
        DeviceTest::TearDown();
    }

    // Every entry of every hourly file, in file order; the stamp is checked and cut off, and so
    // is the CR LF that ends each entry.
    std::vector<std::string> Log() const {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(Host("\\ResidentFlash\\Log")))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Updater\])");
        std::vector<std::string> entries;
        for (const auto& f : files) {
            std::string text = ReadFile("\\ResidentFlash\\Log\\" + f.filename().string());
            size_t at = 0;
            while (at < text.size()) {
                size_t end = text.find("\r\n", at);
                std::string line = text.substr(at, end == std::string::npos ? end : end - at);
                at = end == std::string::npos ? text.size() : end + 2;
                EXPECT_TRUE(line.size() >= 29 && std::regex_match(line.substr(0, 29), stamp))
                    << line;
                entries.push_back(line.size() >= 29 ? line.substr(29) : line);
            }
        }
        return entries;
    }

    // Makes the tree below \T: relative path -> content; "/" is a folder, a prefix "ro:" makes
    // a read-only file and "x:" a program.
    void Arrange(const std::map<std::string, std::string>& entries) const {
        namespace fs = std::filesystem;
        MakeDir("\\T");
        for (const auto& [path, content] : entries) {
            std::string device = "\\T\\" + path;
            if (content == "/") {
                MakeDir(device);
            } else if (content.starts_with("ro:")) {
                WriteFile(device, content.substr(3));
                fs::permissions(
                    Host(device),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
            } else if (content.starts_with("x:")) {
                WriteFile(device, content.substr(2));
                fs::permissions(Host(device), fs::perms::owner_exec, fs::perm_options::add);
            } else {
                WriteFile(device, content);
            }
        }
    }

    void ClearLog() const {
        for (const auto& e : std::filesystem::directory_iterator(Host("\\ResidentFlash\\Log")))
            std::filesystem::remove(e.path());
    }
};

// The expected message parts, written in UTF-8 here and converted to code page 949 on their own.
inline std::vector<std::string> Cp949Lines(const std::vector<std::string>& utf8) {
    std::vector<std::string> out;
    for (const auto& line : utf8) out.push_back(testing_support::Cp949(line));
    return out;
}

}  // namespace engine_test
