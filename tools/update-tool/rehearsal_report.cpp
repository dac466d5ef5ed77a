/*
 * Turns one rehearsal run into a JSON report and then renders that report as an HTML page and as a
 * short text summary. AddRunFacts reads the run record (plan, log, findings, faults, device trees
 * before and after, frames and three open text files) and judges the log against the plan. It
 * writes each list only up to its limit and records the count of what it dropped under "left_out".
 * WriteHtml and PrintRehearsal read only the JSON, including keys such as "image", "run", "cuts"
 * and "copy" that AddRunFacts does not write itself. The Base64 pictures that AddRunFacts collects
 * must reach WriteHtml in the same order as "frames.distinct".
 */
#include "rehearsal_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <system_error>

#include "alignment.h"
#include "checks/registry.h"
#include "device_text.h"
#include "rehearse.h"
#include "report.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// The first limit bytes of an open file, and how many more it holds.
std::string Head(int fd, size_t limit, std::uintmax_t& leftOut) {
    // Reads with pread from offset 0, so the descriptor's own file position is neither used nor
    // moved; an invalid descriptor gives an empty string and nothing left out.
    leftOut = 0;
    if (fd < 0) return {};
    std::string bytes(limit, '\0');
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(got));
        // A read cut short by a signal is retried; any other error or end of file keeps what has
        // been read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    struct stat st {};
    // What is left out comes from fstat, not from further reads; e.g. limit 1000 on a 2500-byte
    // file returns 1000 bytes and sets leftOut to 1500.
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > got)
        leftOut = static_cast<std::uintmax_t>(st.st_size) - got;
    return bytes;
}

// A list cut at its limit: items past it are counted, not kept.
class CutList {
  public:
    // A limit of 0 makes the list full from the start, so every Add is only counted.
    explicit CutList(size_t limit) : limit_(limit) {}
    void Add(nlohmann::json item) {
        if (Full())
            ++leftOut_;
        else
            list_.push_back(std::move(item));
    }
    bool Full() const { return list_.size() >= limit_; }
    // Counts an item the caller did not build at all because the list was already full, which
    // avoids constructing JSON that would be dropped anyway.
    void Skip() { ++leftOut_; }
    nlohmann::json& List() { return list_; }
    size_t LeftOut() const { return leftOut_; }
    // The full number of items offered, kept or not; the report's counts use this so they do not
    // shrink when a limit cuts the list.
    size_t Count() const { return list_.size() + leftOut_; }

  private:
    size_t limit_;
    nlohmann::json list_ = nlohmann::json::array();
    size_t leftOut_ = 0;
};

// Converts one failure to JSON with explicit nulls for absent parts: an empty string, a list line
// of 0, a negative log index and a step index outside the plan all become null instead of a
// placeholder value.
nlohmann::json FailureJson(const Failure& f, const RunPlan& plan) {
    auto orNull = [](const std::string& s) {
        return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
    };
    const bool step = f.step >= 0 && static_cast<size_t>(f.step) < plan.steps.size();
    return {{"kind", KindName(f.kind)},
            {"reason", f.reason},
            {"text", orNull(f.text)},
            {"fix", orNull(f.fix)},
            {"code", orNull(f.code)},
            {"line", f.listLine ? nlohmann::json(f.listLine) : nlohmann::json(nullptr)},
            {"log_index", f.logIndex >= 0 ? nlohmann::json(f.logIndex) : nlohmann::json(nullptr)},
            {"step", step ? nlohmann::json(plan.steps[f.step].name) : nlohmann::json(nullptr)}};
}

}  // namespace

