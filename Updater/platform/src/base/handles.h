// Inside the platform: the table behind kernel HANDLE values (mutexes, threads). A handle is a
// small number issued here, never a pointer, so a stale or made-up value is detected, not
// dereferenced. CloseHandle removes the entry; the object goes when its last reference does.
#pragma once

#include <memory>

#include "ce/types.h"

namespace ce::handles {

class Object {
  public:
    virtual ~Object() = default;
};

// Never returns null or INVALID_HANDLE_VALUE; values are not reused within a process.
HANDLE Insert(std::shared_ptr<Object> object);
std::shared_ptr<Object> Lookup(HANDLE handle);
// False when the handle is not in the table.
bool Remove(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(Lookup(handle));
}

}  // namespace ce::handles
