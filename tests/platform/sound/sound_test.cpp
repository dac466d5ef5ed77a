// PlaySoundW on SDL's dummy audio driver: which files play, what replaces and stops a sound,
// and that a host without audio is silence, not a failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ce/ce.h"
#include "ce/host/sound.h"
#include "device_fixture.h"
#include "test_wave.h"

namespace {

using testing_support::PcmFormat;
using testing_support::Put16;
using testing_support::Put32;
using testing_support::W;
using testing_support::Wave;

// 8-bit mono PCM, half a second of silence.
std::string PcmWave(unsigned rate) {
    return Wave(PcmFormat(1, rate, 8), std::string(rate / 2, '\x80'));
}

// IMA ADPCM, mono: blocks of 256 bytes, each a 4-byte header and 505 samples.
std::string AdpcmWave(unsigned rate) {
    std::string fmt;
    Put16(fmt, 0x11);  // IMA ADPCM
    Put16(fmt, 1);
    Put32(fmt, rate);
    Put32(fmt, rate * 256 / 505);
    Put16(fmt, 256);  // block align
    Put16(fmt, 4);    // bits per sample
    Put16(fmt, 2);    // extra bytes
    Put16(fmt, 505);  // samples per block
    std::string data;
    for (int block = 0; block < 4; ++block) {
        data += std::string("\0\0\0\0", 4);  // first sample 0, step index 0
        for (int i = 0; i < 252; ++i) data += static_cast<char>(0x17 + i % 7);
    }
    return Wave(fmt, data);
}

class SoundTest : public testing_support::DeviceTest {
  protected:
    static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }

    void SetUp() override {
        DeviceTest::SetUp();
        settings.trace = (root / "trace.txt").string();
        ce::host::Configure(settings);
        WriteFile("\\Sounds\\pcm.wav", PcmWave(8000));
        WriteFile("\\Sounds\\adpcm.wav", AdpcmWave(11025));
        WriteFile("\\Sounds\\truncated.wav", PcmWave(8000).substr(0, 30));
        std::string unknown = PcmWave(8000);
        unknown[20] = '\x34';  // a format tag nobody decodes
        unknown[21] = '\x12';
        WriteFile("\\Sounds\\unknown.wav", unknown);
        WriteFile("\\Sounds\\empty.wav", "");
        // The data chunk claims 4 GB of the 4,044-byte file (found by fuzzing: SDL allocated it).
        std::string overlong = PcmWave(8000);
        overlong.replace(40, 4, std::string("\x40\x00\xff\xff", 4));
        WriteFile("\\Sounds\\overlong.wav", overlong);
        // No RIFF header, and a data chunk that claims 3 GB (found by fuzzing: SDL takes a bare
        // "WAVE" and allocated it).
        std::string bare = PcmWave(8000).substr(8);
        bare.replace(32, 4, std::string("\x6f\xd1\xf6\xba", 4));
        WriteFile("\\Sounds\\bare.wav", bare);
    }

    void TearDown() override {
        ce::host::UseSilentSound(false);
        PlaySoundW(NULL, NULL, SND_ASYNC);
        DeviceTest::TearDown();
    }

    static BOOL Play(const char* path) { return PlaySoundW(W(path).c_str(), NULL, SND_ASYNC); }

    // The child's side of SilentSoundOpensNoOutput: 0 when silent sound answers as the host's
    // audio would, is traced and opens no output, while the host's audio does.
    int PlayOnDiskDriver() {
        const std::filesystem::path played = root / "played.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
        ce::host::UseSilentSound(true);
        if (Play("\\Sounds\\pcm.wav") != TRUE || Play("\\Sounds\\missing.wav") != FALSE ||
            Play("\\Sounds\\adpcm.wav") != TRUE)
            return 1;
        const ce::host::SoundStatus status = ce::host::CurrentSound();
        if (status.open || status.frequency != 11025 || std::filesystem::exists(played)) return 2;
        // The same driver with silent sound off makes the file, or the check above says nothing.
        ce::host::UseSilentSound(false);
        if (Play("\\Sounds\\pcm.wav") != TRUE || !ce::host::CurrentSound().open ||
            !std::filesystem::exists(played))
            return 3;
        PlaySoundW(NULL, NULL, SND_ASYNC);
        const std::vector<std::string> traced = {
            "PlaySoundW \\Sounds\\pcm.wav NULL 0x1", "PlaySoundW \\Sounds\\missing.wav NULL 0x1",
            "PlaySoundW \\Sounds\\adpcm.wav NULL 0x1", "PlaySoundW \\Sounds\\pcm.wav NULL 0x1",
            "PlaySoundW NULL NULL 0x1"};
        return Trace() == traced ? 0 : 4;
    }

