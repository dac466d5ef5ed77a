// The same update run on the host folder and on a virtual device over the same image, and what
// differs between the two: the log (time stamps masked), the trace and the resulting tree
// (content, read-only, hidden and system, modification time), but for the differences that
// AcceptedDifferences() lists with their reasons. Shared by the store differential test and
// its fuzz target, with the generator of lists and trees that both run; no test framework.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ce/host/programs.h"
#include "ce/host/settings.h"

namespace store_differential {

// What one run left, as the device's own calls see it afterwards.
struct Side {
    std::string trace;  // the trace file's lines
    // Relative path ("/" after a folder) -> its attributes, time (or "run" for a file the run
    // wrote: newer than every laid file) and content, the log's time stamps masked.
    std::map<std::string, std::string> tree;
    std::vector<ce::host::StartedProgram> started;
};

// A difference the two stores may show, found by a pattern in its description, and why.
struct Accepted {
    const char* pattern;
    const char* why;
};
const std::vector<Accepted>& AcceptedDifferences();

// A file beside the image's folder (in `scratch`), which links of the image point to: a run
// on either store that reached it would step outside its device.
inline constexpr char kOutside[] = "outside.txt";

struct Comparison {
    Side host, overlay;
    bool imageChanged = false;    // the virtual device changed its image: never allowed
    bool outsideChanged = false;  // a run changed kOutside: never allowed
    std::vector<std::string> unexplained;
};

// Runs the update on a copy of `image` in `scratch` (links, modes, times and the attribute
// store kept) on the host store, and on a virtual device over `image` itself, which is only
// read, each with a fresh virtual clock at the same hour; and compares them. `image` lies in
// `scratch` too, so that the links of the image that climb out of the device (and of its copy)
// name the kOutside that this lays there. The settings stay those of the virtual device's run.
Comparison Compare(const std::filesystem::path& image, const std::filesystem::path& scratch);

// Every difference between the two sides that AcceptedDifferences() does not explain.
std::vector<std::string> Unexplained(const Side& host, const Side& overlay);

std::string Utf8(const std::u16string& wide);

// Lists and trees made from a stream of choices (a seeded generator for the tests, the input's
// bytes for the fuzz target): files from a small pool of names, some in other letter cases,
// some read-only, hidden or system; nested folders; programs; and a patch list using every
// command, with arguments that name what is there, what is there in another letter case, and
// what is not there at all; links (some out of the device, to kOutside beside the image's
// folder), a FIFO, names that fold alike. Laid files carry fixed times, so that a copy's time shows
// whose it is; the same choices lay the same tree.
class Generator {
  public:
    // A number from 0 to n - 1.
    using Choice = std::function<int(int n)>;
    // The text of the program laid at `rel` (below the root, "/" between names).
    using ProgramText = std::function<std::string(const std::string& rel)>;

    Generator(Choice choice, ProgramText program)
        : choice_(std::move(choice)), program_(std::move(program)) {}
    void Lay(const std::filesystem::path& image);

  private:
    int Pick(int n) { return choice_(n); }
    bool Chance(int n) { return Pick(n) == 0; }
    const std::string& OneOf(const std::vector<std::string>& v);
    void Corners(const std::filesystem::path& image);
    void File(const std::filesystem::path& path, const std::string& content);
    static void Link(const std::filesystem::path& path, const std::string& target);
    void Program(const std::filesystem::path& image, const std::string& rel);
    std::string Line();

    Choice choice_;
    ProgramText program_;
};

}  // namespace store_differential
