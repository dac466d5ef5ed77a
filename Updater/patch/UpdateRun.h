// The update run: the worker thread's routine and its steps.
#pragma once

#include "ce/ce.h"

// The worker thread's routine; its argument is the progress window. Runs every step once, in
// order, whatever an earlier step gave: start cue, KILL of g_AppTitles, the mirror copy, the
// pre-copy pass, the copy into the application folder, the post-copy pass, removal of both patch
// lists, end cue, RUN of APP_EXE. Then sends WM_DESTROY to window and returns 1 once the window
// has handled it. Everything it does is reported in the update log only.
DWORD RunUpdate(LPVOID window);
// TRUE from the moment the run has done its last step and is about to close the progress window;
// until then a WM_DESTROY the window receives is not the run's. Safe from any thread.
BOOL IsUpdateRunOver();
// KILL of every title of g_AppTitles, in order.
void CloseRunningApps();
// Plays SOUND_FOLDER\call_<cue>.wav with soundFlags; a missing cue silences whatever plays.
void PlayCue(int cue, DWORD soundFlags);
// RM of folder\patch_list.txt (missing is no failure); nothing when the path would not fit.
void RemovePatchList(const char* folder);
