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
#include "report.h"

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

// The hidden and system attributes of the copy are those of the image, or the copy fails: a
// scratch device without them would take copies that the device refuses.
void KeepAttributes(const fs::path& from, const fs::path& to) {
    if (!CopyKeptAttributes(from, to))
        throw fs::filesystem_error("cannot keep the hidden and system attributes", from, to,
                                   std::make_error_code(std::errc::operation_not_supported));
}

// A copy of the image that keeps permission bits (read-only files stay read-only), the hidden
// and system attributes, and links.
void CopyImage(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        fs::path target = to / fs::relative(it->path(), from);
        fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) {
            fs::copy_symlink(it->path(), target, ec);
            it.disable_recursion_pending();
        } else if (fs::is_directory(st)) {
            fs::create_directory(target);
            KeepAttributes(it->path(), target);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
            // Before the permissions: a read-only file takes no attribute from anyone but root.
            KeepAttributes(it->path(), target);
            fs::permissions(target, st.permissions());
            fs::last_write_time(target, fs::last_write_time(it->path()));
        }
    }
    // Folder permissions last, once their contents are in.
    for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory() && !it->is_symlink())
            fs::permissions(to / fs::relative(it->path(), from), it->status().permissions(), ec);
}

void RemoveTree(const fs::path& root) {
    std::error_code ec;
    // Read-only folders would keep their contents.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                             ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

struct LogLine {
    std::string bytes;  // the message part, code page 949
    std::int64_t atMs;  // when the tool saw it, from the start of the run
    std::string stamp;  // the device's own stamp
};

// Reads the new lines of the hourly log files since the last call.
class LogWatch {
  public:
    explicit LogWatch(fs::path folder) : folder_(std::move(folder)) {}
    void Poll(std::int64_t nowMs) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder_, ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            std::string text = Slurp(f);
            size_t& done = offsets_[f.filename().string()];
            size_t end;
            while ((end = text.find("\r\n", done)) != std::string::npos) {
                std::string entry = text.substr(done, end - done);
                done = end + 2;
                LogLine line;
                line.atMs = nowMs;
                line.stamp = entry.substr(0, std::min(entry.size(), kStampSize - 10));
                line.bytes = entry.size() >= kStampSize ? entry.substr(kStampSize) : entry;
                lines.push_back(line);
            }
        }
    }
    std::vector<LogLine> lines;

  private:
    fs::path folder_;
    std::map<std::string, size_t> offsets_;
};

