// Asynchronous sound.
#pragma once

#include "ce/types.h"

#define SND_SYNC 0x00000000u
#define SND_ASYNC 0x00000001u
#define SND_NODEFAULT 0x00000002u
#define SND_FILENAME 0x00020000u

// Plays a WAV file (device path) and returns at once. A new call replaces a sound still
// playing; a null name stops it (TRUE). A missing, damaged or over-large (64 MiB) file, or a
// host without audio, is silence and FALSE, never a failure that stops the caller. On silent
// sound (ce/host/sound.h) nothing is heard and the result is that of a host with audio.
// Caveats: the name is always a WAV file's device path (no aliases, resources or memory
// images); SND_SYNC plays asynchronously like SND_ASYNC; there is no default sound.
BOOL PlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound);
