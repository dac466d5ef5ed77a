// Asynchronous sound.
#pragma once

#include "ce/types.h"

#define SND_SYNC 0x00000000u
#define SND_ASYNC 0x00000001u
#define SND_NODEFAULT 0x00000002u
#define SND_FILENAME 0x00020000u

// Plays a WAV file (device path). A new call replaces a sound still playing; a null name stops
// it. No audio device, or a damaged file, gives silence, never a failure of the caller.
BOOL PlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound);
