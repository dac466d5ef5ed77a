#include "patch_list_lines.h"

#include <cstring>

namespace update_tool {

int ListLine::Pass() const {
    if (kind[PreCopyPass] >= PATCHLINE_KILL) return PreCopyPass;
    if (kind[PostCopyPass] >= PATCHLINE_KILL) return PostCopyPass;
    return -1;
}

PatchLineKind ListLine::Kind() const {
    if (Pass() >= 0) return kind[Pass()];
    return kind[PostCopyPass] != PATCHLINE_NO_KEYWORD ? kind[PostCopyPass] : kind[PreCopyPass];
}

std::vector<ListLine> ReadPatchList(std::string_view file) {
    std::vector<ListLine> lines;
    int number = 1;
    int piece = 0;
    size_t at = 0;
    while (at < file.size()) {
        size_t limit = std::min(file.size() - at, static_cast<size_t>(PATCH_LINE_SIZE - 1));
        size_t feed = file.substr(at, limit).find('\n');
        size_t take = feed == std::string_view::npos ? limit : feed + 1;

        ListLine line;
        line.number = number;
        line.piece = piece;
        line.readNumber = static_cast<int>(lines.size()) + 1;
        line.read = std::string(file.substr(at, take));
        line.goesOn = feed == std::string_view::npos && at + take < file.size();
        line.seen = line.read.substr(0, strlen(line.read.c_str()));

        // Each pass classifies its own copy, exactly as it reads it.
        char szLine[PATCH_LINE_SIZE];
        char table[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE];
        line.parsed = line.seen;
        for (int pass : {PreCopyPass, PostCopyPass}) {
            memset(szLine, 0, sizeof(szLine));
            memcpy(szLine, line.read.data(), line.read.size());
            int length = static_cast<int>(strlen(szLine));
            PatchLineKind kind = ClassifyPatchLine(szLine, length, pass, table);
            line.kind[pass] = kind;
            // The groups of the pass that parsed the line (at most one pass does).
            if (kind != PATCHLINE_SHORT && kind != PATCHLINE_COMMENT &&
                kind != PATCHLINE_NO_KEYWORD && kind != PATCHLINE_TOO_LONG) {
                line.parsed = std::string(szLine, length);
                for (int i = 0; i < 2; ++i) line.group[i] = table[i];
            }
        }
        lines.push_back(std::move(line));

        at += take;
        if (lines.back().goesOn) {
            ++piece;
        } else {
            ++number;
            piece = 0;
        }
    }
    return lines;
}

const char* OperationOf(PatchLineKind kind) {
    switch (kind) {
        case PATCHLINE_KILL:
            return "CPatchList::KILL";
        case PATCHLINE_RMDIR:
            return "CPatchList::RMDIR";
        case PATCHLINE_MKDIR:
            return "CPatchList::MKDIR";
        case PATCHLINE_RM:
            return "CPatchList::RM";
        case PATCHLINE_CP:
            return "CPatchList::CP";
        case PATCHLINE_SLEEP:
        case PATCHLINE_WAITREBOOT:
            return "CPatchList::SLEEP";
        case PATCHLINE_RUN:
            return "CPatchList::RUN";
        default:
            return "";
    }
}

const char* KeywordOf(PatchLineKind kind) {
    switch (kind) {
        case PATCHLINE_KILL:
            return "KILL";
        case PATCHLINE_RMDIR:
            return "RMDIR";
        case PATCHLINE_MKDIR:
            return "MKDIR";
        case PATCHLINE_RM:
            return "RM";
        case PATCHLINE_CP:
            return "CP";
        case PATCHLINE_SLEEP:
            return "SLEEP";
        case PATCHLINE_RUN:
            return "RUN";
        case PATCHLINE_WAITREBOOT:
            return "WAITREBOOT";
        default:
            return "";
    }
}

}  // namespace update_tool
