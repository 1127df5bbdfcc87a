/*
 * Works out when a login answer may go out and keeps the failure records behind that time.
 * answerAt looks up the address and the account, answers at once if nothing counts against them,
 * and otherwise returns the latest of the connection's delay and the releases of overfull buckets.
 * Buckets drain by calculation when read, so no timer runs. The helpers do not lock; answerAt
 * holds lock_ around them.
 */
#include "protocol/LoginDelays.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

double LoginDelays::drained(const Entry& entry, Clock::time_point now) {
    double seconds = std::chrono::duration<double>(now - entry.updated).count();
    // A level of 3 last updated 90 seconds ago reads as 1.5.
    return std::max(0.0, entry.level - seconds / kDrainSeconds);
}

bool LoginDelays::onRecord(const Entry* entry, Clock::time_point now) {
    return entry && (drained(*entry, now) > 0 || entry->releaseAt > now);
}

void LoginDelays::makeRoom(Table& table, Clock::time_point now) {
    for (auto it = table.begin(); it != table.end();)
        it = onRecord(&it->second, now) ? std::next(it) : table.erase(it);
    if (table.size() < kEntries) return;
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.updated < b.second.updated;
    });
    table.erase(oldest);
}

LoginDelays::Entry* LoginDelays::find(Table& table, const std::string& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

LoginDelays::Clock::time_point LoginDelays::answerAt(const std::string& address,
                                                     const std::string& account,
                                                     int connectionFailures, bool failed,
                                                     int firstMs, Clock::time_point now) {
    MutexLock guard(lock_);
    Entry* byAddress = find(byAddress_, address);
    Entry* byAccount = find(byAccount_, account);
    if (!failed && connectionFailures == 0 && !onRecord(byAddress, now) &&
        !onRecord(byAccount, now)) {
        if (byAccount) byAccount_.erase(account);
        return now;
    }
    if (failed) {
        if (!byAddress) {
            if (byAddress_.size() >= kEntries) makeRoom(byAddress_, now);
            byAddress = &byAddress_[address];
        }
        if (!byAccount) {
            if (byAccount_.size() >= kEntries) makeRoom(byAccount_, now);
            byAccount = &byAccount_[account];
        }
    }

    // What a failure waits, also when this answer is a success.
    const auto longest = std::chrono::milliseconds(int64_t{firstMs} * kLongestFactor);
    // The shift stops at 5 because 32 already exceeds kLongestFactor. With firstMs 1000 the delays
    // are 1, 2, 4, 8, 16, then 30 seconds.
    auto delay = std::chrono::milliseconds(int64_t{firstMs} << std::min(connectionFailures, 5));
    Clock::time_point release = now + std::min(delay, longest);
    for (Entry* entry : {byAddress, byAccount}) {
        if (!entry) continue;
        // A success is measured as one more failure would be, but does not store the level.
        const double level = drained(*entry, now) + 1;
        if (failed) {
            entry->level = level;
            entry->updated = now;
        }
        if (level > kBudget) {
            // Building on a release still ahead queues simultaneous answers one longest delay
            // apart.
            entry->releaseAt = std::max(now, entry->releaseAt) + longest;
            release = std::max(release, entry->releaseAt);
        }
    }
    // Erased only now, because the loop above still uses byAccount.
    if (!failed && byAccount) byAccount_.erase(account);
    return release;
}

void LoginDelays::forget() {
    MutexLock guard(lock_);
    byAddress_.clear();
    byAccount_.clear();
}
