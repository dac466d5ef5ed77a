// Every finding the checker can give, each with its page: what the device does, why it hurts, and
// a list that shows it beside one that does not. The checker names its findings only through
// this table, so a code cannot be given without its page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "check.h"

namespace update_tool {

enum class Code {
    ByteOrderMark,
    ByteOrderMarkComment,
    Utf8Text,
    NotCp949,
    NulByte,
    LongCommentRuns,
    LongLineRuns,
    LongLine,
    BlankBeforeKeyword,
    LongGroup,
    SlashComment,
    LowerCaseKeyword,
    CpNoDestination,
    UnclosedGroup,
    UnclosedGroupDropped,
    NoArgument,
    NoKeyword,
    KeywordPrefix,
    StrayClose,
    HashNotComment,
    ControlBytes,
    RerunLoses,
    CpSourceMoved,
    RerunRepeats,
    NoPatchList,
    SpecialFile,
    NameNotExpressible,
    NameNotUsable,
    PauseNotANumber,
    PauseNegative,
    PauseLong,
    PauseUnit,
    KillUpdater,
    RunMissing,
    RmFolder,
    RmReadOnly,
    RmMissing,
    RmFails,
    MkdirFile,
    MkdirParentMissing,
    MkdirFails,
    CpMissingSource,
    CopyFails,
    CpFails,
    CpHiddenCopy,
    CpPathTooLong,
    RmdirMissing,
    RmdirStays,
    PathTooLong,
    ListRemoved,
    RestartFails,
    LatePreCopy,
    WaitrebootNoReboot,
    StagedUnreached,
    RunRestartedApp,
    RemovesProgressScreen,
    ReplacesProgressScreen,
    CpRepeatedSubPath,
};

struct CheckPage {
    Code code;
    const char* name;  // as findings and scripts carry it
    Severity severity;
    const char* summary;  // one line
    const char* device;   // what the device does
    const char* hurts;    // why it hurts
    const char* bad;      // a patch list that gives the finding (lines end in \n)
    const char*
        badStaged;      // files staged beside it, comma-separated ("" none; a/b for sub-folders)
    const char* fixed;  // the same update written so that it does not
    const char* fixedStaged;
    bool needsDevice;  // the example shows only against a device image
    // What the image holds for each example besides its own folders: paths from its root,
    // comma-separated; "dir/" a folder, "file:ro" a read-only file.
    const char* badImage = "";
    const char* fixedImage = "";
};

// All of them, in the order of the enum.
const std::vector<CheckPage>& CheckPages();
const CheckPage& PageOf(Code code);
// nullptr for a name no check gives.
const CheckPage* FindPage(std::string_view name);

// A finding of that check, with its registered severity.
// edits: what makes the list right, where the list can be; cause: the line that brought it about.
Finding MakeFinding(Code code, int line, std::string message, std::string fix,
                    std::vector<Edit> edits = {}, int cause = 0);

// The page in text, and every page as the checked-in Markdown document.
std::string PageText(const CheckPage& page);
std::string PagesMarkdown();

}  // namespace update_tool
