/*
 * Turns a checked update and its plan into JSON and into text for a terminal. PlanJson builds an
 * nlohmann value with a cap on calls. WriteCheckJson and WritePlanJson instead stream their output
 * through JsonObject, Put and PutArray, giving keys in sorted order so the bytes match what
 * dump(2) would write for the same whole document. LineCall, LineJson, CallJson and FindingJson
 * shape single items for both paths, and PrintCheck and PrintPlan write the plain-text forms. Text
 * from lines, arguments and logs goes through Display or HostText before it is written.
 */
#include "report.h"

#include <iomanip>
#include <sstream>

#include "device_text.h"
#include "patch/UpdateLayout.h"
#include "version.h"

namespace update_tool {

namespace {

// Any value other than the two passes gives "", but LineJson asks for a name only when the pass is
// not negative.
const char* PassName(int pass) {
    return pass == PreCopyPass ? "pre-copy" : pass == PostCopyPass ? "post-copy" : "";
}

// The call a line makes, as the checker predicts it from the line alone.
nlohmann::json LineCall(const ListLine& l) {
    // A negative pass means the line runs in neither pass, so it predicts no call and the result
    // is null.
    int pass = l.Pass();
    if (pass < 0) return nullptr;
    // The kind is kept per pass, so the same line can mean different calls in each pass.
    PatchLineKind kind = l.kind[pass];
    nlohmann::json args = nlohmann::json::array();
    // A copy's source is the first group joined under UPDATE_FOLDER, and its destination is the
    // second group joined with the first; both carry a third argument of 1.
    if (kind == PATCHLINE_CP) {
        char source[CP_PATH_SIZE], destination[CP_PATH_SIZE];
        if (JoinPatchPath(source, sizeof(source), UPDATE_FOLDER, l.group[0].c_str()) &&
            JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(),
                          l.group[0].c_str())) {
            args = {Display(source), Display(destination), 1};
        } else {
            // When either join fails, the two groups are shown as written, without the third
            // argument.
            args = {Display(l.group[0]), Display(l.group[1])};
        }
    } else {
        // Every other kind takes only the line's first group as its argument.
        args.push_back(Display(l.group[0]));
    }
    return {{"operation", OperationOf(kind)}, {"arguments", args}};
}

std::string LineCallText(const ListLine& l) {
    nlohmann::json c = LineCall(l);
    if (c.is_null()) return "";
    // Numbers are written bare and strings in double quotes: an operation op with arguments "x"
    // and 1 gives op("x", 1).
    std::string s = c["operation"].get<std::string>() + "(";
    for (size_t i = 0; i < c["arguments"].size(); ++i) {
        if (i) s += ", ";
        const auto& a = c["arguments"][i];
        s += a.is_number() ? std::to_string(a.get<int>()) : "\"" + a.get<std::string>() + "\"";
    }
    return s + ")";
}

nlohmann::json LineJson(const ListLine& l) {
    // Pieces count from 0, so "read" is 1 for the first piece of a line.
    nlohmann::json line = {{"line", l.number}, {"read", l.piece + 1}};
    std::string text = l.seen;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    line["text"] = Display(text);
    int pass = l.Pass();
    line["pass"] = pass < 0 ? nlohmann::json(nullptr) : nlohmann::json(PassName(pass));
    line["call"] = LineCall(l);
    // Exactly one of "pass" and "skipped" is non-null: a line either runs in a pass or has a
    // reason for being skipped.
    line["skipped"] = pass < 0 ? nlohmann::json(SkipReason(l.Kind())) : nlohmann::json(nullptr);
    return line;
}

nlohmann::json CallJson(const Op& op) {
    nlohmann::json args = nlohmann::json::array();
    for (const std::string& a : op.args) args.push_back(Display(a));
    nlohmann::json o = {{"operation", op.call},
                        {"arguments", std::move(args)},
                        {"effect", op.effect},
                        {"log", LogText(op)}};
    // A negative result is written as null, and a line number of 0 is written as null as well.
    o["result"] = op.result < 0 ? nlohmann::json(nullptr) : nlohmann::json(op.result);
    o["line"] = op.line ? nlohmann::json(op.line) : nlohmann::json(nullptr);
    // Only copies carry "replaces" and "bytes".
    if (op.copy) {
        o["replaces"] = op.replaces;
        o["bytes"] = op.bytes;
    }
    return o;
}

nlohmann::json ChangesJson(const RunPlan& plan) {
    nlohmann::json changes = nlohmann::json::array();
    for (const DeviceChange& c : plan.changes)
        changes.push_back({{"change", c.what}, {"path", c.path}});
    return changes;
}

nlohmann::json DurationJson(std::int64_t minMs, std::int64_t maxMs, std::int64_t expectedMs) {
    return {{"shortest", minMs}, {"longest", maxMs}, {"expected", expectedMs}};
}

// A value as dump(2) writes it at the given depth of a document.
void Put(std::ostream& out, const nlohmann::json& value, int depth) {
    // dump(2) indents as if the value were at the top level. Every newline therefore gets depth*2
    // more spaces: at depth 1, "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }".
    std::string text = value.dump(2);
    std::string indent = "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
    size_t from = 0, at;
    while ((at = text.find('\n', from)) != std::string::npos) {
        out.write(text.data() + from, static_cast<std::streamsize>(at - from));
        out << indent;
        from = at + 1;
    }
    out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
}

// The keys of an object as dump(2) writes them at the object's depth, given in sorted order.
class JsonObject {
  public:
    // The brace opens on construction and closes on destruction, so the object ends when its scope
    // ends. Callers must call Key in sorted order to match dump's key order.
    JsonObject(std::ostream& out, int depth) : out_(out), depth_(depth) { out_ << "{"; }
    ~JsonObject() { out_ << "\n" << std::string(static_cast<size_t>(depth_) * 2, ' ') << "}"; }
    void Key(const char* key) {
        // Every key after the first is preceded by a comma, and each sits one level deeper than
        // the braces.
        out_ << (first_ ? "\n" : ",\n") << std::string(static_cast<size_t>(depth_) * 2 + 2, ' ')
             << "\"" << key << "\": ";
        first_ = false;
    }

