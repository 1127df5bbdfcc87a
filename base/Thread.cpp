#include "base/Thread.h"

#include <unistd.h>

#include <atomic>
#include <exception>

#include "base/Diagnostics.h"
#include "base/Mutex.h"
#include "base/String.h"

namespace {

// Guards counter, mainRecord and the changes of live. live is also read without the
// lock by current(), which runs for every log line, also in forked children where
// another thread may have held the lock at the fork.
Mutex registryLock;
std::atomic<int> live{0};
int32_t counter VZ_GUARDED_BY(registryLock) = 0;
Thread* mainRecord VZ_GUARDED_BY(registryLock) = nullptr;
// Serialises initProcess() and renumberAfterFork(), which replace mainRecord.
Mutex processLock;

// The stack of every started thread. glibc keeps the stacks of ended threads for reuse up to
// 40 MB in all: with the default 8 MB stacks only five are kept, so a busy port maps and
// unmaps a stack for nearly every connection, and each unmapping interrupts every core.
// 512 KB (the deepest frames of the service hold 64 KB buffers) keeps 80 stacks at hand.
// The sanitizers' red zones and fake frames need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackSize = 4 * 1024 * 1024;
#else
constexpr size_t kStackSize = 512 * 1024;
#endif
#else
constexpr size_t kStackSize = 512 * 1024;
#endif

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
    MutexLock guard(registryLock);
    if (live.load() == 0 && counter == 0) counter = static_cast<int32_t>(getpid());
    live++;
    threadNumber_ = counter++;
}

Thread::~Thread() {
    MutexLock guard(registryLock);
    live--;
}

bool Thread::start() {
    key();
    pthread_t t;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kStackSize);
    const int created = pthread_create(&t, &attributes, &Thread::trampoline, this);
    pthread_attr_destroy(&attributes);
    if (created != 0) return false;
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
        MutexLock guard(registryLock);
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
    MutexLock serial(processLock);
    {
        MutexLock guard(registryLock);
        if (mainRecord) return;
        // Threads made before this keep their numbers; numbering then goes on.
        if (live.load() == 0) counter = static_cast<int32_t>(getpid());
    }
    auto* record = new Thread();
    {
        MutexLock guard(registryLock);
        mainRecord = record;
    }
    pthread_setspecific(key(), record);
}

void Thread::renumberAfterFork(int32_t newPid) {
    MutexLock serial(processLock);
    Thread* old;
    {
        MutexLock guard(registryLock);
        if (live.load() != 1 || !mainRecord || mainRecord->threadNumber_ == newPid) return;
        old = mainRecord;
        mainRecord = nullptr;
    }
    delete old;
    {
        MutexLock guard(registryLock);
        counter = newPid;
    }
    auto* record = new Thread();
    {
        MutexLock guard(registryLock);
        mainRecord = record;
    }
    pthread_setspecific(key(), record);
}

Thread* Thread::mainThread() {
    MutexLock guard(registryLock);
    return mainRecord;
}
