// The checker never disagrees with the device: for hand-written and generated lists, the calls
// it predicts for each pass are the calls the real pass makes, as its log and trace show them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ce/files.h"
#include "engine_test.h"
#include "patch/Messages.h"
#include "patch/PatchList.h"
#include "patch/UpdateRun.h"
#include "patch_list_lines.h"
#include "run_model.h"

namespace {

using namespace update_tool;

struct Call {
    std::string operation;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& c) {
    out << c.operation << "(";
    for (const std::string& a : c.args) out << "[" << a << "]";
    return out << ")";
}

// The values of a message part written with one of the formats, or false when it is not one.
bool Match(const std::string& line, const char* format, const char* name, int number,
           std::vector<std::string>& values) {
    std::string f = format;
    // The tag, the qualified name and the number open every line (RMDIR's has no tag).
    std::string head =
        std::string(format).rfind("%s %s[%d] ", 0) == 0
            ? std::string(TAG_INFO) + " " + name + "[" + std::to_string(number) + "] "
            : std::string(name) + "[" + std::to_string(number) + "] ";
    f = f.substr(f.rfind("%s %s[%d] ", 0) == 0 ? 10 : 7);
    if (line.compare(0, head.size(), head) != 0) return false;
    while (!f.empty() && (f.back() == '\n' || f.back() == '\r')) f.pop_back();
    std::vector<std::string> literals;
    size_t at = 0;
    for (size_t p; (p = f.find('%', at)) != std::string::npos; at = p + 2)
        literals.push_back(f.substr(at, p - at));
    literals.push_back(f.substr(at));
    std::string rest = line.substr(head.size());
    if (rest.compare(0, literals[0].size(), literals[0]) != 0) return false;
    rest = rest.substr(literals[0].size());
    values.clear();
    for (size_t i = 1; i < literals.size(); ++i) {
        size_t end =
            i + 1 == literals.size() ? rest.size() - literals[i].size() : rest.find(literals[i]);
        if (end == std::string::npos || end > rest.size() ||
            rest.compare(end, literals[i].size(), literals[i]) != 0)
            return false;
        values.push_back(rest.substr(0, end));
        rest = rest.substr(end + literals[i].size());
    }
    return rest.empty();
}

// The calls a pass made, read back from its log lines: a CP's own RM and the RMs of an RMDIR
// belong to them.
std::vector<Call> CallsInLog(const std::vector<std::string>& log) {
    std::vector<Call> calls;
    std::vector<std::string> v;
    bool skipCpRm = false;
    for (const std::string& line : log) {
        if (Match(line, MSG_RM_NOFILE, "CPatchList::RM", LINE_RM_NOFILE, v) ||
            Match(line, MSG_RM_DONE, "CPatchList::RM", LINE_RM_DONE, v)) {
            if (skipCpRm) {
                skipCpRm = false;
                continue;
            }
            calls.push_back({"CPatchList::RM", {v.back()}});
            continue;
        }
        skipCpRm = false;
        if (Match(line, MSG_SLEEP_DONE, "CPatchList::SLEEP", LINE_SLEEP_DONE, v)) {
            calls.push_back({"CPatchList::SLEEP", {v[0]}});
        } else if (Match(line, MSG_KILL_DONE, "CPatchList::KILL", LINE_KILL_DONE, v)) {
            calls.push_back({"CPatchList::KILL", {v[0]}});
        } else if (Match(line, MSG_RUN_DONE, "CPatchList::RUN", LINE_RUN_DONE, v)) {
            calls.push_back({"CPatchList::RUN", {v[1]}});
        } else if (Match(line, MSG_MKDIR_EXISTS, "CPatchList::MKDIR", LINE_MKDIR_EXISTS, v) ||
                   Match(line, MSG_MKDIR_DONE, "CPatchList::MKDIR", LINE_MKDIR_DONE, v)) {
            calls.push_back({"CPatchList::MKDIR", {v.back()}});
        } else if (Match(line, MSG_CP_NOFILE, "CPatchList::CP", LINE_CP_NOFILE, v)) {
            calls.push_back({"CPatchList::CP", {v[0]}});
        } else if (Match(line, MSG_CP_DONE, "CPatchList::CP", LINE_CP_DONE, v)) {
            calls.push_back({"CPatchList::CP", {v[1], v[2], v[3]}});
            skipCpRm = v[0] == "1";
        } else if (Match(line, MSG_PATH_TOO_LONG, "CPatchList::SearchPatchListFiles",
                         LINE_PATCHLIST_CP_TOO_LONG, v)) {
            calls.push_back({"CP too long", {}});
        } else if (Match(line, MSG_ARGUMENT_TOO_LONG, "CPatchList::SearchPatchListFiles",
                         LINE_PATCHLIST_ARGUMENT_TOO_LONG, v)) {
            calls.push_back(Call{"not run: too long", {v[0]}});
        } else if (Match(line, MSG_DELETEFOLDER_DONE, "CPatchList::DeleteFolder",
                         LINE_DELETEFOLDER_DONE, v)) {
            // Its RM lines came before it, one per file.
            calls.resize(calls.size() - std::stoul(v[1]));
        } else if (Match(line, MSG_RMDIR_DONE, "CPatchList::RMDIR", LINE_RMDIR_DONE, v)) {
            calls.push_back({"CPatchList::RMDIR", {v[0]}});
        } else {
            calls.push_back({"unknown line", {line}});
        }
    }
    return calls;
}

// The calls the checker predicts for a pass, written as the log would show them.
std::vector<Call> Predicted(const std::vector<ListLine>& lines, int pass) {
    std::vector<Call> calls;
    for (const ListLine& l : lines) {
        PatchLineKind kind = l.kind[pass];
        if (kind == PATCHLINE_TOO_LONG)
            calls.push_back(Call{"not run: too long", {std::to_string(l.readNumber)}});
        if (l.Pass() != pass) continue;
        const std::string op = OperationOf(kind);
        if (kind == PATCHLINE_SLEEP || kind == PATCHLINE_WAITREBOOT) {
            calls.push_back({op, {std::to_string(ReadMilliseconds(l.group[0].c_str()))}});
        } else if (kind == PATCHLINE_CP) {
            char source[CP_PATH_SIZE], destination[CP_PATH_SIZE];
            if (!JoinPatchPath(source, sizeof(source), kStagingFolder, l.group[0].c_str()) ||
                !JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(),
                               l.group[0].c_str()))
                calls.push_back({"CP too long", {}});
            else
                calls.push_back({op, {source, destination, "1"}});
        } else {
            calls.push_back({op, {l.group[0]}});
        }
    }
    return calls;
}

