#include "rehearse.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <sstream>
#include <thread>

#include "check.h"
#include "device_text.h"
#include "host_attributes.h"
#include "files/device_lookup.h"
#include "host_tree.h"
#include "report.h"
#include "report_folder.h"
#include "sandbox.h"
#include "stop.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace update_tool {

namespace {

constexpr size_t kStampSize = 29;  // "YYYY/MM/DD hh:mm:ss [Updater]"

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Item {
    bool folder = false;
    std::uintmax_t size = 0;
    std::size_t hash = 0;
    fs::perms perms = fs::perms::none;
};

// Every file and folder below root, by its relative path, with a hash of its bytes.
std::map<std::string, Item> Snapshot(const fs::path& root) {
    std::map<std::string, Item> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::file_status st = it->symlink_status(ec);
        Item item;
        item.perms = st.permissions();
        if (fs::is_directory(st)) {
            item.folder = true;
        } else if (fs::is_regular_file(st)) {
            item.size = it->file_size(ec);
            item.hash = std::hash<std::string>()(Slurp(it->path()));
        } else {
            continue;
        }
        out[fs::relative(it->path(), root, ec).generic_string()] = item;
    }
    return out;
}

struct LogLine {
    std::string bytes;  // the message part, code page 949
    std::int64_t atMs;  // when the tool saw it, from the start of the run
    std::string stamp;  // the device's own stamp
};

// The date and time an entry begins with, or "" where it begins with anything else.
std::string StampOf(const std::string& entry) {
    constexpr size_t kDateTime = kStampSize - 10;  // "YYYY/MM/DD hh:mm:ss"
    if (entry.size() < kDateTime) return "";
    std::string stamp = entry.substr(0, kDateTime);
    for (char c : stamp)
        if (!(c >= '0' && c <= '9') && c != '/' && c != ':' && c != ' ') return "";
    return stamp;
}

