#include "log_message.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "patch/Messages.h"
#include "patch/PatchList.h"

namespace update_tool {

namespace {

struct Token {
    enum Kind { Literal, String, Number } kind;
    std::string text;  // of a literal
};

void AddLiteral(std::vector<Token>& tokens, std::string_view text) {
    if (text.empty()) return;
    if (tokens.empty() || tokens.back().kind != Token::Literal)
        tokens.push_back({Token::Literal, ""});
    tokens.back().text += text;
}

std::optional<std::vector<Token>> Tokens(std::string_view format) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            AddLiteral(tokens, format.substr(i, 1));
            continue;
        }
        if (++i == format.size()) return std::nullopt;
        switch (format[i]) {
            case '%':
                AddLiteral(tokens, "%");
                break;
            case 's':
                tokens.push_back({Token::String, ""});
                break;
            case 'd':
                tokens.push_back({Token::Number, ""});
                break;
            default:
                return std::nullopt;  // no message of the program uses another
        }
    }
    return tokens;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the tokens from k on can start so that they end exactly at the text's end, worked out
// from the last token back; then one walk from the start that gives each conversion the shortest
// value after which the rest still fits. Every step looks at each position of the text once (a
// literal's bytes aside), so no text makes the reading slow.
std::optional<std::vector<std::string>> Match(const std::vector<Token>& tokens,
                                              std::string_view text) {
    if (!tokens.empty() && tokens[0].kind == Token::Literal &&
        text.substr(0, tokens[0].text.size()) != tokens[0].text)
        return std::nullopt;  // most lines are told apart by their first bytes
    const size_t n = text.size();
    // The end of the run of digits that starts at each position (the position itself: none).
    std::vector<size_t> digitsEnd(n + 1, n);
    for (size_t p = n; p-- > 0;) digitsEnd[p] = IsDigit(text[p]) ? digitsEnd[p + 1] : p;
    // Where a %d starting at p has its first digit.
    auto digitsFrom = [&](size_t p) { return p < n && text[p] == '-' ? p + 1 : p; };

    std::vector<std::vector<char>> fits(tokens.size() + 1, std::vector<char>(n + 1, 0));
    fits[tokens.size()][n] = 1;
    std::vector<size_t> before(n + 2);  // how many positions below q fit the tokens after k
    for (size_t k = tokens.size(); k-- > 0;) {
        const std::vector<char>& next = fits[k + 1];
        std::vector<char>& here = fits[k];
        const Token& t = tokens[k];
        if (t.kind == Token::Literal) {
            const size_t length = t.text.size();
            for (size_t p = 0; p + length <= n; ++p)
                here[p] = next[p + length] && text.compare(p, length, t.text) == 0;
        } else if (t.kind == Token::String) {
            size_t last = n + 1;
            for (size_t q = n + 1; q-- > 0;)
                if (next[q]) {
                    last = q;
                    break;
                }
            for (size_t p = 0; last <= n && p <= last; ++p) here[p] = 1;
        } else {
            before[0] = 0;
            for (size_t q = 0; q <= n; ++q) before[q + 1] = before[q] + (next[q] ? 1 : 0);
            for (size_t p = 0; p < n; ++p) {
                const size_t s = digitsFrom(p), end = digitsEnd[s];
                here[p] = end > s && before[end + 1] > before[s + 1];
            }
        }
    }
    if (!fits[0][0]) return std::nullopt;

    std::vector<std::string> values;
    size_t p = 0;
    for (size_t k = 0; k < tokens.size(); ++k) {
        const std::vector<char>& next = fits[k + 1];
        if (tokens[k].kind == Token::Literal) {
            p += tokens[k].text.size();
            continue;
        }
        size_t q = tokens[k].kind == Token::String ? p : digitsFrom(p) + 1;
        while (!next[q]) ++q;  // fits[k][p] promises one
        values.emplace_back(text.substr(p, q - p));
        p = q;
    }
    return values;
}

// One message of CPatchList as the log shows it, with what it says of its command.
struct Message {
    std::vector<Token> tokens;  // its format with the tag, the name and the number filled in
    std::string operation;
    int number = 0;
    int result = -1;      // which of its values is the result flag (0 is failure); -1: none
    std::string failure;  // why a failed command failed; with no result flag, it always did
};

