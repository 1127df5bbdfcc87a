// Queue: a bounded waiting line of job identifiers, front first.
//
// The spool store keeps one for the connections that hold or wait for a spool session;
// WriterQueues (scheduling/WriterQueues.h) keeps one per writer. Rank 0 is the front;
// an identifier that is not in the line has rank kNotQueued (1000). The line holds at
// most its capacity (1000) identifiers.
//
// Locks: `lock_` guards the identifiers and is held for the whole of add, getRank and
// remove; nothing else is taken while it is held except the change signal. The change
// signal (`signalLock_`, `signal_`, `changes_`) is a leaf lock: it counts every change
// of the line, so that a waiter can sleep on a condition variable until the line moves
// (waitForChange) instead of polling. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "base/Mutex.h"

class Queue {
  public:
    static constexpr int kCapacity = 1000;
    static constexpr int kNotQueued = 1000;

    explicit Queue(int capacity = kCapacity);
    virtual ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Appends id; "too many users at the same time" when the line is full.
    virtual void add(int32_t id);
    // The index of the first occurrence of id, kNotQueued when absent.
    virtual int getRank(int32_t id) const;
    // Removes the first occurrence of id; an absent id changes nothing.
    virtual void remove(int32_t id);

    int size() const;
    int capacity() const { return capacity_; }
    // A copy of the line, front first.
    std::vector<int32_t> ids() const;

    // The number of changes so far. Read it before looking at the line, then wait
    // with it: waitForChange returns as soon as the count differs from seen (true) or
    // when the limit has passed (false).
    uint64_t changeCount() const;
    bool waitForChange(uint64_t seen, std::chrono::milliseconds limit) const;

  protected:
    // Counts a change and wakes every waiter.
    void signalChange();

  private:
    const int capacity_;
    mutable Mutex lock_;
    std::vector<int32_t> ids_ VZ_GUARDED_BY(lock_);

    mutable Mutex signalLock_;
    mutable std::condition_variable signal_;
    uint64_t changes_ VZ_GUARDED_BY(signalLock_) = 0;
};
