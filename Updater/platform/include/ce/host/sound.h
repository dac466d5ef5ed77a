// What PlaySoundW is doing, for tests and tools: the device has no way to ask.
#pragma once

namespace ce::host {

struct SoundStatus {
    bool open = false;  // an output is open for the latest sound (it may have played out)
    int frequency = 0;  // of that sound, as decoded
    int channels = 0;
};

SoundStatus CurrentSound();

}  // namespace ce::host
