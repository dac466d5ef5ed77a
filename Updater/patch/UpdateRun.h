// The update run: the worker thread's routine and its steps.
#pragma once

#include "ce/ce.h"

// The worker thread's routine; its argument is the progress window. Returns 1 once the window
// has handled the WM_DESTROY the run sends it.
DWORD RunUpdate(LPVOID window);
// 1 from the moment the run has done its last step and is about to close the progress window;
// until then a WM_DESTROY the window receives is not the run's.
extern volatile LONG UpdateRunOver;
void CloseRunningApps();
void PlayCue(int cue, DWORD soundFlags);
void RemovePatchList(const char* folder);
