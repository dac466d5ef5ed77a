// Host settings of the emulated device. The start-up code reads them from the environment
// (CE_ROOT, CE_ACP, CE_DEBUG_OUT, CE_DISPLAY, CE_FRAMES, CE_STORE, CE_TRACE); tests set them
// directly.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ce/types.h"

namespace ce::host {

struct Settings {
    std::string root;      // host folder holding the device's file system
    UINT acp = 949;        // code page of CP_ACP
    std::string debugOut;  // empty: standard error
    std::string display;   // "x11" or "headless"
    std::string frames;    // empty: no frames saved
    std::string trace;     // empty: no trace
    // "host": the device's file system is the root folder itself; "overlay": a virtual device,
    // an in-memory overlay on the root folder that never changes it and starts no host program.
    std::string store = "host";
};

// The environment's settings, or a one-line message naming the setting that is wrong.
struct SettingsResult {
    std::optional<Settings> settings;
    std::string error;
};
SettingsResult SettingsFromEnvironment();

// Replaces the settings of the process. Tests call this with a fresh root per test.
void Configure(const Settings& settings);
// The settings in force, read from the environment on first use when nobody configured them:
// a snapshot that a later Configure leaves as it is.
std::shared_ptr<const Settings> CurrentSettings();

}  // namespace ce::host