// Fills j with the plan, findings, verdict, failures, warnings, log, comparison against the plan,
// step timings, tree changes, frames and the three texts, and appends one Base64 string to
// pictures for each distinct frame it keeps. The run's plan, log, findings, before and after trees
// must all be set, because they are dereferenced without checks. Returns the verdict, with the
// run's faults placed ahead of the judged failures.
Verdict AddRunFacts(nlohmann::json& j, const RunRecord& run, std::vector<std::string>& pictures,
                    const ReportLimits& limits) {
    const RunPlan& plan = *run.plan;
    const std::vector<LoggedLine>& log = *run.log;
    nlohmann::json leftOut;

    size_t callsLeftOut = 0;
    j["plan"] = PlanJson(plan, limits.planCalls, &callsLeftOut);
    leftOut["plan_calls"] = callsLeftOut;
    CutList findings(limits.listItems);
    for (const Finding& f : *run.findings) findings.Add(FindingJson(f));
    j["findings"] = std::move(findings.List());
    leftOut["findings"] = findings.LeftOut();

    // The verdict: the log against the plan, what each line says of its command, how the run
    // ended, the check, and whatever went wrong around the run.
    std::vector<std::string> messages;
    // Judge takes only the message bytes, so the log is copied into a plain vector of strings and
    // released right after judging.
    messages.reserve(log.size());
    for (const LoggedLine& l : log) messages.push_back(l.bytes);
    Verdict verdict = Judge({&plan, &messages, run.findings, run.end});
    messages = {};
    // Walking the faults backwards while always inserting at the front keeps their original order
    // ahead of the judged failures; e.g. faults [a, b] insert b and then a, giving [a, b, ...].
    for (auto at = run.faults.rbegin(); at != run.faults.rend(); ++at)
        verdict.failures.insert(verdict.failures.begin(), Failure{Failure::Rehearsal, *at});
    const LogAgainstPlan& against = verdict.against;
    j["verdict"] = verdict.Name();
    nlohmann::json kinds = nlohmann::json::object();
    CutList failures(limits.listItems), warnings(limits.listItems);
    // A failed command's line is the line its log row came from.
    for (Failure& f : verdict.failures)
        if (!f.listLine && f.logIndex >= 0 &&
            static_cast<size_t>(f.logIndex) < verdict.against.lines.size())
            f.listLine = verdict.against.lines[static_cast<size_t>(f.logIndex)].line;
    // Kinds are counted over every failure, including those past the list limit, so
    // "failure_kinds" sums to "failure_count".
    for (const Failure& f : verdict.failures) {
        failures.Add(FailureJson(f, plan));
        kinds[KindName(f.kind)] = kinds.value(KindName(f.kind), 0) + 1;
    }
    for (const Failure& f : verdict.warnings) warnings.Add(FailureJson(f, plan));
    j["failure_count"] = failures.Count();
    j["failure_kinds"] = std::move(kinds);
    j["failures"] = std::move(failures.List());
    j["warning_count"] = warnings.Count();
    j["warnings"] = std::move(warnings.List());
    leftOut["failures"] = failures.LeftOut();
    leftOut["warnings"] = warnings.LeftOut();

    // A logged line the plan did not expect still names its line where a failure found it.
    std::map<long, int> failedLine;
    // emplace keeps the first failure's line for a log index; a later failure on the same row does
    // not replace it.
    for (const Failure& f : verdict.failures)
        if (f.logIndex >= 0 && f.listLine) failedLine.emplace(f.logIndex, f.listLine);

    const size_t steps = plan.steps.size();
    std::vector<std::int64_t> stepLast(steps, -1);
    std::vector<int> stepLines(steps, 0);
    CutList lines(limits.logLines);
    // against.lines and verdict.lineFailures are indexed by log position, so both must have one
    // entry per logged line.
    for (size_t i = 0; i < log.size(); ++i) {
        const LoggedLine& l = log[i];
        const LoggedVerdict& v = against.lines[i];
        // A verdict step outside the plan is shown as the progress window and counts toward no
        // step's timing.
        bool window = v.step < 0 || static_cast<size_t>(v.step) >= steps;
        if (!window) {
            stepLast[v.step] = l.atMs;
            ++stepLines[v.step];
        }
        // Step timings and line counts are updated before this check, so they cover the whole log
        // even when the listed log is cut.
        if (lines.Full()) {
            lines.Skip();
            continue;
        }
        int listLine = v.line;
        if (auto at = failedLine.find(static_cast<long>(i)); !listLine && at != failedLine.end())
            listLine = at->second;
        lines.Add({{"ms", l.atMs},
                   {"line", listLine ? nlohmann::json(listLine) : nlohmann::json(nullptr)},
                   {"stamp", Display(l.stamp)},
                   {"text", Display(l.bytes)},
                   {"step", window ? std::string("progress window") : plan.steps[v.step].name},
                   {"planned", v.planned},
                   {"failed", !verdict.lineFailures[i].empty()},
                   {"reason", verdict.lineFailures[i].empty()
                                  ? nlohmann::json(nullptr)
                                  : nlohmann::json(verdict.lineFailures[i])}});
    }
    j["log"] = std::move(lines.List());
    leftOut["log"] = lines.LeftOut();

    // "as_planned" below uses Count, so missing or unexpected lines dropped by the limit still
    // make the run differ from the plan.
    CutList missing(limits.listItems), unexpected(limits.listItems);
    for (const PlannedLine& m : against.missing)
        missing.Add({{"step", plan.steps[m.step].name}, {"text", Display(m.text)}});
    for (size_t i : against.unexpected) unexpected.Add(Display(log[i].bytes));
    j["against_plan"] = {{"matched", against.matched},
                         {"missing_count", missing.Count()},
                         {"unexpected_count", unexpected.Count()},
                         {"missing", std::move(missing.List())},
                         {"unexpected", std::move(unexpected.List())},
                         {"as_planned", missing.Count() == 0 && unexpected.Count() == 0}};
    leftOut["missing"] = missing.LeftOut();
    leftOut["unexpected"] = unexpected.LeftOut();

    // A step took from the end of the one before to its own last line.
    j["steps"] = nlohmann::json::array();
    // A step that logged nothing gets a null duration and does not move the start of the next
    // step; e.g. last lines at 1200 ms for A, none for B and 3000 ms for C give A 1200, B null, C
    // 1800.
    std::int64_t previous = 0;
    for (size_t s = 0; s < steps; ++s) {
        nlohmann::json step = {{"name", plan.steps[s].name},
                               {"planned_ms", plan.steps[s].expectedMs},
                               {"lines", stepLines[s]}};
        if (stepLast[s] >= 0) {
            step["ms"] = stepLast[s] - previous;
            previous = stepLast[s];
        } else {
            step["ms"] = nullptr;
        }
        j["steps"].push_back(step);
    }

    // What changed on the scratch device.
    const auto& before = *run.before;
    const auto& after = *run.after;
    // Entries go in three passes: additions and replacements in the after tree's order, then
    // removals, then log files last, so a cut list drops log entries first.
    CutList tree(limits.listItems);
    auto isLog = [](const std::string& path) { return path.rfind("ResidentFlash/Log/", 0) == 0; };
    auto size = [](const TreeItem& item) {
        return item.folder ? nlohmann::json(nullptr) : nlohmann::json(item.size);
    };
    for (const auto& [path, item] : after) {
        if (isLog(path)) continue;
        auto it = before.find(path);
        if (it == before.end())
            tree.Add({{"change", item.folder ? "added folder" : "added"},
                      {"path", HostText(path)},
                      {"before", nullptr},
                      {"after", size(item)}});
        else if (!item.folder && (it->second.digest != item.digest || it->second.size != item.size))
            tree.Add({{"change", "replaced"},
                      {"path", HostText(path)},
                      {"before", it->second.size},
                      {"after", item.size}});
    }
    for (const auto& [path, item] : before)
        if (!after.count(path))
            tree.Add({{"change", item.folder ? "removed folder" : "removed"},
                      {"path", HostText(path)},
                      {"before", size(item)},
                      {"after", nullptr}});
    // Log files are listed whatever happened to them and are never compared with the before tree,
    // so their before size is always null.
    for (const auto& [path, item] : after)
        if (isLog(path))
            tree.Add({{"change", "log"},
                      {"path", HostText(path)},
                      {"before", nullptr},
                      {"after", item.size}});
    j["tree"] = std::move(tree.List());
    leftOut["tree"] = tree.LeftOut();

    // The frames: every distinct picture once, in the order it first appeared.
    size_t frameCount = 0;
    // Maps each distinct picture's digest to its index in frameList, or to SIZE_MAX when it came
    // past the picture limit; repeats of a picture that was not kept are counted in frameCount
    // only.
    std::map<Digest, size_t> distinct;
    std::vector<nlohmann::json> frameList;
    auto seeFrame = [&](const std::string& name, const std::string& bytes) {
        ++frameCount;
        const Digest d = HashBytes(bytes);
        auto it = distinct.find(d);
        if (it != distinct.end()) {
            if (it->second < frameList.size()) {
                auto& times = frameList[it->second]["times"];
                times = times.get<int>() + 1;
            }
            return;
        }
        // frameList and pictures grow together, so index i of the distinct list and of pictures
        // describe the same picture.
        distinct.emplace(d, frameList.size() < limits.pictures ? frameList.size() : SIZE_MAX);
        if (frameList.size() < limits.pictures) {
            frameList.push_back({{"first", HostText(name)}, {"times", 1}});
            pictures.push_back(Base64(bytes));
        }
    };
    // The frames come through a callback that calls seeFrame once per saved frame; without one the
    // report shows 0 frames.
    if (run.frames) run.frames(seeFrame);
    j["frames"] = {{"count", frameCount},
                   {"folder", HostText(run.framesFolder.string())},
                   {"distinct", frameList}};
    // Every distinct digest has an entry in the map, so the difference is the number of distinct
    // pictures dropped by the limit.
    leftOut["pictures"] = distinct.size() - frameList.size();

    // The texts, as the programs wrote them: made printable, their lines kept.
    for (const auto& [name, fd] :
         {std::pair{"trace", run.trace}, {"debug", run.debug}, {"output", run.output}}) {
        std::uintmax_t cut = 0;
        // Each text keeps at most textBytes bytes from its start, and the rest of its size is
        // recorded as "<name>_bytes" under "left_out".
        j[name] = Printable(Head(fd, limits.textBytes, cut), TextFrom::Host, kKeepLineFeeds);
        leftOut[std::string(name) + "_bytes"] = cut;
    }
    j["left_out"] = leftOut;
    return verdict;
}

