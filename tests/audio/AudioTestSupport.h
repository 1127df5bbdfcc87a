// Helpers of the audio tests: files, the real encoders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TempTree.h"

namespace audiotest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a fixed command line of the test through the shell; true on exit status 0.
inline bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline uint32_t le(const std::string& bytes, size_t offset, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return v;
}

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// Deterministic bytes that are no audio format.
inline std::string garbage(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// A sine tone made by sox: seconds long, at rate, with channels and bits (8-bit WAV
// samples are unsigned).
inline bool makeTone(const std::string& path, double seconds, int rate, int channels,
                     int bits = 16) {
    std::string encoding = bits == 8 ? " -e unsigned-integer" : " -e signed-integer";
    return sh("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
              std::to_string(bits) + encoding + " " + path + " synth " + std::to_string(seconds) +
              " sine 440 vol 0.5");
}

}  // namespace audiotest
