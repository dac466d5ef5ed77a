// The one translation from host errno values to the device's error codes.
#pragma once

#include "ce/types.h"

namespace ce::base {

DWORD Win32FromErrno(int err);

}  // namespace ce::base