// Standard Base64 with '=' padding; e.g. 4 bytes give one full 3-byte group (4 characters) and a
// 1-byte tail (2 characters plus "=="), 8 in all, matching the reserved (4 + 2) / 3 * 4.
std::string Base64(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Each group of three bytes forms a 24-bit value that is emitted as four 6-bit indexes, from
    // the highest bits down.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    // A tail of one byte ends with "==" and a tail of two bytes ends with a single "=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Escapes only &, <, > and the double quote; every attribute this file writes is double-quoted, so
// a single quote can pass through unescaped.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// What a limit cut from a part of the report, said where the part ends.
std::string LeftOut(const nlohmann::json& j, const char* key, const char* what) {
    // An empty result means nothing was cut, whether the key is absent or its count is 0, so
    // callers print nothing in that case.
    if (!j.contains("left_out") || !j["left_out"].contains(key)) return "";
    std::uint64_t n = j["left_out"][key].get<std::uint64_t>();
    if (n == 0) return "";
    return std::to_string(n) + " more " + what + " left out of this report";
}

// The verdict in one line: what failed, how often, or that nothing did.
std::string VerdictLine(const nlohmann::json& j) {
    // A report without a verdict reads as failed.
    const std::string verdict = j.value("verdict", "failed");
    const std::uint64_t failures = j.value("failure_count", std::uint64_t{0}),
                        warnings = j.value("warning_count", std::uint64_t{0});
    const std::string warned = std::to_string(warnings) + " warning(s)";
    if (verdict == "clean")
        return "clean: every command succeeded, the log is as planned and the check warns of "
               "nothing";
    if (verdict == "warnings") return "warnings: " + warned + " of the check; nothing failed";
    std::string kinds;
    // nlohmann::json objects keep their keys sorted by default, so kinds are listed
    // alphabetically, e.g. "check: 2, rehearsal: 1".
    if (j.contains("failure_kinds"))
        for (const auto& [kind, count] : j["failure_kinds"].items())
            kinds += (kinds.empty() ? "" : ", ") + kind + ": " + count.dump();
    return "FAILED: " + std::to_string(failures) + " failure(s)" +
           (kinds.empty() ? "" : " (" + kinds + ")") + ", " + warned;
}

// A size for people: bytes below a KiB, else KiB or MiB to one decimal.
std::string Bytes(std::uint64_t n) {
    // e.g. 1536 gives "1.5 KiB" and 3145728 gives "3.0 MiB"; the cut to MiB happens at 1024 KiB.
    if (n < 1024) return std::to_string(n) + " bytes";
    const double kib = static_cast<double>(n) / 1024;
    char text[32];
    std::snprintf(text, sizeof text, kib < 1024 ? "%.1f KiB" : "%.1f MiB",
                  kib < 1024 ? kib : kib / 1024);
    return text;
}

// A tree path of the report ("ResidentFlash/Kestrova/a.dll") as the device names its folder
// and the name in it.
std::pair<std::string, std::string> DeviceFolderAndName(const std::string& path) {
    // e.g. "ResidentFlash/Kestrova/a.dll" gives "\ResidentFlash\Kestrova" and "a.dll"; a path
    // without a slash gives the root "\" and the path itself as the name.
    const size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    std::replace(folder.begin(), folder.end(), '/', '\\');
    return {"\\" + folder, slash == std::string::npos ? path : path.substr(slash + 1)};
}

// The power cuts in one sentence, and how bad they are: 0 every cut converges, 1 some do not,
// 2 the analysis was not made. Nothing (-1) where they were not asked for.
int CutsLevel(const nlohmann::json& j, std::string* line) {
    // line is written only when cuts are present, and then it must not be null.
    if (!j.contains("cuts")) return -1;
    const nlohmann::json& c = j["cuts"];
    if (c.value("verdict", "") == "not made") {
        *line = "power cuts: the analysis could not be made";
        return 2;
    }
    const size_t divergent = c["divergent"].size();
    // The point count is dumped as JSON, so it shows as the report holds it.
    const std::string points = c["points"].dump();
    if (!divergent) {
        *line = "power cuts: every cut converges (" + points + " cut points)";
        return 0;
    }
    *line = "power cuts: " + std::to_string(divergent) + " of " + points +
            " cut points do not converge";
    return 1;
}

// Writes the verdict paragraph, coloured by the worse of the run's verdict (clean 0, warnings 1,
// anything else 2) and the power-cut level; the -1 for no cuts never lowers the level.
void WriteVerdict(const nlohmann::json& j, std::ostream& h) {
    const std::string verdict = j.value("verdict", "failed");
    int level = verdict == "clean" ? 0 : verdict == "warnings" ? 1 : 2;
    std::string cuts;
    level = std::max(level, CutsLevel(j, &cuts));
    h << "<p id=\"verdict\" class=\"verdict "
      << (level == 0   ? "ok"
          : level == 1 ? "warn"
                       : "bad")
      << "\">" << HtmlEscape(VerdictLine(j));
    if (!cuts.empty()) h << "<br>" << HtmlEscape(cuts);
    h << "</p>\n";
}

}  // namespace

