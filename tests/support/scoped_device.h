// A fresh device root for as long as it lives: a temporary host folder, configured as the
// settings' root (headless display), removed with everything in it at the end. No test framework
// needed, so that benchmarks use it as the tests do.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ce/host/settings.h"
#include "ce/types.h"

namespace testing_support {

class ScopedDeviceRoot {
  public:
    // Throws std::runtime_error when no temporary folder can be made. `prefix` names the folder
    // (under the temporary directory) so that a leftover one shows whose it was.
    explicit ScopedDeviceRoot(std::string_view prefix = "ce-device");
    ~ScopedDeviceRoot();
    ScopedDeviceRoot(const ScopedDeviceRoot&) = delete;
    ScopedDeviceRoot& operator=(const ScopedDeviceRoot&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    // The settings configured; change them, then Configure() again.
    ce::host::Settings settings;
    void Configure() const;

    // Host path of a device path, taken as written ("\\A\\b" -> root/A/b), without lookup.
    std::filesystem::path Host(std::string_view devicePath) const;

  private:
    std::filesystem::path root_;
};

// Removes a host tree, read-only files and folders included; errors are ignored.
void RemoveHostTree(const std::filesystem::path& root);

// Host path of a device path below `root`, taken as written ("\\A\\b" -> root/A/b), without
// lookup.
std::filesystem::path HostPath(const std::filesystem::path& root, std::string_view devicePath);

// The whole content of a host file; empty when it cannot be read.
std::string ReadHostFile(const std::filesystem::path& path);

// Everything below a host folder, one line a path in path order: its kind and permission bits,
// size, modification time, link target, attribute store and content. Access times are left out:
// reading changes them.
std::string HostTreeListing(const std::filesystem::path& top);

// 2026-12-13 10:00:00.000, a Sunday.
SYSTEMTIME StartTime();

// UTF-8 to UTF-16 and code page 949 through iconv, independently of the code under test.
std::u16string W(std::string_view utf8);
std::string Cp949(std::string_view utf8);

}  // namespace testing_support
