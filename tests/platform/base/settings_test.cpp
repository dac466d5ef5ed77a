// The settings in force, read while another thread replaces them (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ce/host/settings.h"

namespace {

TEST(Settings, ASnapshotStaysWholeWhileAnotherThreadConfigures) {
    const auto before = ce::host::CurrentSettings();
    ce::host::Settings first = *before, second = *before;
    // Longer than any in-place string, so that a torn read would show.
    first.root = "/first/device/root/with/a/name/of/some/length";
    first.acp = 949;
    second.root = "/second/device/root/named/differently/and/longer";
    second.acp = 1252;

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) ce::host::Configure(i % 2 ? first : second);
        done = true;
    });
    int reads = 0;
    do {
        const auto now = ce::host::CurrentSettings();
        const std::string root = now->root;
        if (root == first.root) {
            EXPECT_EQ(now->acp, first.acp);
        } else if (root == second.root) {
            EXPECT_EQ(now->acp, second.acp);
        } else {
            EXPECT_EQ(root, before->root);
        }
        ++reads;
    } while (!done);
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(ce::host::CurrentSettings()->root, first.root);  // the last one written
    ce::host::Configure(*before);
}

}  // namespace
