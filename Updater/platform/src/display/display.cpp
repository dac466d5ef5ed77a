#include "display/display.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "ce/host/settings.h"

namespace ce::display {

namespace {
std::atomic<EventSink*> sink{nullptr};
std::atomic<bool> privateScreen{false};
}  // namespace

void SetEventSink(EventSink& s) { sink.store(&s, std::memory_order_release); }

EventSink* Events() { return sink.load(std::memory_order_acquire); }

bool PrivateScreen() {
    return privateScreen.load() ||
           ce::host::CurrentSettings()->store == ce::host::StoreKind::kOverlay;
}

void SetPrivateScreen(bool isPrivate) { privateScreen.store(isPrivate); }

Backend& Current() {
    if (PrivateScreen()) return Headless();
    if (ce::host::CurrentSettings()->display == ce::host::DisplayKind::kX11) {
        if (Backend* x = X11(); x && !x->Gone()) return *x;
        if (X11()) return Headless();  // lost mid-run: said once, where it was noticed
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
