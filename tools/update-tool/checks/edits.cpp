/*
 * Turns a fix's edits into the new text of a patch list and renders them for people. Each edit is
 * a line number from 1, a count of lines to remove and the lines to insert. ApplyEdits makes every
 * edit against the numbering of the list as given. PhysicalLine and GroupColumn find the text and
 * the column that a finding points at.
 */
#include "checks/edits.h"

#include <algorithm>
#include <numeric>

#include "device_text.h"

namespace update_tool {

// The builders share one shape: remove is 1 for a replacement or a deletion and 0 for a pure
// insertion, which EditText shows as an insert.
Edit ReplaceLine(int line, std::vector<std::string> by) { return Edit{line, 1, std::move(by)}; }

Edit DeleteLine(int line) { return Edit{line, 1, {}}; }

Edit InsertBefore(int line, std::vector<std::string> lines) {
    return Edit{line, 0, std::move(lines)};
}

std::string ApplyEdits(std::string_view list, const std::vector<Edit>& edits) {
    // The lines with their ends, as the file holds them.
    std::vector<std::string> lines;
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\n', at);
        // A text without a final newline still yields its last piece, and an empty list yields no
        // lines at all.
        const size_t next = end == std::string_view::npos ? list.size() : end + 1;
        lines.emplace_back(list.substr(at, next - at));
        at = next;
    }
    std::string lineEnd = "\n";
    // Only the first line decides the line end, so in a list with mixed ends every new line is
    // ended like the first.
    if (!lines.empty() && lines[0].size() > 1 && lines[0].ends_with("\r\n")) lineEnd = "\r\n";
    // A last line without its end gets one before anything follows it.
    if (!lines.empty() && !lines.back().ends_with("\n")) lines.back() += lineEnd;

    std::vector<size_t> order(edits.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // From the bottom up, so that every edit's line numbers hold; at one line, the later edit
    // first, so that insertions there stand in the order of their edits.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return edits[a].line != edits[b].line ? edits[a].line > edits[b].line : a > b;
    });
    for (size_t i : order) {
        const Edit& e = edits[i];
        const size_t from = static_cast<size_t>(std::clamp<long>(e.line - 1, 0, lines.size()));
        const size_t to = std::min(lines.size(), from + static_cast<size_t>(std::max(0, e.remove)));
        lines.erase(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(to));
        std::vector<std::string> added;
        for (const std::string& l : e.insert) added.push_back(l + lineEnd);
        lines.insert(lines.begin() + static_cast<long>(from), added.begin(), added.end());
    }
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

std::string PhysicalLine(const std::vector<ListLine>& lines, int number) {
    std::string out;
    // Every entry carrying this number is joined in order, so a line held as several entries comes
    // back whole; a number with no entry gives "".
    for (const ListLine& l : lines)
        if (l.number == number) out += l.read;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

int GroupColumn(std::string_view line, int group) {
    int depth = 0, stored = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '(') {
            // Only a ( at depth 1 opens a counted group. For RM(a)(b) and group 2, that ( is at
            // index 5, which gives column 7, the b.
            if (++depth == 1 && stored == group - 1) return static_cast<int>(i) + 2;
        } else if (line[i] == ')') {
            if (--depth == 0) ++stored;
        }
    }
    return 1;
}

std::string EditText(const Edit& e) {
    std::string lines;
    for (const std::string& l : e.insert) lines += (lines.empty() ? "" : " / ") + Display(l);
    const std::string n = std::to_string(e.line);
    if (e.remove == 0) return "insert before line " + n + ": " + lines;
    const std::string which =
        e.remove == 1 ? "line " + n : "lines " + n + "-" + std::to_string(e.line + e.remove - 1);
    if (e.insert.empty()) return "delete " + which;
    return "replace " + which + " with: " + lines;
}

}  // namespace update_tool
