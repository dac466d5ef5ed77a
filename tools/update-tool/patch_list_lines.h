// The lines of a patch list as the interpreter reads them, and what each pass makes of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "patch/PatchList.h"

namespace update_tool {

struct ListLine {
    int number = 0;       // physical line, from 1
    int piece = 0;        // 0, or 1, 2... for the further reads of a line longer than a read
    bool goesOn = false;  // the physical line goes on in the next read
    int readNumber = 0;   // the read's number in the file, from 1, as the pass counts lines
    std::string read;     // the bytes one read takes (at most 1023), NUL bytes included
    std::string seen;     // what the pass looks at: the read up to its first NUL byte
    std::string parsed;   // seen after the slash change, as the groups are cut from it
    PatchLineKind kind[2] = {PATCHLINE_SHORT, PATCHLINE_SHORT};  // PreCopyPass, PostCopyPass
    std::string group[2];  // groups 1 and 2, as the commands receive them

    // The pass that runs a command for the line, or -1.
    int Pass() const;
    // What the line is to the pass whose keyword it begins with (PreCopyPass for no keyword).
    PatchLineKind Kind() const;
};

// Splits the file into the reads of the interpreter: each read ends after a line feed or after
// 1023 bytes, as a read into the 1024-byte line buffer does.
std::vector<ListLine> ReadPatchList(std::string_view file);

// The operation a kind of line calls, as the log names it ("CPatchList::KILL"); "" for none.
const char* OperationOf(PatchLineKind kind);
// The keyword of a kind of line ("KILL"), "" for a skipped one.
const char* KeywordOf(PatchLineKind kind);

}  // namespace update_tool
