// A connected socket whose reads and writes go through TLS.
//
// SSLSocket borrows the plain Socket of the connection (the Socket keeps the
// descriptor and closes it later; the SSLSocket must be destroyed first). Construction
// performs the server side of the handshake within a time limit and raises Exception
// when it does not succeed; the plain Socket stays usable for nothing but closing then.
// Bytes that the plain Socket's MarkReader read ahead (a client that sent its handshake
// without waiting for the answer to its first line) are taken up as the start of the
// handshake.
// Destruction sends the TLS close notification (unless the connection already failed),
// releases the connection state and gives the descriptor back in blocking mode.
//
// TLSConnection is the connection state shared by the socket (writes, shutdown) and
// its SSLInputStream (reads). The descriptor is non-blocking while TLS runs: every call
// into OpenSSL happens under the connection's lock_ and never waits inside the library;
// waits for the descriptor happen outside the lock. So the connection thread may sit in
// a read while another thread of the session writes (the session's send lock
// serialises the writers among themselves).
//
// getMarkReader() of an SSLSocket would read the raw descriptor; a command session
// reads getInputStream() only.
//
// Reads keep no decrypted bytes inside the library: a fill takes everything the
// library holds while there is room (a record holds at most 16384 bytes, the size of
// the buffer), so a readable descriptor or buffered bytes in the stream remain the
// true signs of pending input.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/InputStream.h"
#include "base/Mutex.h"
#include "net/Socket.h"
#include "net/TLSContext.h"

class TLSConnection {
  public:
    // Raises "SSL_new failed" or "SSL_set_fd failed".
    TLSConnection(SSL_CTX* ctx, int fd);
    ~TLSConnection();
    TLSConnection(const TLSConnection&) = delete;
    TLSConnection& operator=(const TLSConnection&) = delete;

    // Bytes of the connection that were read from the descriptor before TLS took over;
    // the library reads them before anything else. Called before accept().
    void readFirst(std::string_view bytes);
    // The server handshake; raises "SSL_accept failed (result, code)", also when the
    // client has not completed it within timeLimitMs.
    void accept(int timeLimitMs);
    // One read into buffer: the count (> 0), or the negative result after a broken
    // connection (system-call error). Raises "SSL connection error " + code when the
    // peer ended the connection, "SSL_read error " + code on other errors. Waits for
    // the peer without limit, like a blocking read of a plain socket.
    long read(char* buffer, size_t length);
    // Decrypted bytes the library holds.
    size_t pending();
    // Writes everything unless a write fails or the peer accepts nothing for
    // stallLimitMs; returns the count written.
    long write(const char* buffer, size_t length, int stallLimitMs);
    // Sends the close notification (waiting at most timeLimitMs for the descriptor);
    // nothing when the handshake never succeeded or the connection failed.
    void shutdown(int timeLimitMs);

  private:
    // Under lock_: once the bytes of readFirst() are used up, the library reads the
    // descriptor again. True when it switched (so a read that wanted more goes on).
    bool endEarlyInput() VZ_REQUIRES(lock_);

    Mutex lock_;
    SSL* ssl_ VZ_GUARDED_BY(lock_);
    bool failed_ VZ_GUARDED_BY(lock_) = false;  // a fatal error happened: no shutdown any more
    bool established_ VZ_GUARDED_BY(lock_) = false;
    // The read side while readFirst()'s bytes last; owned by ssl_.
    BIO* early_ VZ_GUARDED_BY(lock_) = nullptr;
    int fd_;
};

// The 16 KB input of a TLS connection; the connection belongs to the SSLSocket.
class SSLInputStream : public InputStream {
  public:
    static constexpr size_t kBufferSize = 16384;

    SSLInputStream(int fd, TLSConnection& connection);
    // Reads through TLS into the free part of the buffer; see TLSConnection::read. An
    // ended connection raises an Exception containing "SSL connection", which the byte
    // read() of InputStream turns into the end of data.
    long fill() override;

  private:
    TLSConnection& connection_;
};

class SSLSocket : public Socket {
  public:
    static constexpr int kHandshakeTimeLimitMs = 60 * 1000;
    // A peer that takes nothing for this long ends a write with a short count.
    static constexpr int kWriteStallLimitMs = 60 * 1000;
    static constexpr int kShutdownWaitMs = 10 * 1000;

    // Performs the handshake on plain's descriptor with context's certificate.
    SSLSocket(Socket& plain, TLSContext& context, int handshakeTimeLimitMs = kHandshakeTimeLimitMs);
    ~SSLSocket() override;

    // Writes through TLS; returns the count written, short after a failed write.
    long write(const char* buffer, size_t length) override;
    // Joined and written as one, so that the parts make few records.
    long writeParts(const std::string_view* parts, size_t count) override;
    // Sends the close notification now, while a read may still wait for the peer; the
    // destruction then sends nothing more.
    void closeNotify();

  private:
    // Puts the descriptor into non-blocking mode and restores its flags at the end.
    class NonBlocking {
      public:
        explicit NonBlocking(int fd);
        ~NonBlocking();
        NonBlocking(const NonBlocking&) = delete;
        NonBlocking& operator=(const NonBlocking&) = delete;

      private:
        int fd_;
        int flags_;
    };

    NonBlocking nonBlocking_;
    std::unique_ptr<TLSConnection> connection_;
};
