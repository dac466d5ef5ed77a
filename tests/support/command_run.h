// A program run as its users run it, through the shell: its exit status and both its outputs.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

struct CommandOutcome {
    int status = -1;  // -1 when it did not end by itself (a signal ended it)
    std::string out, err;
};

// Runs `command` with /bin/sh to its end. Its standard error goes through `errFile`, a file of
// the test's own that is removed afterwards.
CommandOutcome RunCommand(const std::string& command, const std::filesystem::path& errFile);

}  // namespace testing_support
