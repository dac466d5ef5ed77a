/*
 * Two independent checks over an already parsed patch list. CheckPassTraps walks the lines once,
 * in order, and remembers the first line that runs in the post-copy pass (RUN or WAITREBOOT);
 * every pre-copy line found after it is reported against that line. The same walk flags a KILL of
 * the progress window, every WAITREBOOT, pauses written with a unit, a RUN of the application the
 * run restarts itself, and RM, RMDIR or CP lines that touch the progress screen's folders or
 * repeat group 1's sub-folders. Edits that rewrite a line are offered only when the line stands
 * alone on one physical line. CheckStagedReach compares the staged files in sub-folders against
 * the sources of the list's CP lines and proposes MKDIR and CP lines for each file nothing moves.
 */
#include "checks/traps.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <filesystem>
#include <set>
#include <string>

#include "checks/edits.h"
#include "checks/registry.h"
#include "device_text.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// The kinds the pre-copy pass carries out: any of these after the first RUN or WAITREBOOT still
// runs before it.
bool IsPreCopy(PatchLineKind kind) {
    return kind == PATCHLINE_KILL || kind == PATCHLINE_RMDIR || kind == PATCHLINE_MKDIR ||
           kind == PATCHLINE_RM || kind == PATCHLINE_CP || kind == PATCHLINE_SLEEP;
}

// The key of the file a CP line writes, or "" where its path cannot be formed.
std::string CpDestinationKey(const ListLine& l) {
    // The destination is group 1 (the file) joined under group 2 (the folder), built as the device
    // would build it.
    char destination[CP_PATH_SIZE];
    if (!JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(), l.group[0].c_str()))
        return "";
    return KeyOfAnsiPath(destination);
}

// Keys separate folders with '/', so "A/B/c.bmp" gives "A/B"; a key with no '/' gives "".
std::string ParentOf(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

// The progress screen's folder the key lies in or names, or nullptr.
const char* ScreenFolder(const std::string& key, bool folderItself) {
    // RMDIR passes folderItself, so only the screen folder itself matches; for RM and CP the key's
    // parent must equal the folder, so a file one folder deeper is not reported.
    static const char* const folders[] = {IMAGE_FOLDER, SOUND_FOLDER};
    for (const char* folder : folders) {
        const std::string k = KeyOfAnsiPath(folder);
        if ((folderItself ? key : ParentOf(key)) == k) return folder;
    }
    return nullptr;
}

// Equal only when both strings end together: "abc" against "ab" stops at a NUL in b with i still
// short of a.size(), so it is false.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// The milliseconds a pause with a unit means, or -1 for a tail that is no unit of time.
long long Milliseconds(long long number, std::string unit) {
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) unit.pop_back();
    while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.erase(0, 1);
    // The tail is trimmed and lower-cased before lookup, so " Sec" matches "sec": 5 with " Sec"
    // gives 5000.
    for (char& c : unit) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, long long> units[] = {
        {"ms", 1},      {"msec", 1},      {"s", 1000},       {"sec", 1000},
        {"secs", 1000}, {"second", 1000}, {"seconds", 1000}, {"m", 60000},
        {"min", 60000}, {"mins", 60000},  {"minute", 60000}, {"minutes", 60000}};
    // Only an exact name from the table counts: "hrs" or "5s" spelled with other words give -1.
    for (const auto& [name, factor] : units)
        if (unit == name) return number * factor;
    return -1;
}

}  // namespace

