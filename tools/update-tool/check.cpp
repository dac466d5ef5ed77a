/*
 * Checks a staged update folder and its patch list without running either, and gathers every
 * problem as findings that carry a line, a column and, where one can be written, edits.
 * CheckUpdate drives the work: it opens the staged folder as a virtual device, plans a run against
 * the device image or an empty device, and reads the list into ListLines. It then pools findings
 * from CheckLines (how each read of a line is cut, encoded and skipped), the pass traps, staged
 * reach, the plan and CheckRerun (what a cut-short run does when started again). Finally it sets
 * group columns and sorts the findings by line, and ExitStatus turns their severities into 2, 1 or
 * 0.
 */
#include "check.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "ce/files.h"
#include "ce/host/device.h"
#include "ce/text.h"
#include "checks/edits.h"
#include "checks/registry.h"
#include "checks/traps.h"
#include "device_text.h"
#include "patch/UpdateLayout.h"

namespace fs = std::filesystem;

namespace update_tool {

namespace {

// Order matters to both lookups: the first keyword that matches wins, so RMDIR comes before RM and
// "RMDIR(x)" is read as RMDIR, not RM.
const char* const kKeywords[] = {"KILL", "RMDIR", "MKDIR", "RM",
                                 "CP",   "SLEEP", "RUN",   "WAITREBOOT"};

// Groups ParseGroups stores from text, as the pass cuts them.
int CountGroups(const std::string& text, std::vector<std::string>* groups = nullptr) {
    // Empty text never reaches the parser and counts as no groups.
    if (text.empty()) return 0;
    // Zeroed so that any slot the parser does not write reads as an empty string.
    char table[ARGUMENT_SLOTS][ARGUMENT_SLOT_SIZE];
    memset(table, 0, sizeof(table));
    // The parser stores at most ARGUMENT_SLOTS groups, so the count never goes above that.
    int n =
        ParseGroups(table[0], text.data(), static_cast<int>(text.size()), ARGUMENT_SLOTS, '(', ')');
    // Groups are copied out only when the caller asks for them; the count alone serves
    // EndsInsideGroup and the '#' check.
    if (groups)
        for (int i = 0; i < n; ++i) groups->push_back(table[i]);
    return n;
}

// A group the parser never closed shows as one more group once the line is closed for it.
bool EndsInsideGroup(const std::string& parsed) {
    // Line ends are stripped first, so that the closing brackets land right after the text.
    std::string text = parsed;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    int open = CountGroups(text);
    // Eight ')' close any group left open, and an open group then counts as one more. For example,
    // "CP(a)(b" gives 1 group, and "CP(a)(b))))))))" gives 2, so the answer is true. A line that
    // already fills every slot cannot gain a group and is reported as closed.
    return open < ARGUMENT_SLOTS && CountGroups(text + std::string(8, ')')) > open;
}

// The keyword the text begins with in any letter case, or "".
std::string KeywordIgnoringCase(const std::string& text) {
    // Compares only the keyword's length of the text, so any longer word with a keyword's letters
    // in front (say "Runner(x)") still yields that keyword (RUN).
    for (const char* k : kKeywords) {
        size_t n = strlen(k);
        if (text.size() < n) continue;
        bool same = true;
        // Only the text is raised to capitals; the keywords in kKeywords are capitals already.
        for (size_t i = 0; i < n && same; ++i)
            same = toupper(static_cast<unsigned char>(text[i])) == k[i];
        if (same) return k;
    }
    return "";
}

// Tabs count too: any byte below 0x20 or DEL (0x7F) is a control byte.
bool HasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// The first Win32 call measures the result and the second fills it. A conversion that fails gives
// 0 and an empty string.
std::u16string WideOfUtf8(std::string_view utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
    std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                            reinterpret_cast<LPWSTR>(out.data()), n);
    return out;
}

// Cuts at the last '/': "a/b/c" gives "a/b", and a key with no slash gives "", the key of no
// folder.
std::string ParentKey(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? "" : key.substr(0, slash);
}

std::string Quote(const std::string& ansi) { return "\"" + Display(ansi) + "\""; }

// The comment as lines of a readable length, every one a comment: split between characters of
// the code page, never inside one.
std::vector<std::string> CommentLines(const std::string& text) {
    // Pieces of at most 1000 bytes each.
    constexpr size_t kWidth = 1000;
    std::vector<std::string> out;
    std::string current;
    for (size_t i = 0; i < text.size();) {
        // A byte of 0x81 or above that has a byte after it is taken together with that byte, so a
        // double-byte letter of the code page is never split. A last lone byte is taken by itself.
        const size_t n = static_cast<unsigned char>(text[i]) >= 0x81 && i + 1 < text.size() ? 2 : 1;
        if (current.size() + n > kWidth) {
            out.push_back(current);
            // Every line after the first begins with "# ", so each stays a comment. The first line
            // keeps the comment's own opening characters.
            current = "# ";
        }
        current += text.substr(i, n);
        i += n;
    }
    // Empty text gives no lines at all.
    if (!current.empty()) out.push_back(current);
    return out;
}

// The text without the brackets that match none: a group as it was meant to be written.
std::string Balanced(const std::string& text) {
    // Open brackets wait on a stack. A ')' with nothing open is dropped at once, and any '(' still
    // open at the end is dropped afterwards. For example, "a)b(c" becomes "abc" and "(a(b)"
    // becomes "a(b)".
    std::vector<bool> keep(text.size(), true);
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') {
            open.push_back(i);
        } else if (text[i] == ')') {
            if (open.empty())
                keep[i] = false;
            else
                open.pop_back();
        }
    }
    for (size_t i : open) keep[i] = false;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (keep[i]) out += text[i];
    return out;
}

