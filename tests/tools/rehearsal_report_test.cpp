// The report of a rehearsal holds at most what its limits allow, and says what it left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "alignment.h"
#include "check.h"
#include "device_fixture.h"
#include "rehearsal_report.h"
#include "tree_snapshot.h"

namespace {

using namespace update_tool;
namespace fs = std::filesystem;

class RehearsalReport : public testing_support::DeviceTest {};

TEST_F(RehearsalReport, OverItsLimitsSaysWhatIsLeftOut) {
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    std::string list;
    for (int i = 0; i < 30; ++i) list += "SLEEP(0)\r\n";
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
    CheckResult planned = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    std::map<std::string, TreeItem> before = Snapshot(Host("\\ResidentFlash"));

    std::vector<LoggedLine> log;
    for (const Step& s : planned.plan.steps)
        for (const Op& op : s.ops)
            for (const std::string& l : op.log) log.push_back({Trimmed(l), 0, "2026/12/13"});
    for (int i = 0; i < 3; ++i) log.push_back({"not planned " + std::to_string(i), 0, ""});
    for (int i = 0; i < 4; ++i) WriteFile("\\ResidentFlash\\new" + std::to_string(i), "n");
    std::map<std::string, TreeItem> after = Snapshot(Host("\\ResidentFlash"));
    for (int i = 0; i < 3; ++i)
        WriteFile("\\frames\\frame-00000" + std::to_string(i) + ".png",
                  std::string(10, static_cast<char>('a' + i)));
    WriteFile("\\trace.txt", std::string(150, 't'));

    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &log;
    record.before = &before;
    record.after = &after;
    record.frames = [&](const FrameVisitor& each) {
        for (int i = 0; i < 3; ++i) {
            const std::string name = "frame-00000" + std::to_string(i) + ".png";
            each(name, ReadFile("\\frames\\" + name));
        }
    };
    record.framesFolder = Host("\\frames");
    const int trace = ::open(Host("\\trace.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(trace, 0);
    record.trace = trace;
    ReportLimits limits;
    limits.planCalls = 5;
    limits.logLines = 4;
    limits.listItems = 2;
    limits.pictures = 2;
    limits.textBytes = 100;
    nlohmann::json j;
    std::vector<std::string> pictures;
    AddRunFacts(j, record, pictures, limits);
    ::close(trace);

    size_t calls = 0;
    for (const Step& s : planned.plan.steps) calls += s.ops.size();
    const nlohmann::json& cut = j["left_out"];
    EXPECT_EQ(cut["plan_calls"], calls - 5);
    EXPECT_EQ(cut["log"], log.size() - 4);
    EXPECT_EQ(j["log"].size(), 4u);
    EXPECT_EQ(cut["unexpected"], 1);
    EXPECT_EQ(j["against_plan"]["unexpected_count"], 3);
    EXPECT_FALSE(j["against_plan"]["as_planned"].get<bool>());
    EXPECT_EQ(j["failures"].size(), 2u);
    EXPECT_EQ(cut["failures"], j["failure_count"].get<size_t>() - 2);
    EXPECT_EQ(j["verdict"], "failed");
    EXPECT_EQ(cut["tree"], 2);
    EXPECT_EQ(cut["pictures"], 1);
    EXPECT_EQ(pictures.size(), 2u);
    EXPECT_EQ(j["frames"]["count"], 3);
    EXPECT_EQ(cut["trace_bytes"], 50);
    EXPECT_EQ(j["trace"].get<std::string>().size(), 100u);

    j["image"] = "image";
    j["run"] = {{"updater", "u"}, {"exit_code", 0}, {"ms", 1}, {"ended", "exit code 0"}};
    j["programs_started"] = nlohmann::json::array();
    j["image_unchanged"] = true;
    std::ostringstream page;
    WriteHtml(j, pictures, page);
    for (const std::string& note :
         {std::to_string(log.size() - 4) + " more log lines are left out of this report",
          std::to_string(calls - 5) + " more calls of the plan are left out of this report",
          std::string("1 more different pictures are left out of this report"),
          std::string("50 more bytes of the trace are left out of this report")})
        EXPECT_NE(page.str().find(note), std::string::npos) << note;
}

}  // namespace
