// The waiting line, the wait for a rank, and the job identifiers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SchedulingTestSupport.h"
#include "base/Exception.h"
#include "scheduling/JobId.h"
#include "scheduling/Queue.h"
#include "scheduling/Reservation.h"

using scheduling_test::messageOf;
using scheduling_test::ScriptedClient;
using scheduling_test::Waiter;

namespace {

// Checks a Queue's ranks, capacity and change counter, then runs waitForService() over such a line
// with a ScriptedClient, and finally checks the numbers JobId hands out. Waits that have to block
// run in a Waiter thread while the test thread moves the line; the client's polls or hints tell
// the test how far the waiter has come. Queue and client are declared before the Waiter, whose
// destructor aborts the client and joins, so both outlive the waiting thread.
TEST(Queue, RanksFollowArrivalAndRemovalClosesTheGap) {
    Queue q;
    // The second 5 keeps a place of its own, so -3 gets rank 3, not 2.
    for (int32_t id : {5, 7, 5, -3}) q.add(id);
    EXPECT_EQ(q.getRank(5), 0);  // first occurrence
    EXPECT_EQ(q.getRank(7), 1);
    EXPECT_EQ(q.getRank(-3), 3);
    EXPECT_EQ(q.getRank(42), Queue::kNotQueued);

    q.remove(5);  // only the first one
    EXPECT_EQ(q.ids(), (std::vector<int32_t>{7, 5, -3}));
    q.remove(42);  // absent: nothing changes
    EXPECT_EQ(q.ids(), (std::vector<int32_t>{7, 5, -3}));
    EXPECT_EQ(q.getRank(-3), 2);
}

TEST(Queue, TheThousandAndFirstIdentifierIsRefused) {
    Queue q;
    for (int32_t id = 0; id < Queue::kCapacity; id++) q.add(id);
    EXPECT_EQ(messageOf([&] { q.add(5000); }), "too many users at the same time");
    EXPECT_EQ(q.size(), Queue::kCapacity);
    EXPECT_EQ(q.getRank(5000), Queue::kNotQueued);
    // The line still works after the refusal.
    q.remove(0);
    // Removing 0 moved the others up by one, so the newcomer gets the last place, kCapacity - 1.
    q.add(5000);
    EXPECT_EQ(q.getRank(5000), Queue::kCapacity - 1);
}

TEST(Queue, WaitForChangeWakesOnAChangeAndOnlyThen) {
    Queue q;
    // Read before the thread starts: if add() runs before the wait begins, the count already
    // differs from seen and the wait still reports the change.
    const uint64_t seen = q.changeCount();
    EXPECT_FALSE(q.waitForChange(seen, std::chrono::milliseconds(0)));
    std::thread changer([&] { q.add(1); });
    EXPECT_TRUE(q.waitForChange(seen, std::chrono::seconds(20)));
    changer.join();
    q.remove(99);  // nothing removed, nothing to wake for
    EXPECT_EQ(q.changeCount(), seen + 1);
}

// Queue [1, 2, ... n]; job n waits for the target while the test lets the jobs in front
// leave one by one, releasing one poll of the waiter after each step.
struct HintCase {
    const char* name;
    int jobs;
    int target;
    // The texts count the places still to go, rank minus target. Job 4 with target 1 starts at
    // rank 3 and hears "rank 2" (3 - 1), then "rank 1" (2 - 1); at rank 1 it is done and hears
    // nothing more.
    std::vector<std::string> hints;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HintCase& c, std::ostream* os) {
    *os << c.name;
}

class RankHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(RankHints, TheClientHearsEachAdvanceOnce) {
    const HintCase& c = GetParam();
    Queue q;
    for (int32_t id = 1; id <= c.jobs; id++) q.add(id);
    ScriptedClient client(/*connected=*/true, /*gated=*/true);
    int result = -1;
    Waiter waiter(client, [&] { result = waitForService(q, c.target, c.jobs, client); });

