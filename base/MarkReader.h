// Byte reader with mark and reset over a descriptor (not owned); used for HTTP
// parsing, where the tokenizer steps back over a byte it looked at.
//
// mark(limit) grows the buffer to at least limit + 1024 bytes so that the marked
// bytes survive refills; a mark that is more than limit bytes behind the read
// position is dropped. An optional read time limit (setReadTimeout) bounds every wait
// for the descriptor, so a peer that never sends cannot hold the reading thread: the
// read then ends as at the end of data and timedOut() tells the two apart.
// Interrupted system calls are retried. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

class MarkReader {
  public:
    MarkReader(int fd, size_t capacity);
    MarkReader(const MarkReader&) = delete;
    MarkReader& operator=(const MarkReader&) = delete;

    // Next byte 0..255, or -1 at the end of data, on an error or when the read time
    // limit expired (then timedOut() is true).
    int read();
    // Remembers the position; reset() may go back as long as no more than limit
    // bytes were read since.
    void mark(size_t limit);
    // Steps back to the mark and returns the number of bytes stepped back; 0 without
    // a mark or when the mark was older than its limit (the mark is then dropped and
    // the position stays).
    size_t reset();
    // True when data is buffered or the descriptor becomes readable (or reports end
    // or error) within timeoutMs; a negative timeout waits without limit.
    bool waitReadable(int timeoutMs);
    // Bytes already buffered and not yet read.
    size_t buffered() const { return count_ - position_; }
    // Hands out the unread buffered bytes (for passing early bytes on).
    size_t takeBuffered(char* out, size_t max);

    // Longest wait for data before each descriptor read, in milliseconds; 0 (the
    // default) waits without limit. Setting it clears timedOut().
    void setReadTimeout(int ms);
    // True after a read() that ended because the time limit expired.
    bool timedOut() const { return timedOut_; }

    int descriptor() const { return fd_; }
    size_t capacity() const { return capacity_; }

  private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_;
    size_t count_;
    size_t position_;
    long mark_;
    size_t markLimit_;
    int readTimeoutMs_;
    bool timedOut_;
};
