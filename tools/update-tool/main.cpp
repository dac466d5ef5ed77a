// update-tool: for the authors of updates. Checks a staged update, shows the plan of a run on a
// device image, and rehearses the run with the real Updater on a copy of the image.
//
// Exit status: 0 nothing to report, 1 warnings, 2 errors or input it cannot use, 64 a wrong
// command line.
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ce/host/settings.h"
#include "check.h"
#include "checks/registry.h"
#include "cuts.h"
#include "device_text.h"
#include "formats.h"
#include "rehearse.h"
#include "report.h"
#include "sandbox.h"
#include "stop.h"
#include "version.h"

namespace fs = std::filesystem;
using namespace update_tool;

namespace {

const char kHelp[] =
    "usage: update-tool [--format=text|json|sarif] [--listing] COMMAND ...\n"
    "       update-tool --version | --help\n"
    "\n"
    "For the authors of updates: see what the Updater will do with a staged update before a\n"
    "device does it.\n"
    "\n"
    "commands:\n"
    "  check STAGED [--device ROOT]\n"
    "      the traps of STAGED/patch_list.txt (STAGED: the update's folder, or the list in\n"
    "      it), one \"FILE:LINE:COL: severity: message [code]\" line each with its fix. With\n"
    "      --listing, then every line: what each pass calls with which arguments, or why it\n"
    "      skips the line without a word; which lines lose or repeat work when a cut run runs\n"
    "      again. With --device, the update runs on a virtual device over the device image\n"
    "      ROOT (a host folder holding the device's file system, only read), on which STAGED\n"
    "      stands in for \\ResidentFlash\\Update, and what each command did there is checked,\n"
    "      with the duration on the run's clock.\n"
    "  explain CODE | explain --all [--markdown]\n"
    "      the page of a check's code: what the device does, why it hurts, a list that\n"
    "      gives it and one that does not; --all every page, --markdown as docs/checks.md.\n"
    "  plan ROOT\n"
    "      the whole run on the device image ROOT, step by step: the program's own run, made\n"
    "      in this process on a virtual device over ROOT (ROOT is only read, nothing of it\n"
    "      runs), with the lines it logged, its pauses, the programs it started and what it\n"
    "      changed. check --device reads the same run.\n"
    "  rehearse ROOT [--real] [--cuts] [--out DIR] [--updater PATH] [--timeout SECONDS]\n"
    "      runs the update on a virtual device over ROOT, as plan does (nothing of ROOT\n"
    "      runs); with --real, runs the real Updater headless on a copy of ROOT (ROOT itself\n"
    "      is never touched). Both write DIR/report.html (one page, opens from disk) and\n"
    "      DIR/report.json: the run against the plan, the log, each command's result, the\n"
    "      tree differences, the time of each step, the programs started and, with --real,\n"
    "      the frames of the progress screen. DIR defaults to ./rehearsal; the Updater to\n"
    "      the one beside this program; the timeout, for the whole command, to 600 s. With\n"
    "      --real the Updater and every program it starts run in a sandbox (bubblewrap):\n"
    "      the host read-only, no network, the copy the only folder they can change; all\n"
    "      of them end with the rehearsal. The verdict heads both\n"
    "      reports: failed (exit 2) when a command failed, the log strays from the plan,\n"
    "      the check finds an error or the Updater did not end with exit code 0; warnings\n"
    "      (exit 1) when the check only warns; clean (exit 0) otherwise. With --cuts, the\n"
    "      power-cut analysis of ROOT (as cuts does) is a section of both reports, and the\n"
    "      exit status is the worse of the two.\n"
    "  cuts ROOT [--timeout SECONDS]\n"
    "      the power-cut analysis: runs the update on a virtual device over the image ROOT\n"
    "      (ROOT is only read, nothing of it runs), cuts the run at every point where it\n"
    "      changes the device, runs the update again from each cut to its end as the device\n"
    "      does on its next start, and reports every cut whose end differs from the uncut\n"
    "      run's outside the log folder (a file lost, an old version left, a folder missing,\n"
    "      an extra file, other attributes) or that starts a program twice or never, with\n"
    "      the line of the list to blame. Exit status 1 for any such cut, 0 for none, 2\n"
    "      when the analysis cannot be made or does not end within the timeout (600 s).\n"
    "\n"
    "options:\n"
    "  --format=text|json|sarif  the report for people (text, the default), as JSON, or, for\n"
    "            check, as SARIF 2.1.0 for code-scanning services; --json is --format=json\n"
    "  --listing check: every line of the list after the findings\n"
    "  --version the tool's version\n"
    "  --help    this text\n"
    "Colour on a terminal only, never with NO_COLOR set.\n"
    "\n"
    "exit status: 0 nothing to report, 1 warnings, 2 errors or unusable input, 64 a wrong\n"
    "command line.\n"
    "The code page of the device is CE_ACP (949 when unset).\n";

// EX_USAGE, apart from the statuses that judge an update.
constexpr int kUsageStatus = 64;

int Usage(const std::string& message) {
    std::cerr << "update-tool: " << HostText(message) << "\n"
              << "Try 'update-tool --help'.\n";
    return kUsageStatus;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return i == a.size() && !b[i];
}

}  // namespace