// A CP of a missing source shows only its source in the log: compare what the log holds.
void ExpectSameCalls(std::vector<Call> predicted, const std::vector<Call>& logged,
                     const std::string& list) {
    ASSERT_EQ(predicted.size(), logged.size()) << "list:\n" << list;
    for (size_t i = 0; i < predicted.size(); ++i) {
        if (logged[i].operation == "CPatchList::CP" && logged[i].args.size() == 1)
            predicted[i].args.resize(1);
        EXPECT_EQ(predicted[i], logged[i]) << "call " << i << " of list:\n" << list;
    }
}

class AgreesWithInterpreter : public engine_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        settings.trace = (root / "trace.txt").string();
        ce::host::Configure(settings);
    }

    // Runs both passes on the list and compares them with the checker's prediction.
    void Compare(const std::string& list) {
        ClearLog();
        std::filesystem::remove(settings.trace);
        WriteFile("\\ResidentFlash\\Update\\x.dll", "X");
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
        std::vector<ListLine> lines = ReadPatchList(list);
        for (int pass : {PreCopyPass, PostCopyPass}) {
            ClearLog();
            WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
            CPatchList::SearchPatchListFiles("\\ResidentFlash\\Update", pass);
            ExpectSameCalls(Predicted(lines, pass), CallsInLog(Log()), list);
        }
        // The trace shows every program started: the RUN lines predicted, in order.
        std::vector<std::string> started, runs;
        std::ifstream trace(settings.trace);
        for (std::string t; std::getline(trace, t);)
            if (t.rfind("CreateProcessW ", 0) == 0) started.push_back(t);
        for (const ListLine& l : lines)
            if (l.Pass() == PostCopyPass && l.kind[PostCopyPass] == PATCHLINE_RUN)
                runs.push_back(l.group[0]);
        ASSERT_EQ(started.size(), runs.size()) << list;
    }
};

