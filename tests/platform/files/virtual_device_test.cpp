// The virtual device as a tool uses it (ce/host/device.h): installed, the platform's own calls
// work on it instead of CE_ROOT, snapshots taken at every change of a run give back each state,
// and nothing reaches the image or the host.
#include "ce/host/device.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/faults.h"
#include "ce/stdio.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;
using ce::host::VirtualDevice;
using testing_support::DeviceTest;

// SetUp builds an image folder holding Staged (a 100000-byte app.exe and list.txt) and an empty
// App.
class VirtualDeviceTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Beside root rather than inside it, so the later check that root stays empty is
        // meaningful.
        image = root.parent_path() / (root.filename().string() + "-image");
        fs::create_directories(image / "Staged");
        std::ofstream(image / "Staged/app.exe", std::ios::binary) << std::string(100000, 'x');
        std::ofstream(image / "Staged/list.txt") << "CP app.exe\n";
        fs::create_directories(image / "App");
    }
    // The hook and device are removed before the image, because a hook's lambda can capture a
    // finished test's locals by reference.
    void TearDown() override {
        ce::host::SetMutationHook(nullptr);
        ce::host::InstallDevice(nullptr);
        fs::remove_all(image);
        DeviceTest::TearDown();
    }

    // Path -> what the tree holds there, for comparing two moments.
    static std::map<std::string, std::string> Summary(const VirtualDevice& device,
                                                      const VirtualDevice::SnapshotRef& at) {
        // Each entry is the kind as a number, then " ro" and " hidden" when set. Files also get
        // their size and first 16 bytes. For example, "App/log.txt" becomes "0 9:one line\n".
        std::vector<VirtualDevice::Item> items;
        std::string error;
        EXPECT_TRUE(device.Tree(items, at, &error)) << error;
        std::map<std::string, std::string> out;
        for (const auto& i : items) {
            std::string& line = out[i.path];
            line = std::to_string(static_cast<int>(i.kind)) + (i.readOnly ? " ro" : "") +
                   (i.hidden ? " hidden" : "");
            std::string bytes;
            if (i.kind == VirtualDevice::Item::Kind::File) {
                // Read at the same snapshot as the tree, so the bytes match that moment.
                EXPECT_TRUE(device.ReadFile(i.path, bytes, at, &error)) << error;
                line += " " + std::to_string(bytes.size()) + ":" + bytes.substr(0, 16);
            }
        }
        return out;
    }

    fs::path image;
};

