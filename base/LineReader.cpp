/*
 * Cuts the bytes of a descriptor into lines, using two areas. input_ holds raw bytes, of which the
 * first scan_ are known to contain no line end; output_ holds the line handed out, and its first
 * pending_ bytes carry over into the next one. readLine() fills input_ until hasLine() succeeds or
 * the data ends, copies the text behind the pending part and drops the used input with consume().
 */
#include "base/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"
#include "base/PollWait.h"

namespace {
constexpr char kBackspace = 8;

bool isLineEnd(char c) {
    return c == kBackspace || c == '\r' || c == '\n';
}
}  // namespace

LineReader::LineReader(int fd)
    : pending_(0), count_(0), endOfData_(false), scan_(0), fd_(fd), skipLineFeed_(false) {
    output_[0] = '\0';
}

// scan_ keeps its place between calls, so a long partial line is not searched again from the start
// after each read; consume() resets it because the bytes move.
bool LineReader::hasLine() {
    while (scan_ < count_) {
        if (isLineEnd(input_[scan_])) return true;
        scan_++;
    }
    return scan_ >= kSize;
}

void LineReader::consume(size_t n) {
    std::memmove(input_, input_ + n, count_ - n);
    count_ -= n;
    scan_ = 0;
}

const char* LineReader::readLine(int timeoutSeconds) {
    for (;;) {
        while (!hasLine() && !endOfData_) {
            if (timeoutSeconds > 0) {
                int r = pollWait(fd_, POLLIN, timeoutSeconds * 1000);
                if (r == 0) throw Exception("timeout");
            }
            ssize_t n;
            do {
                n = ::read(fd_, input_ + count_, kSize - count_);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A non-blocking descriptor had nothing to read. Waiting here, even without a time
                // limit, keeps the loop from spinning.
                if (pollWait(fd_, POLLIN, timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1) == 0)
                    throw Exception("timeout");
                continue;
            }
            if (n <= 0) {
                endOfData_ = true;
            } else {
                if (skipLineFeed_) {
                    skipLineFeed_ = false;
                    // The previous line ended with a carriage return as the last buffered byte, so
                    // a line feed arriving first belongs to it. If it came alone, n becomes 0 and
                    // the loop reads on.
                    if (input_[count_] == '\n') {
                        std::memmove(input_ + count_, input_ + count_ + 1,
                                     static_cast<size_t>(n) - 1);
                        n--;
                    }
                }
                count_ += static_cast<size_t>(n);
            }
        }
        if (count_ == 0) {
            skipLineFeed_ = false;
            return nullptr;
        }

        // The line may not grow past the output area: what does not fit is the start
        // of the next line.
        const size_t room = kSize - pending_;
        // With 4000 pending bytes there is room for 96: of 200 scanned bytes 96 are taken and 104
        // stay in input_.
        const bool cut = scan_ > room;
        const size_t taken = cut ? room : scan_;
        const bool terminated = !cut && scan_ < count_;
        const size_t length = pending_ + taken;

        if (terminated && input_[scan_] == kBackspace) {
            size_t backspaces = 0;
            while (scan_ + backspaces < count_ && input_[scan_ + backspaces] == kBackspace)
                backspaces++;
            std::memcpy(output_ + pending_, input_, taken);
            output_[length] = '\0';
            // The text stays in output_ and only pending_ shrinks. "abc\bd\n" gives "abc" with 2
            // bytes pending, and then "abd".
            pending_ = length > backspaces ? length - backspaces : 0;
            consume(taken + backspaces);
            if (taken == 0) continue;
            return output_;
        }

        std::memcpy(output_ + pending_, input_, taken);
        output_[length] = '\0';
        pending_ = 0;
        size_t used = taken;
        if (terminated) {
            const char end = input_[scan_];
            used++;
            if (end == '\r') {
                if (used < count_) {
                    if (input_[used] == '\n') used++;
                } else if (!endOfData_) {
                    // Whether a line feed follows is not known yet. The line is returned at once
                    // and the next read settles it.
                    skipLineFeed_ = true;
                }
            }
        }
        consume(used);
        return output_;
    }
}
