#include "audio/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

// Design notes: the pump.
//
// State 0 (accepting input): announced bytes are read from the stream into the input
//   buffer and written to the decoder as it takes them; read() returns 0 once all
//   announced bytes went in and no full block is ready.
// State 1 (input complete, after finish()): the rest of the input buffer goes in, then
//   the decoder's input is closed: state 2.
// State 2 (decoder input closed): output is collected until the decoder closes it.
// State 3 (decoder output ended): by the decoder at the end of its work, by its death,
//   or because it stalled and was stopped. With input left over this is "unexpected
//   end of converter": the leftover announced bytes are skipped on the stream and the
//   decoder is reaped. Otherwise the last partial block is handed out.
// Each pass reads what output is there, then moves input; only when neither can make
// progress does it wait, for one of: output readable, error lines readable, input
// writable (when there is input to write). A decoder that closes its input early
// (EPIPE) gets no more; its output end then decides.

namespace {

constexpr int kReapLimitSeconds = 5;

using Clock = std::chrono::steady_clock;

std::unique_ptr<Process> decoderFor(const Config& config, const char* tool) {
    return std::make_unique<Process>(config.getToolPath(tool), config.getActiveValue("logDir"));
}

void addWords(Process& p, std::initializer_list<const char*> words) {
    for (const char* w : words) p.addArg(String(w));
}

// WAV of any format into raw PCM of CD format. "-b 16 -e signed-integer -L" are the
// current words for 16-bit signed little-endian samples; without the encoding, 8-bit
// (unsigned) input would come out as unsigned 16-bit samples.
std::unique_ptr<Process> soxDecoder(const Config& config) {
    auto p = decoderFor(config, "sox");
    addWords(*p, {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e",
                  "signed-integer", "-L", "-c", "2", "-"});
    return p;
}

std::unique_ptr<Process> mp3Decoder(const Config& config) {
    auto p = decoderFor(config, "mpg123");
    p->addArgs(config.getActiveValue("mpg123Args"));
    return p;
}

std::unique_ptr<Process> oggDecoder(const Config& config) {
    auto p = decoderFor(config, "ogg123");
    addWords(*p, {"-d", "raw", "-f", "-", "-q", "-"});
    return p;
}

void putLittleEndian(unsigned char* p, uint32_t v, int width) {
    for (int i = 0; i < width; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::unique_ptr<AudioToWAV> AudioToWAV::create(const char* kind, const Config& config,
                                               InputStream* input) {
    if (!kind) return nullptr;
    if (strcmp(kind, "wav") == 0) return std::make_unique<WAVToWAV>(config, input);
    if (strcmp(kind, "mp3") == 0) return std::make_unique<MP3ToWAV>(config, input);
    if (strcmp(kind, "ogg") == 0) return std::make_unique<OggToWAV>(config, input);
    return nullptr;
}

AudioToWAV::AudioToWAV(InputStream* input, std::unique_ptr<Process> decoder)
    : input_(input), decoder_(std::move(decoder)) {
    memset(outputBuffer_, 0, kHeaderSize);
    decoder_->setWaitLimit(kReapLimitSeconds);
    decoder_->logCommandLine();
    decoder_->start(nullptr, true);
    int err = decoder_->getErrFd();
    int flags = fcntl(err, F_GETFL);
    if (flags >= 0) fcntl(err, F_SETFL, flags | O_NONBLOCK);
    Log::the().debugLog("audioToWAV", "AudioToWAV() %s %d", decoder_->getPath(),
                        static_cast<int>(decoder_->getPid()));
}

AudioToWAV::~AudioToWAV() {
    if (decoder_) decoder_->terminate();
}

WAVToWAV::WAVToWAV(const Config& config, InputStream* input)
    : AudioToWAV(input, soxDecoder(config)) {}
WAVToWAV::~WAVToWAV() = default;
MP3ToWAV::MP3ToWAV(const Config& config, InputStream* input)
    : AudioToWAV(input, mp3Decoder(config)) {}
MP3ToWAV::~MP3ToWAV() = default;
OggToWAV::OggToWAV(const Config& config, InputStream* input)
    : AudioToWAV(input, oggDecoder(config)) {}
OggToWAV::~OggToWAV() = default;

void AudioToWAV::addInput(int64_t n) {
    if (n > 0) remaining_ += n;
}

void AudioToWAV::finish() {
    if (state_ == kAcceptingInput) state_ = kInputComplete;
}

size_t AudioToWAV::read(const char*& block) {
    block = outputBuffer_;
    for (;;) {
        if (state_ != kDecoderOutputEnded) pullOutput();
        if (state_ == kDecoderOutputEnded) return endOfOutput(block);
        if (outputFill_ == kBlockSize) {
            outputFill_ = 0;
            return kBlockSize;
        }
        if (inputPos_ >= inputFill_) {
            if (remaining_ > 0) {
                refillInput();
            } else if (state_ == kAcceptingInput) {
                return 0;
            } else if (state_ == kInputComplete) {
                decoder_->closeStdin();
                stdinOpen_ = false;
                state_ = kDecoderInputClosed;
            }
        }
        const bool wantWrite = stdinOpen_ && inputPos_ < inputFill_;
        if (wantWrite && pushInput()) continue;
        waitForDecoder(wantWrite);
    }
}

void AudioToWAV::pullOutput() {
    pullErrors();
    if (outputFill_ >= kBlockSize) return;
    ssize_t n = decoder_->readStdout(outputBuffer_ + outputFill_, kBlockSize - outputFill_);
    if (n > 0) {
        outputFill_ += static_cast<size_t>(n);
        outputTotal_ += n;
    } else if (n == 0) {
        state_ = kDecoderOutputEnded;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Log::the().log(3, emptyString + "AudioToWAV: reading from " + decoder_->getPath() +
                              " failed: " + strerror(errno));
        state_ = kDecoderOutputEnded;
    }
}

void AudioToWAV::pullErrors() {
    if (errEnded_) return;
    char chunk[kBlockSize];
    ssize_t n;
    do n = ::read(decoder_->getErrFd(), chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        errEnded_ = true;
        if (errFill_ > 0) logErrorLine(errLine_, errFill_);
        errFill_ = 0;
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        char c = chunk[i];
        if (c == '\n' || c == '\r') {
            if (errFill_ > 0) logErrorLine(errLine_, errFill_);
            errFill_ = 0;
            continue;
        }
        errLine_[errFill_++] = c;
        if (errFill_ == sizeof errLine_) {
            logErrorLine(errLine_, errFill_);
            errFill_ = 0;
        }
    }
}

void AudioToWAV::logErrorLine(const char* text, size_t length) {
    char tag[16];
    snprintf(tag, sizeof tag, "S%05d ", static_cast<int>(decoder_->getPid()));
    Log::the().log(5, emptyString + tag + std::string_view(text, length));
}

void AudioToWAV::refillInput() {
    const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, kBlockSize));
    long n = 0;
    if (input_) {
        try {
            n = input_->read(inputBuffer_, 0, want);
        } catch (...) {
            remaining_ = 0;
            throw;
        }
    }
    if (n <= 0) {
        remaining_ = 0;
        throw Exception("unexpected end of inStream");
    }
    inputFill_ = static_cast<size_t>(n);
    inputPos_ = 0;
    remaining_ -= n;
}

bool AudioToWAV::pushInput() {
    ssize_t n = decoder_->writeStdin(inputBuffer_ + inputPos_, inputFill_ - inputPos_);
    if (n > 0) {
        inputPos_ += static_cast<size_t>(n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The decoder takes no more input (EPIPE); what it already has decides the rest.
    Log::the().log(3, emptyString + "AudioToWAV: " + decoder_->getPath() +
                          " takes no more input: " + strerror(errno));
    decoder_->closeStdin();
    stdinOpen_ = false;
    return true;
}

void AudioToWAV::waitForDecoder(bool wantWrite) {
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {decoder_->getOutFd(), POLLIN, 0};
    if (!errEnded_) fds[n++] = {decoder_->getErrFd(), POLLIN, 0};
    if (wantWrite) fds[n++] = {decoder_->getInFd(), POLLOUT, 0};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stallMillis_);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        int r = poll(fds, n, wait);
        if (r > 0) return;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0)
            Log::the().log(1, emptyString + "AudioToWAV: poll failed: " + strerror(errno));
        else
            Log::the().log(1, emptyString + "AudioToWAV: " + decoder_->getPath() + " " +
                                  decoder_->getPid() + " stalled for " + stallMillis_ +
                                  " ms, stopped");
        reapDecoder(true);
        state_ = kDecoderOutputEnded;
        return;
    }
}