    int poll = 1;
    // Once the first poll has begun, the waiter has looked at its starting rank and is held inside
    // wasCancelled().
    ASSERT_TRUE(client.waitForPolls(poll));
    for (int32_t front = 1; q.getRank(c.jobs) > c.target; front++) {
        // A poll without movement sends no hint.
        client.releasePoll();
        ASSERT_TRUE(client.waitForPolls(++poll));
        // The waiter is still held in its poll here, so it meets the new rank only after the next
        // release. For three jobs and target 0 the polls run: 1 at the start, 2 without movement,
        // 3 after job 1 left, 4 without movement; then job 2 leaves and the wait ends.
        q.remove(front);
        client.releasePoll();
        // After the last removal the waiter returns instead of polling again, so waiting for one
        // more poll would run into the time limit.
        if (q.getRank(c.jobs) > c.target) {
            ASSERT_TRUE(client.waitForPolls(++poll));
        }
    }
    ASSERT_TRUE(waiter.finishedWithin());
    // result needs no lock of its own: the Waiter sets its done flag under a mutex after the body
    // has ended, and finishedWithin() reads the flag under the same mutex.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.hints(), c.hints);
    EXPECT_EQ(client.statusReports(), client.polls());
    for (int s : client.seconds()) EXPECT_EQ(s, 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, RankHints,
                         ::testing::Values(HintCase{"ThirdForTheFront", 3, 0, {"rank 2", "rank 1"}},
                                           HintCase{
                                               "FourthForTwoPlaces", 4, 1, {"rank 2", "rank 1"}},
                                           HintCase{"SecondForTheFront", 2, 0, {"rank 1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitForService, ReturnsAtOnceWhenAlreadyFarEnoughForward) {
    Queue q;
    q.add(1);
    q.add(2);
    ScriptedClient client;
    EXPECT_EQ(waitForService(q, 1, 2, client), 0);
    EXPECT_TRUE(client.hints().empty());
    EXPECT_EQ(client.polls(), 0);
}

TEST(WaitForService, CancelEndsTheWaitWithNonZero) {
    Queue q;
    q.add(1);
    q.add(2);
    ScriptedClient client;
    client.cancelAtPoll(2);
    // The client is not gated, so both polls run on this thread. The rank stays 1 throughout,
    // which is why two polls produce a single hint.
    EXPECT_NE(waitForService(q, 0, 2, client), 0);
    EXPECT_EQ(client.polls(), 2);
    EXPECT_EQ(client.hints(), (std::vector<std::string>{"rank 1"}));
    EXPECT_EQ(q.getRank(2), 1);  // leaving the line is the caller's business
}

TEST(WaitForService, OfflineWaitSleepsOnTheLineUntilItMoves) {
    Queue q;
    q.add(1);
    q.add(2);
    ScriptedClient offline(/*connected=*/false);
    int result = -1;
    Waiter waiter(offline, [&] { result = waitForService(q, 0, 2, offline); });
    // The hint comes just before the first wait; the removal wakes it.
    ASSERT_TRUE(offline.waitForHints(1));
    q.remove(1);
    ASSERT_TRUE(waiter.finishedWithin());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(offline.polls(), 0);  // nobody to ask
    EXPECT_EQ(offline.statusReports(), 0);
}

TEST(WaitForService, OfflineWaitEndsOnAStopRequest) {
    Queue q;
    q.add(1);
    q.add(2);
    ScriptedClient offline(/*connected=*/false);
    int result = -1;
    Waiter waiter(offline, [&] { result = waitForService(q, 0, 2, offline); });
    ASSERT_TRUE(offline.waitForHints(1));
    // The stop flag has to be set before the line changes; the other way round the waiter could
    // wake, see no request and go back to sleep. Job 3 joins behind job 2, so the rank stays 1 and
    // cannot be what ends the wait.
    offline.requestStop();
    q.add(3);  // any change ends the current sleep early
    ASSERT_TRUE(waiter.finishedWithin());
    EXPECT_NE(result, 0);
}

TEST(WaitForService, AJobInNoLineFailsInsteadOfWaitingForEver) {
    Queue q;
    q.add(1);
    ScriptedClient offline(/*connected=*/false);
    EXPECT_EQ(messageOf([&] { waitForService(q, 0, 5, offline); }),
              "Internal error: job 5 is not queued");
}

TEST(JobId, IdentifiersOfDifferentKindsNeverMeet) {
    std::set<int32_t> seen;
    // insert() reports false for a number already in the set, so one shared set catches clashes
    // between connections, workers and kinds alike.
    auto fresh = [&](int32_t id) { return seen.insert(id).second; };
    for (int32_t c = 1; c <= 3000; c++) {
        for (int w = 0; w < 10; w++) ASSERT_TRUE(fresh(JobId::burn(c, w))) << c << " " << w;
        ASSERT_TRUE(fresh(JobId::singleWriter(c))) << c;
        ASSERT_TRUE(fresh(JobId::copySource(c))) << c;
    }
    // The meeting point of the plain scheme: connection 100 blanking, connection 1 burning.
    EXPECT_NE(JobId::singleWriter(100), JobId::burn(1, 0));
    // Copy sources take the negative numbers, which keeps them apart from the positive ones of the
    // other two kinds.
    EXPECT_EQ(JobId::copySource(7), -JobId::singleWriter(7));
}

TEST(JobId, WorkerIndexSurvivesAndLargeConnectionNumbersStayInRange) {
    // The list covers both sides of the fold at 21'000'000, the largest int32_t, and connection
    // numbers that are zero or negative; burn ids must come out positive for each.
    for (int32_t c :
         {1, 99, 100, 21'000'000, 21'000'001, std::numeric_limits<int32_t>::max(), 0, -5}) {
        for (int w : {0, 1, 9, JobId::kMaxWorker}) {
            const int32_t id = JobId::burn(c, w);
            EXPECT_GT(id, 0) << c;
            EXPECT_EQ(JobId::workerIndex(id), w) << c;
        }
        EXPECT_GT(JobId::singleWriter(c), 0) << c;
        EXPECT_LT(JobId::copySource(c), 0) << c;
    }
    EXPECT_EQ(JobId::burn(21'000'001, 3), JobId::burn(1, 3));  // the documented fold
    EXPECT_EQ(messageOf([] { JobId::burn(1, 99); }),
              "Internal error: worker index 99 out of range");
    EXPECT_EQ(messageOf([] { JobId::burn(1, -1); }),
              "Internal error: worker index -1 out of range");
}

}  // namespace
