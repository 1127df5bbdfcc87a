// The switch of a command connection to TLS after the first word "XELPS".
//
// negotiateTls() answers on the plain socket with one line and, when TLS is offered,
// performs the handshake: "SSL: not available\n" when the `SSL` setting is off (the
// session then runs on the plain socket), "SSL: JRE\n" when "ssl.pem" exists in the
// configuration directory, "SSL: internal\n" otherwise (the certificate of
// `internalCertificateFile`, generated when missing). The process-wide TLS context is
// created by the first connection that gets this far and keeps its certificate for
// the life of the process.
//
// The returned SSLSocket borrows plain and must be destroyed before it (its
// destruction ends TLS cleanly); null means "use the plain socket". A failed
// handshake raises Exception, which ends this connection only. Called in the
// connection's thread.
#pragma once

#include <memory>

#include "net/SSLSocket.h"
#include "net/Socket.h"

class Config;

std::unique_ptr<Socket> negotiateTls(Socket& plain, const Config& config,
                                     int handshakeTimeLimitMs = SSLSocket::kHandshakeTimeLimitMs);

// The server side of a handshake that the client starts at once, without a magic word
// (HTTPS on the service port): the certificate of negotiateTls(), no answer line. Null
// when the `SSL` setting is off; a failed handshake raises Exception.
std::unique_ptr<SSLSocket> acceptTls(Socket& plain, const Config& config,
                                     int handshakeTimeLimitMs = SSLSocket::kHandshakeTimeLimitMs);

// The path of "ssl.pem" in the configuration directory.
String sslCertificatePath(const Config& config);

// At start-up: creates the process-wide context when TLS is offered, so that a missing
// internal certificate is generated (and logged) at start rather than at the first
// client. A failure is logged; the first TLS client then tries again.
void prepareTls(const Config& config);
