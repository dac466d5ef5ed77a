// The report of a rehearsal holds at most what its limits allow, and says what it left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "alignment.h"
#include "check.h"
#include "device_fixture.h"
#include "cuts.h"
#include "rehearsal_report.h"
#include "tree_snapshot.h"

namespace {

using namespace update_tool;
namespace fs = std::filesystem;

// Adds nothing to DeviceTest: the tests below use its root folder and its WriteFile, ReadFile and
// Host helpers as they stand.
class RehearsalReport : public testing_support::DeviceTest {};

// Every limit is set far below what the run produced, so each part of the report is cut, and the
// counts of what was left out can be checked against what was made.
TEST_F(RehearsalReport, OverItsLimitsSaysWhatIsLeftOut) {
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    std::string list;
    // Thirty calls, so the plan runs well past the planCalls limit of 5.
    for (int i = 0; i < 30; ++i) list += "SLEEP(0)\r\n";
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt", list);
    CheckResult planned = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    std::map<std::string, TreeItem> before = Snapshot(Host("\\ResidentFlash"));

    std::vector<LoggedLine> log;
    // The log is built from the plan's own log lines, so each of these rows matches the plan; only
    // the three added below do not.
    for (const Step& s : planned.plan.steps)
        for (const Op& op : s.ops)
            for (const std::string& l : op.log) log.push_back({Trimmed(l), 0, "2026/12/13"});
    // Three rows the plan never wrote: listItems is 2, so the report keeps 2 and leaves 1 out.
    for (int i = 0; i < 3; ++i) log.push_back({"not planned " + std::to_string(i), 0, ""});
    // Four files made between the two snapshots give four tree changes; with listItems at 2, two
    // are left out.
    for (int i = 0; i < 4; ++i) WriteFile("\\ResidentFlash\\new" + std::to_string(i), "n");
    std::map<std::string, TreeItem> after = Snapshot(Host("\\ResidentFlash"));
    // These are written after the after snapshot and outside ResidentFlash, so they never count as
    // tree changes. Their contents differ, giving three distinct pictures; the pictures limit of 2
    // keeps two and leaves one out.
    for (int i = 0; i < 3; ++i)
        WriteFile("\\frames\\frame-00000" + std::to_string(i) + ".png",
                  std::string(10, static_cast<char>('a' + i)));
    // 150 bytes against textBytes of 100: 100 are kept and 50 are left out.
    WriteFile("\\trace.txt", std::string(150, 't'));

    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &log;
    record.before = &before;
    record.after = &after;
    // The report gets frames only through this visitor, which hands over each name with the bytes
    // read back from the frames folder.
    record.frames = [&](const FrameVisitor& each) {
        for (int i = 0; i < 3; ++i) {
            const std::string name = "frame-00000" + std::to_string(i) + ".png";
            each(name, ReadFile("\\frames\\" + name));
        }
    };
    record.framesFolder = Host("\\frames");
    // The descriptor must stay open until AddRunFacts has read the trace, so it is closed only
    // after that call.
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

    // The expected cut is the number of ops across all steps, minus the 5 kept.
    size_t calls = 0;
    for (const Step& s : planned.plan.steps) calls += s.ops.size();
    const nlohmann::json& cut = j["left_out"];
    EXPECT_EQ(cut["plan_calls"], calls - 5);
    // The log holds the plan's lines plus the three unplanned ones, and 4 of them are kept.
    EXPECT_EQ(cut["log"], log.size() - 4);
    EXPECT_EQ(j["log"].size(), 4u);
    EXPECT_EQ(cut["unexpected"], 1);
    EXPECT_EQ(j["against_plan"]["unexpected_count"], 3);
    EXPECT_FALSE(j["against_plan"]["as_planned"].get<bool>());
    // Failures are capped at two entries as well, while failure_count still gives the full number.
    EXPECT_EQ(j["failures"].size(), 2u);
    EXPECT_EQ(cut["failures"], j["failure_count"].get<size_t>() - 2);
    EXPECT_EQ(j["verdict"], "failed");
    EXPECT_EQ(cut["tree"], 2);
    EXPECT_EQ(cut["pictures"], 1);
    EXPECT_EQ(pictures.size(), 2u);
    EXPECT_EQ(j["frames"]["count"], 3);
    EXPECT_EQ(cut["trace_bytes"], 50);
    EXPECT_EQ(j["trace"].get<std::string>().size(), 100u);

    // The rest of a full report is filled in by hand, so that WriteHtml has every field to render.
    j["image"] = "image";
    j["run"] = {{"updater", "u"}, {"exit_code", 0}, {"ms", 1}, {"ended", "exit code 0"}};
    j["programs_started"] = nlohmann::json::array();
    j["image_unchanged"] = true;
    std::ostringstream page;
    WriteHtml(j, pictures, page);
    // Each count left out must show in the page as a sentence worded exactly as the page writes
    // it.
    for (const std::string& note :
         {std::to_string(log.size() - 4) + " more log lines are left out of this report",
          std::to_string(calls - 5) + " more calls of the plan are left out of this report",
          std::string("1 more different pictures are left out of this report"),
          std::string("50 more bytes of the trace are left out of this report")})
        EXPECT_NE(page.str().find(note), std::string::npos) << note;
}

// What a browser makes of an element's box: the probe, appended to a copy of the page, writes
// into the page what lies beyond the window's right edge, which --dump-dom then prints.
std::string OverflowAt(const fs::path& page, const fs::path& scratch, int width) {
    // The file name carries the width, so the two runs do not overwrite each other's probe or
    // dump.
    const fs::path probe = scratch / ("probe-" + std::to_string(width) + ".html");
    std::ifstream in(page);
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After load, the script lists each element whose right edge lies more than 1 px beyond the
    // client width, plus the page itself if its scroll width is wider than the window. It writes
    // the list into a pre with id probe.
    const std::string script =
        "<script>addEventListener('load',()=>{const w=document.documentElement.clientWidth;"
        "const out=[];for(const e of document.querySelectorAll('h1,h2,h3,p,li,table,pre,img,"
        "section')){const r=e.getBoundingClientRect();if(r.right>w+1)out.push(e.tagName+'@'+"
        "Math.round(r.right)+':'+e.textContent.slice(0,30));}if(document.documentElement."
        "scrollWidth>w)out.push('page@'+"
        "document.documentElement.scrollWidth);const p=document.createElement('pre');"
        "p.id='probe';p.textContent='overflow['+out.join(' ')+']';document.body.append(p);})"
        "</script>";
    // The probe goes just before the last closing body tag, so it runs inside the page's own
    // document.
    html.insert(html.rfind("</body>"), script);
    std::ofstream(probe) << html;
    const fs::path dom = scratch / ("dom-" + std::to_string(width) + ".html");
    const std::string chromium =
        "chromium-headless-shell --no-sandbox --disable-gpu "
        "--window-size=" +
        std::to_string(width) + ",900 --dump-dom file://" + probe.string() + " >" + dom.string() +
        " 2>/dev/null";
    // A failed browser run returns text that can never equal "overflow[]", so the caller's check
    // fails and shows why.
    if (std::system(chromium.c_str()) != 0) return "chromium failed";
    std::ifstream got(dom);
    const std::string text((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
    const size_t at = text.find("<pre id=\"probe\">");
    if (at == std::string::npos) return "no probe result";
    const size_t from = at + std::string("<pre id=\"probe\">").size();
    // This keeps everything up to the first ']' after the tag; a page with nothing beyond the edge
    // yields "overflow[]".
    return text.substr(from, text.find(']', from) - from + 1);
}

// The page opens with the verdict and the problems (each with its line and code), then what
// the update does to the device folder by folder, then the steps; each log row names the
// list's line that wrote it; and it reads at a phone's width and at a desk's, nothing beyond
// the window's edge.
TEST_F(RehearsalReport, OpensWithTheProblemsAndFitsAPhone) {
    // With no browser the test fails instead of skipping, and the message names the script that
    // installs one.
    ASSERT_EQ(std::system("command -v chromium-headless-shell >/dev/null"), 0)
        << "scripts/deps.sh installs chromium-headless-shell";
    WriteFile("\\ResidentFlash\\Kestrova\\Kestrova.exe", "#!/bin/true\n");
    // Two 40-character folder names make a path too long for a phone's width unless the page wraps
    // it.
    const std::string deep =
        "\\ResidentFlash\\Kestrova\\" + std::string(40, 'd') + "\\" + std::string(40, 'n') + ".dll";
    // 3000 bytes, which is 3000 / 1024 ≈ 2.93, is shown as "2.9 KiB" among the removed items.
    WriteFile("\\ResidentFlash\\Kestrova\\old.dll", std::string(3000, 'o'));
    WriteFile("\\ResidentFlash\\Update\\patch_list.txt",
              "kill(Navi Helper)\r\nSLEEP(0)\r\nRM(\\ResidentFlash\\Kestrova\\old.dll)\r\nRM(" +
                  deep + ")\r\n");
    CheckResult planned = CheckUpdate(Host("\\ResidentFlash\\Update"), root);
    // Here the whole root is snapshotted, not only ResidentFlash.
    std::map<std::string, TreeItem> before = Snapshot(root);
    std::vector<LoggedLine> log;
    for (const Step& s : planned.plan.steps)
        for (const Op& op : s.ops)
            for (const std::string& l : op.log) log.push_back({Trimmed(l), 0, "2026/12/13"});
    // Removing old.dll and making the deep folder gives Kestrova its "1 added folder, 1 removed".
    fs::remove(Host("\\ResidentFlash\\Kestrova\\old.dll"));
    // 70000 / 1024 ≈ 68.36, shown as "68.4 KiB".
    WriteFile(deep, std::string(70000, 'x'));
    std::map<std::string, TreeItem> after = Snapshot(root);

    RunRecord record;
    record.plan = &planned.plan;
    record.findings = &planned.findings;
    record.log = &log;
    record.before = &before;
    record.after = &after;
    record.framesFolder = Host("\\frames");
    nlohmann::json j;
    std::vector<std::string> pictures;
    AddRunFacts(j, record, pictures, ReportLimits{});
    j["image"] = root.string();
    j["run"] = {{"updater", "/opt/updater/bin/Updater"},
                {"exit_code", 0},
                {"ms", 1200},
                {"ended", "exit code 0"}};
    j["programs_started"] = {"\\ResidentFlash\\Kestrova\\Kestrova.exe"};
    j["image_unchanged"] = true;
    // One frame of the progress screen (a 1x1 picture, shown at the page's width for frames).
    pictures.push_back(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5Erk"
        "Jggg==");
    j["frames"]["distinct"] = {{{"first", "frame-000001.png"}, {"times", 1}}};

    // The rows of the lines that ran carry their line; the run's own steps carry none.
    int sleepLine = 0, rmLine = 0, unplaced = 0;
    for (const auto& l : j["log"]) {
        const std::string text = l["text"];
        if (text.find("CPatchList::SLEEP[") != std::string::npos) sleepLine = l["line"];
        if (text.find("old.dll") != std::string::npos) rmLine = l["line"];
        if (text.find("CPatchList::KILL[") != std::string::npos) unplaced += l["line"].is_null();
    }
    EXPECT_EQ(sleepLine, 2);
    EXPECT_EQ(rmLine, 3);
    EXPECT_EQ(unplaced, 5);  // the run closes its five applications itself

    // A cut that does not converge, with a long path, as rehearse --cuts adds it.
    CutsResult cuts;
    // With one divergent cut among 9 points, the page says "1 of 9 cut points do not converge".
    cuts.points = 9;
    cuts.states = 7;
    Cut divergent;
    divergent.point.index = 4;
    divergent.point.call = "DeleteFileW";
    divergent.point.path = deep;
    divergent.point.step = "pre-copy pass";
    divergent.place = {1, 4, "RM(" + deep + ")"};
    divergent.divergences.push_back({Divergence::What::FileLost,
                                     deep,
                                     "the uncut run leaves 70000 bytes there",
                                     {1, 4, "RM(" + deep + ")"}});
    cuts.divergent.push_back(divergent);
    j["cuts"] = CutsJson(cuts);

    std::ostringstream page;
    WriteHtml(j, pictures, page);
    const std::string html = page.str();
    EXPECT_NE(html.find("<meta name=\"viewport\""), std::string::npos);
    // A heading that is missing yields npos, the largest value, so the comparison before it fails.
    // Only the last heading, commands, needs its own check against npos.
    const size_t verdict = html.find("id=\"verdict\""), problems = html.find("id=\"problems\""),
                 device = html.find("What the update does to the device"),
                 steps = html.find("<h2>Steps</h2>"), commands = html.find("Commands and their");
    EXPECT_LT(verdict, problems);
    EXPECT_LT(problems, device);
    EXPECT_LT(device, steps);
    EXPECT_LT(steps, commands);
    EXPECT_NE(commands, std::string::npos);
    const size_t cutsAt = html.find("<section id=\"cuts\">");
    EXPECT_LT(problems, cutsAt);
    EXPECT_LT(cutsAt, device);
    EXPECT_NE(html.find("1 of 9 cut points do not converge"), std::string::npos);
    // The problems box runs from its id up to the start of the cuts section.
    const std::string box = html.substr(problems, cutsAt - problems);
    EXPECT_NE(box.find("<b>line 1</b> <a href=\"#check-lower-case-keyword\""), std::string::npos)
        << box;
    // Folder by folder, with sizes.
    const std::string changes = html.substr(device, steps - device);
    EXPECT_NE(changes.find("<code>\\ResidentFlash\\Kestrova</code>: 1 added folder, 1 removed"),
              std::string::npos)
        << changes;
    EXPECT_NE(changes.find("2.9 KiB"), std::string::npos) << changes;
    EXPECT_NE(changes.find("68.4 KiB"), std::string::npos) << changes;

    // The page is saved under root so the browser can load it from a file URL.
    const fs::path file = root / "report.html";
    std::ofstream(file) << html;
    // 390 stands for a phone's width and 1280 for a desk's; both must leave nothing beyond the
    // edge.
    for (int width : {390, 1280}) EXPECT_EQ(OverflowAt(file, root, width), "overflow[]") << width;
}

}  // namespace
