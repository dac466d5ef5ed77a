// Where the run finds and puts things on the device, what it closes and what it restarts: read by
// the program and by the tools that show authors what the program will do, so that both name the
// same folders and windows.
#pragma once

// Folders are named without a trailing backslash; a file path is a folder, one backslash and a
// name.
#define UPDATE_FOLDER "\\ResidentFlash\\Update"
#define MIRROR_FOLDER "\\SDMMC\\AirUpdate"
#define APP_FOLDER "\\ResidentFlash\\Kestrova"
#define APP_EXE APP_FOLDER "\\Kestrova.exe"
#define SOUND_FOLDER APP_FOLDER "\\sound"
#define IMAGE_FOLDER APP_FOLDER "\\image"
// Its presence at start-up turns the log's debug mirror on.
#define DEBUG_MARKER APP_FOLDER "\\RetailMsg"

// The progress window's title (and the program's name): a KILL of it reaches the run's own window.
#define PROGRESS_TITLE "Updater"

// The update's command file, looked for in the staging folder and removed from there and from the
// application folder at the end of the run.
#define PATCH_LIST_NAME "patch_list.txt"

// The sound cues at the start and at the end of the run: SOUND_FOLDER\call_NN.wav.
#define CUE_START 60
#define CUE_END 61

// Every application that may hold files of the update open, closed in this order before the run.
#define APP_TITLE_COUNT 5
extern const char* const g_AppTitles[APP_TITLE_COUNT];