// The part the pass read, without its line end and cut to 60 bytes at most (57 bytes and "..."),
// for quoting inside a message.
std::string Shown(const ListLine& l) {
    std::string s = l.seen;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return Display(s);
}

}  // namespace

// The wording for each reason a line is skipped. Kinds that run fall to the default, which is "".
const char* SkipReason(PatchLineKind kind) {
    switch (kind) {
        case PATCHLINE_SHORT:
            return "blank: shorter than 2 bytes";
        case PATCHLINE_COMMENT:
            return "comment: begins with #, / or a space";
        case PATCHLINE_NO_ARGUMENT:
            return "no argument: no group closes, or group 1 is empty";
        case PATCHLINE_NO_KEYWORD:
            return "begins with no keyword";
        case PATCHLINE_NO_DESTINATION:
            return "CP without a destination group";
        case PATCHLINE_TOO_LONG:
            return "an argument longer than 127 bytes: not run, the log names the line";
        default:
            return "";
    }
}

int CheckResult::Count(Severity severity) const {
    return static_cast<int>(std::count_if(findings.begin(), findings.end(), [&](const Finding& f) {
        return f.severity == severity;
    }));
}

// Any error gives 2, even beside warnings. Otherwise any warning gives 1, and only findings of
// lower severity, or none, give 0.
int CheckResult::ExitStatus() const {
    if (Count(Severity::Error)) return 2;
    if (Count(Severity::Warning)) return 1;
    return 0;
}

