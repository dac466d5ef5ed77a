#include "checks/traps.h"

#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "checks/registry.h"
#include "device_text.h"
#include "patch/PatchList.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

bool IsPreCopy(PatchLineKind kind) {
    return kind == PATCHLINE_KILL || kind == PATCHLINE_RMDIR || kind == PATCHLINE_MKDIR ||
           kind == PATCHLINE_RM || kind == PATCHLINE_CP || kind == PATCHLINE_SLEEP;
}

// The key of the file a CP line writes, or "" where its path cannot be formed.
std::string CpDestinationKey(const ListLine& l) {
    char destination[CP_PATH_SIZE];
    if (!JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(), l.group[0].c_str()))
        return "";
    return KeyOfAnsiPath(destination);
}

std::string ParentOf(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

// The progress screen's folder the key lies in or names, or nullptr.
const char* ScreenFolder(const std::string& key, bool folderItself) {
    static const char* const folders[] = {IMAGE_FOLDER, SOUND_FOLDER};
    for (const char* folder : folders) {
        const std::string k = KeyOfAnsiPath(folder);
        if ((folderItself ? key : ParentOf(key)) == k) return folder;
    }
    return nullptr;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

}  // namespace

std::vector<Finding> CheckPassTraps(const std::vector<ListLine>& lines) {
    std::vector<Finding> out;
    const ListLine* firstPostCopy =
        nullptr;  // the post-copy line every later pre-copy one precedes
    const std::string app = KeyOfAnsiPath(APP_EXE);
    for (const ListLine& l : lines) {
        const PatchLineKind pre = l.kind[PreCopyPass];
        const PatchLineKind post = l.kind[PostCopyPass];
        const int n = l.number;
        if (IsPreCopy(pre) && firstPostCopy)
            out.push_back(MakeFinding(
                Code::LatePreCopy, n,
                std::string(KeywordOf(pre)) + " stands after the " +
                    KeywordOf(firstPostCopy->kind[PostCopyPass]) + " of line " +
                    std::to_string(firstPostCopy->number) +
                    " but runs before it: the pre-copy pass runs it before the staged files are "
                    "copied, and RUN and WAITREBOOT run after that copy",
                "write the pre-copy lines first; what must follow a RUN belongs in the program "
                "it starts"));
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
                "remove the line: the run closes the applications that hold its files itself"));

        if (post == PATCHLINE_WAITREBOOT)
            out.push_back(MakeFinding(
                Code::WaitrebootNoReboot, n,
                "WAITREBOOT(" + Display(l.group[0]) +
                    ") only waits that many milliseconds after the copy: the device does not "
                    "restart",
                "write SLEEP for a pause; a restart must come from the application"));

        if (pre == PATCHLINE_SLEEP || post == PATCHLINE_WAITREBOOT) {
            const std::string& text = l.group[0];
            size_t i = text.find_first_not_of(" \t\r\n\v\f");
            if (i != std::string::npos && (text[i] == '-' || text[i] == '+')) ++i;
            const size_t digits = i;
            while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i;
            const size_t tail = i < text.size() ? text.find_first_not_of(" \t", i) : i;
            if (i > digits && tail != std::string::npos && tail < text.size())
                out.push_back(
                    MakeFinding(Code::PauseUnit, n,
                                std::string(pre == PATCHLINE_SLEEP ? "SLEEP" : "WAITREBOOT") + "(" +
                                    Display(text) + ") waits " +
                                    std::to_string(ReadMilliseconds(text.c_str())) +
                                    " ms: the number is read as milliseconds and \"" +
                                    Display(text.substr(i)) + "\" after it is ignored",
                                "write the pause in milliseconds, digits only"));
        }

        if (post == PATCHLINE_RUN && KeyOfAnsiPath(l.group[0]) == app)
            out.push_back(MakeFinding(
                Code::RunRestartedApp, n,
                "RUN(" + Display(l.group[0]) +
                    ") starts the application that the run starts again at its end: it runs "
                    "twice",
                "remove the line; the run restarts " APP_EXE " itself"));

        if (pre == PATCHLINE_RM || pre == PATCHLINE_RMDIR) {
            if (const char* folder =
                    ScreenFolder(KeyOfAnsiPath(l.group[0]), pre == PATCHLINE_RMDIR))
                out.push_back(MakeFinding(
                    Code::RemovesProgressScreen, n,
                    std::string(KeywordOf(pre)) + "(" + Display(l.group[0]) + ") deletes from " +
                        folder +
                        ", which the progress screen reads at every update: every later update "
                        "runs with a broken screen",
                    "leave the progress screen's pictures and cues in place"));
        } else if (pre == PATCHLINE_CP) {
            const std::string to = CpDestinationKey(l);
            if (const char* folder = to.empty() ? nullptr : ScreenFolder(to, false))
                out.push_back(MakeFinding(
                    Code::ReplacesProgressScreen, n,
                    "CP(" + Display(l.group[0]) + ") writes into " + folder +
                        ", which the progress screen reads at every update: a file it cannot "
                        "use there breaks every later update's screen",
                    "copy the file to a folder of its own"));
        }
    }
    return out;
}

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
        if (rel.find('/') == std::string::npos) continue;
        if (moved.count(folder + "/" + KeyOfHostPath(rel))) continue;
        std::string shown = UPDATE_FOLDER;
        for (const auto& part : fs::path(rel)) shown += "\\" + HostName(part.string());
        out.push_back(MakeFinding(
            Code::StagedUnreached, 0,
            shown +
                " lies in a sub-folder of the staging folder and no CP moves it: the run copies "
                "only the files directly in the folder, so it never reaches the device",
            "add a CP line for it, or stage it directly in the folder"));
    }
    return out;
}

}  // namespace update_tool
