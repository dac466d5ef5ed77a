// The one idiom for a process-wide object: made on first use and never destroyed, because
// detached threads and the display's reader may still use it while the process ends, after
// the static destructors have run. A static with nothing to destroy (an atomic, a plain number)
// needs none of this.
#pragma once

namespace ce::base {

// T is a type of the caller's own (a struct holding its state), so that no two callers share
// one object by sharing a type.
template <class T>
T& ProcessWide() {
    static T* const instance = new T;
    return *instance;
}

}  // namespace ce::base
