// The Windows build takes its resources from the script that the host tool writes from the
// program's own table: every string under its id, and each icon as an .ico file that a real
// decoder (ImageMagick) reads back as the table's pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/resource.h"
#include "ce/ce.h"
#include "scoped_device.h"

namespace {

std::string Quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class ResourceScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tool = std::string(UPDATER_BIN_DIR) + "/updater_app_rc";
        ASSERT_EQ(std::system(
                      (Quoted(tool) + " " + Quoted(dir.Root().string()) + " updater_app").c_str()),
                  0);
        script = testing_support::ReadHostFile(dir.Root() / "updater_app.rc");
        ASSERT_FALSE(script.empty());
    }

    testing_support::ScopedDeviceRoot dir{"ce-resource-script"};
    std::string script;
};

TEST_F(ResourceScriptTest, EveryStringOfTheTableUnderItsId) {
    ASSERT_FALSE(CeModuleResources.strings.empty());
    for (const ce::StringResource& s : CeModuleResources.strings) {
        std::string literal;
        for (const WCHAR* p = s.text; *p; ++p) literal += static_cast<char>(*p);
        EXPECT_NE(script.find("  " + std::to_string(s.id) + ", L\"" + literal + "\"\n"),
                  std::string::npos)
            << "string " << s.id << " in\n"
            << script;
    }
}

TEST_F(ResourceScriptTest, EachIconDecodesToTheTablesPixels) {
    ASSERT_FALSE(CeModuleResources.icons.empty());
    for (const ce::IconResource& icon : CeModuleResources.icons) {
        const std::string ico =
            (dir.Root() / ("updater_app-" + std::to_string(icon.id) + ".ico")).string();
        EXPECT_NE(script.find(std::to_string(icon.id) + " ICON \"" + ico + "\"\n"),
                  std::string::npos)
            << script;
        const std::string rgb = (dir.Root() / "decoded.rgb").string();
        ASSERT_EQ(std::system(("convert " + Quoted("ico:" + ico) + " -depth 8 " +
                               Quoted("rgb:" + rgb) + " 2>/dev/null")
                                  .c_str()),
                  0)
            << "ImageMagick cannot read " << ico;
        const std::string pixels = testing_support::ReadHostFile(rgb);
        const auto count = static_cast<std::size_t>(icon.width * icon.height);
        ASSERT_EQ(pixels.size(), count * 3);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* bgr = icon.bgr + i * 3;
            if (static_cast<std::uint8_t>(pixels[i * 3]) != bgr[2] ||
                static_cast<std::uint8_t>(pixels[i * 3 + 1]) != bgr[1] ||
                static_cast<std::uint8_t>(pixels[i * 3 + 2]) != bgr[0])
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "of " << count << " pixels of icon " << icon.id;
    }
}

}  // namespace