    std::vector<std::string> Trace() const {
        std::ifstream in(settings.trace);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(SoundTest, WhatPlays) {
    struct Case {
        const char* path;
        BOOL result;
        int frequency;  // of the sound left playing; 0: none
    };
    const Case cases[] = {
        {"\\Sounds\\pcm.wav", TRUE, 8000},
        {"\\sounds\\PCM.WAV", TRUE, 8000},  // names are case-insensitive
        {"\\Sounds\\adpcm.wav", TRUE, 11025},
        {"\\Sounds\\truncated.wav", FALSE, 0},
        {"\\Sounds\\overlong.wav", TRUE, 8000},  // plays what the file holds
        {"\\Sounds\\unknown.wav", FALSE, 0},
        {"\\Sounds\\bare.wav", FALSE, 0},  // no RIFF file: not read as a sound
        {"\\Sounds\\empty.wav", FALSE, 0},
        {"\\Sounds\\missing.wav", FALSE, 0},
        {"\\Sounds", FALSE, 0},
        {"\\..\\..\\etc\\passwd", FALSE, 0},  // stays inside the device: nothing there
    };
    // Silent sound answers as the host's audio does, and opens nothing.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent sound" : "the host's audio");
        ce::host::UseSilentSound(silent);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            ASSERT_EQ(Play("\\Sounds\\pcm.wav"), TRUE);  // something to replace or stop
            EXPECT_EQ(Play(c.path), c.result);
            const ce::host::SoundStatus status = ce::host::CurrentSound();
            EXPECT_EQ(status.open, !silent && c.frequency != 0);
            EXPECT_EQ(status.frequency, c.frequency);
        }
    }
}

TEST_F(SoundTest, NewSoundReplacesAndNullStops) {
    EXPECT_EQ(Play("\\Sounds\\pcm.wav"), TRUE);
    EXPECT_EQ(ce::host::CurrentSound().frequency, 8000);
    EXPECT_EQ(Play("\\Sounds\\adpcm.wav"), TRUE);
    EXPECT_EQ(ce::host::CurrentSound().frequency, 11025);
    EXPECT_EQ(PlaySoundW(NULL, NULL, SND_ASYNC), TRUE);
    EXPECT_FALSE(ce::host::CurrentSound().open);
    EXPECT_EQ(PlaySoundW(NULL, NULL, SND_ASYNC), TRUE);  // nothing to stop is no failure

    EXPECT_EQ(Trace(),
              (std::vector<std::string>{"PlaySoundW \\Sounds\\pcm.wav NULL 0x1",
                                        "PlaySoundW \\Sounds\\adpcm.wav NULL 0x1",
                                        "PlaySoundW NULL NULL 0x1", "PlaySoundW NULL NULL 0x1"}));
}

// Silent sound never starts the host's audio: SDL's disk driver, which writes what it plays to a
// file that it makes when an output opens, makes none. In a fresh process, as the audio
// subsystem starts once per process.
TEST_F(SoundTest, SilentSoundOpensNoOutput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int code = PlayOnDiskDriver();
            // _exit skips the fixture's end: the child's own device root goes first.
            TearDown();
            _exit(code);
        },
        testing::ExitedWithCode(0), "");
}

// Switching silent sound on stops what plays.
TEST_F(SoundTest, SilentSoundStopsWhatPlays) {
    ASSERT_EQ(Play("\\Sounds\\pcm.wav"), TRUE);
    ASSERT_TRUE(ce::host::CurrentSound().open);
    ce::host::UseSilentSound(true);
    EXPECT_FALSE(ce::host::CurrentSound().open);
    EXPECT_EQ(ce::host::CurrentSound().frequency, 0);
}

// A host whose audio cannot start: every file is silence and FALSE, and nothing blocks. In a
// fresh process, as the audio subsystem starts once per process.
TEST_F(SoundTest, NoAudioDeviceIsSilence) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
            const bool silent = Play("\\Sounds\\pcm.wav") == FALSE &&
                                !ce::host::CurrentSound().open &&
                                PlaySoundW(NULL, NULL, SND_ASYNC) == TRUE;
            // _exit skips the fixture's end: the child's own device root goes first.
            TearDown();
            _exit(silent ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
