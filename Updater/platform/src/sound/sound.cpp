// PlaySoundW over SDL2's audio subsystem.
#include "ce/sound.h"

#include <SDL.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/host/settings.h"
#include "ce/host/sound.h"
#include "files/whole_file.h"
#include "base/process_wide.h"
#include "base/trace.h"

namespace ce::sound {

namespace {

// One output at a time, opened for each sound in the sound's own format so that SDL converts
// to whatever the hardware takes; closing it is what stops a sound.
class SoundPlayer {
  public:
    bool Play(const std::vector<std::uint8_t>& wav) {
        // Decoded before anything stops, so that a damaged file is only silence.
        SDL_AudioSpec format{};
        Uint8* samples = nullptr;
        Uint32 length = 0;
        SDL_RWops* source = SDL_RWFromConstMem(wav.data(), static_cast<int>(wav.size()));
        if (!source || !SDL_LoadWAV_RW(source, 1, &format, &samples, &length)) {
            Stop();
            return false;
        }
        std::lock_guard lock(mutex_);
        CloseOutput();
        bool played = false;
        // A virtual device from the settings is silent without asking.
        if (silent_ || ce::host::CurrentSettings()->store == ce::host::StoreKind::kOverlay) {
            // As far as a working output goes: the sound decoded, so it would play.
            status_ = {false, format.freq, format.channels};
            played = true;
        } else if (StartAudio()) {
            format.callback = nullptr;  // queued, not pulled
            // Short device buffers: closing the output waits for the one being played, and a
            // replaced or stopped sound must not hold up its caller.
            format.samples = 64;
            while (format.samples < format.freq / 64 && format.samples < 4096) format.samples *= 2;
            output_ = SDL_OpenAudioDevice(nullptr, 0, &format, nullptr, 0);
            if (output_ != 0 && SDL_QueueAudio(output_, samples, length) == 0) {
                SDL_PauseAudioDevice(output_, 0);
                status_ = {true, format.freq, format.channels};
                played = true;
            } else {
                CloseOutput();
            }
        }
        SDL_FreeWAV(samples);
        return played;
    }

    void Stop() {
        std::lock_guard lock(mutex_);
        CloseOutput();
    }

    host::SoundStatus Status() {
        std::lock_guard lock(mutex_);
        return status_;
    }

    void SetSilent(bool silent) {
        std::lock_guard lock(mutex_);
        silent_ = silent;
        if (silent) CloseOutput();
    }

  private:
    enum class Audio { Untried, Ready, Unavailable };

    // Lazily, and once: a host without audio stays silent instead of retrying every call.
    bool StartAudio() {
        if (audio_ == Audio::Untried)
            audio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? Audio::Ready : Audio::Unavailable;
        return audio_ == Audio::Ready;
    }

    void CloseOutput() {
        if (output_ != 0) SDL_CloseAudioDevice(output_);
        output_ = 0;
        status_ = {};
    }

    std::mutex mutex_;
    bool silent_ = false;
    Audio audio_ = Audio::Untried;
    SDL_AudioDeviceID output_ = 0;
    host::SoundStatus status_;
};

SoundPlayer& Player() { return base::ProcessWide<SoundPlayer>(); }

// Cues are small; anything larger is no cue and is not read into memory.
constexpr std::size_t kMaxWaveBytes = 64 << 20;

// SDL takes the declared length of a chunk at its word and allocates it before reading (a
// damaged 200-byte cue asked for 4 GB): a chunk that claims more than the file holds is cut to
// what it holds, and plays as far as it goes. Only a RIFF WAVE file is a sound, as for the
// device's PlaySound; SDL would also take a bare "WAVE" with chunks of any claimed length.
bool FitChunks(std::vector<std::uint8_t>& wav) {
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
        std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
        return false;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        std::uint8_t* size = wav.data() + at + 4;
        const std::uint32_t declared =
            size[0] | size[1] << 8 | size[2] << 16 | static_cast<std::uint32_t>(size[3]) << 24;
        const std::size_t left = wav.size() - at - 8;
        if (declared > left) {
            for (int i = 0; i < 4; ++i) size[i] = static_cast<std::uint8_t>(left >> (8 * i));
            return true;
        }
        at += 8 + declared + (declared & 1);
    }
    return true;
}

}  // namespace

}  // namespace ce::sound

ce::host::SoundStatus ce::host::CurrentSound() { return ce::sound::Player().Status(); }

void ce::host::UseSilentSound(bool silent) { ce::sound::Player().SetSilent(silent); }

BOOL PlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound) {
    using namespace ce::sound;
    if (ce::base::TraceEnabled())
        ce::base::TraceCall(
            "PlaySoundW",
            {ce::base::TracePath(pszSound),
             hmod ? ce::base::TraceHex(reinterpret_cast<std::uintptr_t>(hmod)) : "NULL",
             ce::base::TraceHex(fdwSound)});
    if (!pszSound) {
        Player().Stop();
        return TRUE;
    }
    std::vector<std::uint8_t> wav;
    std::size_t length = 0;
    while (pszSound[length]) ++length;
    if (ce::files::ReadWholeFile(std::u16string_view(pszSound, length), kMaxWaveBytes, wav) != 0) {
        Player().Stop();
        return FALSE;
    }
    if (!FitChunks(wav)) {
        Player().Stop();
        return FALSE;
    }
    return Player().Play(wav) ? TRUE : FALSE;
}
