// The announced bytes of one upload command, read from the connection's input stream.
//
// An UploadStream is an InputStream that ends after exactly the announced length, so no
// reader can take bytes of the next command. Every fill waits at most waitMs for the
// client to send more (raising Exception "timeout" and marking the stream timed out);
// a vanished client ends the data early. discardRest() reads and drops what the readers
// left, which keeps the command stream in step after a failed upload.
//
// The most an upload command may announce is maxAnnouncedBytes(): the largest medium the
// service knows (a double-layer DVD+R, kLargestMediumBytes) plus the session limit
// (maxMBytesPerSession MiB). Up to that size a refused upload is still read and dropped,
// which a client that means it sends in reasonable time. A larger count (or one beyond
// 64 bits) no disc and no session could hold, and its bytes could never be dropped in
// reasonable time: the command session refuses it at once, before anything changes,
// with the reply the command gives for a size it cannot take, and ends the connection,
// as the stream cannot be brought back in step.
//
// Borrows the source stream, which must outlive it. Used by the connection's thread only.
#pragma once

#include <cstdint>

#include "base/InputStream.h"

class UploadStream : public InputStream {
  public:
    // A double-layer DVD+R: 4173824 sectors of 2048 bytes.
    static constexpr int64_t kLargestMediumBytes = 4173824LL * 2048;

    // kLargestMediumBytes plus maxMBytesPerSession MiB (a negative limit counts as 0).
    static int64_t maxAnnouncedBytes(int maxMBytesPerSession);

    // Each fill waits at most waitMs for the client (the session's timings.uploadWaitMs).
    UploadStream(InputStream& source, int64_t length, int waitMs);

    long fill() override;

    // Bytes of the announced length not yet taken from the source.
    int64_t unread() const { return unread_; }
    bool timedOut() const { return timedOut_; }
    // Drops the rest of the announced bytes (after a time-out nothing more is read).
    void discardRest();

  private:
    // Waits until the source has bytes (buffered or on its descriptor).
    void awaitData();

    InputStream& source_;
    int64_t unread_;
    int waitMs_;
    bool timedOut_ = false;
};

// True when stream has buffered bytes or its descriptor becomes readable within waitMs
// (0 only polls). Interrupted waits resume with the time left.
bool waitReadable(InputStream& stream, int waitMs);