size_t AudioToWAV::endOfOutput(const char*& block) {
    block = outputBuffer_;
    if (remaining_ < 1 && inputPos_ >= inputFill_) {
        size_t n = outputFill_;
        outputFill_ = 0;
        return n;
    }
    const int64_t left = remaining_ + static_cast<int64_t>(inputFill_ - inputPos_);
    Log::the().log(3, emptyString + "AudioToWAV: " + decoder_->getPath() + " ended with " + left +
                          " bytes of input left");
    const int64_t unread = remaining_;
    remaining_ = 0;
    inputPos_ = inputFill_ = 0;
    if (input_ && unread > 0) {
        try {
            input_->skip(unread);
        } catch (const Exception& e) {
            Log::the().log(3, emptyString + "AudioToWAV: skipping the input: " + e.getMessage());
        }
    }
    reapDecoder(true);
    throw Exception("unexpected end of converter");
}

void AudioToWAV::reapDecoder(bool force) {
    if (decoder_->getPid() <= 0 || reaped_) return;
    reaped_ = true;
    const int result = force ? decoder_->terminate() : decoder_->getResult();
    if (result != 0)
        Log::the().log(3, emptyString + "AudioToWAV: " + decoder_->getPath() + " " +
                              decoder_->getPid() + " result " + result);
}

