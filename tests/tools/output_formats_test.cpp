// update-tool check in the forms other tools read: GCC's diagnostic lines, JSON that says what
// made it, SARIF 2.1.0 valid against the published schema; colour for a terminal only; the list
// an editor has open taken for its folder; exit 64 for a wrong command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_run.h"
#include "device_fixture.h"

namespace {

namespace fs = std::filesystem;

using Outcome = testing_support::CommandOutcome;

class OutputFormats : public testing_support::DeviceTest {
  protected:
    Outcome Run(const std::string& args, const std::string& environment = "") const {
        return testing_support::RunCommand(
            environment + " " + Tool() + " " + args,
            root.parent_path() / (root.filename().string() + "-stderr.txt"));
    }
    static std::string Tool() { return std::string(UPDATER_BIN_DIR) + "/update-tool"; }
    std::string Staged() const { return Host("\\ResidentFlash\\Update").string(); }
    void Stage(const std::string& list) const {
        WriteFile("\\ResidentFlash\\Update\\a.dll", "A");
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
    }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A list with an error, a warning and a note, and lines that give none.
const char kFaulty[] =
    "# draft\r\n"
    "kill(Navi Helper)\r\n"
    "SLEEPING(20)\r\n"
    "CP(a.dll)(\\ResidentFlash\\Kestrova)\r\n"
    "RUN(\\ResidentFlash\\Kestrova\\setup.exe)\r\n";

TEST_F(OutputFormats, TextIsOneGccLinePerFindingWithTheListsPath) {
    Stage(kFaulty);
    const std::string list = Staged() + "/patch_list.txt";
    const Outcome o = Run("check " + Staged());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "");
    const std::regex gcc("^(.*):([0-9]+):([0-9]+): (error|warning|note): (.+) \\[([a-z0-9-]+)\\]$");
    std::vector<std::string> found;  // code@line
    for (const std::string& l : Lines(o.out)) {
        std::smatch m;
        if (!std::regex_match(l, m, gcc)) continue;
        EXPECT_EQ(m[1], list);
        found.push_back(m[4].str() + " " + m[6].str() + "@" + m[2].str() + ":" + m[3].str());
    }
    // The column is the byte the finding is about: the letters after SLEEP, RUN's group.
    EXPECT_EQ(found,
              (std::vector<std::string>{"error lower-case-keyword@2:1",
                                        "warning keyword-prefix@3:6", "note rerun-repeats@5:5"}))
        << o.out;
    // The line itself and the fix follow, indented; the listing only when asked for.
    EXPECT_NE(o.out.find("    2 | kill(Navi Helper)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("| fix: write KILL\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("|   replace line 2 with: KILL(Navi Helper)\n"), std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("pre-copy"), std::string::npos) << o.out;
    EXPECT_EQ(Lines(o.out).back(), "1 error, 1 warning, 1 note");

    const Outcome listing = Run("check --listing " + Staged());
    EXPECT_EQ(listing.status, 2);
    EXPECT_EQ(listing.out.rfind(o.out, 0), 0u) << "the findings first";
    EXPECT_NE(listing.out.find("pre-copy   CPatchList::CP("), std::string::npos) << listing.out;
}

TEST_F(OutputFormats, TheListAnEditorHasOpenStandsForItsFolder) {
    Stage(kFaulty);
    for (const char* format : {"text", "json", "sarif"}) {
        const Outcome folder = Run(std::string("--format=") + format + " check " + Staged());
        const Outcome file =
            Run(std::string("--format ") + format + " check " + Staged() + "/patch_list.txt");
        EXPECT_EQ(file.status, folder.status) << format;
        EXPECT_EQ(file.out, folder.out) << format;
    }
    // Its name in another letter case, as the device finds it.
    fs::rename(Host("\\ResidentFlash\\Update\\patch_list.txt"),
               Host("\\ResidentFlash\\Update\\PATCH_LIST.TXT"));
    const Outcome upper = Run("check " + Staged() + "/PATCH_LIST.TXT");
    EXPECT_EQ(upper.status, 2);
    EXPECT_NE(upper.out.find(Staged() + "/PATCH_LIST.TXT:2:1: error: "), std::string::npos)
        << upper.out;
}

TEST_F(OutputFormats, JsonSaysWhatMadeItAndOfWhichFile) {
    Stage(kFaulty);
    for (const char* option : {"--json", "--format=json"}) {
        const Outcome o = Run(std::string(option) + " check " + Staged());
        EXPECT_EQ(o.status, 2);
        const nlohmann::json j = nlohmann::json::parse(o.out);
        EXPECT_EQ(j["tool"]["name"], "update-tool");
        EXPECT_EQ(j["tool"]["version"], Lines(Run("--version").out).at(0).substr(12));
        EXPECT_TRUE(j["schema_version"].is_number_integer());
        EXPECT_EQ(j["file"], Staged() + "/patch_list.txt");
    }
    fs::remove(Host("\\ResidentFlash\\Update\\patch_list.txt"));
    const nlohmann::json none = nlohmann::json::parse(Run("--json check " + Staged()).out);
    EXPECT_TRUE(none["file"].is_null());
}

// Valid against the schema OASIS published (scripts/sarif-schema.sh installs it), for a list with
// findings, a clean one and none at all; each finding where the text puts it.
TEST_F(OutputFormats, SarifIsValidAndPlacesEachFinding) {
    ASSERT_TRUE(fs::exists(UPDATER_SARIF_SCHEMA)) << "run scripts/sarif-schema.sh";
    const struct {
        const char* name;
        std::string list;  // none when empty
    } cases[] = {{"faulty", kFaulty}, {"clean", "SLEEP(10)\r\n"}, {"no list", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Host("\\ResidentFlash\\Update\\patch_list.txt"));
        if (!c.list.empty()) Stage(c.list);
        const Outcome o = Run("--format=sarif check " + Staged());
        const fs::path log = root / "check.sarif";
        std::ofstream(log) << o.out;
        const Outcome valid = testing_support::RunCommand(
            "/usr/bin/python3 -c 'import json, sys, jsonschema; "
            "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))' " +
                log.string() + " " UPDATER_SARIF_SCHEMA,
            root / "validate-stderr.txt");
        EXPECT_EQ(valid.status, 0) << valid.err;

        const nlohmann::json sarif = nlohmann::json::parse(o.out);
        const nlohmann::json text = nlohmann::json::parse(Run("--json check " + Staged()).out);
        EXPECT_EQ(o.status, Run("check " + Staged()).status);
        const nlohmann::json& run = sarif["runs"][0];
        EXPECT_EQ(run["tool"]["driver"]["version"], text["tool"]["version"]);
        ASSERT_EQ(run["results"].size(), text["findings"].size());
        for (size_t i = 0; i < run["results"].size(); ++i) {
            const nlohmann::json& r = run["results"][i];
            const nlohmann::json& f = text["findings"][i];
            EXPECT_EQ(r["ruleId"], f["code"]);
            const nlohmann::json& rule =
                run["tool"]["driver"]["rules"][r["ruleIndex"].get<size_t>()];
            EXPECT_EQ(rule["id"], f["code"]);
            // Each rule carries its page, so a code-scanning service shows it beside the finding.
            EXPECT_FALSE(rule["shortDescription"]["text"].get<std::string>().empty());
            EXPECT_NE(rule["help"]["text"].get<std::string>().find(f["code"].get<std::string>()),
                      std::string::npos);
            EXPECT_EQ(r["level"], f["severity"] == "info" ? "note" : f["severity"]);
            const nlohmann::json& place = r["locations"][0]["physicalLocation"];
            if (f["line"].is_null()) {
                EXPECT_FALSE(place.contains("region"));
            } else {
                EXPECT_EQ(place["region"]["startLine"], f["line"]);
                EXPECT_EQ(place["region"]["startColumn"], f["column"]);
            }
            // A fix's edits, each a replacement of whole lines of the list.
            if (f["edits"].empty()) {
                EXPECT_FALSE(r.contains("fixes"));
            } else {
                const nlohmann::json& change = r["fixes"][0]["artifactChanges"][0];
                ASSERT_EQ(change["replacements"].size(), f["edits"].size());
                for (size_t e = 0; e < f["edits"].size(); ++e) {
                    const nlohmann::json& region = change["replacements"][e]["deletedRegion"];
                    EXPECT_EQ(region["startLine"], f["edits"][e]["line"]);
                    EXPECT_EQ(region["endLine"].get<int>() - region["startLine"].get<int>(),
                              f["edits"][e]["remove"]);
                }
            }
            if (!c.list.empty()) {
                EXPECT_EQ(place["artifactLocation"]["uri"], "patch_list.txt");
            }
        }
        // The base is the staged folder, as a file URI a viewer resolves the list against.
        EXPECT_EQ(run["originalUriBaseIds"]["STAGED"]["uri"],
                  "file://" + fs::absolute(Staged()).lexically_normal().string() + "/");
    }
}

// ESC [ only where a person reads it: on a terminal (here the pseudo-terminal of script(1)),
// and not there either with NO_COLOR set.
TEST_F(OutputFormats, ColourOnATerminalOnly) {
    Stage(kFaulty);
    auto onTerminal = [&](const std::string& environment) {
        return testing_support::RunCommand(
            environment + " script -qefc \"" + Tool() + " check " + Staged() + "\" /dev/null",
            root / "script-stderr.txt");
    };
    const Outcome terminal = onTerminal("env -u NO_COLOR");
    EXPECT_EQ(terminal.status, 2);
    EXPECT_NE(terminal.out.find("\033[01;31merror:\033[m"), std::string::npos) << terminal.out;
    EXPECT_EQ(onTerminal("NO_COLOR=1").out.find('\033'), std::string::npos);
    const Outcome piped = Run("check " + Staged(), "env -u NO_COLOR");
    EXPECT_EQ(piped.out.find('\033'), std::string::npos);
    // An empty NO_COLOR asks for nothing.
    EXPECT_NE(onTerminal("NO_COLOR=").out.find('\033'), std::string::npos);
}

TEST_F(OutputFormats, VersionAndHelpSayWhatTheyShould) {
    const Outcome version = Run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("update-tool [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version.out;
    const Outcome help = Run("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--format=text|json|sarif", "--listing", "--version", "64"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

}  // namespace
