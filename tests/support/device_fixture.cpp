#include "device_fixture.h"

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

DeviceTest::DeviceTest() : clock(StartTime()) {}

void DeviceTest::SetUp() {
    device_.emplace("ce-device");
    root = device_->Root();
    settings = device_->settings;
    previousClock_ = ce::host::InstallClock(&clock);
}

void DeviceTest::TearDown() {
    ce::host::InstallClock(previousClock_);
    device_.reset();
}

fs::path DeviceTest::Host(std::string_view devicePath) const { return HostPath(root, devicePath); }

void DeviceTest::WriteFile(std::string_view devicePath, std::string_view content) const {
    fs::path p = Host(devicePath);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string DeviceTest::ReadFile(std::string_view devicePath) const {
    return ReadHostFile(Host(devicePath));
}

bool DeviceTest::Exists(std::string_view devicePath) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(Host(devicePath), ec));
}

void DeviceTest::MakeDir(std::string_view devicePath) const {
    fs::create_directories(Host(devicePath));
}

std::map<std::string, std::string> DeviceTest::Tree(std::string_view devicePath) const {
    std::map<std::string, std::string> tree;
    fs::path base = Host(devicePath);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), base).string();
        if (it->is_directory()) {
            tree[rel] = "/";
        } else {
            tree[rel] = ReadHostFile(it->path());
        }
    }
    return tree;
}

}  // namespace testing_support
