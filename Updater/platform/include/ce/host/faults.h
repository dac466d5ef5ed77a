// A seam for power-cut tests: the calls that change the device's file system (DeleteFileW,
// CopyFileW, CreateDirectoryW, RemoveDirectoryW) report themselves here before they act, and
// CopyFileW again inside, so a test can end the process at any one of them. CreateProcessW
// reports the moment between finding its program and starting it.
#pragma once

#include <functional>
#include <string_view>

namespace ce::host {

// call is the name of the reporting call, such as "CopyFileW". An empty hook removes it.
using MutationHook = std::function<void(const char* call)>;
void SetMutationHook(MutationHook hook);

// For the platform's mutating calls: runs the hook and the observer, if any, before the change.
// `path` is the device path the call names (the destination of a copy), empty for CopyFileW's
// inner steps.
void ReportMutation(const char* call, std::u16string_view path = {});

// Sees every mutation with its path, beside the hook (a tool that records a run while a test's
// hook may cut it). An empty observer removes it.
using MutationObserver = std::function<void(const char* call, std::u16string_view path)>;
void SetMutationObserver(MutationObserver observer);

// A seam for file systems without nameless files (O_TMPFILE; FAT has none): while set, CopyFileW
// writes its new file under a name from the start, as it does there.
void SetNamelessFilesRefused(bool refused);
bool NamelessFilesRefused();

// A seam for a device out of memory: while set, CreateThread starts no thread and fails as it
// does without the memory for one's stack (ERROR_NOT_ENOUGH_MEMORY).
void SetThreadsRefused(bool refused);
bool ThreadsRefused();

}  // namespace ce::host
