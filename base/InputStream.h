// Buffered byte input over a file descriptor (which the stream does not own).
//
// InputStream fills its own buffer with one read() per fill (interrupted reads are
// retried); BufferInputStream presents a caller's block as its content. Subclasses
// (the TLS input) override fill() and fill buffer_ from count_ on; the bytes handed out
// are those of data_, which points at buffer_ unless a subclass says otherwise.
//
// The byte read() turns an Exception from fill() whose message contains
// "SSL connection" into the end of data (-1), because that is how the TLS input reports
// a closed connection; other exceptions pass on. readLine() reads through the byte
// read(); the block read and skip() let every exception of fill() pass on.
//
// A stream is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class InputStream {
  public:
    InputStream(int fd, size_t capacity);
    virtual ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Refills the buffer; returns the read() result (> 0 bytes added, 0 end, < 0 error).
    virtual long fill();

    // Next byte as 0..255, or -1 at the end of data or on an error.
    int read();
    // Copies up to length available bytes (filling once when empty); returns the
    // number copied, 0 at the end of data, or the negative fill() result.
    long read(char* buffer, size_t offset, size_t length);
    // Discards n bytes; returns the number actually skipped.
    int64_t skip(int64_t n);
    // Reads up to a line feed (consumed, not stored) or size-1 bytes; the result is
    // zero-terminated in buffer. Null at the end of data with nothing read (and for
    // size 0, where not even the terminator fits).
    char* readLine(char* buffer, size_t size);

    int descriptor() const { return fd_; }
    // Bytes buffered and not yet consumed.
    size_t available() const { return count_ - position_; }
    // Adds bytes that were read from the descriptor elsewhere behind the buffered ones,
    // so they come before anything read later; returns the count taken, short when the
    // buffer has no room left. Streams over an outside block take nothing.
    size_t preload(const char* bytes, size_t length);

  protected:
    // Reads from an outside block of size bytes (not owned); no buffer is allocated.
    InputStream(int fd, const char* block, size_t size);

    int fd_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_;
    size_t position_;
    size_t count_;
    const char* data_;
};

// Reads from a caller-supplied block (not owned; it must outlive the stream):
// fill() makes the whole block readable again, so the caller reads exactly what it
// needs.
class BufferInputStream : public InputStream {
  public:
    BufferInputStream(const char* block, size_t size);
    long fill() override;
};
