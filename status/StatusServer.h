// StatusServer: the thread of the second port, statusPortNo, whose answer is a 301
// to the status page on the main port: "http://" + the host the request names (without a
// Host header, or with one that is not a host name or address with an optional port, the
// address the connection was accepted on) + ":" + the main port + "/status.html". The one
// exception is "/metrics" while it is on (web/MetricsPage.h): the status object's metrics,
// so that a monitoring server can scrape a port that carries no command sessions.
//
// The thread is started once, at start-up, when statusPortNo is not 0, and runs until the
// process ends; it owns its listening socket and serves one connection at a time. A
// request that is malformed or does not arrive within kRequestTimeLimitMs ends its
// connection only (a debug line in category "StatusServer"), and so do metrics that cannot
// be built; no access log line is written for this port. It reads nothing but its own
// sockets, the configuration and the status object (both must outlive the thread).
#pragma once

#include "base/String.h"
#include "base/Thread.h"

class Config;
class Socket;
class StatusTables;

class StatusServer : public Thread {
  public:
    // One slow or silent client holds the port for this long at most.
    static constexpr int kRequestTimeLimitMs = 10 * 1000;

    // port: where to listen; mainPort: the port the redirect names.
    StatusServer(int port, int mainPort, const Config& config, StatusTables& status);

    // Starts the thread when config.statusPortNo is not 0 (the thread deletes itself when
    // its run ends); false when it was not started.
    static bool startIfConfigured(const Config& config, int mainPort, StatusTables& status);

    void run() override;

    // Reads one request from socket and answers the redirect (or the metrics); raises
    // Exception for a malformed request.
    static void serve(Socket& socket, int mainPort, const Config& config, StatusTables& status,
                      int requestTimeLimitMs = kRequestTimeLimitMs);
    static String locationFor(const String& host, int mainPort);

  private:
    const int port_;
    const int mainPort_;
    const Config& config_;
    StatusTables& status_;
};
