// Helpers shared by the fuzz targets: the input as lines, as a readable descriptor and as a
// file in a scratch tree that lives as long as the process.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TempTree.h"

namespace fuzzinput {

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at line feeds, each piece a string of its own (tool output parsers take
// zero-terminated lines, as the line reader hands them out).
inline std::vector<std::string> lines(std::string_view input) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        out.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The bytes behind a descriptor positioned at their start, so that the readers see them as
// a client or a tool would send them and then the end of data. A memory file takes any size
// without a writer thread.
class MemoryFile {
  public:
    explicit MemoryFile(std::string_view content) : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("memfd_create");
        size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += static_cast<size_t>(n);
        }
        if (lseek(fd_, 0, SEEK_SET) != 0) throw std::runtime_error("lseek");
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// One scratch tree per process, with the environment of the configuration pointed at it, so
// that nothing a target does reaches the machine's own directories. It lives in memory where
// it can: a disk file system flushes a file truncated and written again at every close, which
// would make writing the input cost more than reading it.
inline TempTree& scratch() {
    static TempTree tree("vz-fuzz", access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    static const bool pointed = (tree.pointEnvironmentAt(), true);
    (void)pointed;
    return tree;
}

inline void writeFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace fuzzinput
