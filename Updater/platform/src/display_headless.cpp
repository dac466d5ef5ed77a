// The in-memory screen: windows' client areas live in their surfaces and nowhere else, so every
// entry of the backend keeps its default, which does nothing.
#include "display.h"

namespace ce::display {

namespace {
class HeadlessBackend final : public Backend {};
}  // namespace

Backend& Headless() {
    static HeadlessBackend* backend = new HeadlessBackend;
    return *backend;
}

}  // namespace ce::display
