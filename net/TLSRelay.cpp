/*
 * Lets a handler written for a plain Socket serve a TLS client. A local socket pair joins the two:
 * one thread passes decrypted input to the handler, another encrypts its output, and serve() runs
 * in the calling thread. The end of a stream is passed on by half-closing. The handler's socket
 * goes first, then the outgoing thread, then the incoming one, and the TLS socket last.
 */
#include "net/TLSRelay.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "base/Exception.h"
#include "base/FileDescriptor.h"
#include "base/Mutex.h"

namespace {

// Sends everything; false once the other end is gone.
bool sendAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void serveOverTls(Socket& plain, std::unique_ptr<SSLSocket> tls,
                  const std::function<void(Socket&)>& serve) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw Exception("socketpair failed");
    FileDescriptor outer(ends[1]);
    auto inner = std::make_unique<Socket>(ends[0], plain.getPeerName(), plain.getLocalName());

    Mutex lock;
    std::condition_variable ended;
    bool incomingEnded = false;  // guarded by lock

    auto pumpIn = [&] {
        InputStream& in = tls->getInputStream();
        bool forwarding = true;
        char buffer[SSLInputStream::kBufferSize];
        for (;;) {
            long n;
            try {
                n = in.read(buffer, 0, sizeof buffer);
            } catch (const Exception&) {
                break;  // the client ended TLS or the connection broke
            }
            if (n <= 0) break;
            // After the handler is done, what the client still sends is read and dropped.
            if (forwarding) forwarding = sendAll(outer.get(), buffer, static_cast<size_t>(n));
        }
        ::shutdown(outer.get(), SHUT_WR);
        // Setting the flag under the lock keeps the waiter from missing the notification between
        // its test and its sleep.
        MutexLock guard(lock);
        incomingEnded = true;
        ended.notify_all();
    };
    auto pumpOut = [&] {
        char buffer[SSLInputStream::kBufferSize];
        for (;;) {
            const ssize_t n = ::read(outer.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (tls->write(buffer, static_cast<size_t>(n)) != n) break;
        }
        // The closing alert needs the sending side, so it precedes the shutdown.
        tls->closeNotify();
        ::shutdown(plain.getDescriptor(), SHUT_WR);
        ::shutdown(outer.get(), SHUT_WR);  // ends the drain of the handler's socket
    };
    // Threads the system cannot give end this connection only.
    std::thread incoming, outgoing;
    try {
        incoming = std::thread(pumpIn);
        outgoing = std::thread(pumpOut);
    } catch (const std::system_error&) {
        ::shutdown(plain.getDescriptor(), SHUT_RDWR);
        // If only the second thread failed to start, the shutdown above wakes the first;
        // destroying it unjoined would terminate the program.
        if (incoming.joinable()) incoming.join();
        // No outgoing thread will end this drain, so zero limits skip the wait.
        inner->setDrainLimits(0, 0);
        throw Exception("cannot start the TLS relay");
    }

    std::exception_ptr failure;
    try {
        serve(*inner);
    } catch (...) {
        // Kept until both threads are joined, since they use this function's locals.
        failure = std::current_exception();
    }
    // Half-closes the handler's end: pumpOut sends what is left, reads 0 and finishes, and without
    // that the join below would not return.
    inner.reset();
    outgoing.join();
    {
        MutexLock guard(lock);
        if (!guard.waitFor(ended, std::chrono::milliseconds(kClientCloseWaitMs),
                           [&] { return incomingEnded; }))
            ::shutdown(plain.getDescriptor(), SHUT_RD);  // wakes the read
    }
    incoming.join();
    // Both pumps use tls, so it is destroyed only after the joins.
    tls.reset();
    if (failure) std::rethrow_exception(failure);
}
