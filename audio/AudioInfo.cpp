/*
 * Parses just enough of a WAV, MP3 or Ogg Vorbis file to fill an info struct, and derives
 * whole-second playing times from it. playingTime() picks a reader by file name suffix, hands the
 * struct to the matching durationSeconds() overload and turns an Exception into an empty result.
 * The readers share no state; within one reader the helpers advance the same FILE position, so the
 * order of the calls decides which field each one reads.
 */
#include "audio/AudioInfo.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/String.h"

namespace {

// Lets File close the stream on every way out of a reader, including a thrown Exception.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openForReading(const char* path) {
    // In glibc the "e" sets close-on-exec, so a program started meanwhile by another thread does
    // not inherit the descriptor.
    FILE* f = path ? fopen(path, "rbe") : nullptr;
    if (!f) throw Exception(emptyString + "Cannot open " + path);
    return File(f);
}

int64_t fileSize(const char* path) {
    struct stat st;
    // A failed stat() counts as size 0 instead of an error, so an MP3 with a valid bitrate then
    // gets a playing time of 0.
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

uint32_t littleEndian(const unsigned char* p, int width) {
    uint32_t v = 0;
    // Goes from the highest byte down: 44 AC 00 00 with width 4 gives 0xAC44, which is 44100.
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// A little-endian number of width bytes; "Unexpected end of input stream" when the
// file ends before it is complete.
uint64_t readNumber(FILE* f, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        int c = getc(f);
        if (c == EOF) throw Exception("Unexpected end of input stream");
        // Widening before the shift matters: the eighth byte moves by 56 bits, more than an int
        // holds.
        v |= static_cast<uint64_t>(c) << (8 * i);
    }
    return v;
}

// Kbit/s by MPEG version, layer and bitrate index 1..14 (ISO/IEC 11172-3 for version
// 1, ISO/IEC 13818-3 for version 2, whose layers II and III share a row).
constexpr int kBitrates[2][3][15] = {
    {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    },
    {
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    },
};

// Row is version - 1, column the two-bit rate code from the frame header.
constexpr int kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

constexpr int64_t kOggTail = 16384;

// Searches for 0x01 "vorbis". A mismatching byte ends a partial match and is not
// tried as the start of a new one; it is the byte that must be 0x01 before the
// letters.
bool findVorbisHeader(FILE* f) {
    static const char kWord[] = "vorbis";
    int previous = -1;
    size_t matched = 0;
    for (int c; (c = getc(f)) != EOF;) {
        if (c == kWord[matched]) {
            // The match restarts at six letters at the latest, so kWord[matched] stays on a letter
            // and is never compared with the terminating zero.
            if (++matched < 6) continue;
            if (previous == 0x01) return true;
            matched = 0;
        } else {
            previous = c;
            matched = 0;
        }
    }
    return false;
}

// Searches for "OggS" and 0 (a version-0 page); skipped counts the bytes before it.
bool findOggPage(FILE* f, int64_t& skipped) {
    static const unsigned char kCapture[5] = {'O', 'g', 'g', 'S', 0};
    size_t matched = 0;
    int64_t read = 0;
    for (int c; (c = getc(f)) != EOF;) {
        read++;
        if (c == kCapture[matched]) {
            if (++matched == 5) {
                // The capture bytes themselves are not counted: for "xxOggS" and 0, read is 7 and
                // skipped is 2.
                skipped = read - 5;
                return true;
            }
        } else {
            // The mismatching byte may itself begin a page, as in "OOggS". Checking for 'O' alone
            // is enough because it occurs only at the start of the pattern.
            matched = c == kCapture[0] ? 1 : 0;
        }
    }
    skipped = read;
    return false;
}

// The length of an ID3v2 tag at the start of the file (0 when there is none); the
// stream is left at the start. Text frames in UTF-16 begin with the bytes FF FE, which
// the frame search would take for a frame header.
int64_t id3TagSize(FILE* f) {
    unsigned char h[10];
    size_t n = fread(h, 1, sizeof h, f);
    rewind(f);
    // 0xFF never occurs in the version bytes of a real tag, so such a match is treated as no tag.
    if (n < sizeof h || memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF) return 0;
    int64_t size = 0;
    for (int i = 6; i < 10; i++) {
        // The size holds seven bits per byte with the top bit clear. Bytes 00 00 02 01 give 2 *
        // 128 + 1 = 257, so the tag takes 267 bytes with its 10-byte header.
        if (h[i] & 0x80) return 0;
        size = (size << 7) | h[i];
    }
    // From version 4 on, flag 0x10 announces a 10-byte footer that the stated size leaves out.
    const bool footer = h[3] >= 4 && (h[5] & 0x10);
    return 10 + size + (footer ? 10 : 0);
}

// Both spellings must have the same length, since only lower is measured. Mixed case such as
// ".Mp3" does not match.
bool endsWithAny(const char* name, size_t length, const char* lower, const char* upper) {
    size_t n = strlen(lower);
    if (length < n) return false;
    const char* tail = name + length - n;
    return strcmp(tail, lower) == 0 || strcmp(tail, upper) == 0;
}

}  // namespace