// Each line carries a kind per pass; pre is its kind in the pre-copy pass and post its kind in the
// post-copy pass.
std::vector<Finding> CheckPassTraps(const std::vector<ListLine>& lines) {
    std::vector<Finding> out;
    const ListLine* firstPostCopy =
        nullptr;  // the post-copy line every later pre-copy one precedes
    const std::string app = KeyOfAnsiPath(APP_EXE);
    for (const ListLine& l : lines) {
        const PatchLineKind pre = l.kind[PreCopyPass];
        const PatchLineKind post = l.kind[PostCopyPass];
        const int n = l.number;
        // A line split over several physical lines gets a finding without edits.
        const bool whole = l.piece == 0 && !l.goesOn;  // a line a fix can rewrite as it stands
        if (IsPreCopy(pre) && firstPostCopy) {
            // Moved above the post-copy line, it stands where it runs.
            std::vector<Edit> edits;
            // Both edits name the line numbers of the list as read: the line's own text is deleted
            // and copied above the first post-copy line.
            if (whole)
                edits = {DeleteLine(n),
                         InsertBefore(firstPostCopy->number, {PhysicalLine(lines, n)})};
            out.push_back(MakeFinding(
                Code::LatePreCopy, n,
                std::string(KeywordOf(pre)) + " stands after the " +
                    KeywordOf(firstPostCopy->kind[PostCopyPass]) + " of line " +
                    std::to_string(firstPostCopy->number) +
                    " but runs before it: the pre-copy pass runs it before the staged files are "
                    "copied, and RUN and WAITREBOOT run after that copy",
                "move the line above line " + std::to_string(firstPostCopy->number) +
                    ", where it runs; what must follow a RUN belongs in the program it starts",
                std::move(edits), firstPostCopy->number));
        }
        // Set after the check above, so the first RUN or WAITREBOOT is never compared with itself,
        // and only the first one is kept: every later pre-copy line is reported against that same
        // line.
        if ((post == PATCHLINE_RUN || post == PATCHLINE_WAITREBOOT) && !firstPostCopy)
            firstPostCopy = &l;

        // The progress window's own title: it ignores a destroy message its run did not send,
        // so the line only waits.
        if (pre == PATCHLINE_KILL && EqualsIgnoringCase(l.group[0], PROGRESS_TITLE))
            out.push_back(MakeFinding(
                Code::KillUpdater, n,
                "KILL(" + Display(l.group[0]) +
                    ") finds the progress window, which ignores the destroy message: the line "
                    "closes nothing and pauses the run " +
                    std::to_string(KILL_MESSAGES * KILL_PAUSE / 1000) + " s",
                "remove the line: the run closes the applications that hold its files itself",
                {DeleteLine(n)}));

        // Every WAITREBOOT is reported, whatever its argument.
        if (post == PATCHLINE_WAITREBOOT)
            out.push_back(MakeFinding(
                Code::WaitrebootNoReboot, n,
                "WAITREBOOT(" + Display(l.group[0]) +
                    ") only waits that many milliseconds after the copy: the device does not "
                    "restart",
                "no line of a patch list restarts the device: a restart must come from the "
                "application the run starts; write SLEEP where a pause was meant"));

        // Example "5 s": i lands after '5', digits is 0, i becomes 1, tail finds 's' at 2, so it
        // is reported. "500" (digits to the end) and "5 " (only blanks after the digits) are not.
        if (pre == PATCHLINE_SLEEP || post == PATCHLINE_WAITREBOOT) {
            const std::string& text = l.group[0];
            size_t i = text.find_first_not_of(" \t\r\n\v\f");
            if (i != std::string::npos && (text[i] == '-' || text[i] == '+')) ++i;
            const size_t digits = i;
            while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
            // When the digits reach the end, tail is set to i, which equals the size and so fails
            // the tail < size test.
            const size_t tail = i < text.size() ? text.find_first_not_of(" \t", i) : i;
            if (i > digits && tail != std::string::npos && tail < text.size()) {
                // A unit of time gives the milliseconds meant; any other tail, no guess.
                const long long number = std::strtoll(text.c_str(), nullptr, 10);
                // Numbers outside 0 to 2,000,000,000 give no guess, so a signed value such as
                // "-5s" gets the digits-only fix text. The product stays within long long: at most
                // 2e9 times 60000.
                const long long meant =
                    number < 0 || number > 2000000000LL ? -1 : Milliseconds(number, text.substr(i));
                // The rewrite is spliced into the physical line rather than built anew, so the
                // keyword and anything around the group keep their spelling.
                const std::string line = PhysicalLine(lines, n);
                // The first "(text)" in the line is taken; if the physical line spells the group
                // differently, nothing is found and no edit is offered.
                const size_t group = line.find("(" + text + ")");
                std::vector<Edit> edits;
                // The rewritten value must fit a 32-bit signed number: "36000 min" means
                // 2,160,000,000, above 0x7FFFFFFF, so its fix text names the number but no edit is
                // made.
                if (whole && meant >= 0 && meant <= 0x7FFFFFFF && group != std::string::npos)
                    edits.push_back(
                        ReplaceLine(n, {line.substr(0, group) + "(" + std::to_string(meant) + ")" +
                                        line.substr(group + text.size() + 2)}));
                out.push_back(MakeFinding(
                    Code::PauseUnit, n,
                    std::string(pre == PATCHLINE_SLEEP ? "SLEEP" : "WAITREBOOT") + "(" +
                        Display(text) + ") waits " +
                        std::to_string(ReadMilliseconds(text.c_str())) +
                        " ms: the number is read as milliseconds and \"" + Display(text.substr(i)) +
                        "\" after it is ignored",
                    meant >= 0 ? "write the pause in milliseconds: " + std::to_string(meant)
                               : "write the pause in milliseconds, digits only",
                    std::move(edits)));
            }
        }

        // Compared by lookup key rather than text, so any spelling of APP_EXE that gives the same
        // key counts.
        if (post == PATCHLINE_RUN && KeyOfAnsiPath(l.group[0]) == app)
            out.push_back(MakeFinding(
                Code::RunRestartedApp, n,
                "RUN(" + Display(l.group[0]) +
                    ") starts the application that the run starts again at its end: it runs "
                    "twice",
                "remove the line; the run restarts " APP_EXE " itself", {DeleteLine(n)}));

        if (pre == PATCHLINE_RM || pre == PATCHLINE_RMDIR) {
            if (const char* folder =
                    ScreenFolder(KeyOfAnsiPath(l.group[0]), pre == PATCHLINE_RMDIR))
                out.push_back(MakeFinding(
                    Code::RemovesProgressScreen, n,
                    std::string(KeywordOf(pre)) + "(" + Display(l.group[0]) + ") deletes from " +
                        folder +
                        ", which the progress screen reads at every update: every later update "
                        "runs with a broken screen",
                    "remove the line: leave the progress screen's pictures and cues in place",
                    {DeleteLine(n)}));
        } else if (pre == PATCHLINE_CP) {
            // Group 1's folders under a group 2 that already ends with them.
            const std::string& from = l.group[0];
            // Example: CP(sub\a.dll)(\App\sub). sub is "sub", cut is 8 minus 4, which is 4, so
            // meant is "\App", and the line becomes CP(sub\a.dll)(\App).
            const size_t slash = from.rfind('\\');
            const std::string sub = slash == std::string::npos ? "" : from.substr(0, slash);
            const std::string subKey = sub.empty() ? "" : KeyOfAnsiPath("\\" + sub);
            const std::string groupKey = KeyOfAnsiPath(l.group[1]);
            // The cut is taken by length on the raw group 2, so the last test confirms that the
            // raw prefix names the same folder as the key's prefix; if group 2 spells the tail
            // another way, nothing is reported.
            const size_t cut = l.group[1].size() - std::min(l.group[1].size(), sub.size() + 1);
            if (!subKey.empty() && groupKey.size() > subKey.size() &&
                groupKey.ends_with("/" + subKey) &&
                KeyOfAnsiPath(l.group[1].substr(0, cut)) ==
                    groupKey.substr(0, groupKey.size() - subKey.size() - 1)) {
                const std::string meant = l.group[1].substr(0, cut);
                std::vector<Edit> edits;
                if (whole) edits.push_back(ReplaceLine(n, {"CP(" + from + ")(" + meant + ")"}));
                out.push_back(MakeFinding(
                    Code::CpRepeatedSubPath, n,
                    "CP(" + Display(from) + ") writes to " + Display(l.group[1]) + "\\" +
                        Display(from) + ": group 2 already ends with " + Display(sub) +
                        ", which CP takes from group 1 and puts under it once more",
                    "write CP(" + Display(from) + ")(" + Display(meant) + ") to reach " +
                        Display(meant) + "\\" + Display(from),
                    std::move(edits)));
            }
            // A CP whose destination cannot be formed is skipped here. This finding carries no
            // edit.
            const std::string to = CpDestinationKey(l);
            if (const char* folder = to.empty() ? nullptr : ScreenFolder(to, false))
                out.push_back(MakeFinding(
                    Code::ReplacesProgressScreen, n,
                    "CP(" + Display(l.group[0]) + ") writes into " + folder +
                        ", which the progress screen reads at every update: a file it cannot "
                        "use there breaks every later update's screen",
                    "copy the file to a folder of its own (made with MKDIR first): which folder "
                    "is the author's to choose"));
        }
    }
    return out;
}

