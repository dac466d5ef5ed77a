// A fresh device root and a virtual clock for every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <optional>

#include "ce/host/clock.h"
#include "ce/host/settings.h"
#include "ce/types.h"
#include "scoped_device.h"

namespace testing_support {

class DeviceTest : public ::testing::Test {
  protected:
    DeviceTest();
    void SetUp() override;
    void TearDown() override;

    // Host path of a device path, taken as written ("\\A\\b" -> root/A/b), without lookup.
    std::filesystem::path Host(std::string_view devicePath) const;
    void WriteFile(std::string_view devicePath, std::string_view content) const;
    std::string ReadFile(std::string_view devicePath) const;
    bool Exists(std::string_view devicePath) const;
    void MakeDir(std::string_view devicePath) const;
    // Every file and folder below the device folder: relative path -> content ("/" for folders).
    std::map<std::string, std::string> Tree(std::string_view devicePath) const;

    std::filesystem::path root;
    ce::host::Settings settings;
    ce::host::VirtualClock clock;

  private:
    std::optional<ScopedDeviceRoot> device_;
    ce::host::Clock* previousClock_ = nullptr;
};

}  // namespace testing_support
