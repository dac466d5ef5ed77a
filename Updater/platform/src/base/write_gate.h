// Records that must reach their file whole - an entry of the update log, a line of the debug
// output or of the trace - are written while the gate is held open for them. Ending the process
// closes it first: a record being written is finished, and none is begun afterwards.
#pragma once

namespace ce::base {

class WholeWrite {
  public:
    WholeWrite();
    ~WholeWrite();
    WholeWrite(const WholeWrite&) = delete;
    WholeWrite& operator=(const WholeWrite&) = delete;
};

// Ends the process with `code` at once, as the device does when WinMain returns: every thread
// stops where it is and no static object is destroyed (a live worker would go on using it), but
// no record is cut in the middle. Standard output and error are flushed first.
[[noreturn]] void EndProcess(int code);

}  // namespace ce::base
