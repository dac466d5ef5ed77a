// Named mutexes, shared between processes of one device root.
#pragma once

#include "ce/types.h"

// Sets the last error on every path: 183 when the name was already held elsewhere (the handle
// then does not own it), 0 otherwise. A name is freed when its last handle closes or its
// process dies. Names are case-sensitive and belong to one device: its folders, however they
// are reached. Across processes a device's names are held together (the device has one), and a
// holder of another user (not root) does not count.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// 288 when the calling thread does not own the mutex, 6 for anything but a mutex handle.
BOOL ReleaseMutex(HANDLE hMutex);
