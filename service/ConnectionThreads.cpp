#include "service/ConnectionThreads.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

ConnectionThreads::Place::Place(ConnectionThreads& owner, Entry entry)
    : owner_(owner), entry_(entry) {}

ConnectionThreads::Place::~Place() {
    endWait();
    owner_.giveBack(evicted_);
}

bool ConnectionThreads::Place::awaitFirstBytes(int limitMs) {
    if (!waiting_) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    const int fd = entry_->fd;  // the list node stays put while this thread waits
    int ready = 0;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        ready = poll(&p, 1, static_cast<int>(left < 60 * 1000 ? left : 60 * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0) break;
    }
    owner_.stopWaiting(entry_, evicted_);
    waiting_ = false;
    return ready > 0 && !evicted_;
}

void ConnectionThreads::Place::endWait() {
    if (!waiting_) return;
    owner_.stopWaiting(entry_, evicted_);
    waiting_ = false;
}

std::unique_ptr<ConnectionThreads::Place> ConnectionThreads::admit(int fd, int bound) {
    std::lock_guard<std::mutex> guard(lock_);
    if (bound > 0 && count_ - leaving_ >= bound) {
        Entry oldest = waiting_.begin();
        while (oldest != waiting_.end() && oldest->evicted) ++oldest;
        if (oldest == waiting_.end()) return nullptr;
        // Its thread wakes up, sees the mark and ends; the place is this connection's now.
        oldest->evicted = true;
        shutdown(oldest->fd, SHUT_RDWR);
        evictions_ += 1;
        leaving_ += 1;
    }
    count_ += 1;
    Entry entry = waiting_.insert(waiting_.end(), Waiting{fd});
    return std::unique_ptr<Place>(new Place(*this, entry));
}

int ConnectionThreads::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

int64_t ConnectionThreads::takeEvictions() {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t n = evictions_;
    evictions_ = 0;
    return n;
}

void ConnectionThreads::stopWaiting(Entry entry, bool& evicted) {
    std::lock_guard<std::mutex> guard(lock_);
    evicted = entry->evicted;
    waiting_.erase(entry);
}

void ConnectionThreads::giveBack(bool evicted) {
    std::lock_guard<std::mutex> guard(lock_);
    count_ -= 1;
    if (evicted) leaving_ -= 1;
}
