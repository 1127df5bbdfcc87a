/*
 * Counts wrong answers per address in a map and works out the wait for each answer. Lookups go
 * through current(), which first takes off the failures that elapsed time has forgiven, so no
 * timer is needed. record() adds to the count under the lock and calls makeRoom() only when a new
 * address meets a full map.
 */
#include "base/FailureBudget.h"

#include <utility>

FailureBudget::FailureBudget(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::chrono::milliseconds FailureBudget::delayFor(int failures) {
    if (failures <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = kFirstDelay;
    // Stops once the cap is reached, so a large count cannot overflow: 5 failures give 16 s, 6
    // reach 32 s and are cut to 30 s.
    for (int n = 1; n < failures && delay < kMaxDelay; n++) delay *= 2;
    return delay < kMaxDelay ? delay : kMaxDelay;
}

FailureBudget::Entry* FailureBudget::current(const std::string& address, Clock::time_point now) {
    auto found = entries_.find(address);
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    // record() reads the clock before taking the lock, so another thread may already have set
    // since later than now.
    if (now > entry.since) {
        const auto forgiven = (now - entry.since) / kForgiveEvery;
        if (forgiven >= entry.failures) {
            entries_.erase(found);
            return nullptr;
        }
        entry.failures -= static_cast<int>(forgiven);
        // Advances by whole minutes only, keeping the remainder: 3 failures after 150 s become 1,
        // with 30 s already counted towards the next.
        entry.since += forgiven * kForgiveEvery;
    }
    return &entry;
}

void FailureBudget::makeRoom(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Taken first because current() may erase the entry, which invalidates it.
        auto next = std::next(it);
        current(it->first, now);  // removes the entry when it was forgiven whole
        it = next;
    }
    if (entries_.size() < kMaxAddresses) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.since < oldest->second.since) oldest = it;
    entries_.erase(oldest);
}

FailureBudget::Verdict FailureBudget::record(const std::string& address, bool right) {
    const Clock::time_point now = now_();
    MutexLock guard(lock_);
    Entry* entry = current(address, now);
    if (!entry && right) return Verdict{};
    if (!entry) {
        if (entries_.size() >= kMaxAddresses) makeRoom(now);
        entry = &entries_[address];
        entry->since = now;
        // Set one full delay back so that the first answer beyond the budget can be honoured.
        entry->honouredAt = now - kMaxDelay;
    }
    if (entry->failures >= kBudget) {
        // Beyond the budget: one honoured answer per longest delay, the others wrong.
        const bool honoured = now - entry->honouredAt >= kMaxDelay;
        if (honoured) entry->honouredAt = now;
        if (honoured && right) return Verdict{kMaxDelay, true};
        entry->since = now;  // a failure beyond the budget starts the minute again
        return Verdict{kMaxDelay, honoured};
    }
    if (right) return Verdict{delayFor(entry->failures + 1), true};
    // since stays unchanged, so the minute already running towards forgiveness continues.
    entry->failures++;
    return Verdict{delayFor(entry->failures), true};
}

void FailureBudget::forgive(const std::string& address) {
    MutexLock guard(lock_);
    entries_.erase(address);
}

int FailureBudget::failures(const std::string& address) {
    MutexLock guard(lock_);
    Entry* entry = current(address, now_());
    return entry ? entry->failures : 0;
}
