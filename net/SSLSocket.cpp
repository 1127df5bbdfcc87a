/*
 * Runs the server side of TLS over a connected, non-blocking descriptor. OpenSSL is tried under
 * the connection's lock; when it wants the descriptor readable or writable, the lock is released,
 * a poll waits, and the same call is repeated. The SSLSocket constructor feeds read-ahead bytes
 * into the handshake, completes it, and only then installs the stream that decrypts input. Reads
 * go through that stream, writes straight to the connection, and a fatal error in either rules out
 * the close notification.
 */
#include "net/SSLSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "base/Exception.h"
#include "base/PollWait.h"
#include "log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a read waits for the descriptor before asking the library again (another
// thread's write may have taken in records meanwhile).
constexpr int kReadRetryMs = 1000;

// Rounds up, so 0.3 ms left still gives a 1 ms wait instead of ending before the deadline. A
// passed deadline gives 0, which the callers take as a time-out.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

bool wantsIo(int code) {
    return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

// A read can need POLLOUT and a write POLLIN, because TLS exchanges messages of its own, so the
// wait follows the library's code and not the kind of call.
short eventsFor(int code) {
    return code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

}  // namespace

// ------------------------------------------------------------------ TLSConnection

TLSConnection::TLSConnection(SSL_CTX* ctx, int fd) : ssl_(nullptr), fd_(fd) {
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_) {
        ERR_clear_error();
        throw Exception("SSL_new failed");
    }
    if (SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        ERR_clear_error();
        throw Exception("SSL_set_fd failed");
    }
}

TLSConnection::~TLSConnection() {
    SSL_free(ssl_);
}

void TLSConnection::readFirst(std::string_view bytes) {
    if (bytes.empty()) return;
    MutexLock guard(lock_);
    BIO* early = BIO_new(BIO_s_mem());
    if (!early || BIO_write(early, bytes.data(), static_cast<int>(bytes.size())) !=
                      static_cast<int>(bytes.size())) {
        BIO_free(early);
        ERR_clear_error();
        throw Exception("SSL_set_fd failed");
    }
    // Used up, it asks for a retry instead of reporting the end of the data.
    BIO_set_mem_eof_return(early, -1);
    // ssl_ takes ownership of the memory BIO here, so early_ is only a borrowed pointer and must
    // not be freed separately.
    SSL_set0_rbio(ssl_, early);  // the descriptor stays the write side
    early_ = early;
}

bool TLSConnection::endEarlyInput() {
    if (!early_ || BIO_ctrl_pending(early_) > 0) return false;
    early_ = nullptr;
    return SSL_set_rfd(ssl_, fd_) == 1;
}

// The deadline is set once for the whole handshake and progress does not extend it, so a client
// that trickles single bytes is still cut off.
void TLSConnection::accept(int timeLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    for (;;) {
        int result, code;
        String reason;
        {
            MutexLock guard(lock_);
            // SSL_get_error also looks at this thread's OpenSSL error queue, so an entry left by
            // an earlier call could make a plain want-read look fatal.
            ERR_clear_error();
            result = SSL_accept(ssl_);
            code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
            if (result == 1) {
                // Early bytes may outlast the handshake, for example when the client's first
                // request came with them; then nothing is switched here and a later read() does
                // it.
                endEarlyInput();
                established_ = true;
                return;
            }
            // An exhausted memory BIO also reports want-read. Polling alone would not help,
            // because the library would keep looking at the BIO, so the source is switched and the
            // handshake tried again at once.
            if (code == SSL_ERROR_WANT_READ && endEarlyInput()) continue;
            if (!wantsIo(code)) {
                failed_ = true;
                reason = takeTlsErrorText();
            }
        }
        if (wantsIo(code)) {
            int left = msLeft(deadline);
            if (left > 0) {
                pollWait(fd_, eventsFor(code), left);
                continue;
            }
            {
                MutexLock guard(lock_);
                failed_ = true;
            }
            Log::the().log(3,
                           emptyString + "SSL_accept: no handshake within " + timeLimitMs + " ms");
        } else if (!reason.isEmpty()) {
            Log::the().log(3, emptyString + "SSL_accept: " + reason);
        }
        throw Exception(emptyString + "SSL_accept failed (" + result + ", " + code + ")");
    }
}

long TLSConnection::read(char* buffer, size_t length) {
    const int want = static_cast<int>(std::min<size_t>(length, INT_MAX));
    for (;;) {
        int result, code;
        bool ended = false;
        String reason;
        {
            MutexLock guard(lock_);
            ERR_clear_error();
            result = SSL_read(ssl_, buffer, want);
            if (result > 0) return result;
            code = SSL_get_error(ssl_, result);
            if (code == SSL_ERROR_SSL &&
                ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // The peer closed the connection without a close notification.
                ended = true;
            } else if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
                reason = takeTlsErrorText();
            }
            // An orderly close by the peer gives neither code, so failed_ stays unset and our own
            // close notification can still be sent.
            if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) failed_ = true;
            ERR_clear_error();
            if (code == SSL_ERROR_WANT_READ && endEarlyInput()) continue;
        }
        if (result < 0 && wantsIo(code)) {
            pollWait(fd_, eventsFor(code), kReadRetryMs);
            continue;
        }
        // A close notification gives result 0 and the text "SSL connection error 6"
        // (SSL_ERROR_ZERO_RETURN). The test stands before the others so that an abrupt close,
        // which arrives as SSL_ERROR_SSL, also counts as an ended connection and not as a read
        // error.
        if (result == 0 || ended) throw Exception(emptyString + "SSL connection error " + code);
        if (code == SSL_ERROR_SYSCALL) return result;
        if (!reason.isEmpty()) Log::the().log(3, emptyString + "SSL_read: " + reason);
        throw Exception(emptyString + "SSL_read error " + code);
    }
}

