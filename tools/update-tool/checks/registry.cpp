/*
 * Holds one page per check code, each with its severity, what the device does, why it hurts, and
 * two example lists: one that gives the finding and one that does not, each with an optional
 * staged entry and device image. The rows must follow the Code values in order, since PageOf
 * reaches a page by indexing with the code; FindPage reaches one by its name. MakeFinding stamps a
 * finding with its page's severity and name, so a check chooses only the code. PageText renders
 * one page as plain text and PagesMarkdown renders all of them as one document, both through
 * Example and Visible.
 */
#include "checks/registry.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "patch/UpdateLayout.h"

namespace update_tool {

namespace {

// Single-letter aliases keep each table row short; every row takes its severity from one of these
// three.
constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;
constexpr Severity I = Severity::Info;

// Filler for the examples of the line limits.
#define X10 "xxxxxxxxxx"
// Adjacent string literals join at compile time, so X100 is 100 bytes and X1000 is 1000. The
// long-group example's X100 X100 makes a 200-byte group, past the 127 bytes an argument holds.
#define X100 X10 X10 X10 X10 X10 X10 X10 X10 X10 X10
#define X1000 X100 X100 X100 X100 X100 X100 X100 X100 X100 X100
// X1021 is 1021 bytes, so after the two bytes of "# " the line reaches exactly 1023 and the text
// after it starts the second 1023-byte piece. In long-line-runs, SLEEP(10) is 9 bytes and X1000
// X10 plus four x add 1014, again 1023 before the RM. The long-line row puts lower-case "more" at
// that spot, which matches no keyword, so that row is only a warning.
#define X1021 X1000 X10 X10 "x"

// clang-format off
const std::vector<CheckPage> kPages = {
{Code::ByteOrderMark, "byte-order-mark", E,
 "the list begins with a byte-order mark, and it hides the first command",
 "The pass compares the first bytes of a line with its keywords. A byte-order mark stands in "
 "front of the first keyword, so the first line matches none and is skipped without a word.",
 "The first command of the list never runs, and the log does not say so.",
 "\xEF\xBB\xBFKILL(Ombrelatch Setup)\n", "", "KILL(Ombrelatch Setup)\n", "", false},
{Code::ByteOrderMarkComment, "byte-order-mark-comment", W,
 "the list begins with a byte-order mark in front of a comment",
 "The byte-order mark makes the first line match no keyword. The first line is a comment, so "
 "nothing is lost, but the mark says the list was saved as Unicode, not code page 949.",
 "Nothing yet; the next line written first in the list is skipped without a word.",
 "\xEF\xBB\xBF# plug-in update\nKILL(Ombrelatch Setup)\n", "",
 "# plug-in update\nKILL(Ombrelatch Setup)\n", "", false},
{Code::Utf8Text, "utf8-text", E,
 "the line is UTF-8, not code page 949",
 "Paths and titles are used byte for byte in code page 949.",
 "The line names other files and windows than the editor shows, and the log shows other letters.",
 "RM(" APP_FOLDER "\\\xED\x95\x9C.dat)\n", "",
 "RM(" APP_FOLDER "\\\xC7\xD1.dat)\n", "", false},
{Code::NotCp949, "not-cp949", E,
 "the line holds bytes that are not text of code page 949",
 "The bytes are passed to the system as they stand; the conversion makes other letters of them.",
 "The line names a file or window that does not exist.",
 "RM(" APP_FOLDER "\\a\x81 b.dat)\n", "", "RM(" APP_FOLDER "\\a.dat)\n", "",
 false},
{Code::NulByte, "nul-byte", W,
 "the line holds a NUL byte",
 "The pass reads a line as a zero-terminated text: it sees nothing after the NUL byte.",
 "The rest of the line is lost; a group that closes after it never closes.",
 "", "", "# old note\n", "", false},
{Code::LongCommentRuns, "long-comment-runs", E,
 "a comment longer than 1023 bytes: its rest runs as a command",
 "A line is read in pieces of 1023 bytes and each piece is a line of its own.",
 "The text of a long comment runs as a command where its piece begins with a keyword.",
 "# " X1021 "RM(" APP_FOLDER "\\old.dll)\n", "", "# short comment\n", "", false},
{Code::LongLineRuns, "long-line-runs", E,
 "a line longer than 1023 bytes: its rest runs as a command of its own",
 "A line is read in pieces of 1023 bytes and each piece is a line of its own.",
 "A command runs that the author never wrote as a line.", "SLEEP(10)" X1000 X10 "xxxx" "RM(" APP_FOLDER "\\old.dll)\n", "", "SLEEP(10)\n", "", false},
{Code::LongLine, "long-line", W,
 "a line longer than 1023 bytes: its rest is read as a line of its own",
 "A line is read in pieces of 1023 bytes and each piece is a line of its own.",
 "The rest is skipped here, but one more keyword at a piece's start runs it.", "# " X1021 "more\n", "",
 "SLEEP(10)\n", "", false},
{Code::BlankBeforeKeyword, "blank-before-keyword", E,
 "a blank or a tab before the keyword: the line is skipped",
 "A line beginning with a space is a comment; one beginning with a tab matches no keyword.",
 "The command never runs, and the log does not say so.",
 " RM(" APP_FOLDER "\\old.dll)\n", "", "RM(" APP_FOLDER "\\old.dll)\n", "",
 false},
{Code::LongGroup, "long-group", E,
 "a group longer than the 127 bytes an argument holds",
 "The line does not run; the log names only its number.",
 "The command is lost, and the log does not say which.", "RM(" X100 X100 ")\n", "", "SLEEP(10)\n", "", false},
{Code::SlashComment, "slash-comment", W,
 "a line that begins with a single / is a comment",
 "Any line whose first byte is #, / or a space is skipped.",
 "A command line written with a leading path, or a comment meant as //, reads unlike what it does.",
 "/ResidentFlash/Kestrova/old.dll\n", "", "# ResidentFlash/Kestrova/old.dll\n", "", false},
{Code::LowerCaseKeyword, "lower-case-keyword", E,
 "a keyword in lower case matches nothing",
 "Keywords are compared in capitals.", "The line is skipped without a word.",
 "rm(" APP_FOLDER "\\old.dll)\n", "", "RM(" APP_FOLDER "\\old.dll)\n", "",
 false},
{Code::CpNoDestination, "cp-no-destination", E,
 "CP without a destination group runs nothing",
 "A CP line whose group 2 is empty matches no command.",
 "The staged file is copied to the application folder instead, or not at all.",
 "CP(radar.dll)\n", "radar.dll", "CP(radar.dll)(" APP_FOLDER "\\plugins)\n",
 "radar.dll", false},
{Code::UnclosedGroup, "unclosed-group", E,
 "the only group never closes: the line is skipped",
 "A line that ends inside an open group loses that group; with no group it has no argument.",
 "The command never runs, and the log does not say so.",
 "RM(" APP_FOLDER "\\old.dll\n", "", "RM(" APP_FOLDER "\\old.dll)\n", "",
 false},
{Code::UnclosedGroupDropped, "unclosed-group-dropped", W,
 "the line runs, but ends inside an open group whose text is dropped",
 "A line that ends inside an open group loses that group.",
 "What the author wrote in the last group is not used.",
 "RM(" APP_FOLDER "\\old.dll)(note\n", "",
 "RM(" APP_FOLDER "\\old.dll)\n", "", false},
{Code::NoArgument, "no-argument", E,
 "a keyword with no argument, or an empty group 1",
 "Every command needs its group 1; without it the line is skipped.",
 "The command never runs, and the log does not say so.", "RM()\n", "",
 "RM(" APP_FOLDER "\\old.dll)\n", "", false},
{Code::NoKeyword, "no-keyword", W,
 "a line with groups but no keyword",
 "A line that matches no keyword of its pass is skipped without a log line.",
 "A command the author meant never runs.", "DEL(" APP_FOLDER "\\old.dll)\n", "",
 "RM(" APP_FOLDER "\\old.dll)\n", "", false},
{Code::KeywordPrefix, "keyword-prefix", W,
 "a longer word read as the keyword it begins with",
 "Keywords are compared by their first letters only: RMOLD is RM, CPX is CP.",
 "The line runs a command its word does not name.",
 "RMOLD(" APP_FOLDER "\\old.dll)\n", "",
 "RM(" APP_FOLDER "\\old.dll)\n", "", false},
{Code::StrayClose, "stray-close", E,
 "a ) before the first (",
 "The text after a stray ) joins the next group.",
 "The command receives an argument the author did not write.",
 "RM)((" APP_FOLDER "\\old.dll))\n", "", "RM(" APP_FOLDER "\\old.dll)\n",
 "", false},
{Code::HashNotComment, "hash-not-comment", E,
 "# inside a line does not start a comment",
 "Groups are taken wherever they stand; # is ordinary text.",
 "A parenthesised remark becomes the command's argument.", "RM # (old file)\n", "",
 "# old file\nRM(" APP_FOLDER "\\old.dll)\n", "", false},
{Code::ControlBytes, "control-bytes", W,
 "a group holds tabs or other control bytes",
 "The bytes become part of the name and go into the log as they stand.",
 "The command names a file or window that does not exist.",
 "RM(" APP_FOLDER "\\old.dll\t)\n", "", "RM(" APP_FOLDER "\\old.dll)\n",
 "", false},
{Code::RerunLoses, "rerun-loses", E,
 "a run cut and run again loses a file this line deletes",
 "CP moves its source; a second run finds the source gone, and this line deletes the copy.",
 "After a power cut during the update, the file is gone from the device.",
 "RM(" APP_FOLDER "\\plugins\\radar.dll)\n"
 "CP(radar.dll)(" APP_FOLDER "\\plugins)\n",
 "radar.dll", "CP(radar.dll)(" APP_FOLDER "\\plugins)\n", "radar.dll", false},
{Code::CpSourceMoved, "cp-source-moved", E,
 "a CP of a staged file an earlier CP has already moved away",
 "CP moves its source: the second CP finds nothing and copies nothing.",
 "The second destination never receives the file.",
 "CP(radar.dll)(" APP_FOLDER "\\a)\nCP(radar.dll)(" APP_FOLDER "\\b)\n",
 "radar.dll", "CP(radar.dll)(" APP_FOLDER "\\a)\n", "radar.dll", false},
{Code::RerunRepeats, "rerun-repeats", I,
 "a run cut after this line starts the program again",
 "A cut run is run again from the start, with every RUN line.",
 "A program that is not safe to run twice does its work twice.",
 "RUN(" APP_FOLDER "\\migrate.exe)\n", "", "SLEEP(10)\n", "", false},
{Code::NoPatchList, "no-patch-list", I,
 "no " PATCH_LIST_NAME ": the staged files are copied, no command runs",
 "Without a list the passes do nothing.", "Nothing, when no command was meant.", "", "a.dll",
 "SLEEP(10)\n", "a.dll", false},
{Code::SpecialFile, "special-file", W,
 "a staged entry that is neither a file nor a folder",
 "The copies take files only.", "The entry is not copied.", "", "", "SLEEP(10)\n", "", true},
{Code::NameNotExpressible, "name-not-expressible", E,
 "a staged file whose name code page 949 cannot express",
 "The folder copies name files in code page 949.",
 "Neither the mirror copy nor the application copy copies it.", "", "\xE0\xB8\x81.dll",
 "SLEEP(10)\n", "nandu.dll", true},
{Code::NameNotUsable, "name-not-usable", E,
 "a staged entry the device cannot use by its name",
 "The device finds nothing it can use by that name.", "The run never copies it.", "", "",
 "SLEEP(10)\n", "", true},
{Code::PauseNotANumber, "pause-not-a-number", W,
 "a pause that does not begin with a number waits 0 ms",
 "SLEEP and WAITREBOOT read the leading decimal number; a text without one gives 0.",
 "The wait the author meant does not happen.", "SLEEP(abc)\n", "", "SLEEP(500)\n", "", false},
{Code::PauseNegative, "pause-negative", W,
 "a negative pause waits nothing",
 "A negative number is no pause.", "The wait the author meant does not happen.",
 "SLEEP(-500)\n", "", "SLEEP(500)\n", "", false},
{Code::PauseLong, "pause-long", W,
 "a pause of more than a minute",
 "The worker thread waits; the progress screen stays up meanwhile.",
 "The device cannot be used meanwhile.", "SLEEP(120000)\n", "", "SLEEP(5000)\n", "", false},
{Code::PauseUnit, "pause-unit", W,
 "a pause with a unit or other text after its number",
 "SLEEP and WAITREBOOT read the digits at the front and stop at the first other character: the "
 "number is always taken as milliseconds, whatever follows it.",
 "SLEEP(2s) waits 2 ms, not two seconds.", "SLEEP(2s)\n", "", "SLEEP(2000)\n", "", false},
{Code::KillUpdater, "kill-updater", W,
 "a KILL of the Updater's own window",
 "KILL finds the progress window and sends it the destroy message three times, pausing a second after each; the Updater ignores a destroy message its run did not send.",
 "The line closes nothing and holds the update for 3 s.", "KILL(" PROGRESS_TITLE ")\n", "", "KILL(Navi Helper)\n", "", false},
{Code::RunMissing, "run-missing", E,
 "a RUN of a program the device does not hold",
 "RUN starts the program; nothing of that name is there.", "The program never runs.",
 "RUN(" APP_FOLDER "\\tool.exe)\n", "", "RUN(" APP_FOLDER "\\tool.exe)\n", "tool.exe", true, "", ""},
{Code::RmFolder, "rm-folder", E, "an RM of a folder", "RM deletes files only.",
 "The folder stays.", "RM(" APP_FOLDER "\\old)\n", "", "RMDIR(" APP_FOLDER "\\old)\n", "", true, "ResidentFlash/Kestrova/old/", "ResidentFlash/Kestrova/old/"},
{Code::RmReadOnly, "rm-read-only", E, "an RM of a read-only file",
 "The delete fails three times; no command clears the attribute, but RMDIR clears it on the "
 "files directly in its folder before it deletes them.",
 "The file stays.", "RM(" APP_FOLDER "\\plugins\\old.dll)\n", "",
 "RMDIR(" APP_FOLDER "\\plugins)\nMKDIR(" APP_FOLDER "\\plugins)\n", "", true,
 "ResidentFlash/Kestrova/plugins/old.dll:ro", "ResidentFlash/Kestrova/plugins/old.dll:ro"},
{Code::RmMissing, "rm-missing", W, "an RM of a file that is not there",
 "RM finds nothing and reports success.", "A misspelt name deletes nothing.", "RM(" APP_FOLDER "\\old.dll)\n", "", "RM(" APP_FOLDER "\\old.dll)\n", "", true, "", "ResidentFlash/Kestrova/old.dll"},
{Code::RmFails, "rm-fails", E, "an RM that fails on the device",
 "The delete fails three times, a second apart.", "The file stays, and the run goes on.", "", "",
 "SLEEP(10)\n", "", true},
{Code::MkdirFile, "mkdir-file", E, "an MKDIR where a file of that name stands",
 "MKDIR sees something of that name and does nothing.", "No folder is made.", "MKDIR(" APP_FOLDER "\\a)\n", "", "RM(" APP_FOLDER "\\a)\nMKDIR(" APP_FOLDER "\\a)\n", "", true, "ResidentFlash/Kestrova/a", "ResidentFlash/Kestrova/a"},
{Code::MkdirParentMissing, "mkdir-parent-missing", E, "an MKDIR under a folder that is not there",
 "MKDIR makes one folder, not its parents.", "No folder is made.", "MKDIR(" APP_FOLDER "\\a\\b)\n", "", "MKDIR(" APP_FOLDER "\\a)\nMKDIR(" APP_FOLDER "\\a\\b)\n", "", true, "", ""},
{Code::MkdirFails, "mkdir-fails", E, "an MKDIR that fails on the device",
 "The device refuses the folder.", "No folder is made.", "", "", "SLEEP(10)\n", "", true},
{Code::CpMissingSource, "cp-missing-source", E,
 "a CP of a file that is not staged",
 "CP finds no source and reports success.", "Nothing is copied, and the log says success.",
 "CP(radar.dll)(" APP_FOLDER "\\plugins)\n", "",
 "CP(radar.dll)(" APP_FOLDER "\\plugins)\n", "radar.dll", false},
{Code::CopyFails, "copy-fails", E, "a copy of the run that fails",
 "The copy fails three times.", "The file is not replaced.", "", "setup.dll", "", "setup2.dll", true, "ResidentFlash/Kestrova/setup.dll:ro", "ResidentFlash/Kestrova/setup.dll:ro"},
{Code::CpFails, "cp-fails", E, "a CP that fails", "The copy fails three times.",
 "The file is not moved.", "CP(radar.dll)(" APP_FOLDER "\\plugins)\n", "radar.dll", "MKDIR(" APP_FOLDER "\\plugins)\nCP(radar.dll)(" APP_FOLDER "\\plugins)\n", "radar.dll", true, "", ""},
{Code::CpHiddenCopy, "cp-hidden-copy", W, "a CP whose copy is hidden by another",
 "A later copy replaces the file.", "The file the author meant is not the one left.", "", "",
 "SLEEP(10)\n", "", true},
{Code::CpPathTooLong, "cp-path-too-long", E, "a CP whose path is too long",
 "The path does not fit the command's buffer.", "Nothing is copied.", "", "", "SLEEP(10)\n", "",
 true},
{Code::RmdirMissing, "rmdir-missing", W, "an RMDIR of a folder that is not there",
 "RMDIR finds nothing.", "A misspelt name deletes nothing.", "RMDIR(" APP_FOLDER "\\old)\n", "", "RMDIR(" APP_FOLDER "\\old)\n", "", true, "", "ResidentFlash/Kestrova/old/"},
{Code::RmdirStays, "rmdir-stays", W, "an RMDIR of a folder that keeps sub-folders",
 "RMDIR deletes the files directly in the folder, then the folder, which fails while it holds "
 "sub-folders.",
 "The folder stays.", "RMDIR(" APP_FOLDER "\\old)\n", "", "RMDIR(" APP_FOLDER "\\old\\a)\nRMDIR(" APP_FOLDER "\\old)\n", "", true, "ResidentFlash/Kestrova/old/a/", "ResidentFlash/Kestrova/old/a/"},
{Code::PathTooLong, "path-too-long", E, "a path longer than the device's buffers",
 "The command cannot name the file.", "Nothing is done.", "", "", "SLEEP(10)\n", "", true},
{Code::ListRemoved, "list-removed", E, "a pre-copy line removes the patch list itself",
 "The post-copy pass finds no list.", "Its RUN and WAITREBOOT lines never run.", "RM(" UPDATE_FOLDER "\\" PATCH_LIST_NAME ")\nRUN(" APP_FOLDER "\\tool.exe)\n", "tool.exe", "RUN(" APP_FOLDER "\\tool.exe)\n", "tool.exe", true, "", ""},
{Code::RestartFails, "restart-fails", E, "the run cannot start the application again",
 "The last step starts " APP_EXE ".",
 "The device is left without its application.", "RM(" APP_EXE ")\n", "", "", "", true},
{Code::LatePreCopy, "late-pre-copy", W,
 "a pre-copy command written after a RUN or WAITREBOOT line",
 "The pre-copy pass runs every KILL, RMDIR, MKDIR, RM, CP and SLEEP line before the staged files "
 "are copied, and the post-copy pass runs RUN and WAITREBOOT after it: the line order between "
 "the two kinds means nothing.",
 "The command runs before the program the lines above it start, not after it.",
 "RUN(" APP_FOLDER "\\migrate.exe)\nSLEEP(3000)\n", "",
 "SLEEP(3000)\nRUN(" APP_FOLDER "\\migrate.exe)\n", "", false},
{Code::WaitrebootNoReboot, "waitreboot-no-reboot", I,
 "WAITREBOOT does not reboot: it only waits",
 "WAITREBOOT pauses the post-copy pass for its number of milliseconds and is logged as a SLEEP.",
 "An update that needs a restart of the device does not get one.", "WAITREBOOT(900)\n", "",
 "# the device restarts on its own once the application runs\n", "", false},
{Code::StagedUnreached, "staged-unreached", W,
 "a file in a staged sub-folder that no CP moves",
 "The mirror copy and the application copy take only the files directly in the staging "
 "folder; files in its sub-folders reach the device only through a CP line.",
 "The file stays in the staging folder and never reaches the application.", "",
 "plugins/radar.dll",
 "MKDIR(" APP_FOLDER "\\plugins)\nCP(plugins\\radar.dll)(" APP_FOLDER ")\n", "plugins/radar.dll",
 false},
{Code::RunRestartedApp, "run-restarted-app", W,
 "a RUN of the application the run starts again anyway",
 "The run ends by starting " APP_EXE " on its own.",
 "The application is started twice.", "RUN(" APP_EXE ")\n", "",
 "# the run starts " APP_EXE " again on its own\n", "", false},
{Code::RemovesProgressScreen, "removes-progress-screen", E,
 "an RM or RMDIR of the progress screen's pictures or cues",
 "The progress screen reads its pictures from " IMAGE_FOLDER " and its cues "
 "from " SOUND_FOLDER " at every update.",
 "Every later update runs with a broken screen and without its cues.",
 "RMDIR(" IMAGE_FOLDER ")\n", "",
 "RMDIR(" APP_FOLDER "\\old_images)\n", "", false},
{Code::ReplacesProgressScreen, "replaces-progress-screen", W,
 "a CP over the progress screen's pictures or cues",
 "The progress screen reads its pictures from " IMAGE_FOLDER " and its cues "
 "from " SOUND_FOLDER " at every update.",
 "A picture or cue the screen cannot use breaks every later update's screen.",
 "CP(call_60.wav)(" SOUND_FOLDER ")\n", "call_60.wav",
 "CP(chime.wav)(" APP_FOLDER "\\media)\n", "chime.wav", false},
{Code::CpRepeatedSubPath, "cp-repeated-sub-path", W,
 "a CP whose group 2 ends with the sub-folders of group 1",
 "CP puts the file at group 2, then group 1's whole path: the sub-folders of group 1 come "
 "under group 2 once more.",
 "The file lands one folder too deep (plugins\\plugins), where the application never looks; "
 "an MKDIR of that folder makes the copy succeed there.",
 "CP(plugins\\radar.dll)(" APP_FOLDER "\\plugins)\n", "plugins/radar.dll",
 "CP(plugins\\radar.dll)(" APP_FOLDER ")\n", "plugins/radar.dll", false},
};
// clang-format on

// Control bytes and bytes above ASCII written so that a page shows them.
std::string Visible(const std::string& text) {
    // A run of more than 16 equal bytes becomes one marker, so the 1021 x of X1021 show as <x 1021
    // times>. Otherwise a newline or a printable ASCII byte is kept as it is, and any other byte
    // becomes two hex digits in angle brackets, so a tab shows as <09>.
    std::string out;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // run counts the equal bytes from here on, this one included; a run of 16 or fewer falls
        // through and is written byte by byte.
        size_t run = 1;
        while (i + run < text.size() && text[i + run] == text[i]) ++run;
        // The run test comes before the printable test, so a long run is collapsed whatever its
        // byte is, control bytes included.
        if (run > 16) {
            out += "<" + std::string(1, text[i]) + " " + std::to_string(run) + " times>";
            // Skips the rest of the run; the loop's ++i then lands on the first byte that differs.
            i += run - 1;
        } else if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += static_cast<char>(c);
        } else {
            out += "<";
            // High nibble first, then low nibble: 0x09 gives '0' and then '9'.
            out += hex[c >> 4];
            out += hex[c & 15];
            out += ">";
        }
    }
    return out;
}

