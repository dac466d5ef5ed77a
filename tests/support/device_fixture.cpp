#include "device_fixture.h"

#include <iconv.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

SYSTEMTIME StartTime() {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 13;
    t.wDayOfWeek = 0;
    t.wHour = 10;
    return t;
}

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

namespace {
std::string Convert(const char* to, std::string_view in) {
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) throw std::runtime_error("iconv failed");
    out.resize(out.size() - dstLeft);
    return out;
}
}  // namespace

std::u16string W(std::string_view utf8) {
    std::string bytes = Convert("UTF-16LE", utf8);
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string Cp949(std::string_view utf8) { return Convert("CP949", utf8); }

}  // namespace testing_support
