#include "ce/host/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/process_wide.h"

namespace ce::host {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct Current {
    std::mutex mutex;
    std::shared_ptr<const Settings> settings;
};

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
    const std::string store = Env("CE_STORE");
    if (store == "overlay")
        s.store = StoreKind::kOverlay;
    else if (!store.empty() && store != "host")
        return {std::nullopt, "CE_STORE (" + store + ") must be host or overlay"};
    const std::string display = Env("CE_DISPLAY");
    if (display.empty())
        s.display = Env("DISPLAY").empty() ? DisplayKind::kHeadless : DisplayKind::kX11;
    else if (display == "x11")
        s.display = DisplayKind::kX11;
    else if (display == "headless")
        s.display = DisplayKind::kHeadless;
    else
        return {std::nullopt, "CE_DISPLAY (" + display + ") must be x11 or headless"};
    s.frames = Env("CE_FRAMES");
    s.trace = Env("CE_TRACE");
    return {s, ""};
}

void Configure(const Settings& settings) {
    auto fresh = std::make_shared<const Settings>(settings);
    Current& current = base::ProcessWide<Current>();
    std::lock_guard lock(current.mutex);
    current.settings.swap(fresh);  // the old snapshot goes outside the lock
}

std::shared_ptr<const Settings> CurrentSettings() {
    Current& current = base::ProcessWide<Current>();
    std::lock_guard lock(current.mutex);
    if (!current.settings) {
        SettingsResult r = SettingsFromEnvironment();
        current.settings = std::make_shared<const Settings>(r.settings ? *r.settings : Settings{});
    }
    return current.settings;
}

}  // namespace ce::host
