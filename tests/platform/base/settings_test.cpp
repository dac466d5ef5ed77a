// The settings in force, read while another thread replaces them (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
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

// Sets an environment variable (null: unsets it) for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }

  private:
    void Set(const char* value) {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Settings, CeDisplayChoosesTheDisplayAndUnsetDisplayDecides) {
    using ce::host::DisplayKind;
    struct Case {
        const char* ceDisplay;
        const char* display;
        std::optional<DisplayKind> expected;  // nullopt: refused
    };
    const Case cases[] = {
        {"x11", nullptr, DisplayKind::kX11},
        {"headless", ":0", DisplayKind::kHeadless},
        {nullptr, ":0", DisplayKind::kX11},
        {"", ":0", DisplayKind::kX11},
        {nullptr, nullptr, DisplayKind::kHeadless},
        {nullptr, "", DisplayKind::kHeadless},
        {"X11", ":0", std::nullopt},
        {"wayland", nullptr, std::nullopt},
    };
    const std::string root = ::testing::TempDir();
    ScopedEnv ceRoot("CE_ROOT", root.c_str());
    for (const Case& c : cases) {
        const std::string label = std::string("CE_DISPLAY=") +
                                  (c.ceDisplay ? c.ceDisplay : "(unset)") +
                                  " DISPLAY=" + (c.display ? c.display : "(unset)");
        ScopedEnv ceDisplay("CE_DISPLAY", c.ceDisplay);
        ScopedEnv display("DISPLAY", c.display);
        const ce::host::SettingsResult r = ce::host::SettingsFromEnvironment();
        if (!c.expected) {
            EXPECT_FALSE(r.settings) << label;
            EXPECT_NE(r.error.find("CE_DISPLAY"), std::string::npos) << label << ": " << r.error;
            continue;
        }
        ASSERT_TRUE(r.settings) << label << ": " << r.error;
        EXPECT_EQ(r.settings->display, *c.expected) << label;
    }
}

}  // namespace
