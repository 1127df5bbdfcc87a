// serveOverTls: serves a connection that began with a TLS handshake (HTTPS on the service
// port) through the handlers of plain connections.
//
// After the handshake, two pump threads copy the bytes between the TLS connection and one
// end of a socket pair: decrypted client bytes in, the handler's bytes out through TLS. The
// other end is an ordinary Socket, named after the real peer and local address, that `serve`
// gets in the calling thread; so everything the plain handlers do with a connection (its
// MarkReader, PrintWriters on its descriptor, a child writing to it) works unchanged.
//
// The end: `serve` returns and its Socket closes; the outgoing pump has then sent all the
// handler wrote, sends the TLS close notification and half-closes the TCP connection. The
// incoming pump ends when the client closes, or at the latest kClientCloseWaitMs later.
// serveOverTls() returns after both pumps ended; exceptions of `serve` pass on after that.
//
// The TLS socket is taken over; plain (which owns the descriptor) must outlive the call.
#pragma once

#include <functional>
#include <memory>

#include "net/SSLSocket.h"
#include "net/Socket.h"

// The first byte of a TLS handshake record.
constexpr int kTlsHandshakeRecord = 0x16;

constexpr int kClientCloseWaitMs = 10 * 1000;

void serveOverTls(Socket& plain, std::unique_ptr<SSLSocket> tls,
                  const std::function<void(Socket&)>& serve);
