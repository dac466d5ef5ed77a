// The folder a rehearsal reports into (--out). The tool changes nothing there but report.html,
// report.json and the frames folder it made itself, each replaced whole; it never reaches into
// anything else, and never into the device image, which may not lie on either side of it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "unique_fd.h"

namespace update_tool {

class ReportFolder {
  public:
    // Makes the folder or opens it; refuses (UnusableInput) one that holds the image or lies
    // inside it, and one whose "frames" the tool did not make.
    ReportFolder(const std::filesystem::path& path, const std::filesystem::path& imagePath,
                 const struct stat& image);
    // Frames taken but not published go again.
    ~ReportFolder();
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path FramesPath() const { return path_ / "frames"; }

    // Copies the saved frames (regular files named frame-*.png) from the folder `from` into a
    // new folder of this one; `each` sees every frame, in the order of the names.
    void TakeFrames(
        int from,
        const std::function<void(const std::string& name, const std::string& bytes)>& each);
    // Writes the report, and the frames taken replace those of the last rehearsal.
    void Publish(const std::string& html, const std::string& json);

  private:
    std::filesystem::path path_;
    UniqueFd fd_;
    std::string newFrames_;  // the name of the folder the frames were taken into
};

}  // namespace update_tool
