/*
 * Serves bytes from the window between position_ and count_ in data_ and calls the virtual fill()
 * once that window is empty. The byte read(), the block read(), skip() and readLine() all advance
 * the same position_, so they can be mixed on one stream. preload() adds bytes behind the window
 * without touching the descriptor.
 */
#include "base/InputStream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"

// With capacity 0 one byte is still allocated but capacity_ stays 0, so fill() returns 0 without
// reading.
InputStream::InputStream(int fd, size_t capacity)
    : fd_(fd),
      buffer_(new char[capacity > 0 ? capacity : 1]),
      capacity_(capacity),
      position_(0),
      count_(0),
      data_(buffer_.get()) {}

InputStream::InputStream(int fd, const char* block, size_t size)
    : fd_(fd), capacity_(size), position_(0), count_(0), data_(block) {}

InputStream::~InputStream() = default;

long InputStream::fill() {
    if (position_ >= count_) {
        position_ = 0;
        count_ = 0;
    }
    // New bytes go behind the unread ones. Without an own buffer or without room the result is 0,
    // the same as at the end of data.
    if (!buffer_ || count_ >= capacity_) return 0;
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.get() + count_, capacity_ - count_);
    } while (n < 0 && errno == EINTR);
    if (n > 0) count_ += static_cast<size_t>(n);
    return static_cast<long>(n);
}

int InputStream::read() {
    if (position_ >= count_) {
        try {
            if (fill() <= 0) return -1;
        } catch (const Exception& e) {
            if (e.getMessage().contains("SSL connection")) return -1;
            throw;
        }
        if (position_ >= count_) return -1;
    }
    return static_cast<unsigned char>(data_[position_++]);
}

long InputStream::read(char* buffer, size_t offset, size_t length) {
    if (length == 0) return 0;
    if (position_ >= count_) {
        long n = fill();
        if (n <= 0) return n;
        if (position_ >= count_) return 0;
    }
    size_t n = std::min(length, count_ - position_);
    std::memcpy(buffer + offset, data_ + position_, n);
    position_ += n;
    return static_cast<long>(n);
}

int64_t InputStream::skip(int64_t n) {
    int64_t skipped = 0;
    while (skipped < n) {
        if (position_ >= count_) {
            if (fill() <= 0 || position_ >= count_) break;
        }
        // Skipping 10 bytes with 4 buffered takes 4, refills, and then takes at most 6.
        uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(n - skipped), count_ - position_);
        position_ += step;
        skipped += static_cast<int64_t>(step);
    }
    return skipped;
}

char* InputStream::readLine(char* buffer, size_t size) {
    if (size == 0) return nullptr;
    size_t length = 0;
    bool ended = false;
    while (length < size - 1) {
        int c = read();
        if (c < 0) {
            ended = true;
            break;
        }
        // A line feed is dropped only when it is reached. With size 4, "abcdef\n" comes out as
        // "abc", "def" and then an empty line.
        if (c == '\n') break;
        buffer[length++] = static_cast<char>(c);
    }
    if (ended && length == 0) return nullptr;
    buffer[length] = '\0';
    return buffer;
}

size_t InputStream::preload(const char* bytes, size_t length) {
    if (!buffer_ || data_ != buffer_.get()) return 0;
    // The unread bytes move to the front first, so the space of consumed bytes becomes usable
    // again.
    std::memmove(buffer_.get(), buffer_.get() + position_, count_ - position_);
    count_ -= position_;
    position_ = 0;
    const size_t n = std::min(length, capacity_ - count_);
    std::memcpy(buffer_.get() + count_, bytes, n);
    count_ += n;
    return n;
}

BufferInputStream::BufferInputStream(const char* block, size_t size)
    : InputStream(-1, block, size) {}

// Each call rewinds to the start of the block, so reading past its end starts over; only an empty
// block reports the end of data.
long BufferInputStream::fill() {
    position_ = 0;
    count_ = capacity_;
    return static_cast<long>(capacity_);
}
