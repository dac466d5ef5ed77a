// Inside the platform: the table behind HANDLE values (mutexes, threads, searches). A handle is a
// small number issued here, never a pointer, so a stale or made-up value is detected, not
// dereferenced. CloseHandle removes the entry; the object goes when its last reference does.
#pragma once

#include <memory>

#include "ce/types.h"

namespace ce::base {

class HandleObject {
  public:
    virtual ~HandleObject() = default;
    // Whether CloseHandle takes it; a search is closed by FindClose alone.
    virtual bool ClosedByCloseHandle() const { return true; }
};

// Never returns null or INVALID_HANDLE_VALUE; values are not reused within a process.
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// False when the handle is not in the table, or `accepts` refuses its object (which then stays).
bool RemoveHandle(HANDLE handle, bool (*accepts)(const HandleObject&) = nullptr);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// RemoveHandle for a handle that must hold a T.
template <class T>
bool RemoveHandleAs(HANDLE handle) {
    return RemoveHandle(
        handle, [](const HandleObject& o) { return dynamic_cast<const T*>(&o) != nullptr; });
}

}  // namespace ce::base
