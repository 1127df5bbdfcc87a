// LoginDelays: when the answer to a login may go out, so that failed logins are slow and
// the answer time tells nothing about the password.
//
// Failures are on record per client address and per account name. Each record is a
// bucket: a failure fills it by one, and one failure drains away every kDrainSeconds; a
// record is on record while its bucket is not empty or a release it handed out is still
// ahead.
//
// An answer waits when this attempt failed, or when its connection, its address or its
// account has failures on record; it then waits exactly what a failure would wait, whether
// the password was right or wrong: the first delay doubled for every earlier failure of the
// connection since its last success, at most kLongestFactor times the first. Past kBudget
// failures in the address's or the account's bucket the answer waits the longest delay, one
// after the other across all connections of that address or account (each release at least
// the longest delay after the one before). An answer with nothing on record goes out at
// once. A failure is counted in both buckets when its release is computed, before the
// caller waits, so a client that hangs up during the wait has still spent its budget. A
// success clears its account's record, not its address's (a client could otherwise clear
// its address with an account of its own).
//
// Each table holds at most kEntries records; when one is full the drained records go, then
// the one whose last failure is the oldest.
//
// Thread-safe: one mutex guards both tables; nothing blocks while holding it.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "base/Mutex.h"

class LoginDelays {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kLongestFactor = 30;
    static constexpr double kBudget = 10;
    static constexpr double kDrainSeconds = 60;
    static constexpr size_t kEntries = 4096;

    // The answer to a login of account from address at now: when it may go out.
    // connectionFailures counts the connection's failures since its last success, without
    // this attempt; failed says whether this attempt failed. firstMs is the first delay.
    Clock::time_point answerAt(const std::string& address, const std::string& account,
                               int connectionFailures, bool failed, int firstMs,
                               Clock::time_point now);

    // Forgets every record.
    void forget();

  private:
    struct Entry {
        double level = 0;
        Clock::time_point updated;
        Clock::time_point releaseAt;
    };
    using Table = std::unordered_map<std::string, Entry>;

    static double drained(const Entry& entry, Clock::time_point now);
    static bool onRecord(const Entry* entry, Clock::time_point now);
    static void makeRoom(Table& table, Clock::time_point now);
    static Entry* find(Table& table, const std::string& key);

    Mutex lock_;
    Table byAddress_ VZ_GUARDED_BY(lock_);
    Table byAccount_ VZ_GUARDED_BY(lock_);
};
