// The listening IPv4 TCP socket of a port.
//
// Construction creates, configures (address reuse), binds (retried while the port is
// held, by default once a second for 600 attempts) and listens; every failure raises
// Exception. accept() hands out each connection as a Socket that the caller owns.
// The listening descriptor is closed when the object is destroyed.
//
// Threads: accept() is called only by the thread that owns the object.
#pragma once

#include <memory>

#include "net/Socket.h"

class ServerSocket {
  public:
    static constexpr int kBindAttempts = 600;
    static constexpr int kBindRetryMs = 1000;
    static constexpr int kBacklog = 5;

    // Port 0 binds a free port (see localPort()). A backlog below 1 is kBacklog.
    explicit ServerSocket(int port, int bindAttempts = kBindAttempts,
                          int bindRetryMs = kBindRetryMs, int backlog = kBacklog);
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Waits for the next connection; raises "accept() failed on port P".
    std::unique_ptr<Socket> accept();

    int getPort() const { return port_; }
    // The port actually bound (differs from getPort() only for port 0).
    int localPort() const;
    int getDescriptor() const { return fd_; }

  private:
    int port_;
    int fd_;
};
