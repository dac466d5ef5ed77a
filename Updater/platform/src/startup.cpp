// The start-up code of a device program: reads the host settings, then calls WinMain with the
// program's resources as its instance, as the device's loader would.
#include <cstdio>

#include "ce/ce.h"
#include "ce/host/settings.h"

int main() {
    ce::host::SettingsResult r = ce::host::SettingsFromEnvironment();
    if (!r.settings) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 2;
    }
    ce::host::Configure(*r.settings);
    WCHAR commandLine[1] = {0};
    auto instance = reinterpret_cast<HINSTANCE>(const_cast<ce::ModuleResources*>(&CeModuleResources));
    return WinMain(instance, nullptr, commandLine, SW_SHOW);
}
