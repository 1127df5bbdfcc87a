// Descriptions of WAV, MP3 and Ogg Vorbis files read from their headers, without
// decoding: whether a WAV file can be burnt unchanged (CD format), and the playing
// times shown in file listings.
//
// The readers open the file themselves (closed before they return) and read single
// bytes through a buffered stream; for Ogg only the identification header and the
// last 16384 bytes are read. Every failure is an Exception: "Cannot open " + path, or
// the format's own message (see each reader). Free functions with no shared state:
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

// The fields of a canonical 44-byte WAV header (little-endian at fixed positions).
struct WAVInfo {
    uint32_t format = 0;      // bytes 20-21; 1 is PCM
    uint32_t channels = 0;    // 22-23
    uint32_t sampleRate = 0;  // 24-27
    uint32_t byteRate = 0;    // 28-31
    uint32_t blockAlign = 0;  // 32-33
    uint32_t dataLength = 0;  // 40-43
};

// The first MPEG audio frame header found.
struct MP3Info {
    int channels = 0;
    int sampleRate = 0;  // -1 for the reserved code
    int byteRate = 0;    // bitrate * 125
    int64_t fileSize = 0;
    int64_t offset = 0;  // bytes before the frame header
    int version = 0;     // 1 or 2
    int layer = 0;       // 1, 2, 3; 0 for the reserved code
    int bitrate = 0;     // kbit/s; free format counts as 1
};

// The Vorbis identification header and the length found in the last Ogg pages.
struct OggInfo {
    int channels = 0;
    uint32_t sampleRate = 0;
    int64_t fileSize = 0;
    int64_t scanPosition = 0;
    int64_t totalSamples = 0;
    uint32_t vorbisVersion = 0;
};

// "is not a WAV" (shorter than 44 bytes, or not RIFF/WAVE), "has an invalid format"
// (not PCM).
WAVInfo readWAVInfo(const char* path);
// "is not a MP3" when no frame header is found. An ID3v2 tag at the start is skipped
// by its stated length (and counted in offset), so bytes inside it are never taken
// for a frame header.
MP3Info readMP3Info(const char* path);
// "no Vorbis identification header", "unknown vorbis_version " + version,
// "Unexpected end of input stream" when a number is cut off by the end of the file.
OggInfo readOggInfo(const char* path);

// 2 channels, 44100 Hz, 16 bits per sample: the file can be burnt as it is.
bool isCDFormat(const WAVInfo& info);

// The bitrate in kbit/s of an MPEG audio frame (version 1 or 2, layer 1 to 3, index
// 0 to 14); free format (index 0) counts as 1; 0 for anything outside the tables.
int mpegBitrate(int version, int layer, int index);

// Playing times in whole seconds (rounded down); none when the rate is not above 0.
std::optional<int64_t> durationSeconds(const WAVInfo& info);
std::optional<int64_t> durationSeconds(const MP3Info& info);
std::optional<int64_t> durationSeconds(const OggInfo& info);

// The playing time of a file by its name: ".mp3"/".MP3" (kind "MP3"), ".ogg"/".OGG"
// ("OGG"), ".wav"/".WAV" ("WAV"). None for other names and for files whose header
// cannot be read; never throws. Listings show " " + kind + " " + seconds.
struct PlayingTime {
    const char* kind;
    int64_t seconds;
};
std::optional<PlayingTime> playingTime(const char* path);
