// The hourly update log in \ResidentFlash\Log, and its mirror to the kernel debug output.
#pragma once

#include "ce/ce.h"

// 1 when every log entry also goes to the kernel debug output. Set once at start-up.
extern int DebugMirror;

// printf-style: formats the message, stamps it "YYYY/MM/DD hh:mm:ss [Updater]" and appends it
// to updater-YYYYMMDDHH.log of the current hour.
void WriteUpdateLog(const char* format, ...);
