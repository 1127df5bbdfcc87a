/*
 * Drives AudioToWAV against real decoders and small shell scripts posing as one, and checks the
 * track file, the input stream and the process table afterwards. A global environment sets the
 * process-wide Config and opens the log before the first test. TrackTest holds one track file and
 * one converter: start() creates the converter and notes its decoder's pid, put() feeds it and
 * hands output blocks to sink(), and closeTrack() finishes the file and reads it back. Decoder
 * paths must be set before start(), since the converter is created from the Config as it stands
 * then.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/AudioInfo.h"
#include "audio/AudioToWAV.h"
#include "base/Exception.h"
#include "base/InputStream.h"
#include "config/Config.h"
#include "log/Log.h"

using namespace audiotest;

namespace {

std::optional<TempTree> gTree;  // made and removed by the environment
std::string gLogDir;

// Adds the item on first use and changes its value afterwards, so a test can call it repeatedly
// for the same key. The Config is shared by the whole process, so a changed value lasts until it
// is set again.
void setText(const char* key, const std::string& value) {
    Config& config = Config::the();
    if (config.findItem(key) < 0)
        config.addItem(std::make_unique<ConfigItem>(key, std::make_unique<String>(value.c_str())));
    else
        config.requireItem(key).setActive(String(value.c_str()));
}

void setBoolean(const char* key, bool value) {
    Config& config = Config::the();
    if (config.findItem(key) < 0)
        config.addItem(std::make_unique<ConfigItem>(key, std::make_unique<Boolean>(value)));
    else
        config.requireItem(key).setActive(Boolean(value));
}

// The mp3 item points at madplay, so the arguments are madplay's: 16 bits, 44100 Hz, stereo, raw
// samples to standard output, input from standard input.
void useRealDecoders() {
    setText("soxPath", "/usr/bin/sox");
    setText("mpg123Path", "/usr/bin/madplay");
    setText("mpg123Args", "-q -b 16 -R 44100 -S -o raw:- -");
    setText("ogg123Path", "/usr/bin/ogg123");
}

class AudioEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The tree is made here, not during static initialisation, and TearDown removes it before
        // the process exits.
        gTree.emplace("vz-audiolog");
        gLogDir = gTree->sub("log");
        setText("logDir", gLogDir);
        setBoolean("simulation", false);
        useRealDecoders();
        Log::the().configure(5, false, String(""), String(gLogDir.c_str()));
        Log::the().open(false);
        // As in the service: a write to a dead decoder fails instead of ending us.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        // The log is closed before the directory that holds its file goes away.
        Log::the().close();
        gTree.reset();
    }
};

// Registered during static initialisation, so it is in place before the tests run; googletest
// takes ownership of the object and deletes it.
const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new AudioEnvironment);

// True once the child has ended and been waited for. A zombie still answers kill(pid, 0) with
// success, so ESRCH rules it out, and ECHILD confirms that nothing is left to wait for. The pid >
// 0 guard matters because kill treats 0 and negative values as process groups.
bool reaped(pid_t pid) {
    int status;
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH &&
           waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The header of a track of 1764000 PCM bytes, written out byte by byte.
const unsigned char kTenSecondHeader[44] = {
    'R',  'I',  'F',  'F',  0xC4, 0xEA, 0x1A, 0x00, 'W',  'A',  'V',  'E',  'f',  'm',  't',
    ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x10, 0xB1,
    0x02, 0x00, 0x04, 0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0xA0, 0xEA, 0x1A, 0x00,
};

// One audio track as a session makes it: a track file and a converter whose blocks
// are appended to it.
class TrackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        useRealDecoders();
        trackPath_ = dir_.sub("track001.wav");
        // Close-on-exec keeps the decoder process from inheriting the track file.
        trackFd_ = open(trackPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(trackFd_, 0);
    }
    void TearDown() override {
        // The converter goes first, which ends a decoder that is still running; the real paths are
        // then restored for the next test, since some tests put a script in soxPath.
        converter_.reset();
        if (trackFd_ >= 0) ::close(trackFd_);
        useRealDecoders();
    }

    void start(const char* kind) {
        converter_ = AudioToWAV::create(kind, Config::the());
        ASSERT_NE(converter_, nullptr);
        // Kept separately because the tests ask about the process after the converter has been
        // destroyed.
        pid_ = converter_->decoderPid();
    }

    // Appends by the descriptor's own file position and records each block's size. A failed ASSERT
    // leaves the lambda only, so the converter carries on.
    AudioToWAV::BlockSink sink() {
        return [this](const char* data, size_t n) {
            blocks_.push_back(n);
            ASSERT_EQ(write(trackFd_, data, n), static_cast<ssize_t>(n));
        };
    }

    // Sends the file in uploads of uploadSize bytes through an input stream, as
    // "putTrack" and "putTrack continue" do.
    void upload(const std::string& path, size_t uploadSize) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        InputStream in(fd, 16384);
        int64_t left = static_cast<int64_t>(readFile(path).size());
        while (left > 0) {
            // The last upload is cut to what is left. With 50000 bytes per upload and a 16384-byte
            // stream buffer, an upload ends inside a buffer fill, and the rest must stay there for
            // the next put.
            int64_t n = std::min<int64_t>(left, static_cast<int64_t>(uploadSize));
            converter_->put(in, n, sink());
            left -= n;
        }
        ::close(fd);
    }

    // close() gets the sink for output still to come and the descriptor for the header. If it
    // throws, nothing is returned, and a test has to read trackPath_ itself.
    std::string closeTrack() {
        converter_->close(sink(), trackFd_);
        return readFile(trackPath_);
    }

    // Declared first and so destroyed last, after the members that use files in it.
    TempTree dir_{"vz-audio"};
    std::string trackPath_;
    int trackFd_ = -1;
    std::unique_ptr<AudioToWAV> converter_;
    pid_t pid_ = -1;
    std::vector<size_t> blocks_;
};

TEST_F(TrackTest, TenSecondCDWavGivesHeaderAndTheSamePCM) {
    std::string source = dir_.sub("tone.wav");
    ASSERT_TRUE(makeTone(source, 10, 44100, 2));
    std::string bytes = readFile(source);
    // 10 s * 44100 frames * 4 bytes = 1764000, after the plain 44-byte header that the comparison
    // below relies on.
    ASSERT_EQ(bytes.size(), 44u + 1764000u);

    start("wav");
    // Blocks as they come from the connection buffer.
    for (size_t pos = 0; pos < bytes.size(); pos += 16384)
        converter_->put(bytes.data() + pos, std::min<size_t>(16384, bytes.size() - pos), sink());
    std::string track = closeTrack();

    ASSERT_EQ(track.size(), 44u + 1764000u);
    // The RIFF size in the table is 0x1AEAC4 = 1764036, the PCM length plus 36; the data size is
    // 0x1AEAA0 = 1764000.
    EXPECT_EQ(track.substr(0, 44),
              std::string(reinterpret_cast<const char*>(kTenSecondHeader), 44));
    EXPECT_TRUE(track.substr(44) == bytes.substr(44)) << "PCM differs";
    // Counts PCM only, while the file also holds the 44 header bytes.
    EXPECT_EQ(converter_->outputTotal(), 1764000);
    // Whole blocks, the last one partial.
    ASSERT_FALSE(blocks_.empty());
    for (size_t i = 0; i + 1 < blocks_.size(); i++) EXPECT_EQ(blocks_[i], 4096u) << i;
    // The header's 44 bytes pass through the sink too, as a place that close() fills in later:
    // 1764044 = 430 * 4096 + 2764, so the last block has 2764 bytes.
    EXPECT_EQ(blocks_.back(), (44u + 1764000u) % 4096u);
    EXPECT_TRUE(reaped(pid_));
}

struct Sound {
    const char* name;
    int rate, channels, bits;
    double seconds;
    const char* kind;
    const char* encoder;  // command turning IN into OUT; null: the WAV itself
    double tolerance;     // seconds of padding the decoder may add
};

// Found by googletest when it prints a parameter; without it a failure would show the struct as
// raw bytes.
void PrintTo(const Sound& s, std::ostream* os) {
    *os << s.name;
}

class ConversionTest : public TrackTest, public ::testing::WithParamInterface<Sound> {};

// Decoded through the real decoder into a CD-format track of the right length, with
// signed samples of a tone (not silence, no offset).
TEST_P(ConversionTest, BecomesCDFormatTrack) {
    const Sound& s = GetParam();
    std::string wav = dir_.sub("src.wav"), encoded = dir_.sub("src.enc");
    ASSERT_TRUE(makeTone(wav, s.seconds, s.rate, s.channels, s.bits));
    if (s.encoder) {
        std::string command = s.encoder;
        // Each command must contain IN and OUT: find() would otherwise give npos, and replace()
        // would throw out_of_range.
        command.replace(command.find("IN"), 2, wav);
        command.replace(command.find("OUT"), 3, encoded);
        ASSERT_TRUE(sh(command));
    } else {
        encoded = wav;
    }

    start(s.kind);
    upload(encoded, 50000);
    std::string track = closeTrack();

    WAVInfo info = readWAVInfo(trackPath_.c_str());
    EXPECT_TRUE(isCDFormat(info));
    EXPECT_EQ(info.dataLength, track.size() - 44);
    EXPECT_EQ(le(track, 4, 4), track.size() - 8);
    // 176400 is one second of CD audio: 44100 * 2 channels * 2 bytes. The lower bound allows one
    // missing 4-byte frame; a tolerance of 0.2 allows 35280 extra bytes.
    const double expected = s.seconds * 176400;
    EXPECT_GE(static_cast<double>(info.dataLength), expected - 4);
    EXPECT_LE(static_cast<double>(info.dataLength), expected + s.tolerance * 176400);
    EXPECT_EQ(info.dataLength % 4, 0u);

    // A 440 Hz tone at half scale moves at most about 1000 per sample; unsigned
    // samples read as signed jump by about 65535 where they wrap.
    double squares = 0;
    int maxStep = 0;
    size_t n = 0;
    for (size_t i = 44; i + 1 < track.size(); i += 2, n++) {
        int16_t v = static_cast<int16_t>(le(track, i, 2));
        squares += static_cast<double>(v) * v;
        // Four bytes back is the same channel in the previous frame, so left is never compared
        // with right. The first frame, at 44 to 47, has no predecessor.
        if (i >= 48) {
            int before = static_cast<int16_t>(le(track, i - 4, 2));
            maxStep = std::max(maxStep, std::abs(v - before));
        }
    }
    ASSERT_GT(n, 0u);
    EXPECT_LT(maxStep, 8000) << "samples are not 16-bit signed little-endian";
    // A half-scale sine has a root mean square of about 16384 / 1.414 = 11585, far above this
    // limit, whereas silence gives 0.
    EXPECT_GT(std::sqrt(squares / static_cast<double>(n)), 3000.0) << "no tone";
    EXPECT_TRUE(reaped(pid_));
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, ConversionTest,
    ::testing::Values(Sound{"mp3", 44100, 2, 16, 10, "mp3", "lame --quiet IN OUT", 0.2},
                      Sound{"ogg", 44100, 2, 16, 10, "ogg", "oggenc -Q -o OUT IN", 0},
                      Sound{"wav22050mono", 22050, 1, 16, 3, "wav", nullptr, 0.01},
                      Sound{"wav8bit", 44100, 2, 8, 2, "wav", nullptr, 0},
                      Sound{"mp3_22050mono", 22050, 1, 16, 3, "mp3", "lame --quiet -b 64 IN OUT",
                            0.2}),
    [](const ::testing::TestParamInfo<Sound>& info) { return std::string(info.param.name); });

// The decoder of a failed upload: the data that follows the upload stays readable
// for the next command, and no decoder process is left.
struct FailingDecoder {
    const char* name;
    const char* script;  // null: a program path that does not exist
    // Passed to setStallLimit(); the stalling case lowers it so that the test need not wait for
    // the default.
    int stallMillis;
};

void PrintTo(const FailingDecoder& d, std::ostream* os) {
    *os << d.name;
}

class FailingDecoderTest : public TrackTest,
                           public ::testing::WithParamInterface<FailingDecoder> {};

// Whatever way the decoder fails, put() must raise the same message, and only after reading its
// whole upload from the stream; otherwise leftover audio bytes would be taken for the next
// command.
TEST_P(FailingDecoderTest, UnexpectedEndOfConverterConsumesTheUpload) {
    const FailingDecoder& d = GetParam();
    std::string program = dir_.sub("decoder");
    if (d.script) {
        writeFile(program, std::string("#!/bin/sh\n") + d.script + "\n");
        ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    }
    // Kind "wav" is decoded by the program in soxPath, so this must precede start().
    setText("soxPath", program);

    // Far more than a Linux pipe holds by default (64 KiB), so put() cannot succeed by merely
    // filling the pipe.
    const size_t uploadSize = 300000;
    std::string input = dir_.sub("input");
    writeFile(input, garbage(uploadSize) + "NEXT COMMAND\n");
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    InputStream in(fd, 16384);

    start("wav");
    converter_->setStallLimit(d.stallMillis);
    try {
        converter_->put(in, static_cast<int64_t>(uploadSize), sink());
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "unexpected end of converter");
    }
    char line[64];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "NEXT COMMAND");
    // reaped() needs a positive pid, so even the program that does not exist must have had a child
    // process, and that child must be gone.
    EXPECT_TRUE(reaped(pid_)) << "decoder left behind";

    // More data for the same track is consumed and refused the same way.
    writeFile(input, garbage(5000) + "AFTER\n");
    // The file was rewritten in place, and the first descriptor's offset is already past the new
    // content, so a fresh descriptor and stream are needed.
    int fd2 = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd2, 0);
    InputStream in2(fd2, 16384);
    EXPECT_THROW(converter_->put(in2, 5000, sink()), Exception);
    ASSERT_NE(in2.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "AFTER");

    // The track still gets its header; with no PCM at all it is reported.
    EXPECT_THROW(closeTrack(), Exception);
    // Read directly because closeTrack() threw before returning the bytes.
    std::string track = readFile(trackPath_);
    ASSERT_EQ(track.size(), 44u);
    EXPECT_EQ(track.substr(0, 4), "RIFF");
    EXPECT_EQ(le(track, 40, 4), 0u);
    ::close(fd);
    ::close(fd2);
}

// The first script reads 10 * 1000 of the 300000 bytes and exits with 3. In the last, exec makes
// the sleep the decoder process itself, so ending that pid leaves no sleeping child of a shell.
INSTANTIATE_TEST_SUITE_P(
    Decoders, FailingDecoderTest,
    ::testing::Values(
        FailingDecoder{
            "diesMidTrack",
            "echo 'decoder gives up' >&2; dd bs=1000 count=10 of=/dev/null 2>/dev/null; exit 3",
            AudioToWAV::kDefaultStallMillis},
        FailingDecoder{"cannotStart", nullptr, AudioToWAV::kDefaultStallMillis},
        FailingDecoder{"stalls", "exec sleep 600", 300}),
    [](const ::testing::TestParamInfo<FailingDecoder>& info) {
        return std::string(info.param.name);
    });

// The script writes two lines to standard error and then becomes cat, so its input comes back
// unchanged as PCM and the track must equal the upload.
TEST_F(TrackTest, DecoderErrorLinesAreLogged) {
    std::string program = dir_.sub("decoder");
    writeFile(program,
              "#!/bin/sh\necho 'decoder gives up' >&2\necho 'and says why' >&2\nexec cat\n");
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    setText("soxPath", program);
    start("wav");
    std::string data = garbage(10000);
    converter_->put(data.data(), data.size(), sink());
    std::string track = closeTrack();
    EXPECT_EQ(track.size(), 44u + 10000u);
    EXPECT_TRUE(track.substr(44) == data);
    std::string log = readFile(gLogDir + "/log");
    char tag[16];
    // Log lines from a decoder carry its pid padded to five digits: pid 123 gives "S00123 ".
    snprintf(tag, sizeof tag, "S%05d ", static_cast<int>(pid_));
    EXPECT_NE(log.find(std::string(tag) + "decoder gives up"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(tag) + "and says why"), std::string::npos);
}

TEST_F(TrackTest, GarbageUploads) {
    struct Case {
        const char* kind;
        size_t size;
        bool failsInUpload;  // else only at close
    };
    // sox stops at the missing RIFF header: a large upload cannot all go in; a small
    // one fits into the pipe and ends as a track without samples.
    const std::vector<Case> cases = {
        {"wav", 400000, true}, {"wav", 1000, false}, {"mp3", 3000, false}, {"ogg", 3000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size));
        ASSERT_EQ(ftruncate(trackFd_, 0), 0);
        // ftruncate() does not move the file offset; without the seek, the next case would write
        // behind a gap of zero bytes.
        ASSERT_EQ(lseek(trackFd_, 0, SEEK_SET), 0);
        start(c.kind);
        std::string data = garbage(c.size);
        bool failed = false;
        try {
            converter_->put(data.data(), data.size(), sink());
        } catch (const Exception& e) {
            failed = true;
            EXPECT_EQ(e.getMessage().str(), "unexpected end of converter");
        }
        // Nothing is required of put() in the other cases: whether a small upload fails there or
        // only at close depends on how soon the decoder exits.
        if (c.failsInUpload) {
            EXPECT_TRUE(failed);
        }
        try {
            closeTrack();
            ADD_FAILURE() << "garbage made a track";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), "unexpected end of converter");
        }
        // Even a refused track ends with a readable header that declares no samples.
        EXPECT_EQ(readWAVInfo(trackPath_.c_str()).dataLength, 0u);
        converter_.reset();
        EXPECT_TRUE(reaped(pid_));
    }
}

TEST_F(TrackTest, FailingSinkStillConsumesTheUpload) {
    std::string source = dir_.sub("tone.wav");
    ASSERT_TRUE(makeTone(source, 2, 44100, 2));
    std::string bytes = readFile(source);
    writeFile(dir_.sub("input"), bytes + "NEXT\n");
    int fd = open(dir_.sub("input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    InputStream in(fd, 16384);

    start("wav");
    int calls = 0;
    // Stands for a session limit reached at the third block; the tone is 352844 bytes, so over 80
    // more blocks would follow.
    auto full = [&](const char*, size_t) {
        if (++calls == 3) throw Exception("session too big");
    };
    try {
        converter_->put(in, static_cast<int64_t>(bytes.size()), full);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "session too big");
    }
    // Once the sink has thrown it must not be called again, though the rest of the upload is still
    // read.
    EXPECT_EQ(calls, 3);
    char line[16];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "NEXT");
    ::close(fd);
}

TEST_F(TrackTest, DestroyingAConverterMidTrackEndsItsDecoder) {
    start("mp3");
    std::string part = garbage(100);
    converter_->put(part.data(), part.size(), sink());
    // Proves the decoder is still alive, waiting for more input, so the check after reset() shows
    // that the destructor ended it and waited for it.
    ASSERT_FALSE(reaped(pid_));
    converter_.reset();
    EXPECT_TRUE(reaped(pid_));
}

// Kinds are matched by exact case ("WAV" gets no converter), and a null kind is answered with
// null.
TEST(AudioToWAVFactory, OnlyAudioKindsHaveConverters) {
    useRealDecoders();
    for (const char* kind : {"dir", "iso", "inf", "raw", "WAV", ""})
        EXPECT_EQ(AudioToWAV::create(kind, Config::the()), nullptr) << kind;
    EXPECT_EQ(AudioToWAV::create(nullptr, Config::the()), nullptr);
}

// On Linux, even pwrite() at offset 0 appends when the descriptor has O_APPEND, which would make
// this file 52 + 44 = 96 bytes. The size must stay 52, with the eight bytes after the header
// untouched.
TEST(AudioToWAVHeader, AppendModeDescriptorGetsTheHeaderAtTheStart) {
    TempTree dir("vz-audio");
    std::string path = dir.sub("t.wav");
    writeFile(path, std::string(44 + 8, 'x'));
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto header = AudioToWAV::makeHeader(8);
    ASSERT_EQ(le(std::string(header.begin(), header.end()), 40, 4), 8u);
    useRealDecoders();
    auto converter = AudioToWAV::create("wav", Config::the());
    converter->writeHeader(fd);  // no data yet: length 0
    ::close(fd);
    std::string bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size counts what follows its own field: 36 header bytes plus 0 bytes of data.
    EXPECT_EQ(le(bytes, 4, 4), 36u);
    EXPECT_EQ(le(bytes, 40, 4), 0u);
    EXPECT_EQ(bytes.substr(44), std::string(8, 'x'));
}

}  // namespace
