// Resource identifiers of the stand-in window, shared by its code and its resource table.
#pragma once

// Strings
#define IDS_WINDOW_CLASS 1
