#include "base/Thread.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>

#include "base/Diagnostics.h"
#include "base/String.h"

namespace {

// Guards counter, mainRecord and the changes of live. live is also read without the
// lock by current(), which runs for every log line, also in forked children where
// another thread may have held the lock at the fork.
std::mutex registryLock;
std::atomic<int> live{0};
int32_t counter = 0;
Thread* mainRecord = nullptr;
// Serialises initProcess() and renumberAfterFork(), which replace mainRecord.
std::mutex processLock;

pthread_key_t currentKey;
std::once_flag keyOnce;

void createKey() {
    pthread_key_create(&currentKey, nullptr);
}

pthread_key_t key() {
    std::call_once(keyOnce, createKey);
    return currentKey;
}

}  // namespace

Thread::Thread() : handle_(pthread_self()), threadNumber_(0) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (live.load() == 0 && counter == 0) counter = static_cast<int32_t>(getpid());
    live++;
    threadNumber_ = counter++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(registryLock);
    live--;
}

bool Thread::start() {
    key();
    pthread_t t;
    if (pthread_create(&t, nullptr, &Thread::trampoline, this) != 0) return false;
    pthread_detach(t);
    return true;
}

void* Thread::trampoline(void* self) {
    auto* thread = static_cast<Thread*>(self);
    pthread_setspecific(key(), thread);
    thread->handle_ = pthread_self();
    {
        // A thread started in a forked child that was not renumbered carries the
        // child's process id.
        std::lock_guard<std::mutex> guard(registryLock);
        const auto pid = static_cast<int32_t>(getpid());
        if (mainRecord && mainRecord->threadNumber_ != pid) thread->threadNumber_ = pid;
    }
    try {
        thread->run();
    } catch (const std::exception& e) {
        // An escaping error must not end the whole process.
        String line = emptyString + "Thread::run: uncaught exception: " + e.what();
        diagnosticLog(1, line.cstr());
    }
    // The object stays current while it is destroyed, so its destructor can log.
    delete thread;
    pthread_setspecific(key(), nullptr);
    return nullptr;
}

Thread* Thread::current() {
    if (live.load() == 0) return nullptr;
    return static_cast<Thread*>(pthread_getspecific(key()));
}

int Thread::liveThreads() {
    return live.load();
}

void Thread::initProcess() {
    std::lock_guard<std::mutex> serial(processLock);
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (mainRecord) return;
        // Threads made before this keep their numbers; numbering then goes on.
        if (live.load() == 0) counter = static_cast<int32_t>(getpid());
    }
    auto* record = new Thread();
    {
        std::lock_guard<std::mutex> guard(registryLock);
        mainRecord = record;
    }
    pthread_setspecific(key(), record);
}

void Thread::renumberAfterFork(int32_t newPid) {
    std::lock_guard<std::mutex> serial(processLock);
    Thread* old;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (live.load() != 1 || !mainRecord || mainRecord->threadNumber_ == newPid) return;
        old = mainRecord;
        mainRecord = nullptr;
    }
    delete old;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        counter = newPid;
    }
    auto* record = new Thread();
    {
        std::lock_guard<std::mutex> guard(registryLock);
        mainRecord = record;
    }
    pthread_setspecific(key(), record);
}

Thread* Thread::mainThread() {
    std::lock_guard<std::mutex> guard(registryLock);
    return mainRecord;
}
