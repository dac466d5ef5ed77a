#include "patch/UpdateRun.h"

#include <cstring>

#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

const char* const g_AppTitles[APP_TITLE_COUNT] = {"Ombrelatch", "Kestrova", "Ferrowind",
                                                  "Lindquarrel", "Caskiver"};

// Set once, by the worker, when the run has done its last step.
static volatile LONG UpdateRunOver = 0;

BOOL IsUpdateRunOver() { return InterlockedCompareExchange(&UpdateRunOver, 0, 0) != 0; }

void PlayCue(int cue, DWORD soundFlags) {
    WCHAR szPath[1024];
    memset(szPath, 0, sizeof(szPath));
    wsprintfW(szPath, TEXT("%s\\call_%d.wav"), TEXT(SOUND_FOLDER), cue);

    // A missing cue still goes to PlaySoundW: the null name silences whatever is playing.
    if (GetFileAttributesW(szPath) == INVALID_FILE_ATTRIBUTES)
        PlaySoundW(NULL, NULL, soundFlags);
    else
        PlaySoundW(szPath, NULL, soundFlags);
}

void CloseRunningApps() {
    for (const char* title : g_AppTitles) CPatchList::KILL(title);
}

void RemovePatchList(const char* folder) {
    char szPath[1024];
    // A folder too long to hold the name removes nothing rather than a cut path's file.
    if (!JoinPatchPath(szPath, sizeof(szPath), folder, PATCH_LIST_NAME)) return;
    CPatchList::RM(szPath);
}

// No step looks at the outcome of an earlier one: whatever fails, the update still copies,
// cleans up, restarts the application and closes the progress window.
DWORD RunUpdate(LPVOID window) {
    PlayCue(CUE_START, SND_ASYNC);
    CloseRunningApps();

    CPatchList::CopyFilesFolder2Folder(UPDATE_FOLDER, MIRROR_FOLDER, 0);
    CPatchList::SearchPatchListFiles(UPDATE_FOLDER, PreCopyPass);
    CPatchList::CopyFilesFolder2Folder(UPDATE_FOLDER, APP_FOLDER, 0);
    CPatchList::SearchPatchListFiles(UPDATE_FOLDER, PostCopyPass);

    RemovePatchList(UPDATE_FOLDER);
    RemovePatchList(APP_FOLDER);

    PlayCue(CUE_END, SND_ASYNC);
    CPatchList::RUN(APP_EXE);

    InterlockedExchange(&UpdateRunOver, 1);
    SendMessageW(static_cast<HWND>(window), WM_DESTROY, 0, 0);
    return 1;
}
