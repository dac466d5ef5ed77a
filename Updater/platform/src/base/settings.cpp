#include "ce/host/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace ce::host {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::mutex settingsMutex;
std::optional<Settings> current;

}  // namespace

SettingsResult SettingsFromEnvironment() {
    Settings s;
    s.root = Env("CE_ROOT");
    if (s.root.empty())
        return {std::nullopt,
                "CE_ROOT is not set: it must name the host folder "
                "that holds the device's file system"};
    struct stat st {};
    if (::stat(s.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {std::nullopt, "CE_ROOT (" + s.root + ") names no folder"};
    std::string acp = Env("CE_ACP");
    if (!acp.empty()) {
        char* end = nullptr;
        unsigned long cp = std::strtoul(acp.c_str(), &end, 10);
        if (*end != '\0' || cp == 0 || cp > 65535)
            return {std::nullopt, "CE_ACP (" + acp + ") is not a code page number"};
        s.acp = static_cast<UINT>(cp);
    }
    s.debugOut = Env("CE_DEBUG_OUT");
    s.display = Env("CE_DISPLAY");
    if (s.display.empty()) s.display = Env("DISPLAY").empty() ? "headless" : "x11";
    if (s.display != "x11" && s.display != "headless")
        return {std::nullopt, "CE_DISPLAY (" + s.display + ") must be x11 or headless"};
    s.frames = Env("CE_FRAMES");
    s.trace = Env("CE_TRACE");
    return {s, ""};
}

void Configure(const Settings& settings) {
    std::lock_guard lock(settingsMutex);
    current = settings;
}

const Settings& CurrentSettings() {
    std::lock_guard lock(settingsMutex);
    if (!current) {
        SettingsResult r = SettingsFromEnvironment();
        current = r.settings ? *r.settings : Settings{};
    }
    return *current;
}

}  // namespace ce::host
