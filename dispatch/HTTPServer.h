// Serves one accepted connection of the service port to its end.
//
// A connection whose first byte opens a TLS handshake record is HTTPS: after the handshake
// (the certificate of "XELPS") it is served as below through TLS (net/TLSRelay.h).
//
// run() reads the first word with the HTTP request parser and decides what the
// connection is: "XELP" a command session, "XELPS" a command session over TLS (both
// case-insensitive), GET, HEAD or POST an HTTP/1.0 request answered once; anything
// else gets 501. Paths with ".." or not starting with "/", and paths that hold a CR or LF
// byte after %-decoding, get 404 before any handler sees them. Malformed requests raise Exception
// to the caller (the connection thread logs it and the connection ends without an answer).
//
// The handlers of the individual kinds of request are the hand-over points below;
// each writes exactly one answer (with its access log line) or runs one session. The web
// side knows of the connection its peer's address and the local address it was accepted
// on (which names the server to a request without a Host header).
//
// requestRead, when given, is called once the request has been read: for GET, HEAD and
// POST after the header lines, for any other first word right after it (the connection
// thread then stops offering the connection's place to newcomers). A request that is
// malformed, does not arrive within the time limit, or a connection shut down meanwhile
// never calls it.
//
// The Socket is borrowed: the connection thread owns and closes it. The services are
// handed on to the command session; they must outlive the HTTPServer. An HTTPServer
// lives in the connection's thread only.
#pragma once

#include <functional>

#include "base/PrintWriter.h"
#include "net/Socket.h"
#include "protocol/ServiceContext.h"
#include "web/HTTPRequest.h"

class HTTPServer {
  public:
    // requestTimeLimitMs bounds the arrival of the request line and headers.
    HTTPServer(Socket& socket, const ServiceContext& services,
               int requestTimeLimitMs = HTTPRequest::kTimeLimitMs,
               std::function<void()> requestRead = nullptr);

    void run();

  private:
    // Hand-over points.
    // GET or HEAD of a path without "/cgi-bin".
    void servePage(HTTPRequest& request, PrintWriter& out);
    // POST of a path beginning with "/config/".
    void handleConfigPost(HTTPRequest& request, PrintWriter& out);
    // POST of a path ending with ".jnlp".
    void handleJnlpPost(HTTPRequest& request, PrintWriter& out);
    // GET or POST of a path containing "/cgi-bin".
    void runCgi(HTTPRequest& request, PrintWriter& out);
    // "XELP" (overTls false) or "XELPS" (true, TLS is offered first): one command
    // session on this connection, returning when it ends. What the client sent after the
    // first line without waiting for an answer is the session's first input (over TLS,
    // the start of the handshake).
    void runCommandSession(bool overTls);

    // Sends the standard answer of a status and writes the access log line.
    void answer(int status, const HTTPRequest& request, PrintWriter& out);

    Socket& socket_;
    ServiceContext services_;
    int requestTimeLimitMs_;
    std::function<void()> requestRead_;
    bool overTls_ = false;  // the socket carries the bytes of a TLS connection already
};
