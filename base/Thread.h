// Thread base class with the process-wide registry of threads and their numbers.
//
// Every Thread has a threadNumber that appears in each log line. Numbers are handed
// out by a counter that starts at the process id. A subclass overrides run(); start()
// runs it in a new detached thread, which deletes the object when run() returns, so a
// started Thread must be allocated with new and never touched by its creator again.
// When the platform refuses to create the thread, start() returns false and the
// creator still owns the object (and what it owns) and must delete it.
//
// The registry (liveThreads, the number counter) is guarded by one mutex; the current
// thread's object is kept in thread-specific storage. Thread::current() may be called
// from any thread.
#pragma once

#include <pthread.h>

#include <cstdint>

class Thread {
  public:
    Thread();
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual void run() {}

    // Runs run() in a new detached thread; false when it could not be created.
    bool start();

    int32_t threadNumber() const { return threadNumber_; }

    // The calling thread's object, or null (also before the process record exists).
    static Thread* current();
    // Number of Thread objects in existence, the main thread record included.
    static int liveThreads();
    // Creates the main thread record (numbered with the process id); idempotent.
    static void initProcess();
    // After the detach fork: gives the main record the new process id.
    static void renumberAfterFork(int32_t newPid);
    // The main thread record, or null before initProcess().
    static Thread* mainThread();

  private:
    static void* trampoline(void* self);

    pthread_t handle_;
    int32_t threadNumber_;
};
