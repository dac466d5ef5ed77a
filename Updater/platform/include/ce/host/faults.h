// A seam for power-cut tests: the calls that change the device's file system (DeleteFileW,
// CopyFileW, CreateDirectoryW, RemoveDirectoryW) report themselves here before they act, and
// CopyFileW again inside, so a test can end the process at any one of them. CreateProcessW
// reports the moment between finding its program and starting it.
#pragma once

#include <cstdint>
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

// A run stopped part way, for a tool that has learnt all it wanted of it: thrown by the mutating
// call that reports when StopRun was asked on its thread (from the hook or the observer), before
// the call changes anything. Not a std::exception, so that nothing catches it on its way out of
// the run; whoever started the run catches it where the run's thread begins.
struct RunStopped {};
// Asks the reporting call of this thread to throw RunStopped once the hook and the observer
// have returned. Asked outside a report, the next report throws.
void StopRun();

// The handles (searches, threads, mutexes) issued while the scope lives and still open at its
// end are closed then, as a process's end closes them: after a run stopped part way, whose
// searches were left open, the next run finds nothing of it.
class HandleScope {
  public:
    HandleScope();
    ~HandleScope();
    HandleScope(const HandleScope&) = delete;
    HandleScope& operator=(const HandleScope&) = delete;

  private:
    std::uintptr_t from_;
};

// A seam for file systems without nameless files (O_TMPFILE; FAT has none): while set, CopyFileW
// writes its new file under a name from the start, as it does there.
void SetNamelessFilesRefused(bool refused);
bool NamelessFilesRefused();

// A seam for a device out of memory: while set, CreateThread starts no thread and fails as it
// does without the memory for one's stack (ERROR_NOT_ENOUGH_MEMORY).
void SetThreadsRefused(bool refused);
bool ThreadsRefused();

}  // namespace ce::host
