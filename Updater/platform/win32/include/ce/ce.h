// The device's system interface on desktop Windows: the calls are Win32's own, so this is the
// Windows headers, wide by default as the device is, plus the few calls the device has and
// desktop Windows lacks.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <mmsystem.h>
#include <objbase.h>

#include "ce/debug.h"
#include "ce/imaging.h"
#include "ce/process.h"
#include "ce/stdio.h"
#include "ce/startup.h"
