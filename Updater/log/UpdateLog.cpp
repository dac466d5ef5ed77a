#include "log/UpdateLog.h"

int DebugMirror = 0;

void WriteUpdateLog(const char*, ...) {}
