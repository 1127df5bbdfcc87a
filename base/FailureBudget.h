// Failures of a secret check per client address, and how long each answer waits.
//
// A check is recorded before its answer is given: record(address, right) counts a wrong
// answer against the address at once and returns the wait of this answer, so a client that
// hangs up before the answer has still spent its failure, and the answer's timing tells a
// right answer from a wrong one only for an address without failures on record.
//
// The rule: with k failures on record (the wrong answer just counted included) a wrong
// answer waits 1 second, doubled for each further failure, at most 30 seconds. Once an
// address has failures on record, a right answer waits what a further wrong one would;
// the caller clears the record (forgive) only once it has waited that out and answers, so
// that a client that hangs up early learns nothing from the record either. Each address
// has a budget of 10 failures: one is forgiven per minute, and a failure beyond the
// budget waits the full 30 seconds and starts the minute again. Beyond the budget, parallel
// connections gain nothing either: at most one answer per 30 seconds of an address is
// honoured, and every other one waits 30 seconds and counts as wrong, whatever was typed
// (so each wait stays within 30 seconds, and the checks that count stay one after the
// other). At most kMaxAddresses addresses are remembered; a new one beyond that replaces
// the address whose failures were recorded longest ago.
//
// The object only counts and computes; the caller does the waiting, in bounded slices,
// while its client is still there. Every operation may be called from any thread (one
// mutex guards the records). The clock is a constructor argument, so tests can step it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "base/Mutex.h"

class FailureBudget {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kMaxDelay{30000};
    static constexpr int kBudget = 10;
    static constexpr std::chrono::seconds kForgiveEvery{60};
    static constexpr size_t kMaxAddresses = 4096;

    explicit FailureBudget(std::function<Clock::time_point()> now = Clock::now);
    FailureBudget(const FailureBudget&) = delete;
    FailureBudget& operator=(const FailureBudget&) = delete;

    struct Verdict {
        std::chrono::milliseconds wait{0};
        // False: the answer must be the one to a wrong secret, even a right one.
        bool honoured = true;
    };
    // Records one checked answer for address: how long it waits (0 for a right answer to
    // an address without failures on record) and whether its result counts.
    Verdict record(const std::string& address, bool right);
    // Clears the address's record: a right answer was given.
    void forgive(const std::string& address);
    // Failures on record for address now (after forgiving).
    int failures(const std::string& address);

  private:
    struct Entry {
        int failures = 0;
        // The time from which the next failure is forgiven.
        Clock::time_point since;
        // Beyond the budget: when the last honoured answer was recorded.
        Clock::time_point honouredAt;
    };
    static std::chrono::milliseconds delayFor(int failures);
    // The address's entry after forgiving, or nullptr when it has nothing on record (an
    // entry that was forgiven whole is removed).
    Entry* current(const std::string& address, Clock::time_point now) VZ_REQUIRES(lock_);
    void makeRoom(Clock::time_point now) VZ_REQUIRES(lock_);

    std::function<Clock::time_point()> now_;
    Mutex lock_;
    std::map<std::string, Entry> entries_ VZ_GUARDED_BY(lock_);
};
