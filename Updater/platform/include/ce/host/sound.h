// What PlaySoundW is doing, for tests and tools: the device has no way to ask.
#pragma once

namespace ce::host {

struct SoundStatus {
    bool open = false;  // an output is open for the latest sound (it may have played out)
    int frequency = 0;  // of the latest sound that plays (on silent sound: that would), as decoded
    int channels = 0;
};

SoundStatus CurrentSound();

// Silent sound, for the virtual device: while set, PlaySoundW reads and decodes the file as
// ever, is traced and returns what it would return with a working output, but opens no audio
// output (nor starts the host's audio at all), so a run makes no sound and needs no sound card.
// CurrentSound() then says which sound would be playing, never open. Switching it on stops the
// sound playing, if any.
void UseSilentSound(bool silent);

}  // namespace ce::host
