// A rehearsal of an update that fails says so: in its exit status, in the verdict of report.json,
// in the header of report.html and beside each failed line of the log; one that does not fail
// says that too.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "rehearsal_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tool_testing;

// The text of an HTML fragment: tags dropped, the page's five escapes read back.
std::string TextOf(std::string html) {
    std::string text;
    bool inTag = false;
    for (char c : html) {
        if (c == '<') inTag = true;
        if (!inTag) text += c;
        if (c == '>') inTag = false;
    }
    for (const auto& [escape, character] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (size_t at; (at = text.find(escape)) != std::string::npos;)
            text.replace(at, std::string(escape).size(), character);
    }
    return text;
}

// Text as the page writes it.
std::string Escaped(const std::string& text) {
    std::string html;
    for (char c : text) {
        switch (c) {
            case '<':
                html += "&lt;";
                break;
            case '>':
                html += "&gt;";
                break;
            case '&':
                html += "&amp;";
                break;
            case '"':
                html += "&quot;";
                break;
            default:
                html += c;
        }
    }
    return html;
}

// The element that opens with the first `<tag` holding marker from `from` on, whole.
std::string Element(const std::string& html, const std::string& tag, const std::string& marker,
                    size_t from = 0) {
    const size_t at = html.find(marker, from);
    if (at == std::string::npos) return "";
    const size_t open = html.rfind("<" + tag, at);
    const size_t close = html.find("</" + tag + ">", at);
    if (open == std::string::npos || close == std::string::npos) return "";
    return html.substr(open, close - open);
}

struct VerdictCase {
    const char* name;
    // Lays out the update on the image (beside the fixture's main application); gives the
    // options of the rehearsal.
    std::string (*make)(const fs::path& image);
    int status;
    const char* verdict;
    // Texts the top of the page, above the log, names the failures (or warnings) by.
    std::vector<std::string> named;
    // A log line (part of it) marked as failed, in the JSON and in the page's log table.
    std::string failedLine;
};