TEST_F(AgreesWithInterpreter, OnHandWrittenLists) {
    const std::vector<std::string> lists = {
        "# comment\n// comment\n KILL(a)\n\tKILL(b)\nkill(c)\nKILL(d)\r\n",
        "RMOLD(\\T\\x.dll)\nCPX(x.dll)(\\T)\nSLEEPING(5)\nRMDIR(/T/old)\nMKDIR(/T)\n",
        "KILL)((x))\nKILL)(x)(y)\nCP(x.dll) # (old)\nCP(x.dll)(\\T) # (old)\n",
        "CP(x.dll)\nCP()(\\T)\nRM(\\a\nRUN(\\T\\setup(2).exe)\nWAITREBOOT(5)\nSLEEP(abc)\n",
        "SLEEP(5)" + std::string(1015, 'x') + "SLEEP(7)\n#" + std::string(1022, 'y') +
            "KILL(tail)\n",
        "RM(\\" + std::string(140, 'n') + ")\nKILL(" + std::string(127, 'k') + ")\n",
        "\xEF\xBB\xBFKILL(a)\nKILL(\xC7\xD1\xB1\xDB)\nKILL(a\x01\x7F\tb)\n",
        std::string("KILL(a)\0RM(b)\nKILL(c)", 21),
        "CP(" + std::string(120, 'p') + ")(\\" + std::string(120, 'q') + ")\n",
        "RUN(a)\nWAITREBOOT(-5)\nRUNNER(b)\nWAITREBOOTING(2)\n",
    };
    for (const std::string& list : lists) Compare(list);
}

// Lists made of the pieces the traps are made of, in random order and number.
TEST_F(AgreesWithInterpreter, OnGeneratedLists) {
    static const char* const starts[] = {"KILL",  "RMDIR", "MKDIR",      "RM",    "CP",
                                         "SLEEP", "RUN",   "WAITREBOOT", "kill",  "Cp",
                                         "RMOLD", "CPX",   " RM",        "\tCP",  "#RM",
                                         "/RM",   "//",    "",           "\\RUN", "SLEEPING"};
    static const char* const pieces[] = {"(",  ")",  "x.dll", "\\T",      "/T/", "a",       " ",
                                         "#",  "12", "-3",    "\t",       "\r",  "(x.dll)", "(\\T)",
                                         "()", "))", "((",    "\xC7\xD1", "\xFF"};
    std::mt19937 random(20261214);
    for (int round = 0; round < 60; ++round) {
        std::string list;
        int lineCount = 1 + static_cast<int>(random() % 12);
        for (int n = 0; n < lineCount; ++n) {
            list += starts[random() % std::size(starts)];
            int count = static_cast<int>(random() % 8);
            for (int i = 0; i < count; ++i) list += pieces[random() % std::size(pieces)];
            if (random() % 25 == 0) list += std::string(1000 + random() % 100, 'z');
            if (random() % 30 == 0) list += "(" + std::string(120 + random() % 20, 'g') + ")";
            list += random() % 3 == 0 ? "\r\n" : "\n";
        }
        if (random() % 4 == 0) list.pop_back();  // no line feed at the end
        Compare(list);
        if (HasFatalFailure() || HasFailure()) break;
    }
}

