// Linked into a test program, runs its device tests on the virtual device over each test's root
// folder instead of on the folder itself.
#include "device_fixture.h"

namespace {

[[maybe_unused]] const bool kChosen =
    testing_support::RunDeviceTestsOn(ce::host::StoreKind::kOverlay);

}  // namespace