  private:
    std::ostream& out_;
    int depth_;
    bool first_ = true;
};

// An array of n items as dump(2) writes it at the given depth; each(i) writes item i.
template <class Each>
void PutArray(std::ostream& out, size_t n, int depth, Each each) {
    // An empty array stays on one line, as "[]", the way dump(2) writes it.
    if (n == 0) {
        out << "[]";
        return;
    }
    out << "[";
    for (size_t i = 0; i < n; ++i) {
        // Each item goes on its own line, one level deeper than the brackets; each(i) must write
        // the item at depth+1.
        out << (i ? ",\n" : "\n") << std::string(static_cast<size_t>(depth) * 2 + 2, ' ');
        each(i);
    }
    out << "\n" << std::string(static_cast<size_t>(depth) * 2, ' ') << "]";
}

}  // namespace

std::string Duration(std::int64_t ms) {
    std::ostringstream s;
    // Examples: 999 gives "999 ms", 1500 gives "1.5 s", 2000 gives "2 s", 90500 gives "1 min 30 s"
    // and 3725000 gives "1 h 2 min". The lower unit is truncated, not rounded.
    if (ms < 1000) {
        s << ms << " ms";
    } else if (ms < 60000) {
        s << std::fixed << std::setprecision(ms % 1000 ? 1 : 0) << ms / 1000.0 << " s";
    } else if (ms < 3600000) {
        s << ms / 60000 << " min " << (ms % 60000) / 1000 << " s";
    } else {
        s << ms / 3600000 << " h " << (ms % 3600000) / 60000 << " min";
    }
    return s.str();
}

std::vector<std::string> LogText(const Op& op) {
    std::vector<std::string> out;
    for (const std::string& line : op.log) {
        std::string s = line;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        out.push_back(Display(s));
    }
    return out;
}

nlohmann::json FindingJson(const Finding& f) {
    nlohmann::json j = {{"severity", SeverityName(f.severity)},
                        {"code", f.code},
                        {"message", f.message},
                        {"fix", f.fix}};
    j["line"] = f.line ? nlohmann::json(f.line) : nlohmann::json(nullptr);
    j["column"] = f.line ? nlohmann::json(f.column) : nlohmann::json(nullptr);
    j["cause_line"] = f.cause ? nlohmann::json(f.cause) : nlohmann::json(nullptr);
    // Each edit of the fix: the lines it removes from `line` on, and those it puts there.
    nlohmann::json edits = nlohmann::json::array();
    for (const Edit& e : f.edits) {
        nlohmann::json insert = nlohmann::json::array();
        for (const std::string& l : e.insert) insert.push_back(Display(l));
        edits.push_back({{"line", e.line}, {"remove", e.remove}, {"insert", std::move(insert)}});
    }
    j["edits"] = std::move(edits);
    return j;
}

