/*
 * Gives the drive programs text output, formatting, simulated time, complete reads and writes on
 * file descriptors, and parsers for ISO 9660 and WAV headers. The parsers sit on preadFull(), so
 * they leave the descriptor's file position alone and treat a short read as "not this format".
 * Pace is the one piece with state: it adds up drive time and sleeps against a fixed starting
 * point. Errors come back as return values here, not as exceptions.
 */
#include "simulation/SimTool.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sim {

namespace {

void writeText(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the reader went away; the program goes on quietly
        done += static_cast<size_t>(n);
    }
}

// Low byte first: the bytes 0x44 0xAC give 0xAC44, which is 44100.
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

void say(std::string_view text) {
    writeText(1, text);
}

void tell(std::string_view text) {
    writeText(2, text);
}

std::string fmt(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return "";
    // vsnprintf returns the length the full text would have had, so the count is capped at the
    // 4095 characters that fit; longer text is cut.
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

Pace::Pace() : start_(std::chrono::steady_clock::now()) {
    const char* env = std::getenv("SIM_SPEED");
    if (env != nullptr && *env != 0) {
        char* end = nullptr;
        double value = std::strtod(env, &end);
        // A value that does not parse, or is zero, negative or huge, leaves factor_ at 0, so the
        // program runs instantly.
        if (end != env && value > 0 && value < 1e9) factor_ = value;
    }
}

void Pace::advance(double seconds) {
    if (seconds > 0) simulated_ += seconds;
    if (factor_ <= 0) return;
    // The deadline counts from start_, not from now, so time spent on real I/O is absorbed instead
    // of added. At factor 2, a total of 10 drive seconds is due 5 seconds after the start.
    auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(simulated_ / factor_));
    std::this_thread::sleep_until(due);
}

ssize_t readFull(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of data is no error: the caller gets the smaller count and has to compare it with
        // the size it asked for.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool writeAll(int fd, const void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Leaves the descriptor's file position unchanged; each retry after a partial write moves the
// offset on by the bytes already stored.
bool pwriteAll(int fd, const void* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(buffer) + done, size - done,
                             offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

ssize_t preadFull(int fd, void* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                            offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Strips spaces and control bytes, including NUL padding. The unsigned comparison keeps bytes from
// 0x80 up, which would be negative as a signed char.
std::string trimTrailing(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return std::string(text.substr(0, end));
}

uint32_t le32(const unsigned char* p) {
    // The top byte is widened to unsigned before the shift, because a value from 0x80 up would not
    // fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::optional<VolumeDescriptor> readPrimaryVolumeDescriptor(int fd, off_t offset) {
    unsigned char sector[2048];
    if (preadFull(fd, sector, sizeof sector, offset) != static_cast<ssize_t>(sizeof sector))
        return std::nullopt;
    // Type 1 with the identifier "CD001" marks a primary volume descriptor; other descriptor types
    // are refused.
    if (sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0) return std::nullopt;
    VolumeDescriptor vd;
    // ISO 9660 stores this number in both byte orders; the little-endian copy comes first and is
    // the one read.
    vd.volumeSpaceSize = le32(sector + 80);
    vd.blockSize = le16(sector + 128);
    if (vd.blockSize == 0) vd.blockSize = 2048;
    vd.volumeId = trimTrailing(std::string_view(reinterpret_cast<char*>(sector + 40), 32));
    vd.preparer = trimTrailing(std::string_view(reinterpret_cast<char*>(sector + 446), 128));
    return vd;
}

std::optional<WavData> readWavHeader(int fd) {
    unsigned char header[12];
    if (preadFull(fd, header, sizeof header, 0) != 12) return std::nullopt;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return std::nullopt;
    off_t pos = 12;
    WavData wav;
    bool formatSeen = false;
    // The limit of 64 chunks ends the scan of a malformed file, for example one with a long run of
    // empty chunks.
    for (int chunks = 0; chunks < 64; ++chunks) {
        unsigned char chunk[8];
        if (preadFull(fd, chunk, 8, pos) != 8) return std::nullopt;
        uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[16];
            if (size < 16 || preadFull(fd, format, 16, pos + 8) != 16) return std::nullopt;
            // Another sample format does not stop the scan: the result then has cdFormat false, so
            // callers must test that as well as the optional.
            wav.cdFormat = le16(format) == 1 && le16(format + 2) == 2 &&
                           le32(format + 4) == 44100 && le16(format + 14) == 16;
            formatSeen = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!formatSeen) return std::nullopt;
            wav.offset = pos + 8;
            wav.length = size;
            return wav;
        }
        // RIFF chunks are padded to an even length: a 5-byte chunk moves the position by 8 + 5 + 1
        // = 14.
        pos += 8 + size + (size & 1);
    }
    return std::nullopt;
}

// A CD second has 75 frames of one sector each: 4660 sectors give "01:02:10".
std::string msf(int64_t sectors) {
    int64_t minutes = sectors / (75 * 60);
    int64_t seconds = sectors / 75 % 60;
    int64_t frames = sectors % 75;
    return fmt("%02lld:%02lld:%02lld", static_cast<long long>(minutes),
               static_cast<long long>(seconds), static_cast<long long>(frames));
}

std::string programDirectory(const char* argv0) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self;
    if (n > 0) {
        // readlink() does not terminate the text, so the returned length sets its end.
        self.assign(path, static_cast<size_t>(n));
    } else if (argv0 != nullptr) {
        self = argv0;
    }
    size_t slash = self.find_last_of('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

}  // namespace sim