WAVInfo readWAVInfo(const char* path) {
    File f = openForReading(path);
    unsigned char h[44];
    if (fread(h, 1, sizeof h, f.get()) != sizeof h || memcmp(h, "RIFF", 4) != 0 ||
        memcmp(h + 8, "WAVE", 4) != 0)
        throw Exception("is not a WAV");
    WAVInfo info;
    info.format = littleEndian(h + 20, 2);
    if (info.format != 1) throw Exception("has an invalid format");
    info.channels = littleEndian(h + 22, 2);
    info.sampleRate = littleEndian(h + 24, 4);
    info.byteRate = littleEndian(h + 28, 4);
    info.blockAlign = littleEndian(h + 32, 2);
    info.dataLength = littleEndian(h + 40, 4);
    return info;
}

int mpegBitrate(int version, int layer, int index) {
    if (version < 1 || version > 2 || layer < 1 || layer > 3 || index < 0 || index > 14) return 0;
    // Must come before the table lookup, whose column 0 holds 0; free format would otherwise look
    // like an invalid bitrate.
    if (index == 0) return 1;
    return kBitrates[version - 1][layer - 1][index];
}

MP3Info readMP3Info(const char* path) {
    File f = openForReading(path);
    FILE* in = f.get();
    MP3Info info;
    int64_t offset = id3TagSize(in);
    if (offset > 0) fseeko(in, offset, SEEK_SET);
    // Invariant: when a search step starts, offset equals the stream position, so a rejected
    // candidate adds the two or three bytes it consumed. On success nothing is added, and offset
    // stays at the 0xFF of the frame header.
    for (;;) {
        int c;
        while ((c = getc(in)) != 0xFF) {
            if (c == EOF) throw Exception("is not a MP3");
            offset++;
        }
        int b1 = getc(in);
        if (b1 == EOF) throw Exception("is not a MP3");
        if (b1 < 0xF0) {
            offset += 2;
            continue;
        }
        int b2 = getc(in);
        if (b2 == EOF) throw Exception("is not a MP3");
        // A high nibble of 15 is no valid bitrate index, so past this check the index is within 0
        // to 14.
        if (b2 >= 0xF0) {
            offset += 3;
            continue;
        }
        int b3 = getc(in);
        if (b3 == EOF) throw Exception("is not a MP3");

        // Example: FF FB 90 00 is version 1, layer 3, bitrate index 9 (128 kbit/s), rate code 0
        // (44100 Hz) and two channels.
        info.version = (b1 & 0x08) ? 1 : 2;
        static constexpr int kLayers[4] = {0, 3, 2, 1};
        info.layer = kLayers[(b1 >> 1) & 3];
        info.bitrate = mpegBitrate(info.version, info.layer, b2 >> 4);
        info.sampleRate = kSampleRates[info.version - 1][(b2 >> 2) & 3];
        info.channels = ((b3 >> 6) & 3) == 3 ? 1 : 2;
        break;
    }
    info.offset = offset;
    info.fileSize = fileSize(path);
    // 1000 bits per kbit divided by 8 gives 125, so 128 kbit/s is 16000 bytes per second. A
    // reserved layer has bitrate 0 and hence no playing time.
    info.byteRate = info.bitrate * 125;
    return info;
}

