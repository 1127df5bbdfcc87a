/*
 * Reads a descriptor byte by byte and keeps the bytes since mark() buffered, so that reset() can
 * step back over them. When the buffer runs out, read() empties it or, with a valid mark, keeps
 * the marked bytes and reads more behind them. All positions are buffer indexes, so whatever moves
 * the bytes must shift mark_ and position_ with them.
 */
#include "base/MarkReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/PollWait.h"

MarkReader::MarkReader(int fd, size_t capacity)
    : fd_(fd),
      buffer_(new char[capacity > 0 ? capacity : 1]),
      capacity_(capacity > 0 ? capacity : 1),
      count_(0),
      position_(0),
      mark_(-1),
      markLimit_(0),
      readTimeoutMs_(0),
      timedOut_(false) {}

int MarkReader::read() {
    if (position_ < count_) return static_cast<unsigned char>(buffer_[position_++]);

    const bool markExpired = mark_ >= 0 && position_ - static_cast<size_t>(mark_) > markLimit_;
    if (mark_ < 0 || markExpired || (mark_ == 0 && count_ >= capacity_)) {
        // Nothing to keep, or a mark at the start of a full buffer: no room to keep it.
        count_ = 0;
        position_ = 0;
        mark_ = -1;
    } else if (mark_ > 0) {
        const size_t m = static_cast<size_t>(mark_);
        // With mark_ 10 and position_ and count_ 15, five bytes move to the front; position_ and
        // count_ become 5 and mark_ becomes 0.
        std::memmove(buffer_.get(), buffer_.get() + m, count_ - m);
        count_ -= m;
        position_ -= m;
        mark_ = 0;
    }

    if (readTimeoutMs_ > 0) {
        int r = pollWait(fd_, POLLIN, readTimeoutMs_);
        if (r == 0) {
            // Later reads do not clear this flag; only setReadTimeout() does.
            timedOut_ = true;
            return -1;
        }
        if (r < 0) return -1;
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.get() + count_, capacity_ - count_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    count_ += static_cast<size_t>(n);
    return static_cast<unsigned char>(buffer_[position_++]);
}

void MarkReader::mark(size_t limit) {
    // A refill keeps at most limit marked bytes, so at least 1024 bytes remain free for the read.
    const size_t wanted = limit + 1024;
    if (capacity_ < wanted) {
        std::unique_ptr<char[]> grown(new char[wanted]);
        std::memcpy(grown.get(), buffer_.get(), count_);
        buffer_ = std::move(grown);
        capacity_ = wanted;
    }
    mark_ = static_cast<long>(position_);
    markLimit_ = limit;
}

size_t MarkReader::reset() {
    if (mark_ < 0) return 0;
    const size_t distance = position_ - static_cast<size_t>(mark_);
    if (distance > markLimit_) {
        mark_ = -1;
        return 0;
    }
    // The mark stays set, so the same bytes can be read and stepped back over again.
    position_ = static_cast<size_t>(mark_);
    return distance;
}

bool MarkReader::waitReadable(int timeoutMs) {
    if (position_ < count_) return true;
    return pollWait(fd_, POLLIN, timeoutMs) > 0;
}

size_t MarkReader::takeBuffered(char* out, size_t max) {
    const size_t n = std::min(max, count_ - position_);
    std::memcpy(out, buffer_.get() + position_, n);
    position_ += n;
    return n;
}

void MarkReader::setReadTimeout(int ms) {
    readTimeoutMs_ = ms > 0 ? ms : 0;
    timedOut_ = false;
}
