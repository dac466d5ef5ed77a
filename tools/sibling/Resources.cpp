// The stand-in window's resources: its window class name.
#include "ce/ce.h"
#include "resource.h"

namespace {

const ce::StringResource g_strings[] = {{IDS_WINDOW_CLASS, u"SIBLING"}};

}  // namespace

extern const ce::ModuleResources CeModuleResources = {g_strings, {}};
