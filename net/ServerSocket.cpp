/*
 * Opens an IPv4 TCP listening socket on all interfaces and hands out each incoming connection as a
 * Socket. The constructor creates, binds and listens in that order, retrying only the bind, and
 * raises on failure, so a constructed object is already listening. accept() then waits without
 * limit for the next client.
 */
#include "net/ServerSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "log/Log.h"

ServerSocket::ServerSocket(int port, int bindAttempts, int bindRetryMs, int backlog)
    : port_(port), fd_(-1) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Exception("socket() failed");

    int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        Log::the().log(1, "SO_REUSEADDR activated");
    } else {
        // errno is copied first, since building and logging the text may change it.
        int error = errno;
        Log::the().log(
            1, emptyString + "set SO_REUSEADDR: errno = " + error + " <" + strerror(error) + ">");
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 1;; attempt++) {
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(bindRetryMs));
        // The destructor does not run when a constructor throws, so the descriptor is closed by
        // hand here and after a failed listen().
        if (attempt >= bindAttempts) {
            ::close(fd_);
            fd_ = -1;
            throw Exception(emptyString + "cannot bind socket to port " + port);
        }
    }

    if (listen(fd_, backlog < 1 ? kBacklog : backlog) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw Exception("listen() failed");
    }
}

ServerSocket::~ServerSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Socket> ServerSocket::accept() {
    // The wait is a poll, which a signal always interrupts: a blocking accept4 is restarted
    // under SA_RESTART, and a runtime that runs handlers only when the call returns
    // (ThreadSanitizer's) would then never run the service's TERM or HUP handler.
    int fd;
    do {
        pollfd ready{fd_, POLLIN, 0};
        // In a do-while, continue jumps to the condition, so poll's errno decides: EINTR waits
        // again, another error leaves the loop with fd at -1 and raises.
        if (poll(&ready, 1, -1) < 0) {
            fd = -1;
            continue;
        }
        fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Exception(emptyString + "accept() failed on port " + port_);
    return std::make_unique<Socket>(fd);
}

// Asks the kernel instead of returning port_, so after binding to port 0 it gives the port the
// system chose.
int ServerSocket::localPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}