// Writes one example: its title, bold in Markdown, then the staged entry and the device image,
// each in parentheses only when non-empty, then the list made visible, or "(no list needed)" when
// the list is empty.
void Example(std::ostringstream& out, const char* title, const char* list, const char* staged,
             const char* image, bool markdown) {
    out << (markdown ? "**" : "") << title << (markdown ? "**" : "");
    if (*staged) out << " (staged: " << staged << ")";
    if (*image) out << " (on the device: " << image << ")";
    out << "\n\n";
    std::string text = *list ? Visible(list) : std::string("(no list needed)\n");
    // Markdown gets a fenced block; the final newline of every table list, and of the "(no list
    // needed)" text, puts the closing fence on a line of its own.
    if (markdown) {
        out << "```\n" << text << "```\n\n";
    } else {
        // Plain text indents each line by four spaces instead, splitting on the newlines that
        // Visible kept; the blank line after it parts this example from the next.
        std::istringstream lines(text);
        for (std::string l; std::getline(lines, l);) out << "    " << l << "\n";
        out << "\n";
    }
}

}  // namespace

// Returns the static table itself, in Code order, so the same object comes back on every call.
const std::vector<CheckPage>& CheckPages() { return kPages; }

// Indexes by the code's numeric value, so the row at each index must carry that code. A code past
// the end throws std::out_of_range from at. A row out of place throws std::logic_error on the
// lookup of its index, rather than handing back another check's page.
const CheckPage& PageOf(Code code) {
    const CheckPage& page = kPages.at(static_cast<size_t>(code));
    if (page.code != code) throw std::logic_error("the check pages are out of order");
    return page;
}

