// The traps of a list that run as written but not as meant: the order of the passes, the pauses,
// the run's own restart and progress screen, and staged files nothing carries to the device.
#pragma once

#include <string>
#include <vector>

#include "check.h"

namespace update_tool {

std::vector<Finding> CheckPassTraps(const std::vector<ListLine>& lines);

// Files in the staged folder's sub-folders that no CP of the list moves: the copies of the run
// take only the files directly in the folder. staged: the staged files, by their host paths
// relative to the folder ("plugins/radar.dll").
std::vector<Finding> CheckStagedReach(const std::vector<std::string>& staged,
                                      const std::vector<ListLine>& lines);

}  // namespace update_tool
