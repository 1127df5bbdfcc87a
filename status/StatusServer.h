// StatusServer: the thread of the second port, statusPortNo, whose only answer is a 301
// to the status page on the main port: "http://" + the host the request names (without a
// Host header, or with one that is not a host name or address with an optional port, the
// address the connection was accepted on) + ":" + the main port + "/status.html".
//
// The thread is started once, at start-up, when statusPortNo is not 0, and runs until the
// process ends; it owns its listening socket and serves one connection at a time. A
// request that is malformed or does not arrive within kRequestTimeLimitMs ends its
// connection only (a debug line in category "StatusServer"); no access log line is
// written for this port. It reads nothing but its own sockets.
#pragma once

#include "base/String.h"
#include "base/Thread.h"

class Config;
class Socket;

class StatusServer : public Thread {
  public:
    // One slow or silent client holds the port for this long at most.
    static constexpr int kRequestTimeLimitMs = 10 * 1000;

    // port: where to listen; mainPort: the port the redirect names.
    StatusServer(int port, int mainPort);

    // Starts the thread when config.statusPortNo is not 0 (the thread deletes itself when
    // its run ends); false when it was not started.
    static bool startIfConfigured(const Config& config, int mainPort);

    void run() override;

    // Reads one request from socket and answers the redirect; raises Exception for a
    // malformed request.
    static void serve(Socket& socket, int mainPort, int requestTimeLimitMs = kRequestTimeLimitMs);
    static String locationFor(const String& host, int mainPort);

  private:
    const int port_;
    const int mainPort_;
};
