#include "base/Thread.h"

#include <unistd.h>

#include <mutex>

namespace {

std::mutex registryLock;
int live = 0;
int32_t counter = 0;
pthread_key_t currentKey;
Thread* mainRecord = nullptr;
std::once_flag keyOnce;

void createKey() { pthread_key_create(&currentKey, nullptr); }

}  // namespace

Thread::Thread() : handle_(pthread_self()), threadNumber_(0) {
    std::lock_guard<std::mutex> guard(registryLock);
    if (counter == 0) counter = static_cast<int32_t>(getpid());
    live++;
    threadNumber_ = counter++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(registryLock);
    live--;
}

bool Thread::start() {
    std::call_once(keyOnce, createKey);
    pthread_t t;
    if (pthread_create(&t, nullptr, &Thread::trampoline, this) != 0) return false;
    pthread_detach(t);
    return true;
}

void* Thread::trampoline(void* self) {
    auto* thread = static_cast<Thread*>(self);
    pthread_setspecific(currentKey, thread);
    thread->handle_ = pthread_self();
    {
        // A thread started in a forked child carries the child's process id.
        std::lock_guard<std::mutex> guard(registryLock);
        int32_t pid = static_cast<int32_t>(getpid());
        if (mainRecord && mainRecord->threadNumber_ != pid) thread->threadNumber_ = pid;
    }
    thread->run();
    pthread_setspecific(currentKey, nullptr);
    delete thread;
    return nullptr;
}

Thread* Thread::current() {
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (live == 0) return nullptr;
    }
    std::call_once(keyOnce, createKey);
    return static_cast<Thread*>(pthread_getspecific(currentKey));
}

int Thread::liveThreads() {
    std::lock_guard<std::mutex> guard(registryLock);
    return live;
}

void Thread::initProcess() {
    std::call_once(keyOnce, createKey);
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (mainRecord) return;
        counter = static_cast<int32_t>(getpid());
    }
    auto* record = new Thread();
    {
        std::lock_guard<std::mutex> guard(registryLock);
        mainRecord = record;
    }
    pthread_setspecific(currentKey, record);
}

void Thread::renumberAfterFork(int32_t newPid) {
    Thread* old;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (live != 1 || !mainRecord || mainRecord->threadNumber_ == newPid) return;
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
    std::call_once(keyOnce, createKey);
    pthread_setspecific(currentKey, record);
}

Thread* Thread::mainThread() {
    std::lock_guard<std::mutex> guard(registryLock);
    return mainRecord;
}
