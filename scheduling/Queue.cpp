/*
 * Keeps the identifiers in a vector under lock_ and a change counter under signalLock_. add() and
 * remove() release lock_ before they signal, so the two locks are not nested. A waiter that reads
 * the counter before the line cannot miss a change made in between.
 */
#include "scheduling/Queue.h"

#include <algorithm>

#include "base/Exception.h"

Queue::Queue(int capacity) : capacity_(capacity) {}

Queue::~Queue() = default;

void Queue::add(int32_t id) {
    {
        MutexLock guard(lock_);
        // Duplicates are not looked for, so an identifier added twice takes two places.
        if (static_cast<int>(ids_.size()) >= capacity_) {
            guard.unlock();
            throw Exception("too many users at the same time");
        }
        ids_.push_back(id);
    }
    signalChange();
}

int Queue::getRank(int32_t id) const {
    MutexLock guard(lock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? kNotQueued : static_cast<int>(it - ids_.begin());
}

void Queue::remove(int32_t id) {
    {
        MutexLock guard(lock_);
        auto it = std::find(ids_.begin(), ids_.end(), id);
        // Leaves before signalChange(), so an absent identifier wakes nobody.
        if (it == ids_.end()) return;
        ids_.erase(it);
    }
    signalChange();
}

int Queue::size() const {
    MutexLock guard(lock_);
    return static_cast<int>(ids_.size());
}

std::vector<int32_t> Queue::ids() const {
    MutexLock guard(lock_);
    return ids_;
}

uint64_t Queue::changeCount() const {
    MutexLock guard(signalLock_);
    return changes_;
}

bool Queue::waitForChange(uint64_t seen, std::chrono::milliseconds limit) const {
    MutexLock guard(signalLock_);
    // Comparing counts also catches a change made before the wait began.
    return guard.waitFor(signal_, limit,
                         [&]() VZ_REQUIRES(signalLock_) { return changes_ != seen; });
}

void Queue::signalChange() {
    {
        MutexLock guard(signalLock_);
        ++changes_;
    }
    signal_.notify_all();
}
