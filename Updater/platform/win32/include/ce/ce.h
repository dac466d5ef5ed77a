// The device's system interface on desktop Windows: the calls are Win32's own, so this is the
// Windows headers, wide by default as the device is.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
