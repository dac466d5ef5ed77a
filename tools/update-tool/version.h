// What the tool says it is: its version, and the version of the shape of its JSON reports, which
// changes only when a key a reader may rely on changes its meaning or goes away.
#pragma once

namespace update_tool {

inline constexpr char kToolName[] = "update-tool";
inline constexpr char kToolVersion[] = "1.1.0";
inline constexpr int kCheckSchemaVersion = 2;

}  // namespace update_tool
