#include "command_run.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace testing_support {

CommandOutcome RunCommand(const std::string& command, const std::filesystem::path& errFile) {
    CommandOutcome o;
    FILE* pipe = popen((command + " 2>" + errFile.string()).c_str(), "r");
    if (!pipe) return o;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) o.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    {
        std::ifstream in(errFile, std::ios::binary);
        o.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(errFile);
    return o;
}

}  // namespace testing_support
