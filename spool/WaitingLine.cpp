/*
 * Keeps connection numbers in arrival order under one mutex and lets a connection block until its
 * number has moved far enough forward. Each change of the sequence raises the version and signals
 * the condition variable; a client loops over version, rank and wait until the target is reached
 * or it is cancelled. Its number has to be in the line before it waits, as an absent one ranks
 * 1000.
 */
#include "spool/WaitingLine.h"

#include <algorithm>

#include "base/Exception.h"
#include "log/Log.h"

void WaitingLine::add(int id) {
    MutexLock guard(lock_);
    if (static_cast<int>(ids_.size()) >= kCapacity)
        throw Exception("too many users at the same time");
    ids_.push_back(id);
    version_++;
    changed_.notify_all();
}

int WaitingLine::getRank(int id) const {
    MutexLock guard(lock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    return it == ids_.end() ? kAbsent : static_cast<int>(it - ids_.begin());
}

void WaitingLine::remove(int id) {
    MutexLock guard(lock_);
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end()) return;
    ids_.erase(it);
    version_++;
    changed_.notify_all();
}

int WaitingLine::size() const {
    MutexLock guard(lock_);
    return static_cast<int>(ids_.size());
}

uint64_t WaitingLine::version() const {
    MutexLock guard(lock_);
    return version_;
}

void WaitingLine::waitForChange(uint64_t seen, const std::function<bool()>& stop) const {
    MutexLock guard(lock_);
    guard.wait(changed_, [&]() VZ_REQUIRES(lock_) { return version_ != seen || stop(); });
}

void WaitingLine::wake() const {
    MutexLock guard(lock_);
    changed_.notify_all();
}

WaitingClient::WaitingClient(int connection, std::function<void(const String&)> hint)
    : connection_(connection), hint_(std::move(hint)) {}

bool WaitingClient::waitForPlace(WaitingLine& line, int target) {
    Log& log = Log::the();
    log.log(2, emptyString + "Store::waitForService " + target);
    {
        MutexLock guard(waitingLock_);
        waitingOn_ = &line;
    }
    // The version is read before the rank: a change between the two reads leaves seen outdated, so
    // waitForChange() returns at once instead of sleeping through it.
    uint64_t seen = line.version();
    int rank = line.getRank(connection_);
    // One worse than the rank, so that the first pass already sends a hint: rank 5 with target 3
    // gives "rank 2".
    int previous = rank + 1;
    while (rank > target && !cancelled_.load()) {
        if (rank < previous) {
            log.log(3, emptyString + "Store::waitForService" + " until " + (target + 1) + " now " +
                           (rank + 1));
            if (hint_) hint_(emptyString + "rank " + (rank - target));
        }
        line.waitForChange(seen, [this] { return cancelled_.load(); });
        previous = rank;
        seen = line.version();
        rank = line.getRank(connection_);
    }
    {
        MutexLock guard(waitingLock_);
        waitingOn_ = nullptr;
    }
    if (cancelled_.load()) {
        log.log(2, "Store::waitForService cancelled");
        return true;
    }
    log.log(2, emptyString + "Store::waitForService " + rank + " <= " + target);
    return false;
}

void WaitingClient::cancel() {
    // The flag is set before the wake, so a woken waiter finds it. Holding waitingLock_ during
    // wake() keeps waitForPlace() from returning meanwhile.
    cancelled_.store(true);
    MutexLock guard(waitingLock_);
    if (waitingOn_) waitingOn_->wake();
}