std::array<unsigned char, AudioToWAV::kHeaderSize> AudioToWAV::makeHeader(int64_t dataLength) {
    const uint32_t length =
        static_cast<uint32_t>(std::clamp<int64_t>(dataLength, 0, UINT32_MAX - 36));
    std::array<unsigned char, kHeaderSize> h{};
    memcpy(h.data(), "RIFF", 4);
    putLittleEndian(h.data() + 4, length + 36, 4);
    memcpy(h.data() + 8, "WAVE", 4);
    memcpy(h.data() + 12, "fmt ", 4);
    putLittleEndian(h.data() + 16, 16, 4);
    putLittleEndian(h.data() + 20, 1, 2);
    putLittleEndian(h.data() + 22, 2, 2);
    putLittleEndian(h.data() + 24, 44100, 4);
    putLittleEndian(h.data() + 28, 176400, 4);
    putLittleEndian(h.data() + 32, 4, 2);
    putLittleEndian(h.data() + 34, 16, 2);
    memcpy(h.data() + 36, "data", 4);
    putLittleEndian(h.data() + 40, length, 4);
    return h;
}

void AudioToWAV::writeHeader(int fd) const {
    const auto h = makeHeader(outputTotal_);
    // An append-mode descriptor would put the header at the end.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND)) fcntl(fd, F_SETFL, flags & ~O_APPEND);
    size_t done = 0;
    while (done < h.size()) {
        ssize_t n = pwrite(fd, h.data() + done, h.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (flags >= 0 && (flags & O_APPEND)) fcntl(fd, F_SETFL, flags);
    if (done < h.size()) throw Exception("Cannot write the WAV header");
}

void AudioToWAV::put(InputStream& input, int64_t length, const BlockSink& sink) {
    struct InputReset {
        InputStream*& input;
        ~InputReset() { input = nullptr; }
    } reset{input_};
    setInput(&input);
    addInput(length);
    std::exception_ptr sinkFailure;
    for (;;) {
        const char* block = nullptr;
        size_t n;
        try {
            n = read(block);
        } catch (...) {
            if (sinkFailure) std::rethrow_exception(sinkFailure);
            throw;
        }
        if (n == 0) break;
        if (sinkFailure) continue;
        try {
            sink(block, n);
        } catch (...) {
            sinkFailure = std::current_exception();
        }
    }
    if (sinkFailure) std::rethrow_exception(sinkFailure);
}

void AudioToWAV::put(const char* data, size_t length, const BlockSink& sink) {
    if (length == 0) return;
    BufferInputStream stream(data, length);
    put(stream, static_cast<int64_t>(length), sink);
}

void AudioToWAV::close(const BlockSink& sink, int trackFd) {
    finish();
    std::exception_ptr failure;
    try {
        for (;;) {
            const char* block = nullptr;
            size_t n = read(block);
            if (n == 0) break;
            sink(block, n);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (trackFd >= 0) {
        try {
            writeHeader(trackFd);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    reapDecoder(state_ != kDecoderOutputEnded);
    // No sample at all is no track: the input was not audio of this kind.
    const int result = decoder_->getResult();
    if (!failure && outputTotal_ == 0) {
        Log::the().log(3, emptyString + "AudioToWAV: " + decoder_->getPath() +
                              " produced nothing, result " + result);
        failure = std::make_exception_ptr(Exception("unexpected end of converter"));
    }
    Log::the().debugLog("audioToWAV", "AudioToWAV::close() %lld bytes",
                        static_cast<long long>(outputTotal_));
    if (failure) std::rethrow_exception(failure);
}