OggInfo readOggInfo(const char* path) {
    File f = openForReading(path);
    FILE* in = f.get();
    OggInfo info;
    info.fileSize = fileSize(path);
    if (!findVorbisHeader(in)) throw Exception("no Vorbis identification header");
    // The search stopped right behind "vorbis", where version, channels and sample rate follow in
    // this order.
    info.vorbisVersion = static_cast<uint32_t>(readNumber(in, 4));
    if (info.vorbisVersion > 0)
        throw Exception(emptyString + "unknown vorbis_version " + info.vorbisVersion);
    info.channels = static_cast<int>(readNumber(in, 1));
    info.sampleRate = static_cast<uint32_t>(readNumber(in, 4));

    info.scanPosition = info.fileSize - kOggTail;
    // Seeks forward only. With a 10000-byte file the position is -6384, so the page search simply
    // goes on behind the identification header.
    if (info.scanPosition > ftello(in)) fseeko(in, info.scanPosition, SEEK_SET);
    for (;;) {
        int64_t skipped = 0;
        bool found = findOggPage(in, skipped);
        info.scanPosition += skipped;
        if (!found) break;
        // findOggPage() consumed the capture pattern and version byte, so the page's type flags
        // come next, then its granule position. A page cut off here makes the whole read fail.
        unsigned type = static_cast<unsigned>(readNumber(in, 1));
        int64_t granule = static_cast<int64_t>(readNumber(in, 8));
        // Takes pages flagged as first (0x02) or last (0x04) of a stream. Later ones overwrite
        // earlier ones, so the last flagged page sets the length.
        if (type & 0x06) info.totalSamples = granule;
    }
    return info;
}

bool isCDFormat(const WAVInfo& info) {
    // The channel test comes first and also keeps the division from seeing 0. A blockAlign of 4
    // gives 4 * 8 / 2 = 16 bits.
    return info.channels == 2 && info.sampleRate == 44100 &&
           info.blockAlign * 8 / info.channels == 16;
}

std::optional<int64_t> durationSeconds(const WAVInfo& info) {
    if (info.byteRate == 0) return std::nullopt;
    return static_cast<int64_t>(info.dataLength / info.byteRate);
}

std::optional<int64_t> durationSeconds(const MP3Info& info) {
    if (info.byteRate <= 0) return std::nullopt;
    // Applies the first frame's bitrate to the whole file: 1600000 bytes at 16000 per second are
    // 100 seconds.
    return info.fileSize / info.byteRate;
}

std::optional<int64_t> durationSeconds(const OggInfo& info) {
    // Eight 0xFF bytes as granule position become -1, which means no known length.
    if (info.sampleRate == 0 || info.totalSamples < 0) return std::nullopt;
    return info.totalSamples / static_cast<int64_t>(info.sampleRate);
}

std::optional<PlayingTime> playingTime(const char* path) {
    if (!path) return std::nullopt;
    size_t length = strlen(path);
    try {
        std::optional<int64_t> seconds;
        // Points only to string literals, so the returned PlayingTime stays valid without owning
        // the text.
        const char* kind;
        if (endsWithAny(path, length, ".mp3", ".MP3")) {
            kind = "MP3";
            seconds = durationSeconds(readMP3Info(path));
        } else if (endsWithAny(path, length, ".ogg", ".OGG")) {
            kind = "OGG";
            seconds = durationSeconds(readOggInfo(path));
        } else if (endsWithAny(path, length, ".wav", ".WAV")) {
            kind = "WAV";
            seconds = durationSeconds(readWAVInfo(path));
        } else {
            return std::nullopt;
        }
        if (!seconds) return std::nullopt;
        return PlayingTime{kind, *seconds};
    } catch (const Exception&) {
        return std::nullopt;
    }
}
