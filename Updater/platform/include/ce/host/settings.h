// Host settings of the emulated device. The start-up code reads them from the environment
// (CE_ROOT, CE_ACP, CE_DEBUG_OUT, CE_DISPLAY, CE_FRAMES, CE_STORE, CE_TRACE); tests set them
// directly.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ce/types.h"

namespace ce::host {

// Where top-level windows go: real X11 windows, or an in-memory screen.
enum class DisplayKind { kHeadless, kX11 };

// What holds the device's file system: the root folder itself, or a virtual device, an
// in-memory overlay on the root folder that never changes it and starts no host program.
enum class StoreKind { kHost, kOverlay };

struct Settings {
    std::string root;      // host folder holding the device's file system
    UINT acp = 949;        // code page of CP_ACP
    std::string debugOut;  // empty: standard error
    DisplayKind display = DisplayKind::kHeadless;
    std::string frames;  // empty: no frames saved
    std::string trace;   // empty: no trace
    StoreKind store = StoreKind::kHost;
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