// Writes the whole page from the report JSON. framePictures must hold one Base64 PNG for each
// entry of "frames.distinct", in the same order, as AddRunFacts produced them. Reports without
// "cuts" or "copy" simply skip those sections, while keys such as "run", "plan", "steps" and "log"
// must be present.
void WriteHtml(const nlohmann::json& j, const std::vector<std::string>& framePictures,
               std::ostream& h) {
    // Used below so a log that matches the plan is not shown as ok when the run itself failed.
    const bool runFailed = j.value("verdict", "failed") == "failed";
    auto note = [&](const char* key, const char* what) {
        std::string n = LeftOut(j, key, what);
        if (!n.empty()) h << "<p class=\"note\">" << HtmlEscape(n) << ".</p>\n";
    };
    auto esc = [](const nlohmann::json& v) {
        return HtmlEscape(v.is_string() ? v.get<std::string>() : v.dump());
    };
    auto lineOf = [](const nlohmann::json& v) {
        return v.is_null() ? std::string() : "line " + v.dump();
    };
    // Long names and log lines wrap anywhere rather than widen a table past a phone's screen.
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>Rehearsal of the update</title><style>"
         "body{font-family:sans-serif;margin:16px;color:#1d2733;background:#f6f8fb;"
         "max-width:1200px}"
         "h1{font-size:22px;overflow-wrap:anywhere}"
         "h2{font-size:17px;margin-top:28px;border-bottom:1px solid #c8d2de}"
         "h3{font-size:15px;margin:16px 0 4px;overflow-wrap:anywhere}"
         "table{border-collapse:collapse;font-size:13px;background:#fff;max-width:100%}"
         "td,th{border:1px solid #d5dde7;padding:3px 8px;text-align:left;vertical-align:top}"
         "td code,td.long{overflow-wrap:anywhere}"
         "th{background:#e8eef5}code,pre{font-family:monospace;font-size:12px}"
         "pre{background:#fff;border:1px solid #d5dde7;padding:8px;white-space:pre-wrap;"
         "overflow-wrap:anywhere}"
         ".num{text-align:right;white-space:nowrap}.result{white-space:nowrap}"
         // On a phone the log keeps its time, line, text and result; the step is in Steps.
         "@media (max-width:640px){.log .step{display:none}body{margin:8px}}"
         ".ok{color:#1f7a34}.bad{color:#b3261e;font-weight:bold}.note{color:#8a5a00}"
         ".warn{color:#8a5a00;font-weight:bold}"
         ".verdict{font-size:18px;padding:8px 12px;border:2px solid;overflow-wrap:anywhere}"
         ".verdict.bad{background:#fde8e6}.verdict.warn{background:#fff4d6}"
         ".verdict.ok{background:#e6f4ea;font-weight:bold}"
         ".problems{border:2px solid #b3261e;background:#fff;padding:4px 12px;margin-top:12px}"
         ".problems.clean{border-color:#1f7a34}.problems.warnings{border-color:#8a5a00}.problems "
         "h2{margin-top:8px;border:0}"
         ".problems li{margin:6px 0;overflow-wrap:anywhere}.problems .fix{color:#44546a}"
         ".cutlist li{margin:6px 0;overflow-wrap:anywhere}"
         ".missing,.failed{background:#fde8e6}.extra{background:#fff4d6}"
         "p,li,pre,figcaption{overflow-wrap:anywhere}"
         ".frames img{width:400px;max-width:100%;height:auto;margin:4px 0;border:1px solid #888;"
         "box-sizing:border-box}"
         "</style></head><body>\n";
    h << "<h1>Rehearsal of the update on " << esc(j["image"]) << "</h1>\n";
    WriteVerdict(j, h);

    // A code links to its page, which the page itself carries at its end: the report reads
    // where it is copied, without the tool or the repository beside it.
    std::vector<std::string> pages;
    // A code without a page is shown plain; a code with one is linked to an anchor near the end of
    // the page, and its name is added once, in first-seen order, to the pages written there.
    auto codeLink = [&](const nlohmann::json& code) {
        const std::string name = code.get<std::string>();
        if (!FindPage(name)) return "<code>[" + esc(code) + "]</code>";
        if (std::find(pages.begin(), pages.end(), name) == pages.end()) pages.push_back(name);
        return "<a href=\"#check-" + HtmlEscape(name) + "\" title=\"" +
               HtmlEscape(FindPage(name)->summary) + "\"><code>[" + esc(code) + "]</code></a>";
    };

    // The problems first: every failure of the run and every finding of the check, each with
    // the line of the patch list it is about and its code.
    size_t problems = 0;
    // Failures of the check kind are left out here because the same problems are counted and
    // listed as findings; only the failures kept in the report are counted.
    for (const auto& f : j["failures"]) problems += f["kind"] != KindName(Failure::Check);
    problems += j["findings"].size();
    h << "<section id=\"problems\" class=\"problems " << HtmlEscape(j.value("verdict", "failed"))
      << "\"><h2>"
      << (problems ? "Problems (" + std::to_string(problems) + ")" : std::string("No problems"))
      << "</h2>";
    if (problems) {
        size_t errors = 0, warnings = 0;
        for (const auto& f : j["findings"]) {
            errors += f["severity"] == "error";
            warnings += f["severity"] == "warning";
        }
        // The run's failures are what remains once the findings are taken out of the total.
        h << "<p>" << problems - j["findings"].size() << " failure(s) of the run, " << errors
          << " error(s) of the check, " << warnings << " warning(s)</p><ul>";
    }
    for (const auto& f : j["failures"]) {
        if (f["kind"] == KindName(Failure::Check)) continue;  // as a finding, below
        h << "<li><span class=\"bad\">failed</span> (" << esc(f["kind"]) << ")";
        if (!f["line"].is_null()) h << " <b>" << lineOf(f["line"]) << "</b>";
        if (!f["code"].is_null()) h << " " << codeLink(f["code"]);
        if (!f["step"].is_null()) h << " in " << esc(f["step"]);
        h << ": " << esc(f["reason"]);
        if (!f["text"].is_null()) h << "<br><code>" << esc(f["text"]) << "</code>";
        if (!f["fix"].is_null()) h << "<div class=\"fix\">fix: " << esc(f["fix"]) << "</div>";
        h << "</li>";
    }
    for (const auto& f : j["findings"]) {
        const std::string severity = f["severity"].get<std::string>();
        h << "<li><span class=\""
          << (severity == "error"     ? "bad"
              : severity == "warning" ? "warn"
                                      : "")
          << "\">" << esc(f["severity"]) << "</span>";
        // A finding without a line is about the update as a whole.
        h << " <b>" << (f["line"].is_null() ? std::string("the update") : lineOf(f["line"]))
          << "</b> " << codeLink(f["code"]) << ": " << esc(f["message"]);
        if (!f["fix"].is_null() && !f["fix"].get<std::string>().empty())
            h << "<div class=\"fix\">fix: " << esc(f["fix"]) << "</div>";
        h << "</li>";
    }
    if (problems) h << "</ul>";
    h << "</section>\n";
    note("failures", "failures are");
    note("findings", "findings are");

    // The power cuts, when asked for: each cut point whose run again ends elsewhere than the
    // uncut run, with what differs and the line to blame.
    if (j.contains("cuts")) {
        const nlohmann::json& c = j["cuts"];
        std::string line;
        const int level = CutsLevel(j, &line);
        // A null place means the cut point or difference has no line of the patch list to name.
        auto place = [&](const nlohmann::json& p) {
            if (p.is_null()) return std::string("a step of the run itself");
            return "line " + p["line"].dump() + " <code>" + esc(p["text"]) + "</code>";
        };
        h << "<section id=\"cuts\"><h2>Power cuts</h2><p class=\"" << (level == 0 ? "ok" : "bad")
          << "\">";
        if (level == 2) {
            h << "The analysis could not be made: " << esc(c["error"]) << ".</p>";
        } else if (level == 0) {
            h << "Every cut converges: the run cut at each of its " << c["points"].dump()
              << " points where it changes the device (" << c["states"].dump()
              << " distinct states), and run again to its end, ends as the uncut run does.</p>";
        } else {
            h << c["divergent"].size() << " of " << c["points"].dump()
              << " cut points do not converge: the run cut there and run again ends otherwise "
                 "than the uncut run.</p><ol class=\"cutlist\">";
            // Cut points in a row that end alike are one item: the first, and how far it goes.
            auto differences = [](const nlohmann::json& cut) {
                // The blame's "pass" is dropped before comparing, so neighbouring cut points whose
                // differences match apart from that field are merged into one item.
                nlohmann::json d = cut["differences"];
                for (auto& each : d)
                    if (!each["blame"].is_null()) each["blame"].erase("pass");
                return d.dump();
            };
            const nlohmann::json& all = c["divergent"];
            // Groups runs of neighbouring cut points with equal differences; e.g. points 4, 5 and
            // 6 alike and 7 different give "cut 4 ... (and the 2 cut point(s) after it, to cut 6
            // ...)", then an item for 7.
            for (size_t i = 0; i < all.size();) {
                size_t last = i;
                while (last + 1 < all.size() && differences(all[last + 1]) == differences(all[i]))
                    ++last;
                const nlohmann::json& cut = all[i];
                h << "<li><b>cut " << cut["point"].dump() << "</b> in " << esc(cut["step"]) << ", "
                  << place(cut["line"]) << ": before " << esc(cut["call"]) << " <code>"
                  << esc(cut["path"]) << "</code>";
                if (last > i)
                    h << " <i>(and the " << last - i << " cut point(s) after it, to cut "
                      << all[last]["point"].dump() << " in " << esc(all[last]["step"])
                      << ", end alike)</i>";
                h << "<ul>";
                for (const auto& d : cut["differences"]) {
                    h << "<li>" << esc(d["what"]) << " <code>" << esc(d["path"]) << "</code>";
                    if (!d["detail"].get<std::string>().empty()) h << ": " << esc(d["detail"]);
                    h << "; to blame: " << place(d["blame"]) << "</li>";
                }
                h << "</ul></li>";
                i = last + 1;
            }
            h << "</ol>";
        }
        h << "</section>\n";
    }

    // What the update does to the device, folder by folder.
    h << "<h2>What the update does to the device</h2>";
    // std::map sorts the folders by name, while within a folder the changes keep the report's
    // order.
    std::map<std::string, std::vector<const nlohmann::json*>> byFolder;
    for (const auto& d : j["tree"])
        byFolder[DeviceFolderAndName(d["path"].get<std::string>()).first].push_back(&d);
    if (byFolder.empty()) h << "<p>nothing changed outside the log</p>";
    for (const auto& [folder, changes] : byFolder) {
        std::map<std::string, int> counts;
        for (const nlohmann::json* d : changes) ++counts[(*d)["change"].get<std::string>()];
        std::string summary;
        // The summary lists change kinds alphabetically, e.g. "2 added, 1 replaced".
        for (const auto& [change, n] : counts)
            summary += (summary.empty() ? "" : ", ") + std::to_string(n) + " " + change;
        h << "<h3><code>" << HtmlEscape(folder) << "</code>: " << HtmlEscape(summary) << "</h3>"
          << "<table><tr><th>change</th><th>name</th><th>before</th><th>after</th></tr>";
        for (const nlohmann::json* d : changes) {
            const auto& c = *d;
            auto size = [](const nlohmann::json& v) {
                return v.is_null() ? std::string() : Bytes(v.get<std::uint64_t>());
            };
            h << "<tr><td>" << esc(c["change"]) << "</td><td><code>"
              << HtmlEscape(DeviceFolderAndName(c["path"].get<std::string>()).second)
              << "</code></td><td class=\"num\">" << size(c["before"]) << "</td><td class=\"num\">"
              << size(c["after"]) << "</td></tr>";
        }
        h << "</table>\n";
    }
    note("tree", "changes are");

    // The run, step by step.
    h << "<h2>The run</h2>";
    // "run" and "image_unchanged" come from the report as a whole; a null "image_unchanged" means
    // the image was not compared in time.
    const auto& run = j["run"];
    h << "<table><tr><th>Updater</th><td class=\"long\">" << esc(run["updater"]) << "</td></tr>"
      << "<tr><th>ended</th><td class=\"" << (run["exit_code"] == 0 ? "ok" : "bad") << "\">"
      << esc(run["ended"]) << "</td></tr>"
      << "<tr><th>took</th><td>" << Duration(run["ms"].get<std::int64_t>()) << " (planned "
      << Duration(j["plan"]["duration_ms"]["expected"].get<std::int64_t>()) << ")</td></tr>"
      << "<tr><th>against the plan</th><td class=\""
      << (!j["against_plan"]["as_planned"].get<bool>() ? "bad\">the log differs from the plan"
          : runFailed                                  ? "\">the log matches the plan"
                                                       : "ok\">the log matches the plan")
      << ": " << j["against_plan"]["matched"] << " log lines matched, "
      << j["against_plan"]["missing_count"] << " missing, " << j["against_plan"]["unexpected_count"]
      << " unexpected</td></tr>"
      << "<tr><th>device image</th><td class=\""
      << (j["image_unchanged"].is_null()     ? "bad\">not compared: out of time"
          : j["image_unchanged"].get<bool>() ? "ok\">unchanged"
                                             : "bad\">CHANGED")
      << "</td></tr>"
      << "<tr><th>programs started</th><td>";
    for (const auto& p : j["programs_started"]) h << "<code>" << esc(p) << "</code><br>";
    h << "</td></tr></table>\n";

    h << "<h2>Steps</h2><table><tr><th>step</th><th>planned</th><th>took</th><th>log "
         "lines</th></tr>";
    for (const auto& s : j["steps"])
        h << "<tr><td>" << esc(s["name"]) << "</td><td class=\"num\">"
          << Duration(s["planned_ms"].get<std::int64_t>()) << "</td><td class=\"num\">"
          << (s["ms"].is_null() ? "-" : Duration(s["ms"].get<std::int64_t>()))
          << "</td><td class=\"num\">" << s["lines"] << "</td></tr>";
    h << "</table>\n";

    h << "<h2>Commands and their results</h2><table class=\"log\"><tr><th>time</th><th>line</th>"
         "<th class=\"step\">step</th>"
         "<th>log line (code page 949 shown as UTF-8)</th><th>result</th></tr>";
    // Rows get the "failed" class, no class when planned, or "extra" when not planned; failed
    // result cells drop the nowrap "result" class so long reasons can wrap.
    for (const auto& l : j["log"]) {
        const bool failed = l.value("failed", false), planned = l["planned"].get<bool>();
        const nlohmann::json listLine = l.value("line", nlohmann::json(nullptr));
        h << "<tr class=\""
          << (failed    ? "failed"
              : planned ? ""
                        : "extra")
          << "\"><td class=\"num\">+" << Duration(l["ms"].get<std::int64_t>())
          << "</td><td class=\"num\">" << (listLine.is_null() ? "" : listLine.dump())
          << "</td><td class=\"step\">" << esc(l["step"]) << "</td><td><code>" << esc(l["text"])
          << "</code></td><td class=\"" << (failed ? "" : "result ");
        if (failed)
            h << "bad\">failed: " << esc(l["reason"]);
        else
            h << (planned ? "ok\">as planned" : "note\">not planned");
        h << "</td></tr>";
    }
    // Planned lines that were never logged come after all logged rows, with no time or line.
    for (const auto& m : j["against_plan"]["missing"])
        h << "<tr class=\"missing\"><td></td><td></td><td class=\"step\">" << esc(m["step"])
          << "</td><td><code>" << esc(m["text"])
          << "</code></td><td class=\"bad\">planned, not logged</td></tr>";
    h << "</table>\n";
    note("log", "log lines are");
    note("missing", "lines planned and not logged are");

    h << "<h2>Progress screen</h2><p>" << j["frames"]["count"]
      << " frames saved; the different pictures, in the order they first appeared:</p>"
         "<div class=\"frames\">";
    // Only the kept pictures are drawn; their captions come from the matching distinct entry.
    for (size_t i = 0; i < framePictures.size(); ++i)
        h << "<figure style=\"display:inline-block;margin:0;max-width:100%\"><img alt=\"frame "
          << esc(j["frames"]["distinct"][i]["first"]) << "\" src=\"data:image/png;base64,"
          << framePictures[i] << "\"><figcaption>" << esc(j["frames"]["distinct"][i]["first"])
          << ", shown " << j["frames"]["distinct"][i]["times"] << " time(s)</figcaption></figure>";
    h << "</div>\n";
    note("pictures", "different pictures are");

    // Shown only when the report has a copy with something left out of it.
    if (j.contains("copy") && !j["copy"]["left_out"].empty()) {
        h << "<h2>Left out of the copy</h2><table><tr><th>path</th><th>why</th></tr>";
        for (const auto& n : j["copy"]["left_out"])
            h << "<tr><td><code>" << esc(n["path"]) << "</code></td><td>" << esc(n["reason"])
              << "</td></tr>";
        h << "</table>\n";
    }

    h << "<h2>The plan</h2>";
    for (const auto& s : j["plan"]["steps"]) {
        h << "<p><b>" << esc(s["name"]) << "</b>: " << esc(s["what"]) << "</p><ul>";
        for (const auto& c : s["calls"])
            h << "<li>" << (c["line"].is_null() ? "" : "line " + c["line"].dump() + ": ")
              << esc(c["effect"]) << "</li>";
        h << "</ul>";
    }
    note("plan_calls", "calls of the plan are");
    // The debug text the report holds is not shown on the page; the trace and output are shown
    // escaped, inside pre blocks.
    h << "<h2>Trace of system calls</h2><pre>" << esc(j["trace"]) << "</pre>";
    note("trace_bytes", "bytes of the trace are");
    h << "<h2>Output of the Updater</h2><pre>" << esc(j["output"]) << "</pre>";
    note("output_bytes", "bytes of the output are");
    // The page of every code the problems name, as `update-tool explain CODE` prints it.
    if (!pages.empty()) {
        h << "<section id=\"checks\"><h2>The checks found</h2>";
        for (const std::string& name : pages)
            h << "<div id=\"check-" << HtmlEscape(name) << "\"><h3>" << HtmlEscape(name)
              << "</h3><pre>" << HtmlEscape(PageText(*FindPage(name))) << "</pre></div>";
        h << "</section>\n";
    }
    h << "</body></html>\n";
}