class Verdicts : public Rehearsal, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, FollowWhatTheRunDid) {
    const VerdictCase& c = GetParam();
    const Outcome o = Rehearse(c.make(image));
    ASSERT_TRUE(o.json.is_object()) << o.err;
    EXPECT_EQ(o.status, c.status) << o.json["failures"].dump(2);
    EXPECT_EQ(o.json["verdict"], c.verdict);
    const nlohmann::json saved = nlohmann::json::parse(Slurp(out / "report.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["verdict"], c.verdict);
    const bool failed = c.status == 2;
    EXPECT_EQ(saved["failures"].empty(), !failed);
    EXPECT_EQ(saved["failure_count"].get<size_t>(), saved["failures"].size());

    const std::string html = Slurp(out / "report.html");
    const std::string header = Element(html, "p", "id=\"verdict\"");
    ASSERT_NE(header, "") << html.substr(0, 2000);
    const std::string said = TextOf(header);
    if (failed) {
        EXPECT_NE(header.find("class=\"verdict bad\""), std::string::npos) << header;
        EXPECT_NE(said.find("FAILED: " + saved["failure_count"].dump() + " failure(s)"),
                  std::string::npos)
            << said;
        for (const char* success : {"as planned", "clean", "succeeded"})
            EXPECT_EQ(said.find(success), std::string::npos) << said;
    } else {
        EXPECT_EQ(said.find("FAILED"), std::string::npos) << said;
        EXPECT_EQ(said.rfind(c.verdict, 0), 0u) << said;
    }
    const size_t logTable = html.find("<h2>Commands and their results");
    ASSERT_NE(logTable, std::string::npos);
    const std::string top = TextOf(html.substr(0, logTable));
    for (const std::string& name : c.named) EXPECT_NE(top.find(name), std::string::npos) << name;
    // Nothing above the failures and findings reads as success when the run failed.
    const std::string summary = TextOf(html.substr(0, html.find("id=\"problems\"")));
    if (failed) {
        EXPECT_EQ(summary.find("as planned"), std::string::npos) << summary;
    }
    // Every code the problems box names links to its page, which the page carries.
    const size_t boxAt = html.find("id=\"problems\"");
    const std::string box = html.substr(boxAt, html.find("</section>", boxAt) - boxAt);
    const std::regex link(
        "<a href=\"#check-([a-z0-9-]+)\"[^>]*><code>\\[([a-z0-9-]+)\\]</code></a>");
    size_t links = 0;
    for (std::sregex_iterator m(box.begin(), box.end(), link), end; m != end; ++m, ++links) {
        EXPECT_EQ((*m)[1], (*m)[2]);
        const std::string page = Element(html, "div", "id=\"check-" + (*m)[1].str() + "\"", 0);
        EXPECT_NE(page.find((*m)[2].str() + " ("), std::string::npos) << page;
    }
    size_t codes = 0;
    for (size_t at = box.find("<code>["); at != std::string::npos; at = box.find("<code>[", at + 1))
        ++codes;
    EXPECT_EQ(links, codes) << box;

    // Each failed line is marked so, with its reason, and no other line is.
    size_t failedRows = 0;
    for (const auto& l : saved["log"]) {
        const bool lineFailed = l["failed"].get<bool>();
        failedRows += lineFailed;
        EXPECT_EQ(l["reason"].is_string(), lineFailed) << l.dump();
        if (!c.failedLine.empty() && l["text"].get<std::string>().find(c.failedLine) == 0) {
            EXPECT_TRUE(lineFailed) << l.dump();
        }
    }
    if (!c.failedLine.empty()) {
        const std::string row = Element(html, "tr", Escaped(c.failedLine), logTable);
        EXPECT_EQ(row.rfind("<tr class=\"failed\">", 0), 0u) << row;
        EXPECT_NE(TextOf(row).find("failed: "), std::string::npos) << row;
        EXPECT_EQ(row.find("as planned"), std::string::npos) << row;
    }
    EXPECT_EQ(html.find("<tr class=\"failed\">") == std::string::npos, failedRows == 0);
    if (!failed) {
        EXPECT_EQ(failedRows, 0u);
    }
    ExpectNothingLeft();
}

std::string List(const fs::path& image, const std::string& list) {
    Write(image / "ResidentFlash/Update/patch_list.txt", list);
    return "";
}

INSTANTIATE_TEST_SUITE_P(
    Updates, Verdicts,
    ::testing::Values(
        VerdictCase{"Clean",
                    [](const fs::path& image) { return List(image, "SLEEP(10)\r\n"); },
                    0,
                    "clean",
                    {},
                    ""},
        VerdictCase{"WarningsOnly",
                    [](const fs::path& image) { return List(image, "SLEEPING(10)\r\n"); },
                    1,
                    "warnings",
                    {"[keyword-prefix]", "fix: write SLEEP alone before the group"},
                    ""},
        // The config stays as it was: the CP fails after three tries, and so does the
        // application copy of the file it left staged.
        VerdictCase{"CpOntoAReadOnlyDestination",
                    [](const fs::path& image) {
                        Write(image / "ResidentFlash/Update/config.ini", "new\n");
                        Write(image / "ResidentFlash/Kestrova/config.ini", "old\n",
                              fs::perms(0444));
                        return List(image, "CP(config.ini)(\\ResidentFlash\\Kestrova)\r\n");
                    },
                    2,
                    "failed",
                    {"CPatchList::CP: the copy failed after 3 tries", "[cp-fails]",
                     "fix: no patch-list command can replace"},
                    "<I> CPatchList::CP[450] 결과[0] Src파일[\\ResidentFlash\\Update\\config.ini] "
                    "Dst파일[\\ResidentFlash\\Kestrova\\config.ini] DELETE 실행여부[1]"},
        VerdictCase{
            "CpOfAMissingSource",
            [](const fs::path& image) {
                return List(image, "CP(nothing.dll)(\\ResidentFlash\\Kestrova)\r\n");
            },
            2,
            "failed",
            {"CPatchList::CP: nothing was copied: the source is missing", "[cp-missing-source]"},
            "<I> CPatchList::CP[432] \\ResidentFlash\\Update\\nothing.dll"},
        VerdictCase{"RunOfAMissingProgram",
                    [](const fs::path& image) {
                        return List(image, "RUN(\\ResidentFlash\\Kestrova\\absent.exe)\r\n");
                    },
                    2,
                    "failed",
                    {"CPatchList::RUN: the program was not started", "[run-missing]"},
                    "<I> CPatchList::RUN[342] 결과[0] EXE 파일이름[\\ResidentFlash\\Kestrova\\"
                    "absent.exe]"},
        // Nothing of it runs, so the run itself goes as planned: the check's errors fail it.
        VerdictCase{"DraftWithErrorsOfTheCheck",
                    [](const fs::path& image) {
                        return List(image, "kill(Kestrova)\r\n KILL(Ferrowind)\r\nSLEEP(10\r\n");
                    },
                    2,
                    "failed",
                    {"3 error(s) of the check", "[lower-case-keyword]", "fix: write KILL",
                     "[blank-before-keyword]", "[unclosed-group]"},
                    ""},
        // An Updater that ends at once with an error logs nothing of the plan.
        VerdictCase{"UpdaterEndsWithAnError",
                    [](const fs::path& image) {
                        const fs::path updater = image.parent_path() / "bin/Updater";
                        Write(updater, "#!/bin/sh\nexit 3\n", fs::perms(0755));
                        return "--updater " + updater.string();
                    },
                    2,
                    "failed",
                    {"the Updater ended with exit code 3",
                     "the plan expected this line; the run did not log it"},
                    ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
