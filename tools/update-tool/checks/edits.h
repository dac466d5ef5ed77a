// The edits a fix makes to a patch list, and the list they make of it: a fix that says what to
// write carries it as data, so that an editor, a script or a test can apply it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "patch_list_lines.h"
#include "run_plan.h"

namespace update_tool {

Edit ReplaceLine(int line, std::vector<std::string> by);
Edit DeleteLine(int line);
Edit InsertBefore(int line, std::vector<std::string> lines);

// The list with the edits made, each against the lines of the list as given. New lines end as
// the list's first line does. Edits that overlap are made from the last line up.
std::string ApplyEdits(std::string_view list, const std::vector<Edit>& edits);

// Physical line `number` of the list as read (NUL bytes kept), without its line end; "" past
// its end.
std::string PhysicalLine(const std::vector<ListLine>& lines, int number);

// The column (from 1) of the first byte inside group `group` (1, 2...) of a line, as the pass cuts
// its groups; 1 where the line has no such group.
int GroupColumn(std::string_view line, int group);

// Text an edit shows to people: "replace line 3 with: RMDIR(...)".
std::string EditText(const Edit& edit);

}  // namespace update_tool
