// Every line of the call trace (as CE_TRACE would hold it), for a tool that runs device code in
// its own process and reads what it did.
#pragma once

#include <functional>
#include <string_view>

namespace ce::host {

// Every trace line, whether or not CE_TRACE names a file, on the thread that made the call. An
// empty sink removes it.
using TraceSink = std::function<void(std::string_view line)>;
void SetTraceSink(TraceSink sink);

}  // namespace ce::host
