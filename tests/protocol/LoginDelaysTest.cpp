// When login answers go out: failures on record per address and per account, and answers
// that wait alike whether the password was right or wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/LoginDelays.h"

namespace {

using Clock = LoginDelays::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFirstMs = 1000;
const Clock::time_point kStart = Clock::now();

struct Attempt {
    const char* address;
    const char* account;
    bool failed;
};

// Milliseconds from now until the answer of the attempt.
long long waitOf(LoginDelays& delays, const Attempt& a, int connectionFailures,
                 Clock::time_point now) {
    return std::chrono::duration_cast<milliseconds>(
               delays.answerAt(a.address, a.account, connectionFailures, a.failed, kFirstMs, now) -
               now)
        .count();
}

// After the failures in before (each on a new connection, a second apart), a right and a wrong
// password for the last attempt's address and account wait the same.
TEST(LoginDelays, ARightPasswordWaitsAsAWrongOneOnceFailuresAreOnRecord) {
    struct Case {
        const char* what;
        std::vector<Attempt> before;
        Attempt attempt;  // its failed is ignored: both are tried
        int connectionFailures;
        long long expectedMs;
    } cases[] = {
        {"nothing on record: only a failure waits", {}, {"10.0.0.1", "alice", false}, 0, -1},
        {"the address has a failure",
         {{"10.0.0.1", "bob", true}},
         {"10.0.0.1", "alice", false},
         0,
         1000},
        {"the account has a failure",
         {{"10.0.0.2", "alice", true}},
         {"10.0.0.1", "alice", false},
         0,
         1000},
        {"another address and account",
         {{"10.0.0.2", "bob", true}},
         {"10.0.0.1", "alice", false},
         0,
         -1},
        {"the connection doubles",
         {{"10.0.0.1", "alice", true}},
         {"10.0.0.1", "alice", false},
         2,
         4000},
        {"the doubling stops at 30 times the first",
         {{"10.0.0.1", "alice", true}},
         {"10.0.0.1", "alice", false},
         9,
         30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginDelays right, wrong;
        Clock::time_point now = kStart;
        for (const Attempt& a : c.before) {
            waitOf(right, a, 0, now);
            waitOf(wrong, a, 0, now);
            now += seconds(1);
        }
        const long long rightMs =
            waitOf(right, {c.attempt.address, c.attempt.account, false}, c.connectionFailures, now);
        const long long wrongMs =
            waitOf(wrong, {c.attempt.address, c.attempt.account, true}, c.connectionFailures, now);
        if (c.expectedMs < 0) {
            EXPECT_EQ(rightMs, 0);
            EXPECT_EQ(wrongMs, 1000);
        } else {
            EXPECT_EQ(rightMs, c.expectedMs);
            EXPECT_EQ(wrongMs, c.expectedMs);
        }
    }
}

TEST(LoginDelays, AnAccountHasABudgetAcrossAddresses) {
    LoginDelays delays;
    Clock::time_point now = kStart;
    // Ten failures for alice, each from its own address and connection.
    for (int i = 0; i < 10; i++) {
        const std::string address = "10.0.1." + std::to_string(i);
        EXPECT_EQ(waitOf(delays, {address.c_str(), "alice", true}, 0, now), 1000) << i;
    }
    // Beyond the budget every answer for alice waits the longest delay, one after the other,
    // also a right password from a fresh address.
    EXPECT_EQ(waitOf(delays, {"10.0.2.1", "alice", true}, 0, now), 30000);
    EXPECT_EQ(waitOf(delays, {"10.0.2.2", "alice", false}, 0, now), 60000);
    // The success cleared alice's record, not the address of the failures.
    EXPECT_EQ(waitOf(delays, {"10.0.2.3", "alice", false}, 0, now), 0);
    EXPECT_EQ(waitOf(delays, {"10.0.2.1", "carol", false}, 0, now), 1000);
}

TEST(LoginDelays, RecordsDrainAndForgetClearsThem) {
    LoginDelays delays;
    EXPECT_EQ(waitOf(delays, {"10.0.0.1", "alice", true}, 0, kStart), 1000);
    // One failure drains away in a minute.
    EXPECT_EQ(waitOf(delays, {"10.0.0.1", "bob", false}, 0, kStart + seconds(30)), 1000);
    EXPECT_EQ(waitOf(delays, {"10.0.0.1", "bob", false}, 0, kStart + seconds(61)), 0);
    EXPECT_EQ(waitOf(delays, {"10.0.0.1", "alice", true}, 0, kStart + seconds(62)), 1000);
    delays.forget();
    EXPECT_EQ(waitOf(delays, {"10.0.0.1", "alice", false}, 0, kStart + seconds(63)), 0);
}

}  // namespace
