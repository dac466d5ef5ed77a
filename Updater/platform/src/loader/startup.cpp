// The start-up code of a device program: reads the host settings, then calls WinMain with the
// program's resources as its instance, as the device's loader would. A setting that makes the
// device unusable ends the process with 2 and one line on stderr, before anything is touched.
// The end of WinMain ends the process and all its threads at once, as on the device.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ce/host/settings.h"
#include "ce/resources.h"
#include "ce/text.h"
#include "ce/window.h"
#include "base/write_gate.h"
#include "text/text_convert.h"

namespace {

// The host arguments after the program name, joined by single spaces, as the device's command
// line. Programs that take none ignore it.
std::u16string CommandLine(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    std::u16string wide;
    int n = MultiByteToWideChar(CP_UTF8, 0, joined.c_str(), -1, nullptr, 0);
    if (n > 0) {
        wide.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, joined.c_str(), -1, wide.data(), n);
        wide.resize(static_cast<std::size_t>(n - 1));
    }
    return wide;
}

const char* ProgramName(const char* argv0) {
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    return slash ? slash + 1 : (argv0 ? argv0 : "program");
}

// The device's programs know no host signals: none of those whose default ends a process may
// end one half-way (a closing terminal's SIGHUP, a stray SIGUSR1 or SIGALRM, an operator's
// Ctrl-C or SIGTERM: an update stopped half-way is worse than one that ends a little later; a
// SIGKILL still ends it). A closed pipe on our own output or a file-size limit then makes a write
// fail, as a full disk would. Signals of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGTRAP, SIGSYS) keep their default. Programs started later get the defaults back.
void IgnoreHostSignals() {
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGSTKFLT,
                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR})
        ::signal(s, SIG_IGN);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ::signal(s, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    IgnoreHostSignals();
    ce::host::SettingsResult r = ce::host::SettingsFromEnvironment();
    // A code page number is only known to name a table once the conversion looks for it.
    if (r.settings && !IsValidCodePage(r.settings->acp)) {
        r.error = "CE_ACP (" + std::to_string(r.settings->acp) +
                  ") names a code page this host cannot convert";
        r.settings.reset();
    } else if (r.settings && !ce::text::IsAnsiCodePage(r.settings->acp)) {
        r.error = "CE_ACP (" + std::to_string(r.settings->acp) +
                  ") names no ANSI code page: the system code page holds characters of one or "
                  "two bytes";
        r.settings.reset();
    }
    if (!r.settings) {
        std::fprintf(stderr, "%s: %s\n", ProgramName(argc > 0 ? argv[0] : nullptr),
                     r.error.c_str());
        return 2;
    }
    ce::host::Configure(*r.settings);
    std::u16string commandLine = CommandLine(argc, argv);
    auto instance =
        reinterpret_cast<HINSTANCE>(const_cast<ce::ModuleResources*>(&CeModuleResources));
    ce::base::EndProcess(WinMain(instance, nullptr, commandLine.data(), SW_SHOW));
}
