#include "base/write_gate.h"

#include <unistd.h>

#include <cstdio>
#include <shared_mutex>

#include "base/process_wide.h"

namespace ce::base {

namespace {

std::shared_mutex& Gate() {
    struct Gate {
        std::shared_mutex mutex;
    };
    return base::ProcessWide<Gate>().mutex;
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

}  // namespace ce::base