// Only pre-copy CP lines are counted as moving a file, keyed by their source joined under
// UPDATE_FOLDER.
std::vector<Finding> CheckStagedReach(const std::vector<std::string>& staged,
                                      const std::vector<ListLine>& lines) {
    std::vector<Finding> out;
    std::set<std::string> moved;
    for (const ListLine& l : lines) {
        if (l.kind[PreCopyPass] != PATCHLINE_CP) continue;
        char source[CP_PATH_SIZE];
        if (JoinPatchPath(source, sizeof(source), UPDATE_FOLDER, l.group[0].c_str()))
            moved.insert(KeyOfAnsiPath(source));
    }
    const std::string folder = KeyOfAnsiPath(UPDATE_FOLDER);
    for (const std::string& rel : staged) {
        // Files directly in the staging folder are left out here: the run copies those itself.
        if (rel.find('/') == std::string::npos) continue;
        if (moved.count(folder + "/" + KeyOfHostPath(rel))) continue;
        // The shown path joins each host name under UPDATE_FOLDER with backslashes, for the
        // message only.
        std::string shown = UPDATE_FOLDER;
        for (const auto& part : fs::path(rel)) shown += "\\" + HostName(part.string());
        // Where the application copy would have put it: the same sub-folders under the
        // application folder, each made first (an MKDIR of a folder that is there does nothing).
        std::vector<std::string> added;
        // For "plugins/radar.dll" this yields MKDIR(APP_FOLDER\plugins) and then
        // CP(plugins\radar.dll)(APP_FOLDER). Each parent folder comes before its own sub-folder,
        // and the last part, the file, gets no MKDIR.
        std::string relative, madeFolder = APP_FOLDER;
        // Edits are offered only if every part converts to an ANSI name without change; otherwise
        // the CP would name another file and the finding carries only its message.
        bool same = true;
        const fs::path parts(rel);
        for (auto part = parts.begin(); part != parts.end(); ++part) {
            bool sameName = true;
            const std::string name = AnsiOfHostName(part->string(), &sameName);
            same = same && sameName;
            relative += (relative.empty() ? "" : "\\") + name;
            if (std::next(part) == parts.end()) break;
            madeFolder += "\\" + name;
            added.push_back("MKDIR(" + madeFolder + ")");
        }
        added.push_back("CP(" + relative + ")(" APP_FOLDER ")");
        std::vector<Edit> edits;
        if (same) edits.push_back(InsertBefore(1, added));
        out.push_back(MakeFinding(
            Code::StagedUnreached, 0,
            shown +
                " lies in a sub-folder of the staging folder and no CP moves it: the run copies "
                "only the files directly in the folder, so it never reaches the device",
            "add a CP line for it (below the application folder, as the lines here do), or "
            "stage it directly in the folder",
            std::move(edits)));
    }
    return out;
}

}  // namespace update_tool
