// The places of the service's connection threads, and their bound.
//
// The accept loop asks admit() for a place before it starts the thread of a new
// connection. Below the bound the connection gets a place at once. At the bound the
// place of the connection that has waited longest for its first line is taken back (its
// socket is shut down, which ends its wait) and goes to the new connection: a client that
// has not said a whole line yet holds a place only while nobody else needs it, so silent
// connections, and connections that send a byte and stop, cannot lock real clients out.
// When every place belongs to a connection that has spoken, admit() refuses.
//
// The thread that serves the connection owns its Place: it calls awaitFirstLine() before
// it reads anything, calls endWait() before its socket is closed (after that the socket
// is never touched here), and gives the place back by destroying the Place, after the
// socket is closed, so the bound holds for descriptors as well. A connection whose first
// line starts a request with more lines to come (HTTP headers) can stay open to eviction
// after its first line, until its thread calls endWait() once the request is complete:
// until then it counts as a connection that has not spoken.
//
// Thread-safe: admit() runs in the accept loop, the Place operations in the connection
// threads; one mutex guards the count and the waiting connections.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "base/Mutex.h"

class ConnectionThreads {
    struct Waiting {
        int fd;
        bool evicted = false;
    };
    using Entry = std::list<Waiting>::iterator;

  public:
    class Place {
      public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Waits up to limitMs for the client's first line (its line feed, or 256 bytes, or
        // the end of the stream; nothing is read); false when it did not come, when the
        // place was taken back meanwhile, or after endWait(). With stayOpen the place can
        // still be taken back after the line, until endWait().
        bool awaitFirstLine(int limitMs, bool stayOpen = false);
        // The client's request is complete, or the socket is about to close: the place can
        // no longer be taken back.
        void endWait();

      private:
        friend class ConnectionThreads;
        Place(ConnectionThreads& owner, Entry entry);

        ConnectionThreads& owner_;
        Entry entry_;
        bool waiting_ = true;   // entry_ is in the owner's list
        bool evicted_ = false;  // the place was taken back while waiting
    };

    // A place for the connection on fd, or null when all bound places belong to
    // connections that have spoken. A bound below 1 means no bound.
    std::unique_ptr<Place> admit(int fd, int bound);

    // Places given out and not yet given back.
    int count() const;
    // Connections whose places were taken back since the last call.
    int64_t takeEvictions();

  private:
    void stopWaiting(Entry entry, bool& evicted);
    bool isEvicted(Entry entry) const;
    void giveBack(bool evicted);

    mutable Mutex lock_;
    int count_ VZ_GUARDED_BY(lock_) = 0;
    int leaving_ VZ_GUARDED_BY(lock_) = 0;  // places taken back whose threads still run
    int64_t evictions_ VZ_GUARDED_BY(lock_) = 0;
    std::list<Waiting> waiting_ VZ_GUARDED_BY(lock_);  // the oldest first
};