// Each ListLine is one read of a physical line, and a line over the read size gives several reads.
// Findings come out in the order of the list, and within a line in the order of the checks below.
// Skipped reads give at most one finding about why they were skipped, while reads that run can
// gather several.
std::vector<Finding> CheckLines(const std::vector<ListLine>& lines) {
    std::vector<Finding> out;
    // The column is set after MakeFinding and defaults to 1. CheckUpdate later gives findings
    // still at column 1 the column of their group, so a check that points at a byte passes its own
    // column.
    auto note = [&](Code code, int line, std::string message, std::string fix,
                    std::vector<Edit> edits = {}, int column = 1) {
        out.push_back(
            MakeFinding(code, line, std::move(message), std::move(fix), std::move(edits)));
        out.back().column = column;
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        const ListLine& l = lines[i];
        const int n = l.number;
        const int pass = l.Pass();
        const PatchLineKind kind = l.Kind();
        std::string body = l.seen;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // The whole physical line, as a fix rewrites it.
        const std::string whole = PhysicalLine(lines, n);

        // A byte-order mark makes the first line match nothing; said once, and as an error only
        // where what it hides is a command.
        std::string unmarked = l.seen;
        if (n == 1 && l.piece == 0) {
            static const char* const boms[] = {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
            for (const char* bom : boms) {
                if (l.read.compare(0, strlen(bom), bom) != 0) continue;
                unmarked = l.seen.substr(std::min(l.seen.size(), strlen(bom)));
                std::string rest = unmarked;
                while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r'))
                    rest.pop_back();
                // The same tests SkipReason gives for a comment (#, / or a space), or nothing left
                // at all. In that case only the mark is worth saying, and it is said at its
                // lighter code.
                const bool onlyComment =
                    rest.empty() || rest[0] == '#' || rest[0] == '/' || rest[0] == ' ';
                // The edit keeps the whole physical line minus the mark's bytes.
                const std::vector<Edit> drop = {ReplaceLine(1, {whole.substr(strlen(bom))})};
                if (onlyComment)
                    note(Code::ByteOrderMarkComment, n,
                         "the list begins with a byte-order mark: it hides only a comment here, "
                         "but marks the list as saved in Unicode, not code page 949",
                         "save the list without a byte-order mark (plain code page 949)", drop);
                else
                    note(Code::ByteOrderMark, n,
                         "the list begins with a byte-order mark: the first line matches no "
                         "keyword and is skipped without a word",
                         "save the list without a byte-order mark (plain code page 949)", drop);
                break;
            }
        }
        // The test runs on the text without its mark, so a mark alone does not make the line
        // invalid.
        if (!ValidAnsi(unmarked)) {
            if (ValidUtf8(unmarked)) {
                // The same letters in the code page, where it has them all.
                bool same = true;
                // `same` turns false where a letter of the line has no form in the code page, and
                // then the message says that names must change.
                const std::string ansi = AnsiOfHostName(whole, &same);
                std::vector<Edit> edits;
                if (same && l.piece == 0 && !l.goesOn &&
                    (n > 1 || !whole.starts_with("\xEF\xBB\xBF")))
                    edits.push_back(ReplaceLine(n, {ansi}));
                note(Code::Utf8Text, n,
                     "the line is UTF-8, not code page 949: its paths and titles name other "
                     "files and windows on the device, and its log lines show other letters",
                     same ? "save the list in code page 949 (Korean Windows ANSI)"
                          : "save the list in code page 949 (Korean Windows ANSI); it cannot "
                            "express every letter of this line, so those names must change",
                     edits);
            } else {
                note(Code::NotCp949, n, "the line holds bytes that are not text of code page 949",
                     "retype the line in code page 949 (Korean Windows ANSI): which letters "
                     "the bytes were meant to be cannot be read from them");
            }
        }
        // The raw read is longer than what the pass saw only where a NUL cut it short. The edit
        // drops every NUL from the whole physical line.
        if (l.read.size() > l.seen.size()) {
            std::string kept = whole;
            std::erase(kept, '\0');
            note(Code::NulByte, n, "the line holds a NUL byte: the pass sees nothing after it",
                 "remove the NUL byte", {ReplaceLine(n, {kept})});
        }

        // A later read of a long line. Its first read sits `piece` entries back, because the reads
        // of one physical line lie next to each other in `lines`.
        if (l.piece > 0) {
            const ListLine& first = lines[i - l.piece];
            bool comment = first.Kind() == PATCHLINE_COMMENT;
            // Once per physical line: a comment split into comments, a command cut after the
            // last group its first read closes.
            std::vector<Edit> edits;
            const size_t close = first.seen.rfind(')');
            // Only read 2 carries the edit, so a long line gets one rewrite however many reads it
            // has. A comment is rewrapped by CommentLines, and a command is cut after the last ')'
            // of its first read.
            if (l.piece == 1 && comment)
                edits.push_back(ReplaceLine(n, CommentLines(whole)));
            else if (l.piece == 1 && close != std::string::npos)
                edits.push_back(ReplaceLine(n, {first.seen.substr(0, close + 1)}));
            // A read that runs is always reported. A skipped read is reported only from 2 bytes
            // up, since a shorter read is a blank. Read k (counting from 0) starts at byte k *
            // (PATCH_LINE_SIZE - 1) + 1.
            if (pass >= 0)
                note(comment ? Code::LongCommentRuns : Code::LongLineRuns, n,
                     std::string(comment ? "the comment" : "the line") +
                         " is longer than 1023 bytes: read " + std::to_string(l.piece + 1) +
                         " of it is a line of its own and runs " + KeywordOf(kind) + "(" +
                         Display(l.group[0]) + ")",
                     "keep every line below 1023 bytes", edits);
            else if (l.seen.size() >= 2)
                note(Code::LongLine, n,
                     "the line is longer than 1023 bytes: its bytes from " +
                         std::to_string(l.piece * (PATCH_LINE_SIZE - 1) + 1) +
                         " on are read as a line of their own (and skipped: " +
                         SkipReason(l.Kind()) + ")",
                     "keep every line below 1023 bytes", edits);
        }

        // Lines no pass runs: each is checked for why, and at most one finding says so before
        // `continue`.
        if (pass < 0) {
            // Blank lines are not worth a word.
            if (l.kind[PreCopyPass] == PATCHLINE_SHORT) continue;
            size_t blanks = body.find_first_not_of(" \t");
            std::string rest = blanks == std::string::npos ? "" : body.substr(blanks);
            std::string anyCase = KeywordIgnoringCase(rest);
            bool bom = n == 1 && l.piece == 0 && !body.empty() &&
                       static_cast<unsigned char>(body[0]) >= 0xEF;
            if (bom || l.piece > 0) continue;
            // Only a keyword written in capitals after the blanks is caught here. A leading space
            // makes the line a comment, while a tab leaves it matching no keyword. The edit strips
            // the leading blanks and tabs from the whole line.
            if (blanks > 0 && blanks != std::string::npos && !anyCase.empty() &&
                rest.compare(0, anyCase.size(), anyCase) == 0) {
                note(Code::BlankBeforeKeyword, n,
                     std::string(body[0] == ' ' ? "a space" : "a tab") + " before " + anyCase +
                         (body[0] == ' ' ? " makes the line a comment"
                                         : " makes the line match no keyword") +
                         ": it is skipped without a word",
                     "start the line with the keyword",
                     {ReplaceLine(n, {whole.substr(whole.find_first_not_of(" \t"))})});
                continue;
            }
            // No edit is offered: the group's text is a name on the device, and shortening it
            // would name something else.
            if (l.Kind() == PATCHLINE_TOO_LONG) {
                note(Code::LongGroup, n,
                     "a group is longer than the 127 bytes an argument holds: the line does not "
                     "run, and the log only names its number",
                     "no edit of the line can shorten a name the device uses: the file or folder "
                     "needs a name that keeps every group below 128 bytes");
                continue;
            }
            // Comments beginning with '#', '//' or a space are silent. Only a single '/' is
            // flagged, and its edit turns the '/' into "# ".
            if (l.kind[PreCopyPass] == PATCHLINE_COMMENT) {
                if (body[0] == '/' && (body.size() < 2 || body[1] != '/'))
                    note(Code::SlashComment, n,
                         "a line that begins with a single / is a comment: \"" + Shown(l) + "\"",
                         "begin comments with # or //; begin command lines with their keyword",
                         {ReplaceLine(n, {"# " + whole.substr(1)})});
                continue;
            }
            // Exact capitals only, with the first match in kKeywords order kept.
            std::string keyword;
            for (const char* k : kKeywords)
                if (body.compare(0, strlen(k), k) == 0 && keyword.empty()) keyword = k;
            // The line matches a keyword only once letter case is ignored. The edit writes that
            // keyword in capitals over the line's first letters and keeps the rest of the line.
            if (keyword.empty() && !anyCase.empty()) {
                note(Code::LowerCaseKeyword, n,
                     "keywords are compared in capitals: \"" + Shown(l) +
                         "\" matches none and is skipped without a word",
                     "write " + anyCase,
                     {ReplaceLine(n, {anyCase + whole.substr(anyCase.size())})});
                continue;
            }
            // Appending ')' is offered only where the line ends inside an open group. Otherwise
            // which folder was meant cannot be known, so there is no edit.
            if (l.kind[PreCopyPass] == PATCHLINE_NO_DESTINATION) {
                const bool open = EndsInsideGroup(l.parsed);
                std::vector<Edit> edits;
                if (open) edits.push_back(ReplaceLine(n, {whole + ")"}));
                note(Code::CpNoDestination, n,
                     std::string("CP(") + Display(l.group[0]) + ") has no destination group" +
                         (open ? " (the line ends inside an open group)" : "") +
                         ": it runs nothing",
                     open ? "close the destination group with )"
                          : "write CP(file)(destination folder): the folder meant is the "
                            "author's to name",
                     edits);
                continue;
            }
            // Here the keyword is in capitals but no group closes, or group 1 is empty. An open
            // group gets an edit that appends ')'.
            if (l.Kind() == PATCHLINE_NO_ARGUMENT && !keyword.empty()) {
                bool open = EndsInsideGroup(l.parsed);
                note(open ? Code::UnclosedGroup : Code::NoArgument, n,
                     open ? "the group never closes: \"" + Shown(l) +
                                "\" has no argument and is skipped without a word"
                          : "\"" + Shown(l) +
                                "\" has no argument (or an empty group 1) and is "
                                "skipped without a word",
                     open ? "close the group with )"
                          : "write " + keyword +
                                "(argument): what it should name cannot be read from the line",
                     open ? std::vector<Edit>{ReplaceLine(n, {whole + ")"})} : std::vector<Edit>{});
                continue;
            }
            // Words with no group after them, such as plain notes, stay silent. Only a line that
            // has groups but no keyword is flagged.
            if (CountGroups(l.parsed) > 0)
                note(Code::NoKeyword, n,
                     "\"" + Shown(l) + "\" begins with no keyword and is skipped without a word",
                     "begin the line with KILL, RMDIR, MKDIR, RM, CP, SLEEP, RUN or WAITREBOOT, "
                     "or make it a comment with #: which command was meant cannot be read from "
                     "the word");
            continue;
        }

        // A line that runs.
        const std::string keyword = KeywordOf(kind);
        // Every runnable kind is listed. A letter, digit or '_' right after the keyword shows that
        // a longer word matched by its first letters. For example, "RMX(a)" runs as RM: after is 2
        // and end is 3, so the edit is "RM(a)" and the column is 3.
        if (kind == PATCHLINE_WAITREBOOT || kind == PATCHLINE_RUN || kind == PATCHLINE_KILL ||
            kind == PATCHLINE_RMDIR || kind == PATCHLINE_MKDIR || kind == PATCHLINE_RM ||
            kind == PATCHLINE_CP || kind == PATCHLINE_SLEEP) {
            size_t after = keyword.size();
            if (after < body.size() &&
                (isalnum(static_cast<unsigned char>(body[after])) || body[after] == '_')) {
                size_t end = after;
                while (end < body.size() &&
                       (isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_'))
                    ++end;
                note(Code::KeywordPrefix, n,
                     body.substr(0, end) + " is read as " + keyword +
                         ": keywords are compared by their first letters only",
                     "write " + keyword + " alone before the group",
                     {ReplaceLine(n, {keyword + whole.substr(end)})}, static_cast<int>(after) + 1);
            }
        }
        // The pause must begin, after white space, with a digit, or with a sign where the text
        // holds a digit. So " 500" and "+250" pass, while "ms" or an empty group is flagged.
        if (kind == PATCHLINE_SLEEP || kind == PATCHLINE_WAITREBOOT) {
            const std::string& text = l.group[0];
            const size_t first = text.find_first_not_of(" \t\r\n\v\f");
            const char c = first == std::string::npos ? '\0' : text[first];
            if (!(isdigit(static_cast<unsigned char>(c)) ||
                  ((c == '-' || c == '+') &&
                   text.find_first_of("0123456789") != std::string::npos)))
                note(
                    Code::PauseNotANumber, n,
                    keyword + "(" + Display(text) + ") does not begin with a number: it waits 0 ms",
                    "write the pause in milliseconds, digits only: the pause meant cannot be "
                    "read from the text");
        }
        // CP takes a file and a destination folder; every other command takes one group.
        const int needed = kind == PATCHLINE_CP ? 2 : 1;
        size_t firstBracket = l.parsed.find_first_of("()");
        // A ')' coming before any '(' shifts the parser's groups. The rebuilt line balances each
        // group the command receives. That edit is offered only for a line read in one piece whose
        // group 1 stays non-empty. The column is that of the stray ')'.
        if (firstBracket != std::string::npos && l.parsed[firstBracket] == ')') {
            // The command written with the groups it receives, their unmatched brackets left out.
            std::string rebuilt = keyword;
            for (int g = 0; g < needed; ++g) rebuilt += "(" + Balanced(l.group[g]) + ")";
            std::vector<Edit> edits;
            if (l.piece == 0 && !l.goesOn && !Balanced(l.group[0]).empty())
                edits.push_back(ReplaceLine(n, {rebuilt}));
            note(Code::StrayClose, n,
                 "a ) before the first ( : the text after it joins the next group, so the "
                 "command receives " +
                     Quote(l.group[0]),
                 "remove the stray )", edits, static_cast<int>(firstBracket) + 1);
        }
        // The edit cuts the first read at its last '(' and drops the blanks before it. For
        // example, "RUN(a.exe) (x" becomes "RUN(a.exe)".
        if (EndsInsideGroup(l.parsed)) {
            // The group that never closes is the last one the line opens.
            std::vector<Edit> edits;
            size_t open = l.piece == 0 ? whole.rfind('(') : std::string::npos;
            if (open != std::string::npos) {
                std::string kept = whole.substr(0, open);
                while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t'))
                    kept.pop_back();
                edits.push_back(ReplaceLine(n, {kept}));
            }
            note(Code::UnclosedGroupDropped, n,
                 "the line ends inside an open group: its text is dropped",
                 "drop the group that never closes, or close it with ) where its text is meant",
                 edits);
        }
        // A '#' after the start is flagged only where fewer groups than the command needs close
        // before it, and the last needed group holds no '#'. That group is then text written after
        // the '#'. For example, "CP(a) # (b)" has 1 group before the '#', and "b" becomes the
        // destination. There is no edit, and the column is the '#'.
        size_t hash = l.parsed.find('#');
        if (hash != std::string::npos && hash > 0) {
            int before = CountGroups(l.parsed.substr(0, hash));
            if (before < needed && l.group[needed - 1].find('#') == std::string::npos)
                note(Code::HashNotComment, n,
                     "# does not start a comment inside a line: its " +
                         Quote("(" + l.group[needed - 1] + ")") + " is the command's group " +
                         std::to_string(needed) +
                         (kind == PATCHLINE_CP ? ", the destination folder" : ""),
                     "put comments on lines of their own: the command's own group is missing, "
                     "and only the author can write it",
                     {}, static_cast<int>(hash) + 1);
        }
        // Only the first group with control bytes is reported (`break`). The edit removes every
        // control byte from the whole physical line, and only for a first read.
        for (int g = 0; g < needed; ++g) {
            if (!HasControlBytes(l.group[g])) continue;
            std::string kept;
            for (char c : whole)
                if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) kept += c;
            note(Code::ControlBytes, n,
                 "group " + std::to_string(g + 1) + " " + Quote(l.group[g]) +
                     " holds control bytes: they become part of the name and go into the log "
                     "as they are",
                 "remove tabs and other control characters from the group",
                 l.piece == 0 ? std::vector<Edit>{ReplaceLine(n, {kept})} : std::vector<Edit>{},
                 GroupColumn(l.parsed, g + 1));
            break;
        }
    }
    return out;
}

// Walks the list in order, so only an RM, RMDIR or earlier CP above a CP counts against it.
// emplace keeps the first line for a repeated key. Paths are compared by KeyOfAnsiPath, and kinds
// are taken from the pre-copy pass, except RUN, which comes from the post-copy pass.
std::vector<Finding> CheckRerun(const std::vector<ListLine>& lines) {
    std::vector<Finding> out;
    std::map<std::string, int> deletedFile;    // key -> first RM line
    std::map<std::string, int> emptiedFolder;  // key -> first RMDIR line
    std::map<std::string, int> movedSource;    // key of a CP source -> line that moves it
    for (const ListLine& l : lines) {
        switch (l.kind[PreCopyPass]) {
            case PATCHLINE_RM:
                deletedFile.emplace(KeyOfAnsiPath(l.group[0]), l.number);
                break;
            case PATCHLINE_RMDIR:
                emptiedFolder.emplace(KeyOfAnsiPath(l.group[0]), l.number);
                break;
            case PATCHLINE_CP: {
                char source[CP_PATH_SIZE], destination[CP_PATH_SIZE];
                // The source is joined under the update folder, and the destination is the folder
                // plus the file's name. A join that fails skips this CP for every rerun check,
                // including the moved-source record.
                if (!JoinPatchPath(source, sizeof(source), UPDATE_FOLDER, l.group[0].c_str()) ||
                    !JoinPatchPath(destination, sizeof(destination), l.group[1].c_str(),
                                   l.group[0].c_str()))
                    break;
                std::string to = KeyOfAnsiPath(destination);
                std::string from = KeyOfAnsiPath(source);
                auto rm = deletedFile.find(to);
                auto rmdir = emptiedFolder.find(ParentKey(to));
                const std::string cp = std::to_string(l.number);
                // An RM of the destination gets a finding on the RM's line with an edit deleting
                // it. Failing that, an RMDIR of the destination's parent folder gets a finding
                // with no edit. The parent key comes from ParentKey.
                if (rm != deletedFile.end())
                    // The CP replaces the file anyway: the RM adds nothing but the loss.
                    out.push_back(
                        MakeFinding(Code::RerunLoses, rm->second,
                                    "a run cut after line " + cp +
                                        " loses a file when it runs again: this line deletes " +
                                        Display(destination) + ", which line " + cp +
                                        " has moved there, and line " + cp +
                                        " has nothing left to move (its source is gone)",
                                    "delete this line: the CP of line " + cp +
                                        " replaces the file, and CP moves its source",
                                    {DeleteLine(rm->second)}, l.number));
                else if (rmdir != emptiedFolder.end())
                    out.push_back(MakeFinding(
                        Code::RerunLoses, rmdir->second,
                        "a run cut after line " + cp +
                            " loses a file when it runs again: this RMDIR deletes " +
                            Display(destination) + ", which line " + cp +
                            " has moved there, and line " + cp +
                            " has nothing left to move (its source is gone)",
                        "no order of these lines keeps the file: RM the folder's other files one "
                        "by one instead of the RMDIR, or stage the file under a name of its own",
                        {}, l.number));
                // The first CP of a source records it. Each later CP of the same source is flagged
                // on its own line, naming the line that moved the source.
                auto moved = movedSource.find(from);
                if (moved != movedSource.end())
                    out.push_back(MakeFinding(
                        Code::CpSourceMoved, l.number,
                        "line " + std::to_string(moved->second) + " has already moved " +
                            Display(source) + " away: this CP finds nothing and copies nothing",
                        "no line of the list can copy one staged file twice: stage a copy under "
                        "a new name for this destination and CP that",
                        {}, moved->second));
                else
                    movedSource.emplace(from, l.number);
                break;
            }
            default:
                break;
        }
        // Every line the post-copy pass runs as RUN is flagged, whatever the other checks found.
        if (l.kind[PostCopyPass] == PATCHLINE_RUN)
            out.push_back(MakeFinding(Code::RerunRepeats, l.number,
                                      "a run cut after this line starts " + Display(l.group[0]) +
                                          " again when it runs again",
                                      "make the program safe to run twice: no line of the list "
                                      "can"));
    }
    return out;
}

// Throws UnusableInput when the staged path is not a folder, when a device image is named but is
// not a folder, or when the staged folder cannot be opened or listed as a device. `made`, where
// given, receives the planned run, but only when a device image is given.
CheckResult CheckUpdate(const fs::path& staged, const std::optional<fs::path>& device,
                        PlannedRun* made) {
    std::error_code ec;
    if (!fs::is_directory(staged, ec))
        throw UnusableInput("the staged update " + staged.string() + " is not a folder");
    if (device && !fs::is_directory(*device, ec))
        throw UnusableInput("the device image " + device->string() + " is not a folder");

    CheckResult r;
    r.staged = staged;
    r.device = device;

    // The staged files as the device will hold them: only read, through a device of their own.
    std::string error;
    const std::shared_ptr<ce::host::VirtualDevice> stagedDevice =
        ce::host::VirtualDevice::Over(staged.string(), &error);
    if (!stagedDevice) throw UnusableInput(error);
    std::vector<ce::host::VirtualDevice::Item> tree;
    if (!stagedDevice->Tree(tree, nullptr, &error)) throw UnusableInput(error);

    std::optional<std::string> list;
    std::string listName;
    // With an image, every plan finding is kept.
    if (device) {
        PlannedRun run = PlanRun(*device, staged);
        list = run.list;
        listName = run.listName;
        r.plan = run.plan;
        if (made) *made = std::move(run);
    } else {
        // Without an image the run is made on an empty device holding only the staged files: of
        // what it finds, only what the staged files alone decide holds for any device.
        PlannedRun run = PlanRun(fs::path(), staged);
        list = run.list;
        listName = run.listName;
        // Without an image, only these codes are kept, matched by the name of their page.
        static const Code kStagedAlone[] = {Code::CpMissingSource, Code::CpPathTooLong,
                                            Code::ListRemoved, Code::PauseLong,
                                            Code::PauseNegative};
        for (const Finding& f : run.plan.findings)
            if (std::find_if(std::begin(kStagedAlone), std::end(kStagedAlone), [&](Code c) {
                    return f.code == PageOf(c).name;
                }) != std::end(kStagedAlone))
                r.plan.findings.push_back(f);
    }
    // With no list found, `r.lines` stays empty.
    if (list) {
        r.listFound = true;
        r.list = staged / listName;
        r.lines = ReadPatchList(*list);
    }
    // A list that removes itself loses only what the post-copy pass would have run.
    if (std::none_of(r.lines.begin(), r.lines.end(),
                     [](const ListLine& l) { return l.Pass() == PostCopyPass; }))
        std::erase_if(r.plan.findings,
                      [](const Finding& f) { return f.code == PageOf(Code::ListRemoved).name; });

    if (!r.listFound)
        r.findings.push_back(MakeFinding(
            Code::NoPatchList, 0, "no patch_list.txt: the staged files are copied, no command runs",
            "nothing, where no command was meant; else write the commands in "
            "patch_list.txt"));
    // Other items are reported wherever they sit in the tree. The name test covers files directly
    // in the staging folder only, since paths with '/' lie in subfolders.
    for (const auto& item : tree) {
        std::string shown = UPDATE_FOLDER;
        for (const auto& part : fs::path(item.path)) shown += "\\" + HostName(part.string());
        if (item.kind == ce::host::VirtualDevice::Item::Kind::Other) {
            r.findings.push_back(
                MakeFinding(Code::SpecialFile, 0,
                            shown + " is neither a file nor a folder: left out of the check",
                            "stage regular files only"));
            continue;
        }
        // The folder copies take the files directly in the staging folder, by their ANSI names.
        if (item.kind != ce::host::VirtualDevice::Item::Kind::File ||
            item.path.find('/') != std::string::npos)
            continue;
        bool same = true;
        AnsiOfHostName(item.path, &same);
        if (!same)
            r.findings.push_back(
                MakeFinding(Code::NameNotExpressible, 0,
                            "staged file " + shown + ": the code page cannot express its name" +
                                ", so neither the mirror copy nor the application "
                                "copy copies it",
                            "rename the file with letters of code page 949 (Korean, ASCII)"));
    }
    // What the folder holds and the device cannot reach by its name, asked of the device itself.
    const auto previous = ce::host::InstallDevice(stagedDevice);
    for (const auto& item : tree) {
        if (item.path.find('/') != std::string::npos ||
            item.kind == ce::host::VirtualDevice::Item::Kind::Other)
            continue;
        // Each top-level file is looked up by its name at the device's root. A lookup that fails
        // means the run cannot reach the file.
        const std::u16string path = u"\\" + WideOfUtf8(item.path);
        if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(path.c_str())) != INVALID_FILE_ATTRIBUTES)
            continue;
        r.findings.push_back(MakeFinding(
            Code::NameNotUsable, 0,
            "staged " UPDATE_FOLDER "\\" + HostName(item.path) +
                ": the device finds nothing it can use by that name (a name it cannot use, or a "
                "link that leads nowhere), so the run never copies it",
            "stage regular files with printable names"));
    }
    ce::host::InstallDevice(previous);
    std::vector<Finding> lineFindings = CheckLines(r.lines);
    std::vector<std::string> stagedFiles;
    for (const auto& item : tree)
        if (item.kind == ce::host::VirtualDevice::Item::Kind::File)
            stagedFiles.push_back(item.path);
    for (auto& more : {CheckPassTraps(r.lines), CheckStagedReach(stagedFiles, r.lines)})
        lineFindings.insert(lineFindings.end(), more.begin(), more.end());
    std::vector<Finding> rerun = CheckRerun(r.lines);
    // Lines of rerun findings above Info severity, and every RerunRepeats finding at any severity,
    // mark the lines that are unsafe to run again.
    for (const Finding& f : rerun)
        if (f.severity != Severity::Info || f.code == PageOf(Code::RerunRepeats).name)
            r.rerunUnsafe.push_back(f.line);
    r.findings.insert(r.findings.end(), lineFindings.begin(), lineFindings.end());
    r.findings.insert(r.findings.end(), r.plan.findings.begin(), r.plan.findings.end());
    r.findings.insert(r.findings.end(), rerun.begin(), rerun.end());
    // Where a finding is about a group of its line, its column is that group's.
    static const std::pair<Code, int> kGroupOf[] = {{Code::RmFolder, 1},
                                                    {Code::RmReadOnly, 1},
                                                    {Code::RmMissing, 1},
                                                    {Code::RmFails, 1},
                                                    {Code::MkdirFile, 1},
                                                    {Code::MkdirParentMissing, 1},
                                                    {Code::MkdirFails, 1},
                                                    {Code::RunMissing, 1},
                                                    {Code::CpMissingSource, 1},
                                                    {Code::PauseNegative, 1},
                                                    {Code::PauseLong, 1},
                                                    {Code::PauseNotANumber, 1},
                                                    {Code::PauseUnit, 1},
                                                    {Code::RerunLoses, 1},
                                                    {Code::CpSourceMoved, 1},
                                                    {Code::RerunRepeats, 1},
                                                    {Code::RemovesProgressScreen, 1},
                                                    {Code::RmdirMissing, 1},
                                                    {Code::RmdirStays, 1},
                                                    {Code::ListRemoved, 1},
                                                    {Code::KillUpdater, 1},
                                                    {Code::RunRestartedApp, 1},
                                                    {Code::WaitrebootNoReboot, 1},
                                                    {Code::CpFails, 2},
                                                    {Code::ReplacesProgressScreen, 2},
                                                    {Code::CpPathTooLong, 2}};
    for (Finding& f : r.findings) {
        // Findings without a line, or with a column a check already set past 1, keep their column.
        if (f.line <= 0 || f.column != 1) continue;
        for (const auto& [code, group] : kGroupOf)
            if (f.code == PageOf(code).name)
                f.column = GroupColumn(PhysicalLine(r.lines, f.line), group);
    }
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    // One entry per unsafe line, in ascending order.
    std::sort(r.rerunUnsafe.begin(), r.rerunUnsafe.end());
    r.rerunUnsafe.erase(std::unique(r.rerunUnsafe.begin(), r.rerunUnsafe.end()),
                        r.rerunUnsafe.end());
    return r;
}

}  // namespace update_tool
