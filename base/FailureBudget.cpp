#include "base/FailureBudget.h"

#include <utility>

FailureBudget::FailureBudget(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::chrono::milliseconds FailureBudget::delayFor(int failures) {
    if (failures <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = kFirstDelay;
    for (int n = 1; n < failures && delay < kMaxDelay; n++) delay *= 2;
    return delay < kMaxDelay ? delay : kMaxDelay;
}

FailureBudget::Entry* FailureBudget::current(const std::string& address, Clock::time_point now) {
    auto found = entries_.find(address);
    if (found == entries_.end()) return nullptr;
    Entry& entry = found->second;
    if (now > entry.since) {
        const auto forgiven = (now - entry.since) / kForgiveEvery;
        if (forgiven >= entry.failures) {
            entries_.erase(found);
            return nullptr;
        }
        entry.failures -= static_cast<int>(forgiven);
        entry.since += forgiven * kForgiveEvery;
    }
    return &entry;
}

void FailureBudget::makeRoom(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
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

std::chrono::milliseconds FailureBudget::record(const std::string& address, bool right) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = current(address, now);
    if (right) return entry ? delayFor(entry->failures + 1) : std::chrono::milliseconds(0);
    if (!entry) {
        if (entries_.size() >= kMaxAddresses) makeRoom(now);
        entry = &entries_[address];
        entry->since = now;
    }
    if (entry->failures < kBudget)
        entry->failures++;
    else
        entry->since = now;  // beyond the budget: forgiving starts again from this one
    return delayFor(entry->failures);
}

void FailureBudget::forgive(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.erase(address);
}

int FailureBudget::failures(const std::string& address) {
    std::lock_guard<std::mutex> guard(lock_);
    Entry* entry = current(address, now_());
    return entry ? entry->failures : 0;
}