size_t TLSConnection::pending() {
    MutexLock guard(lock_);
    int n = SSL_pending(ssl_);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The limit applies to the time without progress, not to the whole write: with 60000 ms, a chunk
// taken after 50 s moves the deadline to 110 s after the start. Failure shows only as a short
// count.
long TLSConnection::write(const char* buffer, size_t length, int stallLimitMs) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(stallLimitMs);
    while (done < length) {
        // A retried write must repeat the same buffer and length.
        const int chunk = static_cast<int>(std::min<size_t>(length - done, INT_MAX / 2));
        int result, code;
        {
            MutexLock guard(lock_);
            ERR_clear_error();
            result = SSL_write(ssl_, buffer + done, chunk);
            code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
            if (result <= 0 && !wantsIo(code)) failed_ = true;
            ERR_clear_error();
        }
        if (result > 0) {
            done += static_cast<size_t>(result);
            deadline = Clock::now() + std::chrono::milliseconds(stallLimitMs);
            continue;
        }
        if (wantsIo(code)) {
            int left = msLeft(deadline);
            if (left > 0) {
                pollWait(fd_, eventsFor(code), left);
                continue;
            }
            // The library still holds part of this write; nothing can follow it.
            MutexLock guard(lock_);
            failed_ = true;
        }
        break;
    }
    return static_cast<long>(done);
}

void TLSConnection::shutdown(int timeLimitMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs);
    for (;;) {
        int result, code;
        {
            MutexLock guard(lock_);
            // OpenSSL does not allow SSL_shutdown after a fatal error, and it cannot succeed
            // before the handshake is complete.
            if (!established_ || failed_) return;
            ERR_clear_error();
            result = SSL_shutdown(ssl_);
            code = result < 0 ? SSL_get_error(ssl_, result) : SSL_ERROR_NONE;
            ERR_clear_error();
            // 0: our notification is sent; the peer's is not awaited.
            if (result >= 0) return;
            if (!wantsIo(code)) {
                failed_ = true;
                return;
            }
        }
        int left = msLeft(deadline);
        if (left <= 0) return;
        pollWait(fd_, eventsFor(code), left);
    }
}

// ------------------------------------------------------------------ SSLInputStream

SSLInputStream::SSLInputStream(int fd, TLSConnection& connection)
    : InputStream(fd, kBufferSize), connection_(connection) {}

// Appends behind unread bytes and goes back to the start of the buffer only when all are consumed.
// A result of 0 means a full buffer, not the end of input. If 5000 bytes arrive and 3000 more are
// pending, it returns 8000.
long SSLInputStream::fill() {
    if (position_ >= count_) {
        position_ = 0;
        count_ = 0;
    }
    if (count_ >= capacity_) return 0;
    long n = connection_.read(buffer_.get() + count_, capacity_ - count_);
    if (n <= 0) return n;
    count_ += static_cast<size_t>(n);
    long total = n;
    // Fetches only what is already decrypted, so it does not wait for the peer. Bytes left in the
    // library would be invisible to a poll of the descriptor.
    while (count_ < capacity_ && connection_.pending() > 0) {
        long more = connection_.read(buffer_.get() + count_, capacity_ - count_);
        if (more <= 0) break;
        count_ += static_cast<size_t>(more);
        total += more;
    }
    return total;
}

// ------------------------------------------------------------------ SSLSocket

SSLSocket::NonBlocking::NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
}

SSLSocket::NonBlocking::~NonBlocking() {
    if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
}

// Member order matters: nonBlocking_ acts before connection_ exists and is undone after it is
// gone. If the handshake raises, both members are still destroyed and the flags restored, but
// ~SSLSocket does not run, so no close notification is tried.
SSLSocket::SSLSocket(Socket& plain, TLSContext& context, int handshakeTimeLimitMs)
    : Socket(plain, Borrow{}),
      nonBlocking_(plain.getDescriptor()),
      connection_(std::make_unique<TLSConnection>(context.get(), plain.getDescriptor())) {
    MarkReader& readAhead = plain.getMarkReader();
    std::string early(readAhead.buffered(), '\0');
    early.resize(readAhead.takeBuffered(early.data(), early.size()));
    connection_->readFirst(early);
    connection_->accept(handshakeTimeLimitMs);
    replaceInputStream(std::make_unique<SSLInputStream>(getDescriptor(), *connection_));
}

SSLSocket::~SSLSocket() {
    // The stream holds a reference to *connection_, so it goes first, while the connection still
    // exists.
    replaceInputStream(nullptr);
    connection_->shutdown(kShutdownWaitMs);
}

void SSLSocket::closeNotify() {
    connection_->shutdown(kShutdownWaitMs);
}

long SSLSocket::write(const char* buffer, size_t length) {
    return connection_->write(buffer, length, kWriteStallLimitMs);
}

long SSLSocket::writeParts(const std::string_view* parts, size_t count) {
    if (count == 1) return write(parts[0].data(), parts[0].size());
    std::string joined;
    for (size_t i = 0; i < count; i++) joined.append(parts[i]);
    return write(joined.data(), joined.size());
}
