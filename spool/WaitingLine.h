// The waiting line for open spool sessions and the way a connection waits in it.
//
// WaitingLine is a bounded sequence of connection numbers, front first, with the
// operations of the writer queues (add, getRank, remove) plus a change signal: every
// change wakes the threads blocked in waitForChange(). It holds the numbers of all
// connections that hold or wait for an open session; a connection may open a session
// while its rank is at most maxOpenSessions - 1.
//
// SessionRequester is what the store needs from the connection that asks for a session:
// its number and a way to wait for its turn while the client hears its place and may
// cancel. The command session implements it with its own wait (hints and the cancel
// check on the client's line); WaitingClient is a ready implementation driven by the
// change signal, for work without a command loop and for tests.
//
// Threads: every WaitingLine operation may be called from any thread (one mutex guards
// the sequence); WaitingClient::cancel() may be called from any thread while another
// waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"

class WaitingLine {
  public:
    static constexpr int kCapacity = 1000;
    // The rank of a number that is not in the line.
    static constexpr int kAbsent = 1000;

    WaitingLine() = default;
    WaitingLine(const WaitingLine&) = delete;
    WaitingLine& operator=(const WaitingLine&) = delete;

    // Appends id; "too many users at the same time" when the line is full.
    void add(int id);
    // Index of the first occurrence of id (0 = front), kAbsent when absent.
    int getRank(int id) const;
    // Removes the first occurrence of id; an absent id changes nothing.
    void remove(int id);
    int size() const;

    // A counter that grows with every change of the line.
    uint64_t version() const;
    // Blocks until the version differs from seen or stop() returns true (stop is
    // called with the line's mutex held and must not touch the line).
    void waitForChange(uint64_t seen, const std::function<bool()>& stop) const;
    // Wakes all waiters so that they look at their stop condition again.
    void wake() const;

  private:
    mutable Mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<int> ids_ VZ_GUARDED_BY(lock_);
    uint64_t version_ VZ_GUARDED_BY(lock_) = 0;
};

class SessionRequester {
  public:
    virtual ~SessionRequester() = default;
    virtual int connectionNumber() const = 0;
    // Returns once line.getRank(connectionNumber()) is target or less (false), or when
    // the client cancelled (true). Tells the client its place while it waits.
    virtual bool waitForPlace(WaitingLine& line, int target) = 0;
};

// Waits on the line's change signal. Each time the rank improves, hint receives
// "rank " followed by the number of places still ahead of a free one.
class WaitingClient : public SessionRequester {
  public:
    explicit WaitingClient(int connection, std::function<void(const String&)> hint = {});

    int connectionNumber() const override { return connection_; }
    bool waitForPlace(WaitingLine& line, int target) override;
    // Makes the current or the next wait return as cancelled.
    void cancel();

  private:
    int connection_;
    std::function<void(const String&)> hint_;
    std::atomic<bool> cancelled_{false};
    Mutex waitingLock_;
    const WaitingLine* waitingOn_ VZ_GUARDED_BY(waitingLock_) = nullptr;
};