// Prints a short summary of the report to out: the verdict, power cuts with each difference,
// failures, warnings, the run and its steps, what limits cut, tree and frame counts, the image
// check, and the path of the HTML report.
void PrintRehearsal(const RehearseResult& r, std::ostream& out) {
    const auto& j = r.json;
    out << "rehearsal of " << j["image"].get<std::string>() << "\n"
        << "verdict: " << VerdictLine(j) << "\n";
    // CutsLevel returns -1 only when the report has no cuts, so this block is skipped exactly
    // then.
    if (std::string cuts; CutsLevel(j, &cuts) >= 0) {
        out << cuts << "\n";
        if (j["cuts"].contains("divergent"))
            for (const auto& c : j["cuts"]["divergent"])
                for (const auto& d : c["differences"])
                    out << "  cut " << c["point"].dump() << " (" << c["step"].get<std::string>()
                        << "): " << d["what"].get<std::string>() << " "
                        << d["path"].get<std::string>() << "; to blame: "
                        << (d["blame"].is_null() ? std::string("the run itself")
                                                 : "line " + d["blame"]["line"].dump())
                        << "\n";
    }
    for (const auto& f : j["failures"]) {
        out << "  failure (" << f["kind"].get<std::string>()
            << "): " << f["reason"].get<std::string>() << "\n";
        if (!f["text"].is_null()) out << "    " << f["text"].get<std::string>() << "\n";
        if (!f["fix"].is_null()) out << "    fix: " << f["fix"].get<std::string>() << "\n";
    }
    for (const auto& w : j["warnings"]) {
        out << "  warning: " << w["reason"].get<std::string>() << "\n";
        if (!w["fix"].is_null()) out << "    fix: " << w["fix"].get<std::string>() << "\n";
    }
    out << "run: " << j["run"]["ended"].get<std::string>() << " after "
        << Duration(j["run"]["ms"].get<std::int64_t>()) << "\n"
        << "against the plan: " << j["against_plan"]["matched"] << " log lines matched, "
        << j["against_plan"]["missing_count"] << " missing, "
        << j["against_plan"]["unexpected_count"] << " unexpected\n";
    for (const auto& s : j["steps"])
        out << "  " << s["name"].get<std::string>() << ": "
            << (s["ms"].is_null() ? std::string("-") : Duration(s["ms"].get<std::int64_t>()))
            << "\n";
    // A missing "left_out" object or key counts as 0.
    auto leftOut = [&](const char* key) {
        return j.contains("left_out") ? j["left_out"].value(key, std::uint64_t{0}) : 0;
    };
    std::string cut;
    for (const auto& [key, what] : {std::pair{"failures", "failures"},
                                    {"warnings", "warnings"},
                                    {"missing", "missing lines"},
                                    {"unexpected", "unexpected lines"},
                                    {"log", "log lines"},
                                    {"findings", "findings"},
                                    {"tree", "tree changes"},
                                    {"plan_calls", "calls of the plan"},
                                    {"pictures", "pictures"},
                                    {"trace_bytes", "bytes of the trace"},
                                    {"debug_bytes", "bytes of the debug output"},
                                    {"output_bytes", "bytes of the output"}}) {
        // Only parts that actually lost something are named, joined into one line.
        if (std::uint64_t n = leftOut(key))
            cut += (cut.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    if (!cut.empty()) out << "left out of the report: " << cut << "\n";
    // Kept and dropped tree entries together give the full number of changes.
    out << "tree: " << j["tree"].size() + leftOut("tree")
        << " change(s); frames: " << j["frames"]["count"] << " (" << j["frames"]["distinct"].size()
        << " distinct)\n"
        << "device image: "
        << (j["image_unchanged"].is_null()     ? "not compared: out of time"
            : j["image_unchanged"].get<bool>() ? "unchanged"
                                               : "CHANGED")
        << "\n";
    if (j.contains("copy") && !j["copy"]["left_out"].empty())
        out << "copy: " << j["copy"]["left_out"].size()
            << " entries of the image left out (see the report)\n";
    // The flag is read with a default of false, so a report without it says nothing about time.
    if (j.value("out_of_time", false))
        out << "out of time: the report holds what was gathered until then\n";
    out << "report: " << HostText(r.html.string()) << "\n";
}

}  // namespace update_tool
