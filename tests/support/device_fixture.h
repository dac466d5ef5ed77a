// A fresh device root and a virtual clock for every test.
//
// The device is the root folder itself, or, in a program that links test_on_virtual_device, the
// virtual device over it (CE_STORE overlay): the same tests then check the device's behaviour on
// both stores. A test lays out the device on the host (WriteFile, MakeDir, Host) before its first
// call, and reads what the calls left through the helpers below, which read the store the calls
// used. On the virtual device the root is its image: from the first call on nothing may change
// it, the test no more than the device, and TearDown checks that nothing did.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ce/host/clock.h"
#include "ce/host/settings.h"
#include "ce/types.h"
#include "scoped_device.h"

namespace testing_support {

// The store the device tests of this program run on: kHost unless the program chose another.
ce::host::StoreKind StoreUnderTest();
// Called once, before the tests start, by a program that runs them on another store.
bool RunDeviceTestsOn(ce::host::StoreKind kind);

class FirstUseWatch;

class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest();
    void SetUp() override;
    void TearDown() override;

    // The device is the virtual one: a test that holds only for a host folder skips itself.
    static bool OnVirtualDevice();

    // Host path of a device path, taken as written ("\\A\\b" -> root/A/b), without lookup.
    std::filesystem::path Host(std::string_view devicePath) const;
    void WriteFile(std::string_view devicePath, std::string_view content) const;
    void MakeDir(std::string_view devicePath) const;

    // What the device holds at a device path taken as written, read from the store the calls
    // used. Links are followed (inside the device) but by Exists and IsLink.
    std::string ReadFile(std::string_view devicePath) const;  // empty when it cannot be read
    bool Exists(std::string_view devicePath) const;
    bool IsFolder(std::string_view devicePath) const;
    bool IsLink(std::string_view devicePath) const;
    std::filesystem::perms Permissions(std::string_view devicePath) const;
    std::filesystem::file_time_type LastWriteTime(std::string_view devicePath) const;
    // Every file and folder below the device folder: relative path -> content ("/" for folders).
    std::map<std::string, std::string> Tree(std::string_view devicePath) const;

    std::filesystem::path root;
    ce::host::Settings settings;
    ce::host::VirtualClock clock;

  private:
    struct Entry;
    std::optional<Entry> Stat(std::string_view devicePath, bool followLinks) const;

    std::optional<ScopedDeviceRoot> device_;
    ce::host::Clock* previousClock_ = nullptr;
    // On the virtual device: the store the calls use, which lists the image at its first use.
    std::shared_ptr<FirstUseWatch> watch_;
};

}  // namespace testing_support
