/*
 * Carries the bytes of one connected descriptor and closes it so that the peer can still read
 * output already sent. Two separate read buffers sit over the same descriptor, and input crosses
 * from one to the other only through passReadAheadOn(). Output goes straight to the kernel in
 * loops that finish partial sends or give a short count. Destruction drops the buffers, then
 * half-closes, drains and closes a descriptor that is owned. The address getters ask the system on
 * each call and fall back on the stored text, under peerLock_.
 */
#include "net/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <vector>

Socket::Socket(int fd)
    : fd_(fd),
      ownsDescriptor_(true),
      markReader_(std::make_unique<MarkReader>(fd, kMarkReaderSize)),
      input_(std::make_unique<InputStream>(fd, kInputStreamSize)),
      peerName_("unknown") {}

Socket::Socket(int fd, const String& peerName, const String& localName) : Socket(fd) {
    peerName_ = peerName;
    localName_ = localName;
}

// The names come through the owner's getters, which take the owner's lock; this object guards its
// copies with its own.
Socket::Socket(Socket& owner, Borrow)
    : fd_(owner.fd_),
      ownsDescriptor_(false),
      markReader_(std::make_unique<MarkReader>(owner.fd_, kMarkReaderSize)),
      input_(std::make_unique<InputStream>(owner.fd_, kInputStreamSize)),
      peerName_(owner.getPeerName()),
      localName_(owner.getLocalName()) {}

Socket::~Socket() {
    input_.reset();
    markReader_.reset();
    if (fd_ >= 0 && ownsDescriptor_) drainAndClose();
}

void Socket::passReadAheadOn() {
    // Stops the build if the sizes change so that a full MarkReader no longer fits into the
    // InputStream.
    static_assert(kMarkReaderSize <= kInputStreamSize);
    char bytes[kMarkReaderSize];
    for (size_t n; (n = markReader_->takeBuffered(bytes, sizeof bytes)) > 0;)
        input_->preload(bytes, n);
}

bool Socket::peerHasClosed() const {
    // POLLRDHUP must be requested and shows a half-close even while unread bytes are queued;
    // POLLHUP and POLLERR are reported unasked.
    pollfd p{fd_, POLLRDHUP, 0};
    int ready;
    do {
        ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Socket::setDrainLimits(int waitMs, int totalMs) {
    drainWaitMs_ = waitMs;
    drainTotalMs_ = totalMs;
}

void Socket::drainAndClose() {
    // Input stays open after this: closing with unread input makes TCP reset the connection, and
    // the peer could lose bytes it has not read yet.
    shutdown(fd_, SHUT_WR);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(drainTotalMs_);
    char discard[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A remainder below 1 ms truncates to 0, and a total limit of 0 ends the drain before the
        // first poll.
        if (left.count() <= 0) break;
        // The shorter limit wins: by default a wait is 10000 ms, but with 4000 ms left it is 4000.
        // One wait without input ends the drain.
        int waitMs = drainWaitMs_ < left.count() ? drainWaitMs_ : static_cast<int>(left.count());
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(fd_, discard, sizeof discard);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd_);
    fd_ = -1;
}

long Socket::write(const char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL: a vanished peer is a short count for the caller, not a signal.
        ssize_t n = ::send(fd_, buffer + done, length - done, MSG_NOSIGNAL);
        // send() accepts only sockets; on other descriptors the same bytes go through ::write(),
        // whose result the tests below then judge.
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, buffer + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long Socket::writeParts(const std::string_view* parts, size_t count) {
    std::vector<iovec> vector;
    vector.reserve(count);
    // If all the parts are empty, no system call is made and the result is 0.
    for (size_t i = 0; i < count; i++)
        if (!parts[i].empty())
            vector.push_back({const_cast<char*>(parts[i].data()), parts[i].size()});
    long total = 0;
    size_t next = 0;
    while (next < vector.size()) {
        msghdr message{};
        message.msg_iov = vector.data() + next;
        message.msg_iovlen = std::min<size_t>(vector.size() - next, IOV_MAX);
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::writev(fd_, message.msg_iov, static_cast<int>(message.msg_iovlen));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        total += n;
        // Drops the parts that went out whole and moves into the one cut short.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            // With parts of 5 and 10 bytes and n = 8, the first takes 5 and next moves on; the
            // second takes 3 and keeps 7 for the following sendmsg().
            iovec& part = vector[next];
            size_t take = std::min(left, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + take;
            part.iov_len -= take;
            left -= take;
            if (part.iov_len == 0) next++;
        }
    }
    return total;
}

String Socket::getPeerName() {
    MutexLock guard(peerLock_);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // A socketpair end has family AF_UNIX, so it keeps the name given to the constructor.
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET) {
        // In host order the top byte is the first number: 0x7f000001 gives 127.0.0.1.
        uint32_t a = ntohl(address.sin_addr.s_addr);
        peerName_ = emptyString + static_cast<int>((a >> 24) & 0xff) + "." +
                    static_cast<int>((a >> 16) & 0xff) + "." + static_cast<int>((a >> 8) & 0xff) +
                    "." + static_cast<int>(a & 0xff);
    }
    return peerName_;
}

String Socket::getLocalName() {
    MutexLock guard(peerLock_);
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return localName_;
    char text[INET6_ADDRSTRLEN];
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) localName_ = text;
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text))
            localName_ = emptyString + "[" + text + "]";
    }
    return localName_;
}