TEST_F(VirtualDeviceTest, ThePlatformsCallsWorkOnTheInstalledDevice) {
    std::string error;
    const auto device = VirtualDevice::Over(image.string(), &error);
    ASSERT_TRUE(device) << error;
    // InstallDevice hands back the device it replaces; none was installed before.
    EXPECT_EQ(ce::host::InstallDevice(device), nullptr);

    EXPECT_TRUE(CreateDirectoryW(u"\\App\\Sub", nullptr));
    // The source is spelled in another case than in the image, so the device's lookup ignores
    // case.
    EXPECT_TRUE(CopyFileW(u"\\staged\\APP.EXE", u"\\App\\Sub\\app.exe", FALSE));
    EXPECT_TRUE(SetFileAttributesW(u"\\App\\Sub\\app.exe",
                                   FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ce::FILE* log = ce::fopen("\\App\\log.txt", "a");
    ASSERT_NE(log, nullptr);
    ce::fputs("one line\n", log);
    ce::fclose(log);
    EXPECT_TRUE(DeleteFileW(u"\\Staged\\list.txt"));

    // Paths are relative, with forward slashes. A folder whose entries changed is listed as
    // Changed. The map makes the check independent of the order of changes.
    std::vector<VirtualDevice::Change> changes;
    ASSERT_TRUE(device->Changes(changes, nullptr, nullptr, &error)) << error;
    std::map<std::string, VirtualDevice::Change::What> what;
    for (const auto& c : changes) what[c.path] = c.what;
    using W = VirtualDevice::Change::What;
    EXPECT_EQ(what, (std::map<std::string, W>{{"App", W::Changed},
                                              {"App/Sub", W::Added},
                                              {"App/Sub/app.exe", W::Added},
                                              {"App/log.txt", W::Added},
                                              {"Staged", W::Changed},
                                              {"Staged/list.txt", W::Removed}}));
    const auto summary = Summary(*device, nullptr);
    EXPECT_EQ(summary.at("App/Sub/app.exe"), "0 ro hidden 100000:xxxxxxxxxxxxxxxx");
    EXPECT_EQ(summary.at("App/log.txt"), "0 9:one line\n");
    // The 9 bytes are exactly "one line\n".
    EXPECT_EQ(device->BytesHeld(), 9u);  // the log; the copy's bytes stay in the image

    // Nothing reached the image or CE_ROOT.
    EXPECT_TRUE(fs::exists(image / "Staged/list.txt"));
    // App/Sub and App/log.txt exist only on the device; the image's App stays empty.
    EXPECT_TRUE(fs::is_empty(image / "App"));
    EXPECT_TRUE(fs::is_empty(root));

    // Back to the settings: the calls see CE_ROOT again.
    EXPECT_EQ(ce::host::InstallDevice(nullptr), device);
    // After uninstalling, the log is gone from view, since it existed only on the device.
    EXPECT_EQ(GetFileAttributesW(u"\\App\\log.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(VirtualDeviceTest, ASnapshotAtEveryChangeGivesBackEachStateOfTheRun) {
    const auto device = VirtualDevice::Over(image.string());
    ASSERT_TRUE(device);
    ce::host::InstallDevice(device);
    const auto initial = Summary(*device, nullptr);
    std::vector<VirtualDevice::SnapshotRef> cuts;
    // The hook fires before each mutating call and records a snapshot there.
    ce::host::SetMutationHook([&](const char*) { cuts.push_back(device->TakeSnapshot()); });
    std::vector<std::map<std::string, std::string>> after;
    // Records the current state after each call, to compare with the cuts later.
    const auto step = [&](bool ok) {
        EXPECT_TRUE(ok);
        after.push_back(Summary(*device, nullptr));
    };
    step(CreateDirectoryW(u"\\Mirror", nullptr));
    step(CopyFileW(u"\\Staged\\app.exe", u"\\Mirror\\app.exe", FALSE));
    step(DeleteFileW(u"\\Staged\\app.exe"));
    step(RemoveDirectoryW(u"\\App"));
    ce::host::SetMutationHook(nullptr);
    // One before each call, and CopyFileW's own between its write and its replace: each is the
    // state the call before it left.
    const std::vector<std::map<std::string, std::string>> expected = {initial, after[0], after[0],
                                                                      after[1], after[2]};
    // Five cuts for four calls, because CopyFileW fires the hook twice.
    ASSERT_EQ(cuts.size(), expected.size());
    for (std::size_t i = 0; i < cuts.size(); ++i)
        EXPECT_EQ(Summary(*device, cuts[i]), expected[i]) << "cut " << i;
    // A run again from a cut: the device goes back there, and the run goes on from it.
    ASSERT_TRUE(device->Restore(cuts[1]));
    EXPECT_EQ(GetFileAttributesW(u"\\Mirror\\app.exe"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(u"\\Staged\\app.exe"), INVALID_FILE_ATTRIBUTES);
    // The hook is off now, so this copy adds no cuts.
    EXPECT_TRUE(CopyFileW(u"\\Staged\\app.exe", u"\\Mirror\\app.exe", FALSE));
    // Repeating the copy from cut 1 reaches the same state the first run had after its copy.
    EXPECT_EQ(Summary(*device, nullptr), after[1]);
    // Another device's snapshots are not this one's.
    const auto other = VirtualDevice::Over("");
    ASSERT_TRUE(other);
    // Restore returns false for a snapshot taken on another device.
    EXPECT_FALSE(other->Restore(cuts[0]));
}

// Over("") gives a device with an empty tree. An image path that does not exist, or names a file,
// is refused, and the error names the path.
TEST_F(VirtualDeviceTest, AnEmptyDeviceAndAnUnusableImage) {
    const auto empty = VirtualDevice::Over("");
    ASSERT_TRUE(empty);
    std::vector<VirtualDevice::Item> items;
    EXPECT_TRUE(empty->Tree(items));
    EXPECT_TRUE(items.empty());
    std::string error;
    EXPECT_FALSE(VirtualDevice::Over((image / "none").string(), &error));
    EXPECT_NE(error.find((image / "none").string()), std::string::npos) << error;
    EXPECT_FALSE(VirtualDevice::Over((image / "Staged/app.exe").string(), &error));
    // ReadFile with a callback also reports a missing path by name in the error.
    EXPECT_FALSE(empty->ReadFile(
        "none", [](std::string_view) {}, nullptr, &error));
    EXPECT_NE(error.find("none"), std::string::npos) << error;
}

}  // namespace