Message Make(const char* format, const char* operation, int number, int result = -1,
             std::string failure = "") {
    Message m{{}, operation, number, result, std::move(failure)};
    std::string_view f = format;
    if (f.size() >= 2 && f.substr(f.size() - 2) == "\r\n") f.remove_suffix(2);
    std::optional<std::vector<Token>> tokens = Tokens(f);
    if (!tokens) return m;  // a format this reader cannot read: it matches no line
    // RMDIR's line alone has no tag before the name.
    const bool tagged = format != std::string_view(MSG_RMDIR_DONE);
    std::vector<std::string> leading;
    if (tagged) leading.push_back(TAG_INFO);
    leading.push_back(operation);
    leading.push_back(std::to_string(number));
    size_t filled = 0;
    for (const Token& t : *tokens) {
        if (t.kind == Token::Literal)
            AddLiteral(m.tokens, t.text);
        else if (filled < leading.size())
            AddLiteral(m.tokens, leading[filled++]);
        else
            m.tokens.push_back(t);
    }
    return m;
}

const std::vector<Message>& Messages() {
    static const std::vector<Message> messages = [] {
        const std::string tries = " after " + std::to_string(MAX_ATTEMPTS) + " tries";
        const std::string tooLong = "a path was too long for its buffer: ";
        return std::vector<Message>{
            Make(MSG_SLEEP_DONE, "CPatchList::SLEEP", LINE_SLEEP_DONE),
            Make(MSG_KILL_DONE, "CPatchList::KILL", LINE_KILL_DONE),
            Make(MSG_RUN_DONE, "CPatchList::RUN", LINE_RUN_DONE, 0, "the program was not started"),
            Make(MSG_RM_NOFILE, "CPatchList::RM", LINE_RM_NOFILE),
            Make(MSG_RM_DONE, "CPatchList::RM", LINE_RM_DONE, 0,
                 "the file was not deleted" + tries),
            Make(MSG_MKDIR_EXISTS, "CPatchList::MKDIR", LINE_MKDIR_EXISTS),
            Make(MSG_MKDIR_DONE, "CPatchList::MKDIR", LINE_MKDIR_DONE, 0,
                 "the folder was not created" + tries),
            Make(MSG_CP_NOFILE, "CPatchList::CP", LINE_CP_NOFILE, -1,
                 "nothing was copied: the source is missing"),
            Make(MSG_CP_DONE, "CPatchList::CP", LINE_CP_DONE, 0, "the copy failed" + tries),
            Make(MSG_DELETEFOLDER_DONE, "CPatchList::DeleteFolder", LINE_DELETEFOLDER_DONE, 2,
                 "the folder was not removed"),
            Make(MSG_COPYFOLDER_DONE, "CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_DONE),
            Make(MSG_RMDIR_DONE, "CPatchList::RMDIR", LINE_RMDIR_DONE),
            Make(MSG_PATCHLIST_MISSING, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_MISSING),
            Make(MSG_ARGUMENT_TOO_LONG, "CPatchList::SearchPatchListFiles",
                 LINE_PATCHLIST_ARGUMENT_TOO_LONG, -1,
                 "the line was not run: an argument is too long"),
            Make(MSG_PATH_TOO_LONG, "CPatchList::DeleteFolder", LINE_DELETEFOLDER_TOO_LONG, -1,
                 tooLong + "the file was not deleted"),
            Make(MSG_PATH_TOO_LONG, "CPatchList::CopyFilesFolder2Folder", LINE_COPYFOLDER_TOO_LONG,
                 -1, tooLong + "the file was not copied"),
            Make(MSG_PATH_TOO_LONG, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_TOO_LONG, -1,
                 tooLong + "the patch list was not read"),
            Make(MSG_PATH_TOO_LONG, "CPatchList::SearchPatchListFiles", LINE_PATCHLIST_CP_TOO_LONG,
                 -1, tooLong + "nothing was copied"),
        };
    }();
    return messages;
}

}  // namespace

std::optional<std::vector<std::string>> ReadFormat(std::string_view format, std::string_view text) {
    std::optional<std::vector<Token>> tokens = Tokens(format);
    if (!tokens) return std::nullopt;
    return Match(*tokens, text);
}

LogMessage ReadLogMessage(std::string_view message) {
    LogMessage out;
    // Far longer than any line the program writes: someone else's, and not worth the memory.
    constexpr size_t kLongest = 64 << 10;
    if (message.size() > kLongest) return out;
    for (const Message& m : Messages()) {
        std::optional<std::vector<std::string>> values = Match(m.tokens, message);
        if (!values) continue;
        out.known = true;
        out.operation = m.operation;
        out.number = m.number;
        if (m.result < 0) {
            out.failed = !m.failure.empty();
        } else {
            const std::string& flag = (*values)[static_cast<size_t>(m.result)];
            out.failed = std::strtol(flag.c_str(), nullptr, 10) == 0;
        }
        if (out.failed) out.reason = m.failure;
        out.values = std::move(*values);
        out.resultAt = m.result;
        return out;
    }
    return out;
}

}  // namespace update_tool
