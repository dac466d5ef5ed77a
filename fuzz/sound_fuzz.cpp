// The sound loader on damaged WAV files of every size, through PlaySoundW as the update run
// calls it. No audio output is opened (the audio driver named here does not exist), so each
// input costs the read of the file and its decoding only.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ce/ce.h"
#include "ce/host/settings.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path cue = [] {
        setenv("SDL_AUDIODRIVER", "none-here", 1);
        const fs::path memory =
            fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
        std::string templ = (memory / "ce-fuzz-XXXXXX").string();
        if (!mkdtemp(templ.data())) __builtin_trap();
        ce::host::Settings settings;
        settings.root = templ;
        settings.display = ce::host::DisplayKind::kHeadless;
        ce::host::Configure(settings);
        return fs::path(templ) / "call_60.wav";
    }();
    std::ofstream(cue, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    PlaySoundW(u"\\call_60.wav", nullptr, SND_ASYNC);
    return 0;
}
