/*
 * Checks what the WAV, MP3 and Ogg Vorbis readers report about a file, which errors they throw,
 * and the playing time looked up by file name. Inputs are either tones encoded by sox, lame and
 * oggenc, whose length is known beforehand, or byte strings built by hand to hit one field or
 * edge. The fixture puts them in a temporary directory, a reader opens them by path, and
 * durationSeconds or isCDFormat may then judge the result. The encoders must be installed, or the
 * ASSERT around their command ends the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/AudioInfo.h"
#include "base/Exception.h"

using namespace audiotest;

namespace {

// Gives an empty string when f does not throw, so a missing error shows up as a mismatch with the
// expected message. Exceptions of other types pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "";
}

// A canonical 44-byte header with the given tags and fields.
std::string wavHeader(const char* riff, const char* wave, uint16_t format, uint16_t channels,
                      uint32_t rate, uint16_t align, uint32_t dataLength) {
    auto le16 = [](uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    // Bits per sample follow from the frame size: align 4 with 2 channels gives 4 * 8 / 2 = 16.
    // Zero channels are caught here because they would divide by zero.
    uint16_t bits = channels ? static_cast<uint16_t>(align * 8 / channels) : 0;
    // The RIFF length counts what follows its own 8 bytes: 36 more header bytes plus the data.
    // Both tags need at least 4 characters, since 4 are copied. No samples are appended, whatever
    // dataLength says.
    return std::string(riff, 4) + le32(dataLength + 36) + std::string(wave, 4) + "fmt " + le32(16) +
           le16(format) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) +
           le16(bits) + "data" + le32(dataLength);
}

class AudioInfoTest : public ::testing::Test {
  protected:
    std::string put(const std::string& name, const std::string& bytes) {
        std::string path = dir_.sub(name);
        writeFile(path, bytes);
        return path;
    }
    TempTree dir_{"vz-audio"};
};

// ---------------------------------------------------------------------------------------
// WAV

TEST_F(AudioInfoTest, WavFromSoxGivesItsFieldsAndDuration) {
    std::string path = dir_.sub("tone.wav");
    ASSERT_TRUE(makeTone(path, 10, 44100, 2));
    WAVInfo info = readWAVInfo(path.c_str());
    EXPECT_EQ(info.format, 1u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.byteRate, 176400u);
    EXPECT_EQ(info.blockAlign, 4u);
    EXPECT_EQ(info.dataLength, 1764000u);
    EXPECT_TRUE(isCDFormat(info));
    EXPECT_EQ(durationSeconds(info), 10);
}

TEST_F(AudioInfoTest, CDFormatNeedsStereo44100And16Bits) {
    struct Case {
        uint16_t channels;
        uint32_t rate;
        uint16_t align;
        bool cd;
    };
    // The first row is the CD format. The others halve the rate, go to mono, or use align 2 and 6,
    // which mean 8 and 24 bits for stereo. Zero channels must be answered with false, not with a
    // division by zero.
    const std::vector<Case> cases = {
        {2, 44100, 4, true},  {2, 22050, 4, false}, {1, 44100, 2, false},
        {2, 44100, 2, false}, {2, 44100, 6, false}, {0, 44100, 4, false},
    };
    for (const Case& c : cases) {
        std::string path =
            put("f.wav", wavHeader("RIFF", "WAVE", 1, c.channels, c.rate, c.align, 8));
        EXPECT_EQ(isCDFormat(readWAVInfo(path.c_str())), c.cd)
            << c.channels << " channels, " << c.rate << " Hz, align " << c.align;
    }
}

TEST_F(AudioInfoTest, WavErrors) {
    std::string good = wavHeader("RIFF", "WAVE", 1, 2, 44100, 4, 0);
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // Wrong tags and short files share one message; good tags with a format other than 1 get
    // another. 43 bytes is one short of the header, and align 8 in the float row makes 32 bits per
    // sample.
    const std::vector<Case> cases = {
        {"RIFX", wavHeader("RIFX", "WAVE", 1, 2, 44100, 4, 0), "is not a WAV"},
        {"AVI", wavHeader("RIFF", "AVI ", 1, 2, 44100, 4, 0), "is not a WAV"},
        {"43 bytes", good.substr(0, 43), "is not a WAV"},
        {"empty", "", "is not a WAV"},
        {"float", wavHeader("RIFF", "WAVE", 3, 2, 44100, 8, 0), "has an invalid format"},
        {"extensible", wavHeader("RIFF", "WAVE", 0xFFFE, 2, 44100, 4, 0), "has an invalid format"},
    };
    for (const Case& c : cases) {
        std::string path = put("bad.wav", c.bytes);
        EXPECT_EQ(errorOf([&] { readWAVInfo(path.c_str()); }), c.message) << c.name;
    }
    std::string missing = dir_.sub("missing.wav");
    EXPECT_EQ(errorOf([&] { readWAVInfo(missing.c_str()); }),
              std::string("Cannot open ") + missing);
}

// ---------------------------------------------------------------------------------------
// MP3

TEST_F(AudioInfoTest, Mp3FromLame) {
    struct Case {
        const char* name;
        int rate, channels;
        const char* lameArgs;
        int version, layer, bitrate, byteRate;
    };
    // One kbit/s is 125 bytes per second, hence 128 * 125 = 16000 and 64 * 125 = 8000. 22050 Hz is
    // a rate of MPEG version 2, so the version changes with it.
    const std::vector<Case> cases = {
        {"cd", 44100, 2, "-b 128", 1, 3, 128, 16000},
        {"mono 22050", 22050, 1, "-b 64", 2, 3, 64, 8000},
    };
    for (const Case& c : cases) {
        std::string wav = dir_.sub("src.wav"), mp3 = dir_.sub("src.mp3");
        ASSERT_TRUE(makeTone(wav, 10, c.rate, c.channels));
        ASSERT_TRUE(
            sh(std::string("lame --quiet --noreplaygain ") + c.lameArgs + " " + wav + " " + mp3));
        MP3Info info = readMP3Info(mp3.c_str());
        EXPECT_EQ(info.offset, 0) << c.name;
        EXPECT_EQ(info.version, c.version) << c.name;
        EXPECT_EQ(info.layer, c.layer) << c.name;
        EXPECT_EQ(info.bitrate, c.bitrate) << c.name;
        EXPECT_EQ(info.sampleRate, c.rate) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
        EXPECT_EQ(info.byteRate, c.byteRate) << c.name;
        EXPECT_EQ(info.fileSize, static_cast<int64_t>(readFile(mp3).size())) << c.name;
        // Integer division hides the encoder's padding: at 16000 bytes a second, a file of 160000
        // to 175999 bytes still counts as 10 seconds.
        EXPECT_EQ(durationSeconds(info), info.fileSize / c.byteRate) << c.name;
        EXPECT_EQ(durationSeconds(info), 10) << c.name;
    }
}

TEST_F(AudioInfoTest, Mp3AfterAnId3TagCountsTheTagAsOffset) {
    std::string wav = dir_.sub("src.wav"), mp3 = dir_.sub("tagged.mp3");
    ASSERT_TRUE(makeTone(wav, 2, 44100, 2));
    ASSERT_TRUE(
        sh(std::string("lame --quiet --id3v2-only --tt Title --ta Artist ") + wav + " " + mp3));
    std::string bytes = readFile(mp3);
    ASSERT_EQ(bytes.substr(0, 3), "ID3");
    // The tag's size is stored in 4 bytes of 7 bits each, after a 10-byte header.
    int64_t tag = 10;
    int64_t size = 0;
    // Bytes 6 to 9 hold the size, highest first. 00 00 02 01 gives 2 * 128 + 1 = 257, not the 513
    // of a plain 8-bit reading.
    for (int i = 6; i < 10; i++) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7F);
    tag += size;
    MP3Info info = readMP3Info(mp3.c_str());
    EXPECT_EQ(info.offset, tag);
    EXPECT_EQ(static_cast<unsigned char>(bytes[static_cast<size_t>(tag)]), 0xFF);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(info.sampleRate, 44100);
}

TEST_F(AudioInfoTest, Mp3FrameHeaderSearch) {
    struct Case {
        const char* name;
        std::string bytes;
        int64_t offset;
        int version, layer, bitrate, sampleRate, channels;
    };
    // In 0xFB the version bits 11 mean MPEG version 1 and the layer bits 01 mean layer 3. The high
    // half of 0x90 is bitrate index 9, and the next two bits, 00, select 44100 Hz.
    const std::string v1l3 = "\xFF\xFB\x90\x64";  // 128 kbit/s, 44100, joint stereo
    // Strings with zero bytes are given a length, since the plain constructor would stop at the
    // first zero. Sample rate bits 11, as in 0xEC, are reported as -1 and a reserved layer as 0
    // with bitrate 0; unlike bitrate index 15, neither makes the search move on.
    const std::vector<Case> cases = {
        {"at start", v1l3, 0, 1, 3, 128, 44100, 2},
        {"after text", "abc" + v1l3, 3, 1, 3, 128, 44100, 2},
        {"false sync is skipped with its second byte", "\xFF\x12" + v1l3, 2, 1, 3, 128, 44100, 2},
        {"bitrate index 15 is skipped",
         "\xFF\xFB\xF0"
         "x" +
             v1l3,
         4, 1, 3, 128, 44100, 2},
        {"free format counts 1", std::string("\xFF\xFB\x04\xC0", 4), 0, 1, 3, 1, 48000, 1},
        {"mpeg2 layer 3 mono", std::string("\xFF\xF3\x80\xC4", 4), 0, 2, 3, 64, 22050, 1},
        {"mpeg2 layer 1", std::string("\xFF\xF7\xE8\x00", 4), 0, 2, 1, 256, 16000, 2},
        {"mpeg1 layer 2", std::string("\xFF\xFD\xE8\x00", 4), 0, 1, 2, 384, 32000, 2},
        {"mpeg1 layer 1", std::string("\xFF\xFF\xEC\x00", 4), 0, 1, 1, 448, -1, 2},
        {"reserved layer", std::string("\xFF\xF9\x90\x00", 4), 0, 1, 0, 0, 44100, 2},
        {"id3 tag with UTF-16 text is skipped whole",
         std::string("ID3\x03\x00\x00\x00\x00\x00\x0A", 10) +
             std::string("\xFF\xFET\x00i\x00t\x00l\x00", 10) + v1l3,
         20, 1, 3, 128, 44100, 2},
    };
    for (const Case& c : cases) {
        std::string path = put("f.mp3", c.bytes);
        MP3Info info = readMP3Info(path.c_str());
        // In the ID3 row the text begins with FF FE, which resembles a frame sync. The search has
        // to jump over the 10-byte tag header and the 10 bytes it announces, landing at 20.
        EXPECT_EQ(info.offset, c.offset) << c.name;
        EXPECT_EQ(info.version, c.version) << c.name;
        EXPECT_EQ(info.layer, c.layer) << c.name;
        EXPECT_EQ(info.bitrate, c.bitrate) << c.name;
        EXPECT_EQ(info.byteRate, c.bitrate * 125) << c.name;
        EXPECT_EQ(info.sampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(info.channels, c.channels) << c.name;
    }
}

TEST_F(AudioInfoTest, Mp3Errors) {
    // These end before a usable header is complete: a sync byte at the very end, headers cut after
    // 2 and 3 bytes, and a whole one with bitrate index 15. Reaching the end of the file must read
    // as "no MP3", not as a stream error.
    const std::vector<std::string> cases = {
        "",
        "no audio here",
        std::string("abc\xFF", 4),
        std::string("\xFF\xFB", 2),
        std::string("\xFF\xFB\x90", 3),
        std::string("\xFF\xFB\xF0\xFF", 4),
    };
    for (const std::string& bytes : cases) {
        std::string path = put("bad.mp3", bytes);
        EXPECT_EQ(errorOf([&] { readMP3Info(path.c_str()); }), "is not a MP3") << bytes.size();
    }
    std::string missing = dir_.sub("missing.mp3");
    EXPECT_EQ(errorOf([&] { readMP3Info(missing.c_str()); }),
              std::string("Cannot open ") + missing);
}

TEST(MpegBitrate, TablesOfBothVersions) {
    struct Case {
        int version, layer, index, kbits;
    };
    // Index 14 tells the tables apart: 448, 384 and 320 for layers 1 to 3 of version 1, but 256,
    // 160 and 160 for version 2. Index 0 gives 1, while index 15, layer 0 and version 3 give 0.
    const std::vector<Case> cases = {
        {1, 1, 1, 32}, {1, 1, 9, 288},  {1, 1, 14, 448}, {1, 2, 2, 48},  {1, 2, 14, 384},
        {1, 3, 2, 40}, {1, 3, 9, 128},  {1, 3, 14, 320}, {2, 1, 9, 144}, {2, 1, 14, 256},
        {2, 2, 1, 8},  {2, 2, 14, 160}, {2, 3, 1, 8},    {2, 3, 8, 64},  {2, 3, 14, 160},
        {1, 3, 0, 1},  {2, 1, 0, 1},    {1, 3, 15, 0},   {1, 0, 5, 0},   {3, 3, 5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mpegBitrate(c.version, c.layer, c.index), c.kbits)
            << "version " << c.version << " layer " << c.layer << " index " << c.index;
}

// ---------------------------------------------------------------------------------------
// Ogg Vorbis

TEST_F(AudioInfoTest, OggFromOggenc) {
    struct Case {
        int rate, channels;
        double seconds;
        int64_t samples;
    };
    // Samples are counted per channel, so 10 seconds at 44100 Hz are 441000 for stereo too. The
    // half-second row has a duration cut down to 0 seconds.
    const std::vector<Case> cases = {
        {44100, 2, 10, 441000}, {22050, 1, 3, 66150}, {44100, 2, 0.5, 22050}};
    for (const Case& c : cases) {
        std::string wav = dir_.sub("src.wav"), ogg = dir_.sub("src.ogg");
        ASSERT_TRUE(makeTone(wav, c.seconds, c.rate, c.channels));
        ASSERT_TRUE(sh(std::string("oggenc -Q -o ") + ogg + " " + wav));
        OggInfo info = readOggInfo(ogg.c_str());
        EXPECT_EQ(info.vorbisVersion, 0u);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(info.totalSamples, c.samples) << c.seconds << " s";
        EXPECT_EQ(info.fileSize, static_cast<int64_t>(readFile(ogg).size()));
        EXPECT_EQ(durationSeconds(info), static_cast<int64_t>(c.seconds));
    }
}

// The packet type 1, the letters, version, channel count and rate. It ends there, so the reader
// must not depend on the later fields of a real identification packet.
std::string vorbisId(uint32_t version, uint8_t channels, uint32_t rate) {
    return std::string("\x01vorbis", 7) + le32(version) +
           std::string(1, static_cast<char>(channels)) + le32(rate);
}

// A page only as far as its granule position, which is 8 bytes, lowest first; the remaining header
// fields are left out. The length 5 keeps the zero version byte that a plain string constructor
// would drop.
std::string oggPage(uint8_t type, uint64_t granule) {
    std::string s("OggS\0", 5);
    s += static_cast<char>(type);
    for (int i = 0; i < 8; i++) s += static_cast<char>(granule >> (8 * i));
    return s + "payload";
}

TEST_F(AudioInfoTest, OggTotalSamplesComeFromTheLastFlaggedPageOfTheTail) {
    struct Case {
        const char* name;
        std::string bytes;
        int64_t samples;
    };
    const std::string id = vorbisId(0, 2, 44100);
    // Longer than the tail the reader searches, so a page placed before it is out of reach.
    const std::string filler(20000, 'x');
    // Types 4 and 2 count as flagged and type 0 does not, so 100 wins over the later 200. An extra
    // O must not make the search miss the OggS that starts one byte later. With no flagged page in
    // the tail the total is 0, without an error.
    const std::vector<Case> cases = {
        {"end of stream page", id + oggPage(0, 5) + oggPage(4, 88200), 88200},
        {"unflagged page after it is ignored", id + oggPage(2, 100) + oggPage(0, 200), 100},
        {"page preceded by an O", id + "O" + oggPage(4, 12345), 12345},
        {"no flagged page", id + oggPage(0, 7), 0},
        {"flagged page before the tail is not seen", id + oggPage(4, 9) + filler, 0},
        {"only the tail counts", id + oggPage(4, 9) + filler + oggPage(4, 4410), 4410},
    };
    for (const Case& c : cases) {
        std::string path = put("f.ogg", c.bytes);
        OggInfo info = readOggInfo(path.c_str());
        EXPECT_EQ(info.totalSamples, c.samples) << c.name;
        EXPECT_EQ(info.channels, 2) << c.name;
        EXPECT_EQ(info.sampleRate, 44100u) << c.name;
    }
}

TEST_F(AudioInfoTest, OggErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The cuts fall inside a field: 2 of the 4 version bytes, 2 of the 4 rate bytes, and 3 of the
    // 8 granule bytes, since 6 of the 9 bytes kept from the page come before the granule.
    const std::vector<Case> cases = {
        {"no header", "OggS just text", "no Vorbis identification header"},
        {"letters without 0x01", "\x03vorbis" + le32(0) + "\x02" + le32(44100),
         "no Vorbis identification header"},
        {"version 1", vorbisId(1, 2, 44100), "unknown vorbis_version 1"},
        {"cut in the version", std::string("\x01vorbis\x00\x00", 9),
         "Unexpected end of input stream"},
        {"cut in the rate", std::string("\x01vorbis", 7) + le32(0) + "\x02\x44\xAC",
         "Unexpected end of input stream"},
        {"cut in a granule", vorbisId(0, 2, 44100) + oggPage(4, 1).substr(0, 9),
         "Unexpected end of input stream"},
    };
    for (const Case& c : cases) {
        std::string path = put("bad.ogg", c.bytes);
        EXPECT_EQ(errorOf([&] { readOggInfo(path.c_str()); }), c.message) << c.name;
    }
    std::string missing = dir_.sub("missing.ogg");
    EXPECT_EQ(errorOf([&] { readOggInfo(missing.c_str()); }),
              std::string("Cannot open ") + missing);
}

// ---------------------------------------------------------------------------------------
// Playing times of listings

TEST_F(AudioInfoTest, PlayingTimeByName) {
    std::string wav = dir_.sub("a.wav");
    ASSERT_TRUE(makeTone(wav, 3, 44100, 2));
    ASSERT_TRUE(sh(std::string("lame --quiet -b 128 ") + wav + " " + dir_.sub("b.MP3")));
    ASSERT_TRUE(sh(std::string("oggenc -Q -o ") + dir_.sub("c.ogg") + " " + wav));
    ASSERT_TRUE(sh(std::string("cp ") + wav + " " + dir_.sub("d.WAV")));
    ASSERT_TRUE(sh(std::string("cp ") + wav + " " + dir_.sub("e.txt")));
    put("broken.wav", "not a wav at all, sorry, not at all, really not a wav file");
    // Rate 0 and align 0 make the byte rate 0, from which no duration can be divided out.
    put("zero.wav", wavHeader("RIFF", "WAVE", 1, 2, 0, 0, 100));

    struct Case {
        const char* name;
        const char* kind;  // null: no playing time
        int64_t seconds;
    };
    // The extension decides, in capitals or not: e.txt is a real WAV and still gets no time.
    // Broken and missing files give an empty result here, not the exception their reader throws.
    const std::vector<Case> cases = {
        {"a.wav", "WAV", 3},      {"b.MP3", "MP3", 3},         {"c.ogg", "OGG", 3},
        {"d.WAV", "WAV", 3},      {"e.txt", nullptr, 0},       {"broken.wav", nullptr, 0},
        {"zero.wav", nullptr, 0}, {"missing.ogg", nullptr, 0},
    };
    for (const Case& c : cases) {
        auto t = playingTime(dir_.sub(c.name).c_str());
        if (!c.kind) {
            EXPECT_FALSE(t.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(t.has_value()) << c.name;
        EXPECT_STREQ(t->kind, c.kind) << c.name;
        EXPECT_EQ(t->seconds, c.seconds) << c.name;
    }
}

}  // namespace
