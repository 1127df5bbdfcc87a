// Helpers shared by the dummy drive programs: output, simulated time, descriptors,
// ISO 9660 volume descriptors and audio files.
//
// Output goes through `say` (standard output) and `tell` (standard error); both write
// whole lines at once and unbuffered, so that a reader that merges the two streams
// sees them in the order they were produced.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"

namespace sim {

// Throws the system's Exception with the message (kept out of line so that files of
// the kit can concatenate std::string freely).
[[noreturn]] void fail(const std::string& message);

void say(std::string_view text);   // standard output
void tell(std::string_view text);  // standard error
// printf-style formatting into a string; the format is always a literal of the caller.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Simulated time. SIM_SPEED scales it: unset or 0 runs instantly, 1 in real time, 2
// twice as fast, 0.5 at half speed.
class Pace {
  public:
    Pace();
    // The operation has advanced by `seconds` of drive time; sleeps until the wall
    // clock catches up with the scaled total.
    void advance(double seconds);
    // Drive time elapsed so far, for the timing lines of the tools.
    double elapsed() const { return simulated_; }
    bool instant() const { return factor_ <= 0; }

  private:
    double factor_ = 0;
    double simulated_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// Reads until `size` bytes or the end of the data; returns the count, -1 on error.
ssize_t readFull(int fd, void* buffer, size_t size);
bool writeAll(int fd, const void* buffer, size_t size);
bool pwriteAll(int fd, const void* buffer, size_t size, off_t offset);
ssize_t preadFull(int fd, void* buffer, size_t size, off_t offset);

// A 32-bit little-endian number of an ISO 9660 structure.
uint32_t le32(const unsigned char* p);

struct VolumeDescriptor {
    int64_t volumeSpaceSize = 0;  // in logical blocks
    int blockSize = 2048;
    std::string volumeId;
    std::string preparer;
};

// The primary volume descriptor that starts at byte `offset` of the file, if any.
std::optional<VolumeDescriptor> readPrimaryVolumeDescriptor(int fd, off_t offset);
std::string trimTrailing(std::string_view text);

// A WAV file's PCM data: offset and length; nullopt when it is not CD audio.
struct WavData {
    off_t offset = 0;
    int64_t length = 0;
    bool cdFormat = false;  // 44.1 kHz, 16 bit, stereo, PCM
};
std::optional<WavData> readWavHeader(int fd);

// Minutes:seconds:frames of a sector count, as "MM:SS:FF".
std::string msf(int64_t sectors);

// The directory of the running program (from /proc/self/exe, else argv[0]).
std::string programDirectory(const char* argv0);

}  // namespace sim
