// A mutex the lock analysis knows (libstdc++'s std::mutex carries no annotations) and the scoped
// lock that holds it.
//
// Mutex is std::mutex under another name: not recursive, lock()/unlock() for the rare code that
// cannot use a scope. MutexLock holds it for a scope like std::unique_lock: it may give the lock
// back and take it again, and waits on a std::condition_variable with it (the wait releases the
// mutex while it sleeps and holds it again when it returns, as the analysis assumes throughout).
// A predicate passed to a wait runs with the mutex held; a lambda that reads guarded members says
// so with VZ_REQUIRES.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ThreadSafety.h"

class VZ_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VZ_ACQUIRE() { mutex_.lock(); }
    void unlock() VZ_RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

class VZ_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) VZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() VZ_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() VZ_ACQUIRE() { lock_.lock(); }
    void unlock() VZ_RELEASE() { lock_.unlock(); }

    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate done) {
        cv.wait(lock_, done);
    }
    // False when the time ran out with done() still false.
    template <class Rep, class Period, class Predicate>
    bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& limit,
                 Predicate done) {
        return cv.wait_for(lock_, limit, done);
    }

  private:
    std::unique_lock<std::mutex> lock_;
};
