// Inside the platform: the table behind HANDLE values (mutexes, threads, searches). A handle is a
// small number issued here, never a pointer, so a stale or made-up value is detected, not
// dereferenced. CloseHandle removes the entry; the object goes when its last reference does.
#pragma once

#include <memory>

#include "ce/types.h"

namespace ce::handles {

class Object {
  public:
    virtual ~Object() = default;
    // Whether CloseHandle takes it; a search is closed by FindClose alone.
    virtual bool ClosedByCloseHandle() const { return true; }
};

// Never returns null or INVALID_HANDLE_VALUE; values are not reused within a process.
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);
// False when the handle is not in the table, or `accepts` refuses its object (which then stays).
bool Remove(HANDLE handle, bool (*accepts)(const Object&) = nullptr);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(Lookup(handle));
}

// Remove for a handle that must hold a T.
template <class T>
bool RemoveAs(HANDLE handle) {
    return Remove(handle, [](const Object& o) { return dynamic_cast<const T*>(&o) != nullptr; });
}

}  // namespace ce::handles
