// WAV files made inside a test, a benchmark or the demo: RIFF WAVE bytes from a format chunk
// and sample data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Little-endian 16- and 32-bit values, as RIFF stores them.
inline void Put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// A RIFF WAVE file from its fmt chunk body and its data.
inline std::string Wave(const std::string& fmt, const std::string& data) {
    std::string body = "WAVEfmt ";
    Put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    body += "data";
    Put32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    std::string file = "RIFF";
    Put32(file, static_cast<std::uint32_t>(body.size()));
    return file + body;
}

// The fmt chunk body of plain PCM.
inline std::string PcmFormat(unsigned channels, unsigned rate, unsigned bitsPerSample) {
    const unsigned blockAlign = channels * bitsPerSample / 8;
    std::string fmt;
    Put16(fmt, 1);  // PCM
    Put16(fmt, channels);
    Put32(fmt, rate);
    Put32(fmt, rate * blockAlign);  // bytes per second
    Put16(fmt, blockAlign);
    Put16(fmt, bitsPerSample);
    return fmt;
}

// 16-bit mono PCM of the given samples.
inline std::string Pcm16Wave(unsigned rate, const std::vector<std::int16_t>& samples) {
    std::string data;
    data.reserve(samples.size() * 2);
    for (std::int16_t s : samples) Put16(data, static_cast<std::uint16_t>(s));
    return Wave(PcmFormat(1, rate, 16), data);
}

}  // namespace testing_support
