#include "patch/UpdateRun.h"

#include <cstdio>
#include <cstring>

#include "patch/PatchList.h"

#define UPDATE_FOLDER "\\ResidentFlash\\Update"
#define MIRROR_FOLDER "\\SDMMC\\AirUpdate"
#define APP_FOLDER "\\ResidentFlash\\Kestrova"
#define APP_EXE "\\ResidentFlash\\Kestrova\\Kestrova.exe"
#define SOUND_FOLDER TEXT("\\ResidentFlash\\Kestrova\\sound")
#define PATCH_LIST_NAME "patch_list.txt"

#define CUE_START 60
#define CUE_END 61

volatile LONG UpdateRunOver = 0;

// Every application that may hold files of the update open, closed in this order.
static const char* const g_AppTitles[] = {"Ombrelatch", "Kestrova", "Ferrowind", "Lindquarrel",
                                          "Caskiver"};

void PlayCue(int cue, DWORD soundFlags) {
    WCHAR szPath[1024];
    memset(szPath, 0, sizeof(szPath));
    wsprintfW(szPath, TEXT("%s\\call_%d.wav"), SOUND_FOLDER, cue);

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
    memset(szPath, 0, sizeof(szPath));
    snprintf(szPath, sizeof(szPath), "%s\\%s", folder, PATCH_LIST_NAME);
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