void WriteCheckJson(const CheckResult& r, std::ostream& out) {
    // The keys below are in sorted order so the stream matches dump(2). The closing brace is
    // written when j goes out of scope at the end of the function.
    JsonObject j(out, 0);
    j.Key("device");
    Put(out, r.device ? nlohmann::json(HostText(r.device->string())) : nlohmann::json(nullptr), 1);
    j.Key("duration_ms");
    // Only a run on a device has a duration.
    const auto ms = [&](std::int64_t v) { return r.device ? nlohmann::json(v) : nlohmann::json(); };
    Put(out,
        {{"shortest", ms(r.plan.minMs)},
         {"longest", ms(r.plan.maxMs)},
         {"expected", ms(r.plan.expectedMs)}},
        1);
    j.Key("file");
    Put(out, r.listFound ? nlohmann::json(HostText(r.list.string())) : nlohmann::json(nullptr), 1);
    j.Key("findings");
    PutArray(out, r.findings.size(), 1, [&](size_t i) { Put(out, FindingJson(r.findings[i]), 2); });
    j.Key("lines");
    PutArray(out, r.lines.size(), 1, [&](size_t i) { Put(out, LineJson(r.lines[i]), 2); });
    j.Key("patch_list");
    // "patch_list" is the same flag that decides whether "file" is null.
    Put(out, r.listFound, 1);
    j.Key("rerun");
    // The re-run is safe exactly when no line is listed as unsafe.
    Put(out, {{"safe", r.rerunUnsafe.empty()}, {"lines", r.rerunUnsafe}}, 1);
    j.Key("schema_version");
    Put(out, kCheckSchemaVersion, 1);
    j.Key("staged");
    Put(out, HostText(r.staged.string()), 1);
    j.Key("summary");
    Put(out,
        {{"errors", r.Count(Severity::Error)},
         {"warnings", r.Count(Severity::Warning)},
         {"infos", r.Count(Severity::Info)}},
        1);
    j.Key("tool");
    Put(out, {{"name", kToolName}, {"version", kToolVersion}}, 1);
}

void PrintCheck(const CheckResult& r, std::ostream& out) {
    out << "staged update: " << HostText(r.staged.string()) << "\n";
    if (r.device) out << "device image:  " << HostText(r.device->string()) << "\n";
    if (!r.listFound) out << "no patch_list.txt\n";

    size_t next = 0;
    auto printFindings = [&](int line) {
        while (next < r.findings.size() && r.findings[next].line == line) {
            const Finding& f = r.findings[next++];
            out << "        " << SeverityName(f.severity) << " [" << f.code << "] " << f.message
                << "\n";
            if (!f.fix.empty()) out << "          fix: " << f.fix << "\n";
        }
    };
    printFindings(0);
    for (const ListLine& l : r.lines) {
        std::string what;
        int pass = l.Pass();
        if (pass >= 0)
            what =
                std::string(pass == PreCopyPass ? "pre-copy   " : "post-copy  ") + LineCallText(l);
        else
            what = std::string("skipped    ") + SkipReason(l.Kind());
        // The number is right-aligned in six columns, and a "+" marks a later piece of the same
        // line.
        out << std::setw(6) << l.number << (l.piece ? "+" : " ") << " " << what << "\n";
        // The first piece's call prints all of that line's findings. The later calls for the same
        // number find none left, because next has already moved past them.
        if (l.piece == 0 || &l == &r.lines.back() || (&l + 1)->number != l.number)
            printFindings(l.number);
    }
    while (next < r.findings.size()) printFindings(r.findings[next].line);

    if (r.device) out << "duration: " << Duration(r.plan.expectedMs) << " on this image\n";
    if (r.rerunUnsafe.empty()) {
        out << "re-run after a cut: safe at every line\n";
    } else {
        out << "re-run after a cut: line(s)";
        for (int n : r.rerunUnsafe) out << " " << n;
        out << " lose or repeat work when a run cut there runs again\n";
    }
    out << r.Count(Severity::Error) << " error(s), " << r.Count(Severity::Warning)
        << " warning(s), " << r.Count(Severity::Info) << " note(s)\n";
}

