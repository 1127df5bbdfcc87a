// What a session needs from the audio side: a converter that turns the encoded bytes
// of one audio track into CD-format PCM while they arrive, and the CD-format test of a
// WAV file on the server.
//
// A TrackConverter belongs to the session of its track and is used by one thread at a
// time. Its decoder process runs from its creation; destroying the converter terminates
// and reaps the decoder. The first 44 bytes it hands out are a placeholder for the WAV
// header, which writeHeader() puts over them when the track ends.
//
// TrackConverterFactory is process-wide; it is installed at the store once, before the
// first connection, and must outlive the store's sessions. It is called from connection
// threads at the same time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/InputStream.h"
#include "base/String.h"

class TrackConverter {
  public:
    static constexpr int kBlockSize = 4096;

    virtual ~TrackConverter() = default;

    // The stream the next announced bytes come from (not owned).
    virtual void setInput(InputStream& in) = 0;
    // n more encoded bytes are to be taken from the input.
    virtual void addInput(int64_t n) = 0;
    // No more input will be announced.
    virtual void finish() = 0;
    // The next block of decoded bytes: its length, kBlockSize for a full block, 0 when
    // more input is needed (before finish()) or everything was handed out (after it).
    // data points into the converter and stays valid until the next call. Throws
    // "unexpected end of inStream" and "unexpected end of converter".
    virtual int read(const char*& data) = 0;
    // Writes the 44-byte WAV header with the PCM length produced so far at the start of
    // the open file fd.
    virtual void writeHeader(int fd) = 0;
};

class TrackConverterFactory {
  public:
    virtual ~TrackConverterFactory() = default;

    // A converter for the kind "wav", "mp3" or "ogg", its decoder started.
    virtual std::unique_ptr<TrackConverter> makeConverter(const String& kind) = 0;
    // True when the WAV file at path is 16-bit stereo at 44100 Hz; false also when its
    // header cannot be read.
    virtual bool isCDFormatWAV(const String& path) = 0;
};
