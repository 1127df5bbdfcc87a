// Loopback helpers shared by the socket and dispatch tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

namespace nettest {

// Writes to a vanished peer give EPIPE in the tests instead of ending the process.
inline const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A client connection to 127.0.0.1:port, closed on destruction.
class Client {
  public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~Client() { closeNow(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    void send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<size_t>(n);
        }
    }
    // Everything until the server closes its side; gives up after timeoutMs of silence.
    std::string readToEnd(int timeoutMs = 20000) const {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("no end of data");
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// True when text at `at` reads YYYY-MM-DD HH:MM:SS.
inline bool isTimestampAt(const std::string& text, size_t at) {
    const char* form = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; form[i]; i++) {
        if (at + i >= text.size()) return false;
        char c = text[at + i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) return false;
    }
    return true;
}

}  // namespace nettest