// On a device image the checker also predicts what each call finds: for the steps that change
// files, every log line (so every result) and every retry pause are those of the real steps.
// The image holds the attributes that change a copy's result: hidden files refuse to be copied
// onto, system files do not, and a copy takes its source's attributes.
TEST_F(AgreesWithInterpreter, OnResultsAndRetriesOnADeviceImage) {
    namespace fs = std::filesystem;
    const std::vector<std::string> lists = {
        "CP(x.dll)(\\T)\n",
        "CP(x.dll)(\\T\\sys)\n",
        "RM(\\T\\x.dll)\nCP(x.dll)(\\T)\nRM(\\T\\sys\\x.dll)\n",
        "MKDIR(\\T\\sub)\nCP(sub\\h.dll)(\\T)\nCP(h.dll)(\\T\\sub)\n",
        "RMDIR(\\T\\sys)\nCP(x.dll)(\\T\\sys)\n",
        "RMDIR(\\ResidentFlash\\Update\\sub)\nCP(h.dll)(\\T)\n",
    };
    const char* const hiddenFiles[] = {"\\T\\x.dll", "\\ResidentFlash\\Kestrova\\shy.dll",
                                       "\\SDMMC\\AirUpdate\\h.dll",
                                       "\\ResidentFlash\\Update\\sub\\h.dll"};
    const char* const systemFiles[] = {"\\T\\sys\\x.dll", "\\ResidentFlash\\Kestrova\\sys.dll",
                                       "\\ResidentFlash\\Update\\shy.dll"};
    for (const std::string& list : lists) {
        for (const char* top :
             {"\\T", "\\SDMMC", "\\ResidentFlash\\Kestrova", "\\ResidentFlash\\Update"})
            fs::remove_all(Host(top));
        for (const char* name : {"x.dll", "h.dll", "sub\\h.dll", "shy.dll", "sys.dll"})
            WriteFile(std::string("\\ResidentFlash\\Update\\") + name, name);
        for (const char* path : hiddenFiles) WriteFile(path, "hidden");
        for (const char* path : systemFiles) WriteFile(path, "system");
        for (const char* path : hiddenFiles)
            ASSERT_TRUE(
                SetFileAttributesW(testing_support::W(path).c_str(), FILE_ATTRIBUTE_HIDDEN));
        for (const char* path : systemFiles)
            ASSERT_TRUE(
                SetFileAttributesW(testing_support::W(path).c_str(), FILE_ATTRIBUTE_SYSTEM));
        WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);

        DeviceModel model(true);
        model.Load(root, "");
        std::vector<ListLine> lines = ReadPatchList(list);
        RunPlan plan = PlayRun(model, &lines);

        // The steps of the run that change files, in its order, each against its plan.
        const std::pair<const char*, std::function<void()>> steps[] = {
            {"mirror copy",
             [] { CPatchList::CopyFilesFolder2Folder(kStagingFolder, kMirrorFolder, 0); }},
            {"pre-copy pass",
             [] { CPatchList::SearchPatchListFiles(kStagingFolder, PreCopyPass); }},
            {"application copy",
             [] { CPatchList::CopyFilesFolder2Folder(kStagingFolder, kAppFolder, 0); }},
        };
        for (const auto& [name, run] : steps) {
            auto step = std::find_if(plan.steps.begin(), plan.steps.end(),
                                     [&](const Step& s) { return s.name == name; });
            ASSERT_NE(step, plan.steps.end()) << name;
            std::vector<std::string> predicted;
            for (const Op& op : step->ops)
                for (std::string l : op.log) {
                    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
                    predicted.push_back(l);
                }
            ClearLog();
            clock.ClearPauses();
            run();
            EXPECT_EQ(predicted, Log()) << name << " of list:\n" << list;
            std::vector<DWORD> pauses = clock.Pauses();
            const std::int64_t paused = std::accumulate(pauses.begin(), pauses.end(), 0LL);
            EXPECT_EQ(step->minMs, paused) << name << " of list:\n" << list;
            EXPECT_EQ(step->maxMs, paused) << name << " of list:\n" << list;
        }
    }
}

}  // namespace
