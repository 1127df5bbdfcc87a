#include "service/ConnectionThreads.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// A first line is complete at its line feed; this many bytes without one count as a
// client that has spoken too (a long request line, or no line protocol at all).
constexpr size_t kFirstLinePeek = 256;
constexpr int kPartialLinePollMs = 20;

}  // namespace

ConnectionThreads::Place::Place(ConnectionThreads& owner, Entry entry)
    : owner_(owner), entry_(entry) {}

ConnectionThreads::Place::~Place() {
    endWait();
    owner_.giveBack(evicted_);
}

bool ConnectionThreads::Place::awaitFirstLine(int limitMs, bool stayOpen) {
    if (!waiting_) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    const int fd = entry_->fd;  // the list node stays put while this thread waits
    bool done = false;
    while (!done) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int ready = poll(&p, 1, static_cast<int>(left < 60 * 1000 ? left : 60 * 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        // The end of the stream (also after a part of a line, and the shutdown of a place
        // taken back) and errors end the wait; the reader sees them.
        if (p.revents & ~POLLIN) {
            done = true;
            break;
        }
        // Looked at, not taken: the reader gets the bytes.
        char start[kFirstLinePeek];
        ssize_t n = recv(fd, start, sizeof start, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        done = n <= 0 || static_cast<size_t>(n) == sizeof start ||
               memchr(start, '\n', static_cast<size_t>(n)) != nullptr;
        // Part of a line is readable at once again: look again a moment later.
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(kPartialLinePollMs));
    }
    if (done && stayOpen) return !owner_.isEvicted(entry_);
    owner_.stopWaiting(entry_, evicted_);
    waiting_ = false;
    return done && !evicted_;
}

void ConnectionThreads::Place::endWait() {
    if (!waiting_) return;
    owner_.stopWaiting(entry_, evicted_);
    waiting_ = false;
}

std::unique_ptr<ConnectionThreads::Place> ConnectionThreads::admit(int fd, int bound) {
    MutexLock guard(lock_);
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
    MutexLock guard(lock_);
    return count_;
}

int64_t ConnectionThreads::takeEvictions() {
    MutexLock guard(lock_);
    int64_t n = evictions_;
    evictions_ = 0;
    return n;
}

void ConnectionThreads::stopWaiting(Entry entry, bool& evicted) {
    MutexLock guard(lock_);
    evicted = entry->evicted;
    waiting_.erase(entry);
}

bool ConnectionThreads::isEvicted(Entry entry) const {
    MutexLock guard(lock_);
    return entry->evicted;
}

void ConnectionThreads::giveBack(bool evicted) {
    MutexLock guard(lock_);
    count_ -= 1;
    if (evicted) leaving_ -= 1;
}