// Reads the lines the run adds to the hourly log files, found as the device finds them (links
// resolved inside the device). What a file held before the run is an earlier run's: only what
// comes after it is read.
class LogWatch {
  public:
    LogWatch(int device, std::string folder) : device_(device), folder_(std::move(folder)) {
        for (const std::string& name : Names()) {
            struct stat st {};
            ce::base::UniqueFd fd(ce::files::OpenFileInRoot(
                device_, ce::files::JoinRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
            if (fd.Valid()) files_[name].done = st.st_size;
        }
    }

    void Poll(std::int64_t nowMs) {
        std::vector<std::string> names = Names();
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            struct stat st {};
            ce::base::UniqueFd fd(ce::files::OpenFileInRoot(
                device_, ce::files::JoinRel(folder_, name), O_RDONLY | O_CLOEXEC, 0, &st));
            if (!fd.Valid()) continue;
            File& f = files_[name];
            if (st.st_size < f.done) f.done = st.st_size;  // cut short: what follows is new
            char buffer[65536];
            ssize_t n;
            while ((n = ::pread(fd.Get(), buffer, sizeof buffer, f.done)) > 0) {
                f.pending.append(buffer, static_cast<size_t>(n));
                f.done += n;
            }
            size_t at = 0, end;
            while ((end = f.pending.find("\r\n", at)) != std::string::npos) {
                std::string entry = f.pending.substr(at, end - at);
                at = end + 2;
                LogLine line;
                line.atMs = nowMs;
                line.stamp = StampOf(entry);
                line.bytes = entry.size() >= kStampSize ? entry.substr(kStampSize) : entry;
                lines.push_back(line);
            }
            f.pending.erase(0, at);
        }
    }
    std::vector<LogLine> lines;

  private:
    struct File {
        off_t done = 0;
        std::string pending;  // the start of an entry not ended yet
    };

    std::vector<std::string> Names() const {
        ce::base::UniqueFd folder(
            ce::files::OpenInRoot(device_, folder_, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder.Valid() ? NamesIn(folder.Get()) : std::vector<std::string>();
    }

    int device_;
    std::string folder_;
    std::map<std::string, File> files_;
};

// The device's log folder in the copy, made where the image has none, as the device finds it;
// its path below the device's root.
std::string LogFolder(int device) {
    std::string rel;
    for (const char* name : {"ResidentFlash", "Log"}) {
        ce::base::UniqueFd folder(ce::files::OpenInRoot(device, rel.empty() ? "." : rel,
                                                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.Valid()) return "";
        std::string found = ce::files::FindName(folder.Get(), name);
        if (found.empty()) {
            ::mkdirat(folder.Get(), name, 0755);
            found = name;
        }
        rel = ce::files::JoinRel(rel, found);
    }
    return rel;
}

fs::path UpdaterBeside() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path() / "Updater";
}

// Longest common subsequence of expected and actual lines: pairs of indexes that match.
std::vector<std::pair<int, int>> Align(const std::vector<std::string>& a,
                                       const std::vector<std::string>& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::pair<int, int>> out;
    if (n * m > 16'000'000) return out;  // too long to align; every line shows as is
    std::vector<std::vector<int>> t(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    size_t i = 0, j = 0;
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            out.emplace_back(static_cast<int>(i++), static_cast<int>(j++));
        } else if (t[i + 1][j] >= t[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

std::string Base64(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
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

std::string Html(const nlohmann::json& j, const std::vector<std::string>& framePictures) {
    std::ostringstream h;
    auto esc = [](const nlohmann::json& v) {
        return HtmlEscape(v.is_string() ? v.get<std::string>() : v.dump());
    };
    h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Rehearsal of the update</title><style>"
         "body{font-family:sans-serif;margin:24px;color:#1d2733;background:#f6f8fb}"
         "h1{font-size:22px}h2{font-size:17px;margin-top:28px;border-bottom:1px solid #c8d2de}"
         "table{border-collapse:collapse;font-size:13px;background:#fff}"
         "td,th{border:1px solid #d5dde7;padding:3px 8px;text-align:left;vertical-align:top}"
         "td:first-child{white-space:nowrap}"
         "th{background:#e8eef5}code,pre{font-family:monospace;font-size:12px}"
         "pre{background:#fff;border:1px solid #d5dde7;padding:8px;overflow-x:auto}"
         ".ok{color:#1f7a34}.bad{color:#b3261e;font-weight:bold}.note{color:#8a5a00}"
         ".missing{background:#fde8e6}.extra{background:#fff4d6}"
         ".frames img{width:400px;height:240px;margin:4px;border:1px solid #888}"
         "</style></head><body>\n";
    h << "<h1>Rehearsal of the update on " << esc(j["image"]) << "</h1>\n";
    const auto& run = j["run"];
    h << "<table><tr><th>Updater</th><td>" << esc(run["updater"]) << "</td></tr>"
      << "<tr><th>ended</th><td class=\"" << (run["exit_code"] == 0 ? "ok" : "bad") << "\">"
      << esc(run["ended"]) << "</td></tr>"
      << "<tr><th>took</th><td>" << Duration(run["ms"].get<std::int64_t>()) << " (planned "
      << Duration(j["plan"]["duration_ms"]["expected"].get<std::int64_t>()) << ")</td></tr>"
      << "<tr><th>against the plan</th><td class=\""
      << (j["against_plan"]["as_planned"].get<bool>() ? "ok\">as planned" : "bad\">differs") << ": "
      << j["against_plan"]["matched"] << " log lines as planned, "
      << j["against_plan"]["missing"].size() << " missing, "
      << j["against_plan"]["unexpected"].size() << " unexpected</td></tr>"
      << "<tr><th>device image</th><td class=\""
      << (j["image_unchanged"].is_null()     ? "bad\">not compared: out of time"
          : j["image_unchanged"].get<bool>() ? "ok\">unchanged"
                                             : "bad\">CHANGED")
      << "</td></tr>"
      << "<tr><th>programs started</th><td>";
    for (const auto& p : j["programs_started"]) h << esc(p) << "<br>";
    h << "</td></tr></table>\n";

    h << "<h2>Steps</h2><table><tr><th>step</th><th>planned</th><th>took</th><th>log "
         "lines</th></tr>";
    for (const auto& s : j["steps"])
        h << "<tr><td>" << esc(s["name"]) << "</td><td>"
          << Duration(s["planned_ms"].get<std::int64_t>()) << "</td><td>"
          << (s["ms"].is_null() ? "-" : Duration(s["ms"].get<std::int64_t>())) << "</td><td>"
          << s["lines"] << "</td></tr>";
    h << "</table>\n";

    h << "<h2>Progress screen</h2><p>" << j["frames"]["count"]
      << " frames saved; the different pictures, in the order they first appeared:</p>"
         "<div class=\"frames\">";
    for (size_t i = 0; i < framePictures.size(); ++i)
        h << "<figure style=\"display:inline-block;margin:0\"><img alt=\"frame "
          << esc(j["frames"]["distinct"][i]["first"]) << "\" src=\"data:image/png;base64,"
          << framePictures[i] << "\"><figcaption>" << esc(j["frames"]["distinct"][i]["first"])
          << ", shown " << j["frames"]["distinct"][i]["times"] << " time(s)</figcaption></figure>";
    h << "</div>\n";

    h << "<h2>Commands and their results</h2><table><tr><th>time</th><th>step</th><th>log line "
         "(code page 949 shown as UTF-8)</th><th>against the plan</th></tr>";
    for (const auto& l : j["log"]) {
        std::string state = l["planned"].get<bool>() ? "ok" : "extra";
        h << "<tr class=\"" << (state == "ok" ? "" : "extra") << "\"><td>+"
          << Duration(l["ms"].get<std::int64_t>()) << "</td><td>" << esc(l["step"])
          << "</td><td><code>" << esc(l["text"]) << "</code></td><td class=\""
          << (state == "ok" ? "ok\">as planned" : "note\">not planned") << "</td></tr>";
    }
    for (const auto& m : j["against_plan"]["missing"])
        h << "<tr class=\"missing\"><td></td><td>" << esc(m["step"]) << "</td><td><code>"
          << esc(m["text"]) << "</code></td><td class=\"bad\">planned, not logged</td></tr>";
    h << "</table>\n";

    h << "<h2>Tree differences</h2><table><tr><th>change</th><th>path</th><th>bytes "
         "before</th><th>bytes after</th></tr>";
    for (const auto& d : j["tree"])
        h << "<tr><td>" << esc(d["change"]) << "</td><td><code>" << esc(d["path"])
          << "</code></td><td>" << (d["before"].is_null() ? "" : d["before"].dump()) << "</td><td>"
          << (d["after"].is_null() ? "" : d["after"].dump()) << "</td></tr>";
    h << "</table>\n";

    if (!j["copy"]["left_out"].empty()) {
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
    h << "<h2>Trace of system calls</h2><pre>" << esc(j["trace"]) << "</pre>";
    h << "<h2>Output of the Updater</h2><pre>" << esc(j["output"]) << "</pre>";
    h << "</body></html>\n";
    return h.str();
}

}  // namespace

RehearseResult Rehearse(const RehearseOptions& o) {
    // The time given holds for the whole command: the copy, the run and the report.
    const Deadline deadline{std::chrono::seconds(o.timeoutSeconds)};
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    fs::path updater = fs::absolute(o.updater.empty() ? UpdaterBeside() : o.updater, ec);
    if (access(updater.c_str(), X_OK) != 0)
        throw UnusableInput("no Updater to run at " + updater.string());
    fs::path root = fs::canonical(o.root);
    ce::base::UniqueFd image(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat imageId {};
    if (!image.Valid() || ::fstat(image.Get(), &imageId) != 0)
        throw UnusableInput("cannot open the device image " + root.string());
    ReportFolder report(o.out, root, imageId);
    fs::path out = report.Path();
    if (Within(fs::temp_directory_path(ec), imageId))
        throw UnusableInput("the temporary folder " + fs::temp_directory_path(ec).string() +
                            " lies inside the device image");

    // The scratch area: the copy of the image (the device the Updater runs on), the frames and
    // the Updater's outputs. It goes, with everything in it, however the command ends.
    ScratchArea scratchArea;
    const fs::path scratch = scratchArea.Path() / "device";
    const fs::path frames = scratchArea.Path() / "frames";
    auto makeFile = [&](const char* name) {
        ce::base::UniqueFd fd(::openat(scratchArea.Fd(), name,
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.Valid()) throw UnusableInput("cannot make " + (scratchArea.Path() / name).string());
        return fd;
    };
    ce::base::UniqueFd trace = makeFile("trace.txt"), debug = makeFile("debug.txt"),
                       output = makeFile("updater-output.txt");
    if (::mkdirat(scratchArea.Fd(), "device", 0755) != 0 ||
        ::mkdirat(scratchArea.Fd(), "frames", 0755) != 0)
        throw UnusableInput("cannot make the scratch folders in " + scratchArea.Path().string());
    ce::base::UniqueFd device(
        ::openat(scratchArea.Fd(), "device", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        framesFd(
            ::openat(scratchArea.Fd(), "frames", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!device.Valid() || !framesFd.Valid())
        throw UnusableInput("cannot open the scratch folders in " + scratchArea.Path().string());

    // The Updater and every program it starts run confined: the scratch area is the one folder
    // they can change.
    SandboxSpec spec;
    spec.writable = scratchArea.Path();
    spec.readable = {updater.parent_path()};
    spec.workingFolder = scratch;
    spec.program = updater;
    spec.output = output.Get();
    spec.environment = {{"CE_ROOT", scratch.string()},
                        {"CE_DISPLAY", "headless"},
                        {"CE_FRAMES", frames.string()},
                        {"CE_TRACE", (scratchArea.Path() / "trace.txt").string()},
                        {"CE_DEBUG_OUT", (scratchArea.Path() / "debug.txt").string()}};
    if (!getenv("SDL_AUDIODRIVER")) spec.environment.push_back({"SDL_AUDIODRIVER", "dummy"});
    Sandbox::Probe(spec);

    // The plan, from the image as it is.
    deadline.Check("reading the plan");
    CheckResult planned = CheckUpdate(root / "ResidentFlash" / "Update", root);
    deadline.Check("reading the device image");
    std::map<std::string, Item> before = Snapshot(root);
    std::vector<CopyNote> leftOut = CopyTree(image.Get(), device.Get(), deadline);
    image.Reset();
    const std::string logFolder = LogFolder(device.Get());
    LogWatch watch(device.Get(), logFolder);

    Sandbox sandbox;
    auto start = Clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    sandbox.Start(spec);
    Sandbox::State state = Sandbox::State::Running;
    bool timedOut = false;
    for (;;) {
        watch.Poll(elapsed());
        // The tool watches the log as it grows to time each line; 10 ms is its resolution.
        state = sandbox.Wait(std::chrono::milliseconds(10));
        if (state != Sandbox::State::Running) break;
        ThrowIfInterrupted();
        if (deadline.Passed()) {
            timedOut = true;
            break;
        }
    }
    std::int64_t runMs = elapsed();
    watch.Poll(runMs);

    // The programs the run started live on; they belong to the scratch device and end with it.
    nlohmann::json started = nlohmann::json::array();
    for (const auto& [p, cmd] : sandbox.Processes())
        started.push_back(cmd + " (pid " + std::to_string(p) + ", ended by the rehearsal)");
    if (!sandbox.End())
        throw UnusableInput("the sandbox of the rehearsal did not end when told to");
    const int status = sandbox.Status();
    const bool ended = state == Sandbox::State::Ended;

    nlohmann::json j;
    j["image"] = root.string();
    int exitCode = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    j["run"] = {
        {"updater", updater.string()},
        {"exit_code", exitCode},
        {"ms", runMs},
        {"ended", timedOut
                      ? "timed out after " + std::to_string(o.timeoutSeconds) + " s and was ended"
                  : !ended            ? std::string("the sandbox went before the Updater ended")
                  : WIFEXITED(status) ? "exit code " + std::to_string(exitCode)
                                      : "killed by signal " + std::to_string(WTERMSIG(status))}};
    j["programs_started"] = started;
    j["copy"] = {{"left_out", nlohmann::json::array()}};
    for (const CopyNote& n : leftOut)
        j["copy"]["left_out"].push_back({{"path", n.path}, {"reason", n.reason}});
    j["plan"] = PlanJson(planned.plan);
    j["findings"] = nlohmann::json::array();
    for (const Finding& f : planned.findings) j["findings"].push_back(FindingJson(f));

    // The log against the plan: the banners are the window's, every other line is planned.
    std::vector<std::string> expected, expectedStep;
    for (const Step& s : planned.plan.steps) {
        std::vector<const Op*> ops;
        for (const Op& op : s.ops) ops.push_back(&op);
        // Copies go in the order the file system lists the folder; follow the log's order.
        if (s.name.find("copy") != std::string::npos && s.name != "pre-copy pass") {
            std::map<std::string, size_t> seenAt;
            for (size_t i = 0; i < watch.lines.size(); ++i) seenAt.emplace(watch.lines[i].bytes, i);
            auto position = [&](const Op* op) {
                if (op->log.empty()) return watch.lines.size();
                auto it = seenAt.find(Trimmed(op->log[0]));
                return it == seenAt.end() ? watch.lines.size() : it->second;
            };
            std::stable_sort(ops.begin(), ops.end(), [&](const Op* a, const Op* b) {
                if (a->call == "CPatchList::CopyFilesFolder2Folder") return false;
                if (b->call == "CPatchList::CopyFilesFolder2Folder") return true;
                return position(a) < position(b);
            });
        }
        for (const Op* op : ops)
            for (const std::string& l : op->log) {
                expected.push_back(Trimmed(l));
                expectedStep.push_back(s.name);
            }
    }
    std::vector<std::string> actual;
    std::vector<size_t> actualIndex;
    for (size_t i = 0; i < watch.lines.size(); ++i) {
        const std::string& b = watch.lines[i].bytes;
        if (b.find("Updater Start") != std::string::npos ||
            b.find("Updater End") != std::string::npos ||
            b.find_first_not_of('#') == std::string::npos)
            continue;
        actual.push_back(b);
        actualIndex.push_back(i);
    }
    auto pairs = Align(expected, actual);
    std::vector<int> stepOfActual(actual.size(), -1);
    std::vector<bool> plannedActual(actual.size(), false), matchedExpected(expected.size(), false);
    for (auto [e, a] : pairs) {
        plannedActual[a] = true;
        matchedExpected[e] = true;
    }
    std::map<std::string, int> stepIndex;
    for (size_t i = 0; i < planned.plan.steps.size(); ++i)
        stepIndex[planned.plan.steps[i].name] = static_cast<int>(i);
    for (auto [e, a] : pairs) stepOfActual[a] = stepIndex[expectedStep[e]];
    int last = 0;
    for (int& s : stepOfActual) s = s < 0 ? last : (last = s);

    j["log"] = nlohmann::json::array();
    std::vector<std::int64_t> stepFirst(planned.plan.steps.size(), -1),
        stepLast(planned.plan.steps.size(), -1);
    std::vector<int> stepLines(planned.plan.steps.size(), 0);
    size_t k = 0;
    for (size_t i = 0; i < watch.lines.size(); ++i) {
        const LogLine& l = watch.lines[i];
        nlohmann::json line = {{"ms", l.atMs}, {"stamp", l.stamp}, {"text", Display(l.bytes)}};
        if (k < actualIndex.size() && actualIndex[k] == i) {
            int s = stepOfActual[k];
            line["step"] = planned.plan.steps[s].name;
            line["planned"] = static_cast<bool>(plannedActual[k]);
            if (stepFirst[s] < 0) stepFirst[s] = l.atMs;
            stepLast[s] = l.atMs;
            ++stepLines[s];
            ++k;
        } else {
            line["step"] = "progress window";
            line["planned"] = true;
        }
        j["log"].push_back(line);
    }
    nlohmann::json missing = nlohmann::json::array(), unexpected = nlohmann::json::array();
    for (size_t e = 0; e < expected.size(); ++e)
        if (!matchedExpected[e])
            missing.push_back({{"step", expectedStep[e]}, {"text", Display(expected[e])}});
    for (size_t a = 0; a < actual.size(); ++a)
        if (!plannedActual[a]) unexpected.push_back(Display(actual[a]));
    j["against_plan"] = {{"matched", pairs.size()},
                         {"missing", missing},
                         {"unexpected", unexpected},
                         {"as_planned", missing.empty() && unexpected.empty()}};

    // A step took from the end of the one before to its own last line.
    j["steps"] = nlohmann::json::array();
    std::int64_t previous = 0;
    for (size_t s = 0; s < planned.plan.steps.size(); ++s) {
        nlohmann::json step = {{"name", planned.plan.steps[s].name},
                               {"planned_ms", planned.plan.steps[s].expectedMs},
                               {"lines", stepLines[s]}};
        if (stepLast[s] >= 0) {
            step["ms"] = stepLast[s] - previous;
            previous = stepLast[s];
        } else {
            step["ms"] = nullptr;
        }
        j["steps"].push_back(step);
    }

    // Past the time given, what was gathered is reported as it is: the trees are not read again.
    const bool outOfTime = deadline.Passed();
    j["out_of_time"] = outOfTime;
    ThrowIfInterrupted();

    // What changed on the scratch device.
    std::map<std::string, Item> after = outOfTime ? before : Snapshot(scratch);
    j["tree"] = nlohmann::json::array();
    for (const auto& [path, item] : after) {
        if (path.rfind("ResidentFlash/Log/", 0) == 0) continue;
        auto it = before.find(path);
        if (it == before.end()) {
            j["tree"].push_back(
                {{"change", item.folder ? "added folder" : "added"},
                 {"path", path},
                 {"before", nullptr},
                 {"after", item.folder ? nlohmann::json(nullptr) : nlohmann::json(item.size)}});
        } else if (!item.folder && (it->second.hash != item.hash || it->second.size != item.size)) {
            j["tree"].push_back({{"change", "replaced"},
                                 {"path", path},
                                 {"before", it->second.size},
                                 {"after", item.size}});
        }
    }
    for (const auto& [path, item] : before)
        if (!after.count(path))
            j["tree"].push_back(
                {{"change", item.folder ? "removed folder" : "removed"},
                 {"path", path},
                 {"before", item.folder ? nlohmann::json(nullptr) : nlohmann::json(item.size)},
                 {"after", nullptr}});
    for (const auto& [path, item] : after)
        if (path.rfind("ResidentFlash/Log/", 0) == 0 && !outOfTime)
            j["tree"].push_back(
                {{"change", "log"}, {"path", path}, {"before", nullptr}, {"after", item.size}});
    ThrowIfInterrupted();

    // The frames: every distinct picture once, in the order it first appeared.
    std::vector<std::string> pictures;
    std::map<std::size_t, size_t> distinct;
    nlohmann::json frameList = nlohmann::json::array();
    size_t frameCount = 0;
    report.TakeFrames(framesFd.Get(), [&](const std::string& name, const std::string& bytes) {
        ++frameCount;
        std::size_t h = std::hash<std::string>()(bytes);
        auto it = distinct.find(h);
        if (it == distinct.end()) {
            distinct[h] = frameList.size();
            frameList.push_back({{"first", name}, {"times", 1}});
            pictures.push_back(Base64(bytes));
        } else {
            frameList[it->second]["times"] = frameList[it->second]["times"].get<int>() + 1;
        }
    });
    j["frames"] = {
        {"count", frameCount}, {"folder", report.FramesPath().string()}, {"distinct", frameList}};
    j["trace"] = ReadAll(trace.Get());
    j["debug"] = ReadAll(debug.Get());
    j["output"] = ReadAll(output.Get());
    ThrowIfInterrupted();

    // The image is only ever read; this says so from the image itself.
    if (outOfTime || deadline.Passed()) {
        j["image_unchanged"] = nullptr;
    } else {
        std::map<std::string, Item> imageAfter = Snapshot(root);
        j["image_unchanged"] =
            imageAfter.size() == before.size() &&
            std::equal(
                before.begin(), before.end(), imageAfter.begin(), [](const auto& a, const auto& b) {
                    return a.first == b.first && a.second.hash == b.second.hash &&
                           a.second.size == b.second.size && a.second.perms == b.second.perms;
                });
    }
    const bool unchanged = j["image_unchanged"] == true;
    ThrowIfInterrupted();

    RehearseResult r;
    r.html = out / "report.html";
    report.Publish(Html(j, pictures), j.dump(2) + "\n");
    j["report"] = {{"html", r.html.string()}, {"json", (out / "report.json").string()}};
    r.json = j;
    bool ran = !timedOut && ended && WIFEXITED(status) && exitCode == 0;
    r.exitStatus = !ran || !unchanged || deadline.Passed()       ? 2
                   : j["against_plan"]["as_planned"].get<bool>() ? 0
                                                                 : 1;
    return r;
}

void PrintRehearsal(const RehearseResult& r, std::ostream& out) {
    const auto& j = r.json;
    out << "rehearsal of " << j["image"].get<std::string>() << "\n"
        << "run: " << j["run"]["ended"].get<std::string>() << " after "
        << Duration(j["run"]["ms"].get<std::int64_t>()) << "\n"
        << "against the plan: " << j["against_plan"]["matched"] << " log lines as planned, "
        << j["against_plan"]["missing"].size() << " missing, "
        << j["against_plan"]["unexpected"].size() << " unexpected\n";
    for (const auto& m : j["against_plan"]["missing"])
        out << "  missing (" << m["step"].get<std::string>()
            << "): " << m["text"].get<std::string>() << "\n";
    for (const auto& u : j["against_plan"]["unexpected"])
        out << "  unexpected: " << u.get<std::string>() << "\n";
    for (const auto& s : j["steps"])
        out << "  " << s["name"].get<std::string>() << ": "
            << (s["ms"].is_null() ? std::string("-") : Duration(s["ms"].get<std::int64_t>()))
            << "\n";
    out << "tree: " << j["tree"].size() << " change(s); frames: " << j["frames"]["count"] << " ("
        << j["frames"]["distinct"].size() << " distinct)\n"
        << "device image: "
        << (j["image_unchanged"].is_null()     ? "not compared: out of time"
            : j["image_unchanged"].get<bool>() ? "unchanged"
                                               : "CHANGED")
        << "\n";
    if (!j["copy"]["left_out"].empty())
        out << "copy: " << j["copy"]["left_out"].size()
            << " entries of the image left out (see the report)\n";
    if (j["out_of_time"].get<bool>())
        out << "out of time: the report holds what was gathered until then\n";
    out << "report: " << r.html.string() << "\n";
}

}  // namespace update_tool
