// Byte reader with mark and reset over a descriptor (not owned); used for HTTP
// parsing, where the tokenizer steps back over a byte it looked at.
#pragma once

#include <cstddef>
#include <memory>

class MarkReader {
public:
    MarkReader(int fd, size_t capacity);
    MarkReader(const MarkReader&) = delete;
    MarkReader& operator=(const MarkReader&) = delete;

    // Next byte 0..255, or -1 at the end of data or on an error.
    int read();
    // Remembers the position; reset() may go back as long as no more than limit
    // bytes were read since.
    void mark(size_t limit);
    // Returns the number of bytes stepped back (0 without a mark).
    size_t reset();
    // True when data is buffered or the descriptor becomes readable in time.
    bool waitReadable(int timeoutMs);
    // Bytes already buffered and not yet read.
    size_t buffered() const { return count_ - position_; }
    // Hands out the unread buffered bytes (for passing early bytes on).
    size_t takeBuffered(char* out, size_t max);

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_;
    size_t count_;
    size_t position_;
    long mark_;
    size_t markLimit_;
};
