// The hourly update log in \ResidentFlash\Log, and its mirror to the kernel debug output.
#pragma once

#include "ce/ce.h"

// The folder of the hourly log files.
#define LOG_FOLDER "\\ResidentFlash\\Log"

// The tag that opens the program's own entries (all but CPatchList::RMDIR's).
#define TAG_INFO "<I>"

// DebugMirror: 1 when every log entry also goes to the kernel debug output. Set once at start-up,
// before any other thread exists, and only read after that.
void SetDebugMirror(int mirror);
int GetDebugMirror();

// printf-style: formats the message, stamps it "YYYY/MM/DD hh:mm:ss [Updater]" and appends it
// to updater-YYYYMMDDHH.log of the current hour.
void WriteUpdateLog(const char* format, ...);
