// A connected TCP socket and its two input paths.
//
// Socket owns its descriptor, the MarkReader (4096 bytes, read by the HTTP request
// parser and the connection dispatch) and the InputStream (16384 bytes, read by the
// command protocol and uploads). Bytes one path has buffered are not seen by the other
// until passReadAheadOn() hands the MarkReader's over.
//
// Destruction closes the connection gently: the sending side is shut down, then the
// peer's remaining input is read and discarded (each wait up to 10 seconds, the whole
// drain bounded as well) so the peer can read everything already sent, then the
// descriptor is closed.
//
// A subclass that speaks another layer over the same descriptor (the TLS socket) uses
// the borrowing constructor: it replaces the input stream and overrides write(), and
// leaves shutdown and close to the Socket that owns the descriptor.
//
// Threads: reads happen in the connection's thread. write() may be called from
// another thread of the same session when the caller serialises writes (the command
// session's send lock). getPeerName() and getLocalName() may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/InputStream.h"
#include "base/MarkReader.h"
#include "base/Mutex.h"
#include "base/String.h"

class Socket {
  public:
    static constexpr size_t kMarkReaderSize = 4096;
    static constexpr size_t kInputStreamSize = 16384;
    static constexpr int kDrainWaitMs = 10 * 1000;
    // A peer that keeps sending cannot hold the closing thread longer than this.
    static constexpr int kDrainTotalMs = 60 * 1000;

    // Takes ownership of a connected descriptor.
    explicit Socket(int fd);
    // The same for a descriptor whose ends the system cannot name (one end of a relay):
    // getPeerName() gives peerName, getLocalName() localName.
    Socket(int fd, const String& peerName, const String& localName);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int getDescriptor() const { return fd_; }
    InputStream& getInputStream() { return *input_; }
    MarkReader& getMarkReader() { return *markReader_; }
    // Moves what the MarkReader has read ahead and not handed out into the InputStream,
    // so that its reader (the command session after the first line) gets those bytes
    // first. The InputStream has room for all that the MarkReader holds.
    void passReadAheadOn();

    // Writes all bytes, continuing after partial writes and interruptions; returns
    // the count written, which is short only after an error. No time limit here.
    virtual long write(const char* buffer, size_t length);
    // The same for parts that go out one after the other, without joining them first.
    virtual long writeParts(const std::string_view* parts, size_t count);

    // The peer's IPv4 address in dotted decimal, remembered once known; "unknown"
    // (or the last address found) when the system cannot tell.
    String getPeerName();
    // The local address the connection was accepted on, in the same form (an IPv6
    // address in brackets); empty when the system cannot tell.
    String getLocalName();

    // True when the peer has closed its end (its input has ended, read or not) or the
    // connection broke. Never waits and reads nothing.
    bool peerHasClosed() const;

    // Limits of the drain on destruction; tests shorten them.
    void setDrainLimits(int waitMs, int totalMs);

  protected:
    struct Borrow {};
    // Shares the other socket's descriptor without owning it.
    Socket(Socket& owner, Borrow);
    void replaceInputStream(std::unique_ptr<InputStream> input) { input_ = std::move(input); }

  private:
    void drainAndClose();

    int fd_;
    bool ownsDescriptor_;
    std::unique_ptr<MarkReader> markReader_;
    std::unique_ptr<InputStream> input_;
    Mutex peerLock_;
    String peerName_ VZ_GUARDED_BY(peerLock_);
    String localName_ VZ_GUARDED_BY(peerLock_);
    int drainWaitMs_ = kDrainWaitMs;
    int drainTotalMs_ = kDrainTotalMs;
};