// maxCalls counts across all steps together. Steps are always kept, even when emptied. With
// maxCalls 5 and steps of 3 and 4 calls, the second step keeps 2, gets "calls_left_out": 2, and
// *leftOut becomes 2.
nlohmann::json PlanJson(const RunPlan& plan, size_t maxCalls, size_t* leftOut) {
    nlohmann::json j;
    j["steps"] = nlohmann::json::array();
    size_t kept = 0, cut = 0;
    for (const Step& s : plan.steps) {
        nlohmann::json step = {{"name", s.name},
                               {"what", s.what},
                               {"duration_ms", DurationJson(s.minMs, s.maxMs, s.expectedMs)}};
        step["calls"] = nlohmann::json::array();
        size_t stepCut = 0;
        for (const Op& op : s.ops) {
            if (kept < maxCalls) {
                step["calls"].push_back(CallJson(op));
                ++kept;
            } else {
                ++stepCut;
            }
        }
        if (stepCut) step["calls_left_out"] = stepCut;
        cut += stepCut;
        j["steps"].push_back(std::move(step));
    }
    // leftOut may be null when the caller does not need the count.
    if (leftOut) *leftOut = cut;
    j["duration_ms"] = DurationJson(plan.minMs, plan.maxMs, plan.expectedMs);
    j["exit_code"] = plan.exitCode;
    j["programs_started"] = plan.started;
    j["windows_closed"] = plan.closed;
    j["changes"] = ChangesJson(plan);
    j["findings"] = nlohmann::json::array();
    for (const Finding& f : plan.findings) j["findings"].push_back(FindingJson(f));
    return j;
}

// Holds the same keys as PlanJson, but in sorted order, streamed and with every call. The step
// objects sit at depth 2 and their keys are sorted too.
void WritePlanJson(const RunPlan& plan, std::ostream& out) {
    JsonObject j(out, 0);
    j.Key("changes");
    Put(out, ChangesJson(plan), 1);
    j.Key("duration_ms");
    Put(out, DurationJson(plan.minMs, plan.maxMs, plan.expectedMs), 1);
    j.Key("exit_code");
    Put(out, plan.exitCode, 1);
    j.Key("findings");
    PutArray(out, plan.findings.size(), 1,
             [&](size_t i) { Put(out, FindingJson(plan.findings[i]), 2); });
    j.Key("programs_started");
    Put(out, plan.started, 1);
    j.Key("steps");
    PutArray(out, plan.steps.size(), 1, [&](size_t s) {
        const Step& step = plan.steps[s];
        JsonObject o(out, 2);
        o.Key("calls");
        PutArray(out, step.ops.size(), 3, [&](size_t i) { Put(out, CallJson(step.ops[i]), 4); });
        o.Key("duration_ms");
        Put(out, DurationJson(step.minMs, step.maxMs, step.expectedMs), 3);
        o.Key("name");
        Put(out, step.name, 3);
        o.Key("what");
        Put(out, step.what, 3);
    });
    j.Key("windows_closed");
    Put(out, plan.closed, 1);
}

void PrintPlan(const RunPlan& plan, std::ostream& out) {
    int number = 0;
    for (const Step& s : plan.steps) {
        out << ++number << ". " << s.name << ": " << s.what << " (" << Duration(s.expectedMs)
            << ")\n";
        int newFiles = 0, replaced = 0;
        std::uint64_t bytes = 0;
        for (const Op& op : s.ops) {
            out << "   ";
            if (op.line) out << "line " << op.line << ": ";
            out << op.effect << "\n";
            for (const std::string& line : LogText(op)) out << "      log: " << line << "\n";
            // Only copies with a nonzero result are counted, as replaced or as new depending on
            // op.replaces, with their bytes summed.
            if (op.copy && op.result != 0) {
                (op.replaces ? replaced : newFiles)++;
                bytes += op.bytes;
            }
        }
        if (newFiles + replaced)
            out << "   " << newFiles << " new, " << replaced << " replaced, " << bytes
                << " bytes\n";
    }
    out << "duration: " << Duration(plan.expectedMs) << " on the run's clock\n";
    for (const std::string& p : plan.started) out << "started: " << HostText(p) << "\n";
    for (const std::string& t : plan.closed) out << "closed: " << HostText(t) << "\n";
    size_t added = 0, removed = 0, changed = 0;
    for (const DeviceChange& c : plan.changes)
        (c.what == "added" ? added : c.what == "removed" ? removed : changed)++;
    out << "device: " << added << " added, " << changed << " changed, " << removed
        << " removed (outside the log folder)\n";
    // Only an exit code other than 1 is printed.
    if (plan.exitCode != 1) out << "the run ended with " << plan.exitCode << "\n";
    for (const Finding& f : plan.findings)
        out << SeverityName(f.severity) << " [" << f.code << "]"
            << (f.line ? " line " + std::to_string(f.line) : std::string()) << ": " << f.message
            << "\n";
}

}  // namespace update_tool
