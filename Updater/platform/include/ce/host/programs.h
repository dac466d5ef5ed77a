// The programs a run started on a virtual device (CE_STORE=overlay, or a device a tool
// installed): CreateProcessW answers there as it would for the file it finds (a runnable
// regular file: success; else its error) and starts nothing on the host; each success is
// recorded here instead.
#pragma once

#include <string>
#include <vector>

#include "ce/types.h"

namespace ce::host {

struct StartedProgram {
    std::u16string application;  // as the caller named it
    std::u16string commandLine;  // empty when none was given
    DWORD processId = 0;         // the one CreateProcessW gave back
};

// In the order they were started, since the last ClearStartedPrograms.
std::vector<StartedProgram> StartedPrograms();
void ClearStartedPrograms();

}  // namespace ce::host
