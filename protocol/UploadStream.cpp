/*
 * Refills a 16384-byte buffer of its own from the connection's stream until the announced length
 * is used up. unread_ counts down as bytes leave the source, not as readers consume them. fill()
 * and discardRest() both wait in awaitData() first, and a time-out there stops later reads.
 */
#include "protocol/UploadStream.h"

#include <poll.h>

#include <algorithm>

#include "base/Exception.h"
#include "base/PollWait.h"

bool waitReadable(InputStream& stream, int waitMs) {
    // Bytes already buffered no longer show on the descriptor, so polling alone could wait for
    // data that has arrived.
    if (stream.available() > 0) return true;
    if (stream.descriptor() < 0) return false;
    return pollWait(stream.descriptor(), POLLIN, waitMs < 0 ? 0 : waitMs) > 0;
}

UploadStream::UploadStream(InputStream& source, int64_t length, int waitMs)
    : InputStream(source.descriptor(), 16384),
      source_(source),
      unread_(length > 0 ? length : 0),
      waitMs_(waitMs) {}

int64_t UploadStream::maxAnnouncedBytes(int maxMBytesPerSession) {
    return kLargestMediumBytes + std::max<int64_t>(maxMBytesPerSession, 0) * 1048576;
}

void UploadStream::awaitData() {
    if (!waitReadable(source_, waitMs_)) {
        timedOut_ = true;
        throw Exception("timeout");
    }
}

long UploadStream::fill() {
    if (position_ >= count_) {
        position_ = 0;
        count_ = 0;
    }
    if (unread_ <= 0 || count_ >= capacity_ || timedOut_) return 0;
    awaitData();
    // With 20000 bytes announced, the first fill asks for 16384; if all arrive and are consumed,
    // the next asks for 3616.
    size_t want =
        static_cast<size_t>(std::min<int64_t>(unread_, static_cast<int64_t>(capacity_ - count_)));
    long n = source_.read(buffer_.get(), count_, want);
    if (n > 0) {
        count_ += static_cast<size_t>(n);
        unread_ -= n;
    } else {
        unread_ = 0;  // the client is gone; the next command read sees the end
    }
    return n;
}

void UploadStream::discardRest() {
    // fill() has already subtracted the buffered bytes from unread_, so only the position moves.
    position_ = count_;
    char scratch[16384];
    while (unread_ > 0 && !timedOut_) {
        awaitData();
        long n = source_.read(scratch, 0,
                              static_cast<size_t>(std::min<int64_t>(unread_, sizeof scratch)));
        if (n <= 0) {
            unread_ = 0;
            break;
        }
        unread_ -= n;
    }
}
