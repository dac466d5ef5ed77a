// The Updater's log lines read back by the formats the program writes them with (patch/Messages.h):
// which message a line is, and whether it says that its command failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update_tool {

// The values of a printf format's conversions (%s and %d; %% is a percent sign) when text is that
// format filled in, as the text holds them; nothing when it is not. Where more than one filling
// fits, each value is the shortest that lets the rest fit. Time and memory grow with the text's
// length times the format's, whatever the text holds.
std::optional<std::vector<std::string>> ReadFormat(std::string_view format, std::string_view text);

struct LogMessage {
    bool known = false;               // one of the messages of CPatchList
    std::string operation;            // its qualified name, "CPatchList::CP"
    int number = 0;                   // the number it prints after the name
    bool failed = false;              // it says that its command failed
    std::string reason;               // why, for people; "" when it did not fail
    std::vector<std::string> values;  // the message's own values, as printed, in order
    int resultAt = -1;                // which of them is the command's result flag; -1: none
};

// A message part of the log (ANSI, without its line end) read as the program's messages.
LogMessage ReadLogMessage(std::string_view message);

}  // namespace update_tool