// Finds a page by its exact, case-sensitive name, such as rm-folder, with a linear scan over the
// table. An unknown name gives nullptr, never a throw. The pointer aims into the static table, so
// it stays valid.
const CheckPage* FindPage(std::string_view name) {
    auto it = std::find_if(kPages.begin(), kPages.end(),
                           [&](const CheckPage& p) { return name == p.name; });
    return it == kPages.end() ? nullptr : &*it;
}

// Severity and code name come from the page, never from the caller, so a check cannot report its
// code under another severity. An unknown code throws through PageOf. The message, fix and edits
// are moved in, and cause is stored as given.
Finding MakeFinding(Code code, int line, std::string message, std::string fix,
                    std::vector<Edit> edits, int cause) {
    const CheckPage& page = PageOf(code);
    Finding f;
    f.severity = page.severity;
    // f.code holds the page's text name, such as rm-folder, not the enum value.
    f.code = page.name;
    f.line = line;
    f.message = std::move(message);
    f.fix = std::move(fix);
    f.edits = std::move(edits);
    f.cause = cause;
    return f;
}

// Renders one page as plain text: the name, the severity and the summary on the first line, then
// the device and harm paragraphs, then the examples. Unlike in PagesMarkdown, the summary gets no
// full stop here.
std::string PageText(const CheckPage& page) {
    std::ostringstream out;
    out << page.name << " (" << SeverityName(page.severity) << "): " << page.summary << "\n\n"
        << "On the device: " << page.device << "\n\nWhy it hurts: " << page.hurts << "\n\n";
    // The bad example shows only when it has a list or a staged entry. A page with neither, such
    // as rm-fails, shows only the example without the finding, and a bad device image alone does
    // not bring the bad example back.
    if (*page.bad || *page.badStaged)
        Example(out, "Gives it:", page.bad, page.badStaged, page.badImage, false);
    // The example without the finding is always written, even when its list is empty:
    // restart-fails then shows "(no list needed)".
    Example(out, "Does not:", page.fixed, page.fixedStaged, page.fixedImage, false);
    return out.str();
}

