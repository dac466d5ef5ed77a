// docs/patch-list.md says what `update-tool check` gives for each of its examples; every
// example is run through the tool as a staged update's patch list, and must give exactly that.
//
// The page's form: an example is a ```patch-list block; after it, an optional line
// "Staged: `a.dll`, `plugins/b.dll`" names the files staged beside the list (.exe files are
// programs), then a line "Gives: no findings." or "Gives: error `code` at line 3, info `code` at
// line 5." (which may run on over several lines, up to a blank one).
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "command_run.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;

using Finding = std::tuple<std::string, std::string, int>;  // severity, code, line

struct Example {
    int pageLine = 0;  // of the opening ```
    std::vector<std::string> list;
    std::vector<std::string> staged;
    bool hasGives = false;
    std::vector<Finding> gives;
};

std::vector<std::string> PageLines() {
    std::ifstream in(UPDATER_DOCS "/patch-list.md");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<Example> Examples(const std::vector<std::string>& page) {
    static const std::regex name("`([^`]+)`");
    static const std::regex finding("(error|warning|info) `([a-z0-9-]+)` at line ([0-9]+)");
    std::vector<Example> out;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] != "```patch-list") continue;
        Example e;
        e.pageLine = static_cast<int>(i + 1);
        for (++i; i < page.size() && page[i] != "```"; ++i) e.list.push_back(page[i]);
        // Up to the next example: its Staged and Gives lines.
        for (++i; i < page.size() && page[i].rfind("```", 0) != 0; ++i) {
            if (page[i].rfind("Staged:", 0) == 0) {
                for (std::sregex_iterator m(page[i].begin(), page[i].end(), name), end; m != end;
                     ++m)
                    e.staged.push_back((*m)[1]);
            } else if (page[i].rfind("Gives:", 0) == 0) {
                e.hasGives = true;
                std::string text;
                for (; i < page.size() && !page[i].empty(); ++i) text += page[i] + " ";
                for (std::sregex_iterator m(text.begin(), text.end(), finding), end; m != end; ++m)
                    e.gives.emplace_back((*m)[1], (*m)[2], std::stoi((*m)[3]));
                if (e.gives.empty() && text.find("no findings") == std::string::npos)
                    e.hasGives = false;  // says neither: an unreadable expectation
                break;
            }
        }
        --i;
        out.push_back(std::move(e));
    }
    return out;
}

// The page is UTF-8; a device's list is code page 949.
std::string Cp949(const std::string& utf8) {
    iconv_t cd = iconv_open("CP949", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(utf8.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(utf8.data());
    size_t srcLeft = utf8.size(), dstLeft = out.size();
    char* dst = out.data();
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - dstLeft);
    return out;
}

class PatchListPage : public testing_support::DeviceTest {};

TEST_F(PatchListPage, EveryExampleGivesWhatThePageSays) {
    const std::vector<Example> examples = Examples(PageLines());
    ASSERT_GE(examples.size(), 10u) << "the page or its examples were not found";
    int n = 0;
    for (const Example& e : examples) {
        SCOPED_TRACE("docs/patch-list.md:" + std::to_string(e.pageLine));
        ASSERT_TRUE(e.hasGives) << "an example without a readable Gives: line";
        const fs::path staged = root / ("example-" + std::to_string(++n));
        fs::create_directories(staged);
        for (const std::string& file : e.staged) {
            const fs::path p = staged / file;
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "staged " << file << "\n";
            if (p.extension() == ".exe")
                fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec,
                                fs::perm_options::add);
        }
        std::string list;
        for (const std::string& l : e.list) list += l + "\r\n";
        const std::string bytes = Cp949(list);
        ASSERT_FALSE(bytes.empty()) << "not text of code page 949";
        std::ofstream(staged / "patch_list.txt", std::ios::binary) << bytes;

        const testing_support::CommandOutcome o = testing_support::RunCommand(
            std::string(UPDATER_BIN_DIR) + "/update-tool --json check '" + staged.string() + "'",
            root / "stderr.txt");
        ASSERT_EQ(o.err, "");
        const nlohmann::json j = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << o.out;
        std::vector<Finding> got;
        for (const auto& f : j["findings"])
            got.emplace_back(f["severity"], f["code"],
                             f["line"].is_null() ? 0 : f["line"].get<int>());
        std::vector<Finding> want = e.gives;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << o.out;
        // The status follows the worst finding, as for any list.
        const bool error = std::any_of(want.begin(), want.end(),
                                       [](const Finding& f) { return std::get<0>(f) == "error"; });
        const bool warning = std::any_of(
            want.begin(), want.end(), [](const Finding& f) { return std::get<0>(f) == "warning"; });
        EXPECT_EQ(o.status, error ? 2 : warning ? 1 : 0);
    }
}

// The table of commands leaves no keyword out.
TEST_F(PatchListPage, TableNamesEveryKeyword) {
    std::string page;
    for (const std::string& l : PageLines()) page += l + "\n";
    for (const char* keyword : {"KILL", "RMDIR", "MKDIR", "RM", "CP", "SLEEP", "RUN", "WAITREBOOT"})
        EXPECT_NE(page.find("| `" + std::string(keyword) + "` | "), std::string::npos) << keyword;
}

}  // namespace