// The report went out whole, or the status says it did not (a reader that closed the pipe).
static int Finish(int status) {
    std::cout.flush();
    return std::cout ? status : 2;
}

int main(int argc, char** argv) {
    // Inside the sandbox of a rehearsal, as the first program there.
    if (argc >= 2 && std::strcmp(argv[1], kSandboxChildOption) == 0)
        return SandboxChildMain(argc, argv);
    // A reader that stops early (| head) ends the report, not the program.
    std::signal(SIGPIPE, SIG_IGN);
    Format format = Format::Text;
    bool listing = false, real = false, cuts = false;
    bool all = false, markdown = false;
    std::vector<std::string> args;
    std::optional<fs::path> device, out, updater;
    int timeout = 600;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)name;
            return std::string(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            std::cout << kHelp << "\ncodes (update-tool explain CODE):\n";
            for (const CheckPage& p : CheckPages())
                std::cout << "  " << p.name << ": " << p.summary << "\n";
            return Finish(0);
        } else if (a == "--version") {
            std::cout << kToolName << " " << kToolVersion << "\n";
            return Finish(0);
        } else if (a == "--json") {
            format = Format::Json;
        } else if (a == "--real") {
            real = true;
        } else if (a == "--cuts") {
            cuts = true;
        } else if (a == "--listing") {
            listing = true;
        } else if (a == "--all") {
            all = true;
        } else if (a == "--markdown") {
            markdown = true;
        } else if (a == "--format" || a.rfind("--format=", 0) == 0) {
            std::optional<std::string> v =
                a == "--format" ? value(a.c_str()) : std::optional<std::string>(a.substr(9));
            if (!v) return Usage("--format needs a value: text, json or sarif");
            std::optional<Format> f = FormatNamed(*v);
            if (!f) return Usage("--format takes text, json or sarif, not " + *v);
            format = *f;
        } else if (a == "--device" || a == "--out" || a == "--updater" || a == "--timeout") {
            std::optional<std::string> v = value(a.c_str());
            if (!v) return Usage(a + " needs a value");
            if (a == "--device") device = *v;
            if (a == "--out") out = *v;
            if (a == "--updater") updater = *v;
            if (a == "--timeout") {
                char* end = nullptr;
                long t = std::strtol(v->c_str(), &end, 10);
                if (end == v->c_str() || *end || t <= 0 || t > 86400)
                    return Usage("--timeout takes a number of seconds from 1 to 86400");
                timeout = static_cast<int>(t);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage("unknown option " + a);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return Usage("no command given");
    const bool json = format == Format::Json;
    if (args[0] != "check" && format == Format::Sarif) return Usage("--format=sarif is for check");
    if (args[0] != "check" && listing) return Usage("--listing is for check");
    if (args[0] != "rehearse" && cuts) return Usage("--cuts is for rehearse");
    if (args[0] != "explain" && (all || markdown))
        return Usage("--all and --markdown are for explain");
    if (args[0] == "explain") {
        if (all == (args.size() == 2) || args.size() > 2)
            return Usage("explain takes one code, or --all: explain CODE | explain --all");
        if (all) {
            if (markdown) {
                std::cout << PagesMarkdown();
            } else {
                for (const CheckPage& p : CheckPages()) std::cout << PageText(p) << "\n";
            }
            return Finish(0);
        }
        const CheckPage* page = FindPage(args[1]);
        if (!page) {
            std::cerr << "update-tool: no check gives the code " << HostText(args[1])
                      << "; the codes are:\n";
            for (const CheckPage& p : CheckPages()) std::cerr << "  " << p.name << "\n";
            return kUsageStatus;
        }
        std::cout << PageText(*page);
        return Finish(0);
    }

    ce::host::Settings settings;
    settings.root = "/";
    if (const char* acp = std::getenv("CE_ACP"); acp && *acp) {
        char* end = nullptr;
        long cp = std::strtol(acp, &end, 10);
        if (*end || cp <= 0 || cp > 65535) {
            // A host setting, not the command line: as the device's programs say it.
            std::cerr << "update-tool: CE_ACP is not a code page number\n";
            return 2;
        }
        settings.acp = static_cast<UINT>(cp);
    }
    ce::host::Configure(settings);

    const std::string& command = args[0];
    try {
        if (command == "check") {
            if (args.size() != 2)
                return Usage("check takes one folder: check STAGED [--device ROOT]");
            // The list an editor has open stands for its folder.
            fs::path staged = args[1];
            std::error_code ec;
            if (fs::is_regular_file(staged, ec)) {
                if (!EqualsIgnoringCase(staged.filename().string(), "patch_list.txt"))
                    return Usage("check takes the staged folder or its patch_list.txt, not " +
                                 args[1]);
                staged = staged.has_parent_path() ? staged.parent_path() : fs::path(".");
            }
            CheckResult r = CheckUpdate(staged, device);
            if (format == Format::Sarif) {
                std::cout << CheckSarif(r).dump(2) << "\n";
            } else if (json) {
                WriteCheckJson(r, std::cout);
                std::cout << "\n";
            } else {
                PrintDiagnostics(r, std::cout, WantColour(STDOUT_FILENO));
                if (listing) {
                    std::cout << "\n";
                    PrintCheck(r, std::cout);
                }
            }
            return Finish(r.ExitStatus());
        }
        if (command == "plan") {
            if (args.size() != 2) return Usage("plan takes one folder: plan ROOT");
            CheckResult r =
                CheckUpdate(fs::path(args[1]) / "ResidentFlash" / "Update", fs::path(args[1]));
            if (json) {
                WritePlanJson(r.plan, std::cout);
                std::cout << "\n";
            } else {
                PrintPlan(r.plan, std::cout);
            }
            return Finish(r.ExitStatus());
        }
        if (command == "cuts") {
            if (args.size() != 2) return Usage("cuts takes one folder: cuts ROOT");
            CutsOptions o;
            o.root = args[1];
            o.timeoutSeconds = timeout;
            CutsResult r = AnalyseCuts(o);
            if (json)
                std::cout << CutsJson(r).dump(2) << "\n";
            else
                PrintCuts(r, std::cout);
            return Finish(r.ExitStatus());
        }
        if (command == "rehearse") {
            if (args.size() != 2) return Usage("rehearse takes one folder: rehearse ROOT");
            RehearseOptions o;
            o.root = args[1];
            o.out = out.value_or("rehearsal");
            o.updater = updater.value_or(fs::path());
            o.timeoutSeconds = timeout;
            o.real = real;
            o.cuts = cuts;
            // An interrupted rehearsal ends its sandbox and removes its scratch area first.
            CatchStopSignals();
            RehearseResult r = Rehearse(o);
            if (json)
                std::cout << r.json.dump(2) << "\n";
            else
                PrintRehearsal(r, std::cout);
            return Finish(r.exitStatus);
        }
    } catch (const Interrupted& e) {
        std::cerr << "update-tool: " << e.what()
                  << "; the rehearsal was ended and its scratch area removed\n";
        return 128 + e.signal;
    } catch (const UnusableInput& e) {
        std::cerr << "update-tool: " << HostText(e.what()) << "\n";
        return 2;
    } catch (const std::exception& e) {
        // Messages name host paths, which can hold anything.
        std::cerr << "update-tool: " << HostText(e.what()) << "\n";
        return 2;
    }
    return Usage("unknown command " + command);
}
