// The settings in force, read while another thread replaces them (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ce/host/settings.h"
#include "patience.h"

namespace {

TEST(Settings, ASnapshotStaysWholeWhileAnotherThreadConfigures) {
    const auto before = ce::host::CurrentSettings();
    ce::host::Settings first = *before, second = *before;
    // Longer than any in-place string, so that a torn read would show.
    first.root = "/first/device/root/with/a/name/of/some/length";
    first.acp = 949;
    second.root = "/second/device/root/named/differently/and/longer";
    second.acp = 1252;

    // The writer goes on until the reader has seen both settings, so the two overlap for certain;
    // a reader that never sees a new setting makes the writer give up after the tests' patience.
    std::atomic<bool> sawFirst{false}, sawSecond{false}, done{false};
    std::thread writer([&] {
        const auto deadline = std::chrono::steady_clock::now() + testing_support::Patience();
        for (int i = 0; !(sawFirst && sawSecond) && std::chrono::steady_clock::now() < deadline;
             ++i)
            ce::host::Configure(i % 2 ? first : second);
        ce::host::Configure(first);
        done = true;
    });
    do {
        const auto now = ce::host::CurrentSettings();
        const std::string root = now->root;
        if (root == first.root) {
            EXPECT_EQ(now->acp, first.acp);
            sawFirst = true;
        } else if (root == second.root) {
            EXPECT_EQ(now->acp, second.acp);
            sawSecond = true;
        } else {
            EXPECT_EQ(root, before->root);
        }
    } while (!done);
    writer.join();
    EXPECT_TRUE(sawFirst && sawSecond) << "a reader never saw a setting written after it began";
    EXPECT_EQ(ce::host::CurrentSettings()->root, first.root);  // the last one written
    ce::host::Configure(*before);
}

}  // namespace