// Processes the run started that are still there: their environment names the scratch root.
std::vector<std::pair<pid_t, std::string>> ProcessesOf(const fs::path& scratch) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::string want = "CE_ROOT=" + scratch.string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string env = Slurp(e.path() / "environ");
        size_t at = 0;
        bool match = false;
        while (at < env.size() && !match) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            match = env.compare(at, end - at, want) == 0;
            at = end + 1;
        }
        if (!match) continue;
        std::string cmd = Slurp(e.path() / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out.emplace_back(static_cast<pid_t>(std::stol(name)), cmd);
    }
    return out;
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
      << (j["image_unchanged"].get<bool>() ? "ok\">unchanged" : "bad\">CHANGED") << "</td></tr>"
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
    std::error_code ec;
    if (!fs::is_directory(o.root, ec))
        throw UnusableInput("the device image " + o.root.string() + " is not a folder");
    fs::path updater = o.updater.empty() ? UpdaterBeside() : o.updater;
    if (access(updater.c_str(), X_OK) != 0)
        throw UnusableInput("no Updater to run at " + updater.string());
    fs::path root = fs::canonical(o.root);
    fs::create_directories(o.out, ec);
    fs::path out = fs::canonical(o.out, ec);
    if (ec) throw UnusableInput("cannot create " + o.out.string());
    if (out == root || out.string().rfind(root.string() + "/", 0) == 0)
        throw UnusableInput("the report cannot go inside the device image");

    // The plan, from the image as it is.
    CheckResult planned = CheckUpdate(root / "ResidentFlash" / "Update", root);
    std::map<std::string, Item> before = Snapshot(root);

    char scratchName[] = "/tmp/update-tool-XXXXXX";
    if (!mkdtemp(scratchName)) throw UnusableInput("cannot create a scratch folder");
    fs::path scratch = fs::path(scratchName) / "device";
    CopyImage(root, scratch);

    fs::path frames = out / "frames";
    fs::remove_all(frames, ec);
    fs::create_directories(frames);
    fs::path trace = out / "trace.txt", debug = out / "debug.txt",
             output = out / "updater-output.txt";
    for (const fs::path& p : {trace, debug, output}) fs::remove(p, ec);
    fs::create_directories(scratch / "ResidentFlash" / "Log", ec);

    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        setenv("CE_ROOT", scratch.c_str(), 1);
        setenv("CE_DISPLAY", "headless", 1);
        setenv("CE_FRAMES", frames.c_str(), 1);
        setenv("CE_TRACE", trace.c_str(), 1);
        setenv("CE_DEBUG_OUT", debug.c_str(), 1);
        if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(updater.c_str(), updater.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) throw UnusableInput("cannot start the Updater");
    setpgid(pid, pid);

    LogWatch watch(scratch / "ResidentFlash" / "Log");
    int status = 0;
    bool timedOut = false;
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    for (;;) {
        watch.Poll(elapsed());
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (elapsed() > o.timeoutSeconds * 1000LL) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            break;
        }
        // The tool watches the log as it grows to time each line; 10 ms is its resolution.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::int64_t runMs = elapsed();
    watch.Poll(runMs);

    // The programs the run started live on; they belong to the scratch device and end with it.
    nlohmann::json started = nlohmann::json::array();
    for (const auto& [p, cmd] : ProcessesOf(scratch)) {
        started.push_back(cmd + " (pid " + std::to_string(p) + ", ended by the rehearsal)");
        kill(p, SIGKILL);  // a device program ignores the host's other signals
    }

    nlohmann::json j;
    j["image"] = root.string();
    int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    j["run"] = {
        {"updater", updater.string()},
        {"exit_code", exitCode},
        {"ms", runMs},
        {"ended", timedOut
                      ? "timed out after " + std::to_string(o.timeoutSeconds) + " s and was ended"
                  : WIFEXITED(status) ? "exit code " + std::to_string(exitCode)
                                      : "killed by signal " + std::to_string(WTERMSIG(status))}};
    j["programs_started"] = started;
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

    // What changed on the scratch device.
    std::map<std::string, Item> after = Snapshot(scratch);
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
        if (path.rfind("ResidentFlash/Log/", 0) == 0)
            j["tree"].push_back(
                {{"change", "log"}, {"path", path}, {"before", nullptr}, {"after", item.size}});

    // The frames: every distinct picture once, in the order it first appeared.
    std::vector<fs::path> frameFiles;
    for (const auto& e : fs::directory_iterator(frames, ec)) frameFiles.push_back(e.path());
    std::sort(frameFiles.begin(), frameFiles.end());
    std::vector<std::string> pictures;
    std::map<std::size_t, size_t> distinct;
    nlohmann::json frameList = nlohmann::json::array();
    for (const fs::path& f : frameFiles) {
        std::string bytes = Slurp(f);
        std::size_t h = std::hash<std::string>()(bytes);
        auto it = distinct.find(h);
        if (it == distinct.end()) {
            distinct[h] = frameList.size();
            frameList.push_back({{"first", f.filename().string()}, {"times", 1}});
            pictures.push_back(Base64(bytes));
        } else {
            frameList[it->second]["times"] = frameList[it->second]["times"].get<int>() + 1;
        }
    }
    j["frames"] = {
        {"count", frameFiles.size()}, {"folder", frames.string()}, {"distinct", frameList}};
    j["trace"] = Slurp(trace);
    j["debug"] = Slurp(debug);
    j["output"] = Slurp(output);

    std::map<std::string, Item> imageAfter = Snapshot(root);
    bool unchanged = imageAfter.size() == before.size() &&
                     std::equal(before.begin(), before.end(), imageAfter.begin(),
                                [](const auto& a, const auto& b) {
                                    return a.first == b.first && a.second.hash == b.second.hash &&
                                           a.second.size == b.second.size &&
                                           a.second.perms == b.second.perms;
                                });
    j["image_unchanged"] = unchanged;
    RemoveTree(fs::path(scratchName));

    RehearseResult r;
    r.html = out / "report.html";
    std::ofstream(r.html, std::ios::binary) << Html(j, pictures);
    std::ofstream(out / "report.json", std::ios::binary) << j.dump(2) << "\n";
    j["report"] = {{"html", r.html.string()}, {"json", (out / "report.json").string()}};
    r.json = j;
    bool ran = !timedOut && WIFEXITED(status) && exitCode == 0;
    r.exitStatus = !ran || !unchanged ? 2 : j["against_plan"]["as_planned"].get<bool>() ? 0 : 1;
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
        << "device image: " << (j["image_unchanged"].get<bool>() ? "unchanged" : "CHANGED") << "\n"
        << "report: " << r.html.string() << "\n";
}

}  // namespace update_tool
