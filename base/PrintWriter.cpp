/*
 * Duplicates a descriptor and sends bytes straight to it, with no buffer of its own. The print
 * forms all end in write(), which alternates a bounded wait for writability with a write call
 * until the whole range is out. A negative fd_ marks a writer that was closed or detached; a later
 * write of one or more bytes then ends with only a debug line.
 */
#include "base/PrintWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"
#include "base/Exception.h"
#include "base/PollWait.h"

namespace {

const char* kCategory = "PrintWriter::write";

const char* systemMessage(int error, char* buffer, size_t size) {
    // GNU strerror_r: returns the message, which may or may not be in buffer.
    return strerror_r(error, buffer, size);
}

void debugErrno(const char* what, int error) {
    char text[256];
    String line = emptyString + what + "errno = " + error + " <" +
                  systemMessage(error, text, sizeof text) + ">";
    diagnosticDebug(kCategory, line.cstr());
}

}  // namespace

PrintWriter::PrintWriter(int fd, int waitSeconds)
    : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), waitMs_((waitSeconds > 0 ? waitSeconds : 1) * 1000) {
    if (fd_ < 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int error = errno;
        char text[256];
        throw Exception::format("PrintWriter::PrintWriter: dup %d %s", error,
                                systemMessage(error, text, sizeof text));
    }
}

PrintWriter::~PrintWriter() {
    close();
}

// The limit applies to each wait, so a long text for a slow peer may take longer in all than
// waitMs_.
void PrintWriter::write(const char* buffer, size_t offset, size_t length) {
    const char* next = buffer + offset;
    size_t left = length;
    while (left > 0) {
        if (fd_ < 0) {
            debugErrno("write: ", EBADF);
            return;
        }
        int r = pollWait(fd_, POLLOUT, waitMs_);
        if (r == 0) throw Exception("timeout");
        if (r < 0) debugErrno("select: ", errno);
        ssize_t n;
        do {
            n = ::write(fd_, next, left);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // A non-blocking descriptor that filled up again: wait once more.
            if (r > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            debugErrno("write: ", errno);
            return;
        }
        if (n == 0) return;
        // A write may take only part: with 10 bytes left and n = 4, next moves on by 4 and the
        // loop goes round for the other 6.
        next += n;
        left -= static_cast<size_t>(n);
    }
}

void PrintWriter::print(const char* text) {
    if (text) write(text, 0, std::strlen(text));
}

void PrintWriter::close() {
    if (fd_ >= 0) {
        // Not retried on EINTR: Linux releases the descriptor even then.
        ::close(fd_);
        fd_ = -1;
    }
}

int PrintWriter::detach() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
