// Resource identifiers of the program, shared by its code and its resource table.
#pragma once

// Strings
#define IDS_APP_TITLE 1
#define IDS_WINDOW_CLASS 2

// Icons
#define IDI_UPDATER 101
