// Audio converters: turn an encoded audio stream (WAV of any format, MP3, Ogg Vorbis)
// into the PCM of a CD-format WAV track (16-bit signed little-endian, 2 channels,
// 44100 Hz) while the data arrives, by pumping it through an external decoder.
//
// A converter owns its decoder Process, started at construction with only its standard
// error read (as lines, which are logged). Encoded data goes from the input stream
// through a 4096-byte input buffer straight into the decoder; decoded data leaves in
// 4096-byte blocks, the first of which begins with a 44-byte placeholder for the WAV
// header, so the track file is header + PCM. writeHeader() fills the placeholder in
// when the track ends.
//
// Usage by a session (one track):
//   auto c = AudioToWAV::create("mp3", config);    // decoder running, state 0
//   c->put(stream, length, sink);                 // per upload command, any number
//   c->put(data, n, sink);                         //   (or blocks already in memory)
//   c->close(sink, trackFd);                       // rest of the output, then header
// The sink receives every decoded block in order and writes it to the track file.
// The primitives setInput/addInput/finish/read/writeHeader are the same steps one by
// one.
//
// Errors (Exception): "unexpected end of inStream" when the input stream ends while
// announced bytes remain; "unexpected end of converter" when the decoder ends its
// output while input remains (the remaining announced bytes are read from the stream
// and dropped first, and the decoder is reaped), and at close() when the decoder
// produced no PCM at all (the input was not audio of its kind). A decoder that neither takes input
// nor produces output for the stall limit is stopped and counts as ended.
//
// All decoder I/O is non-blocking with one wait for readiness per pass, so a decoder
// that writes output while it still needs input cannot deadlock against us. The
// destructor terminates (SIGTERM) and reaps a decoder that still runs.
//
// A converter belongs to one session and is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/InputStream.h"
#include "process/Process.h"

class Config;

class AudioToWAV {
  public:
    static constexpr size_t kBlockSize = 4096;
    static constexpr size_t kHeaderSize = 44;
    static constexpr int kDefaultStallMillis = 60 * 1000;

    enum State {
        kAcceptingInput = 0,
        kInputComplete = 1,
        kDecoderInputClosed = 2,
        kDecoderOutputEnded = 3
    };

    // Receives each decoded block; may throw (the upload then fails, see put()).
    using BlockSink = std::function<void(const char* data, size_t length)>;

    // The converter of an audio track kind: "wav" (sox), "mp3" (mpg123Path with
    // mpg123Args), "ogg" (ogg123); null for any other kind. The decoder is started; the
    // tool paths and arguments are read from config at that moment. Throws the
    // configuration and Process errors.
    static std::unique_ptr<AudioToWAV> create(const char* kind, const Config& config,
                                              InputStream* input = nullptr);

    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    // The stream the next input bytes come from (not owned; null: none).
    void setInput(InputStream* input) { input_ = input; }
    // n more encoded bytes are announced on the input stream.
    void addInput(int64_t n);
    // No further input will be announced.
    void finish();
    // The next decoded block (block points into the converter, valid until the next
    // call) and its length: kBlockSize for a full block; 0 when more input is needed
    // (state 0, nothing announced left); after finish() the last partial block, then 0
    // once everything was returned.
    size_t read(const char*& block);
    // Writes the 44-byte header with the current data length at the start of fd.
    // Throws "Cannot write the WAV header" when that fails.
    void writeHeader(int fd) const;

    // setInput + addInput(length), then every block that is ready goes to the sink
    // until the converter needs more input. When the sink throws, the rest of the
    // input is still pumped through (its output dropped) before the sink's error
    // passes on, so the stream stays in step. The stream is not kept afterwards.
    void put(InputStream& input, int64_t length, const BlockSink& sink);
    // The same for bytes already in memory.
    void put(const char* data, size_t length, const BlockSink& sink);
    // finish, the rest of the output to the sink, then writeHeader(trackFd) (also
    // when the draining failed; a trackFd < 0 skips it), and the decoder is reaped.
    // Then the first failure passes on.
    void close(const BlockSink& sink, int trackFd);

    // PCM bytes received from the decoder so far (the data length of the header).
    int64_t outputTotal() const { return outputTotal_; }
    int state() const { return state_; }
    pid_t decoderPid() const { return decoder_->getPid(); }
    // How long a decoder may neither take input nor produce output (milliseconds).
    void setStallLimit(int millis) { stallMillis_ = millis < 1 ? 1 : millis; }

    // The 44-byte header of a CD-format WAV track with dataLength bytes of PCM.
    static std::array<unsigned char, kHeaderSize> makeHeader(int64_t dataLength);

  protected:
    // Takes the decoder (arguments set, not started) and starts it.
    AudioToWAV(InputStream* input, std::unique_ptr<Process> decoder);

  private:
    // One non-blocking read of decoder output, and of its error lines.
    void pullOutput();
    void pullErrors();
    void logErrorLine(const char* text, size_t length);
    // Refills the input buffer from the stream (remaining > 0).
    void refillInput();
    // Writes buffered input; false when the decoder cannot take any now.
    bool pushInput();
    // Waits for decoder readiness; stops a stalled decoder.
    void waitForDecoder(bool wantWrite);
    size_t endOfOutput(const char*& block);
    // Reaps the decoder (result logged); force: SIGTERM first.
    void reapDecoder(bool force);

    InputStream* input_;
    std::unique_ptr<Process> decoder_;
    int64_t remaining_ = 0;
    size_t inputPos_ = 0;
    size_t inputFill_ = 0;
    size_t outputFill_ = kHeaderSize;
    int64_t outputTotal_ = 0;
    int state_ = kAcceptingInput;
    bool stdinOpen_ = true;
    bool errEnded_ = false;
    bool reaped_ = false;
    int stallMillis_ = kDefaultStallMillis;
    size_t errFill_ = 0;
    char inputBuffer_[kBlockSize];
    char outputBuffer_[kBlockSize];
    char errLine_[1024];
};

// sox: WAV of any format into CD-format raw PCM.
class WAVToWAV : public AudioToWAV {
  public:
    explicit WAVToWAV(const Config& config, InputStream* input = nullptr);
    ~WAVToWAV() override;
};

// The configured MP3 decoder (mpg123Path, mpg123Args; madplay by default).
class MP3ToWAV : public AudioToWAV {
  public:
    explicit MP3ToWAV(const Config& config, InputStream* input = nullptr);
    ~MP3ToWAV() override;
};

// ogg123: Ogg Vorbis into raw PCM.
class OggToWAV : public AudioToWAV {
  public:
    explicit OggToWAV(const Config& config, InputStream* input = nullptr);
    ~OggToWAV() override;
};
