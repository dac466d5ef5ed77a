// COM on desktop Windows is the system's own: the imaging header declares its interfaces on it.
#pragma once

#include <windows.h>
#include <objbase.h>
