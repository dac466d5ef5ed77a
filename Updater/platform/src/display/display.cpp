#include "display/display.h"

#include <cstdio>
#include <mutex>

#include "ce/host/settings.h"

namespace ce::display {

Backend& Current() {
    if (ce::host::CurrentSettings().display == "x11") {
        if (Backend* x = X11()) return *x;
        static std::once_flag warned;
        std::call_once(warned, [] {
            std::fprintf(stderr,
                         "CE_DISPLAY is x11 but no X display can be opened: "
                         "windows stay in memory\n");
        });
    }
    return Headless();
}

}  // namespace ce::display
