#include "formats.h"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "checks/edits.h"
#include "checks/registry.h"
#include "device_text.h"
#include "version.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// GCC's own colours, so that a terminal shows the check as it shows a compiler.
constexpr char kBold[] = "\033[01m";
constexpr char kReset[] = "\033[m";

const char* GccSeverity(Severity s) {
    return s == Severity::Error ? "error" : s == Severity::Warning ? "warning" : "note";
}
const char* SeverityColour(Severity s) {
    return s == Severity::Error     ? "\033[01;31m"
           : s == Severity::Warning ? "\033[01;35m"
                                    : "\033[01;36m";
}
const char* SarifLevel(Severity s) {
    return s == Severity::Error ? "error" : s == Severity::Warning ? "warning" : "note";
}

// The text of a physical line as the pass saw its first read, for people.
std::string LineText(const CheckResult& r, int number) {
    for (const ListLine& l : r.lines) {
        if (l.number != number || l.piece != 0) continue;
        std::string s = l.seen;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (s.size() > 100) s = s.substr(0, 97) + "...";
        return Display(s);
    }
    return "";
}

std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A URI's path: every byte but the unreserved ones and "/" percent-encoded.
std::string UriPath(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<Format> FormatNamed(const std::string& name) {
    if (name == "text") return Format::Text;
    if (name == "json") return Format::Json;
    if (name == "sarif") return Format::Sarif;
    return std::nullopt;
}

bool WantColour(int fd) {
    const char* noColour = std::getenv("NO_COLOR");
    return isatty(fd) && !(noColour && *noColour);
}

std::string ReportedFile(const CheckResult& r) {
    return HostText((r.listFound ? r.list : r.staged).string());
}

void PrintDiagnostics(const CheckResult& r, std::ostream& out, bool colour) {
    const std::string file = ReportedFile(r);
    for (const Finding& f : r.findings) {
        const std::string where =
            f.line ? file + ":" + std::to_string(f.line) + ":" + std::to_string(f.column) + ":"
                   : file + ":";
        if (colour)
            out << kBold << where << kReset << " " << SeverityColour(f.severity)
                << GccSeverity(f.severity) << ":" << kReset;
        else
            out << where << " " << GccSeverity(f.severity) << ":";
        out << " " << f.message << " [" << f.code << "]\n";
        const std::string gutter = f.line ? std::to_string(f.line) : "";
        const std::string blank(std::max<size_t>(gutter.size(), 4), ' ');
        if (f.line) {
            std::string pad(blank.size() - gutter.size(), ' ');
            out << " " << pad << gutter << " | " << LineText(r, f.line) << "\n";
        }
        if (!f.fix.empty()) out << " " << blank << " | fix: " << f.fix << "\n";
        for (const Edit& e : f.edits) out << " " << blank << " |   " << EditText(e) << "\n";
    }
    const int errors = r.Count(Severity::Error), warnings = r.Count(Severity::Warning),
              notes = r.Count(Severity::Info);
    if (r.findings.empty())
        out << file << ": no findings\n";
    else
        out << Plural(errors, "error", "errors") << ", " << Plural(warnings, "warning", "warnings")
            << ", " << Plural(notes, "note", "notes") << "\n";
}

nlohmann::json CheckSarif(const CheckResult& r) {
    std::error_code ec;
    fs::path base = fs::absolute(r.staged, ec).lexically_normal();
    std::string baseUri = "file://" + UriPath(base.generic_string());
    if (baseUri.back() != '/') baseUri += '/';
    const std::string listUri = r.listFound ? UriPath(r.list.filename().string()) : "";

    nlohmann::json rules = nlohmann::json::array();
    std::map<std::string, size_t> ruleIndex;
    nlohmann::json results = nlohmann::json::array();
    for (const Finding& f : r.findings) {
        auto [at, added] = ruleIndex.emplace(f.code, rules.size());
        if (added) {
            nlohmann::json rule = {{"id", f.code}};
            // The rule's page, as `update-tool explain` prints it.
            if (const CheckPage* page = FindPage(f.code)) {
                rule["shortDescription"] = {{"text", page->summary}};
                rule["fullDescription"] = {{"text", std::string(page->device) + " " + page->hurts}};
                rule["help"] = {{"text", PageText(*page)}};
            }
            rules.push_back(std::move(rule));
        }
        nlohmann::json location = {{"uriBaseId", "STAGED"}};
        location["uri"] = listUri.empty() ? "./" : listUri;
        if (r.listFound) location["index"] = 0;
        nlohmann::json physical = {{"artifactLocation", location}};
        if (f.line) physical["region"] = {{"startLine", f.line}, {"startColumn", f.column}};
        std::string text = f.message;
        if (!f.fix.empty()) text += ". Fix: " + f.fix;
        nlohmann::json result = {{"ruleId", f.code},
                                 {"ruleIndex", at->second},
                                 {"level", SarifLevel(f.severity)},
                                 {"message", {{"text", text}}},
                                 {"locations", {{{"physicalLocation", physical}}}}};
        // The edits as a fix of the list: whole lines, each region from the start of its first
        // line to the start of the line after it (empty for an insertion).
        if (!f.edits.empty() && r.listFound) {
            nlohmann::json replacements = nlohmann::json::array();
            for (const Edit& e : f.edits) {
                std::string inserted;
                for (const std::string& l : e.insert) inserted += Display(l) + "\n";
                nlohmann::json replacement = {{"deletedRegion",
                                               {{"startLine", e.line},
                                                {"startColumn", 1},
                                                {"endLine", e.line + e.remove},
                                                {"endColumn", 1}}}};
                if (!inserted.empty()) replacement["insertedContent"] = {{"text", inserted}};
                replacements.push_back(std::move(replacement));
            }
            result["fixes"] = {
                {{"description", {{"text", f.fix}}},
                 {"artifactChanges",
                  {{{"artifactLocation", location}, {"replacements", std::move(replacements)}}}}}};
        }
        if (f.cause)
            result["relatedLocations"] = {
                {{"id", 0},
                 {"message", {{"text", "the line that brought it about"}}},
                 {"physicalLocation",
                  {{"artifactLocation", location}, {"region", {{"startLine", f.cause}}}}}}};
        results.push_back(std::move(result));
    }

    nlohmann::json run = {
        {"tool",
         {{"driver",
           {{"name", kToolName}, {"version", kToolVersion}, {"rules", std::move(rules)}}}}},
        {"originalUriBaseIds", {{"STAGED", {{"uri", baseUri}}}}},
        {"results", std::move(results)}};
    if (r.listFound)
        run["artifacts"] = {{{"location", {{"uri", listUri}, {"uriBaseId", "STAGED"}}},
                             {"roles", {"analysisTarget"}}}};
    return {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
            {"version", "2.1.0"},
            {"runs", {std::move(run)}}};
}

}  // namespace update_tool