// Renders every page as one Markdown document: a fixed header, an index that links to each page,
// then one section per page in table order, with both examples fenced.
std::string PagesMarkdown() {
    std::ostringstream out;
    out << "# The checks of `update-tool check`\n\n"
        << "Generated from the checker's registry by `update-tool explain --all --markdown`; do "
           "not edit by hand.\n"
        << "`update-tool explain CODE` prints one page.\n\n";
    // Each entry links to #name, which matches the anchor that common Markdown renderers derive
    // from the heading "## name" below, because every name is already lower case with digits and
    // hyphens.
    for (const CheckPage& p : kPages) out << "- [`" << p.name << "`](#" << p.name << ")\n";
    for (const CheckPage& p : kPages) {
        // The summary gets a closing full stop here, because the table's summaries end without
        // one.
        out << "\n## " << p.name << "\n\n"
            << SeverityName(p.severity) << ": " << p.summary << ".\n\n"
            << "On the device: " << p.device << "\n\nWhy it hurts: " << p.hurts << "\n\n";
        // Same rule as in PageText: no bad example unless there is a list or a staged entry.
        if (*p.bad || *p.badStaged) Example(out, "Gives it:", p.bad, p.badStaged, p.badImage, true);
        Example(out, "Does not:", p.fixed, p.fixedStaged, p.fixedImage, true);
    }
    return out.str();
}

}  // namespace update_tool
