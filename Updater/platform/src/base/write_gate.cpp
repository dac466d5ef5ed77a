#include "base/write_gate.h"

#include <unistd.h>

#include <cstdio>
#include <shared_mutex>

namespace ce::host {

namespace {

// Never destroyed: threads may still write while the process ends.
std::shared_mutex& Gate() {
    static auto* gate = new std::shared_mutex;
    return *gate;
}

}  // namespace

WholeWrite::WholeWrite() { Gate().lock_shared(); }

WholeWrite::~WholeWrite() { Gate().unlock_shared(); }

void EndProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    Gate().lock();
    ::_exit(code);
}

}  // namespace ce::host
