// Everything the program may call of the device's system interface. Nothing of the host is
// visible through it.
#pragma once

#include "ce/types.h"
#include "ce/errors.h"
#include "ce/files.h"
#include "ce/text.h"
#include "ce/time.h"
#include "ce/debug.h"
#include "ce/process.h"
#include "ce/sync.h"
#include "ce/sound.h"
#include "ce/stdio.h"
#include "ce/window.h"
#include "ce/gdi.h"
#include "ce/com.h"
#include "ce/imaging.h"
#include "ce/resources.h"
