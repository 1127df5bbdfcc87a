// Reserving a writer through the process-wide queues, and the writer slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SchedulingTestSupport.h"
#include "base/Exception.h"
#include "scheduling/Reservation.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"

using scheduling_test::configWith;
using scheduling_test::messageOf;
using scheduling_test::releaseAllSlots;
using scheduling_test::ScriptedClient;
using scheduling_test::Waiter;
using scheduling_test::WriterSpec;

namespace {

// Runs reserveDevice() against two configured writers, the process-wide WriterQueues and the table
// of WriterSlots, then tests the slots alone. A job is first put in line with addForMedium() or
// addForWriter(); reserveDevice() waits until it is in front at a writer, reserves that slot for
// the calling thread, has the client prepare it and returns its index. Releasing the slot and
// leaving the line stay with the caller. Queues and slots outlive a single test, so the fixture
// resets both before and after each of its tests.
const WriterSpec kA{1, "/dev/sr0", "CD-R", {{Device::kCDR, 16}}};
// Index 1 in the tables, although its no is 2. Only the speed sets it apart in choosing by medium:
// a request for 24 rules out kA with 16 and leaves this one with 48.
const WriterSpec kB{2, "/dev/sr1", "CD-R", {{Device::kCDR, 48}}};

class Reservation : public ::testing::Test {
  protected:
    void SetUp() override {
        releaseAllSlots();
        config_ = configWith({kA, kB}, /*waitForCD=*/10);
        queues_ = WriterQueues::rebuild(*config_);
    }
    // Rebuilding from a configuration without writers keeps the lines of this fixture from
    // reaching tests that run later in the same process.
    void TearDown() override {
        releaseAllSlots();
        WriterQueues::rebuild(*configWith({}));
    }

    std::unique_ptr<Config> config_;
    std::shared_ptr<WriterQueues> queues_;
};

TEST_F(Reservation, TakesTheWriterAndFillsTheSlotForTheCallingThread) {
    WriterSlot& slot = WriterSlot::at(1);
    slot.forwardLine("W2 cancel");         // left over from an earlier job
    queues_->addForMedium(7, "CD-R", 24);  // only B is fast enough
    ScriptedClient client;
    // The clock is read on both sides of the call because the exact moment of the reservation is
    // unknown. The deadline must lie 600 seconds after some moment between the two: waitForCD is
    // 10 and counts minutes, 10 * 60 = 600.
    const time_t before = time(nullptr);
    EXPECT_EQ(reserveDevice(7, client, *config_), 1);
    const time_t after = time(nullptr);

    EXPECT_EQ(slot.state.load(), SlotState::kReserved);
    EXPECT_TRUE(slot.isOwnedByCaller());
    // The cast makes both sides pointers to the QueueClient base, the type the slot holds.
    EXPECT_EQ(slot.holder(), static_cast<const QueueClient*>(&client));
    EXPECT_EQ(slot.host().str(), "192.0.2.7");
    EXPECT_EQ(slot.user().str(), "alice");
    EXPECT_GE(slot.deadline.load(), before + 600);
    EXPECT_LE(slot.deadline.load(), after + 600);
    String line;
    // Reserving discards the line left by the earlier job; otherwise the new job would be
    // cancelled by a request not meant for it.
    EXPECT_FALSE(slot.takeForwardedLine(line));
    EXPECT_EQ(client.prepared(), (std::vector<int>{1}));
    EXPECT_TRUE(client.hints().empty());  // first at once: no waiting
    EXPECT_EQ(queues_->rankIn(1, 7), 0);  // stays in front for the whole job

    EXPECT_EQ(mySlotIndex(), 1);
    EXPECT_EQ(&mySlot(), &slot);
    std::string elsewhere;
    // Ownership belongs to the thread, not the process: the slot is reserved at this point, yet
    // another thread has no slot of its own.
    std::thread other([&] { elsewhere = messageOf([] { mySlot(); }); });
    other.join();
    EXPECT_EQ(elsewhere, "Internal error: Has no writer");

    slot.release();
    EXPECT_EQ(mySlotIndex(), -1);
    EXPECT_EQ(messageOf([] { mySlot(); }), "Internal error: Has no writer");
}

TEST_F(Reservation, ASlotThatIsNotFreeIsTakenAllTheSame) {
    // The reserving thread has ended without a release, so the slot stays reserved. The place in
    // the line decides who gets the writer, not the state of the slot.
    std::thread([] { WriterSlot::at(0).reserve(nullptr, "elsewhere", "bob", 0); }).join();
    queues_->addForWriter(3, queues_->label(0));
    ScriptedClient client;
    EXPECT_EQ(reserveDevice(3, client, *config_), 0);
    EXPECT_TRUE(WriterSlot::at(0).isOwnedByCaller());
    EXPECT_EQ(WriterSlot::at(0).user().str(), "alice");
}

TEST_F(Reservation, ConfigurationErrorsComeBeforeAnyWaiting) {
    queues_->addForMedium(7, "CD-R", 1);
    ScriptedClient client;
    // A negative value makes configWith() leave the item out altogether.
    auto missing = configWith({kA, kB}, /*waitForCD=*/-1);
    EXPECT_EQ(messageOf([&] { reserveDevice(7, client, *missing); }), "waitForCD does not exist");
    auto mistyped = configWith({kA, kB}, -1);
    // Here the item exists but holds a String where an Integer is expected, which gives a
    // different message from a missing one.
    mistyped->addItem(
        std::make_unique<ConfigItem>(String("waitForCD"), std::make_unique<String>("ten")));
    EXPECT_EQ(messageOf([&] { reserveDevice(7, client, *mistyped); }),
              "invalid item in getActiveInt");
    // Neither failure may leave a trace: the thread owns no slot and the job keeps its place in
    // both lines.
    EXPECT_EQ(mySlotIndex(), -1);
    EXPECT_EQ(queues_->rankIn(0, 7), 0);
    EXPECT_EQ(queues_->rankIn(1, 7), 0);
}

TEST_F(Reservation, AFailedDevicePreparationFreesTheSlot) {
    queues_->addForWriter(7, queues_->label(1));
    ScriptedClient client;
    client.failPrepare();
    EXPECT_EQ(messageOf([&] { reserveDevice(7, client, *config_); }), "prepare failed");
    // prepareWriter() runs after the slot has been reserved, so the exception has to undo the
    // reservation on its way out.
    EXPECT_EQ(WriterSlot::at(1).state.load(), SlotState::kFree);
    EXPECT_EQ(mySlotIndex(), -1);
}

TEST_F(Reservation, CancelWhileWaitingReservesNothing) {
    queues_->addForWriter(1, queues_->label(0));
    queues_->addForWriter(7, queues_->label(0));
    ScriptedClient client;
    client.cancelAtPoll(3);
    EXPECT_EQ(messageOf([&] { reserveDevice(7, client, *config_); }),
              "waiting for writer cancelled");
    EXPECT_EQ(client.polls(), 3);
    EXPECT_EQ(client.hints(), (std::vector<std::string>{"rank 1"}));
    EXPECT_EQ(WriterSlot::at(0).state.load(), SlotState::kFree);
    EXPECT_EQ(queues_->rankIn(0, 7), 1);  // the caller leaves the line
}

TEST_F(Reservation, WaitingJobsGetTheWriterInTheirOrderOfArrival) {
    auto one = configWith({kA});
    // Replaces the two-writer queues from SetUp(), so that all four jobs compete for a single
    // writer.
    auto queues = WriterQueues::rebuild(*one);
    const std::vector<int32_t> jobs{11, 12, 13, 14};
    for (int32_t id : jobs) queues->addForMedium(id, "CD-R", 1);

    std::mutex orderLock;
    std::vector<int32_t> order;
    // A client holds a mutex and cannot be moved, so the vector keeps pointers; the threads also
    // need its address to stay the same.
    std::vector<std::unique_ptr<ScriptedClient>> clients;
    for (size_t i = 0; i < jobs.size(); i++)
        clients.push_back(std::make_unique<ScriptedClient>(/*connected=*/false));
    // Sized before any thread starts, so each thread writes only its own element and needs no
    // lock; order is shared and does.
    std::vector<std::string> failures(jobs.size());
    // Declared after everything the threads use and so destroyed first, which joins them before
    // clients, failures and order go away.
    std::vector<std::unique_ptr<Waiter>> waiters;
    // Started last to first: the line decides, not the start.
    for (size_t k = jobs.size(); k-- > 0;) {
        // k is captured by value because the loop goes on changing it while the thread runs.
        waiters.push_back(std::make_unique<Waiter>(*clients[k], [&, k] {
            failures[k] = messageOf([&] {
                const int writer = reserveDevice(jobs[k], *clients[k], *one);
                {
                    // Recorded while the job is still in front, so the next one cannot write its
                    // entry first.
                    std::lock_guard<std::mutex> guard(orderLock);
                    order.push_back(jobs[k]);
                }
                // The slot is released before the job leaves the line. In the reverse order the
                // next job could already have reserved it, and this release would free it under
                // that job.
                WriterSlot::at(writer).release();
                WriterQueues::the()->remove(jobs[k]);
            });
        }));
    }
    for (auto& waiter : waiters) ASSERT_TRUE(waiter->finishedWithin());
    EXPECT_EQ(order, jobs);
    for (const std::string& f : failures) EXPECT_EQ(f, "<no exception>");
    EXPECT_EQ(queues->getRank(14), Queue::kNotQueued);
}

TEST_F(Reservation, ParallelCopiesHoldOneSlotPerThread) {
    queues_->addForMedium(100, "CD-R", 1);
    queues_->addForMedium(101, "CD-R", 1);
    // 100 is first in both lines and takes A; then 101 is first at B.
    ScriptedClient first;
    EXPECT_EQ(reserveDevice(100, first, *config_), 0);
    int secondWriter = -1, seenBySecond = -1;
    std::string failure;
    // 101 gets its writer without the test removing 100 from any line, so taking A must also give
    // up the place of 100 at B.
    std::thread worker([&] {
        ScriptedClient second;
        failure = messageOf([&] { secondWriter = reserveDevice(101, second, *config_); });
        seenBySecond = mySlotIndex();
    });
    worker.join();
    EXPECT_EQ(failure, "<no exception>");
    EXPECT_EQ(secondWriter, 1);
    EXPECT_EQ(seenBySecond, 1);
    // The reservation made in the worker thread leaves this thread's own slot as it was.
    EXPECT_EQ(mySlotIndex(), 0);
}

// A worker of parallel copies does not read the connection's client: it waits on the line
// itself, never in the client's cancel check, and moves up as soon as the line changes.
TEST_F(Reservation, AThreadThatDoesNotReadTheClientWaitsOnTheLine) {
    class Worker final : public ScriptedClient {
      public:
        // Gated, so a single call of wasCancelled() would block the wait and show up as a timeout,
        // besides being counted in polls().
        Worker() : ScriptedClient(/*connected=*/true, /*gated=*/true) {}
        bool readsClient() const override { return false; }
    } worker;
    queues_->addForWriter(1, queues_->label(0));
    queues_->addForWriter(7, queues_->label(0));
    int writer = -1;
    Waiter waiter(worker, [&] { writer = reserveDevice(7, worker, *config_); });
    ASSERT_TRUE(worker.waitForHints(1));
    queues_->remove(1);
    // A shorter limit than the default, since the removal itself has to wake the waiter.
    ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(5)));
    EXPECT_EQ(writer, 0);
    EXPECT_EQ(worker.polls(), 0);
    EXPECT_EQ(worker.statusReports(), 0);
}

TEST(WriterSlot, StateNames) {
    const char* names[] = {"free",    "reserved", "blanking",  "creating image",
                           "writing", "fixating", "verifying", "reading"};
    // The position in names is the numeric value of the state; values just outside 0 to 7 give an
    // empty name.
    for (int s = 0; s < 8; s++)
        EXPECT_STREQ(WriterSlot::stateName(static_cast<SlotState>(s)), names[s]) << s;
    EXPECT_STREQ(WriterSlot::stateName(static_cast<SlotState>(-1)), "");
    EXPECT_STREQ(WriterSlot::stateName(static_cast<SlotState>(8)), "");
    EXPECT_EQ(messageOf([] { WriterSlot::at(20); }), "Internal error: no writer slot 20");
    EXPECT_EQ(messageOf([] { WriterSlot::at(-1); }), "Internal error: no writer slot -1");
    // The last valid index, as 20 is already refused.
    EXPECT_EQ(WriterSlot::at(19).index(), 19);
    EXPECT_EQ(WriterSlot::at(19).flag, 1);
}

TEST(WriterSlot, OnlyAWritingSlotWithALowBufferHoldsTheStoreBack) {
    struct Case {
        SlotState state;
        int percent;
        bool low;
    };
    // 99 and 100 mark the edge: a writing slot counts as low below 100. The other two states do
    // not count even at 10 percent.
    for (const Case& c :
         {Case{SlotState::kWriting, 99, true}, Case{SlotState::kWriting, 100, false},
          Case{SlotState::kFixating, 10, false}, Case{SlotState::kFree, 10, false}}) {
        // The check looks at the whole table, so the writing slot of the case before must be gone.
        releaseAllSlots();
        WriterSlot& slot = WriterSlot::at(5);
        slot.state.store(c.state);
        slot.percent.store(c.percent);
        EXPECT_EQ(WriterSlot::anyWritingWithLowBuffer(), c.low)
            << static_cast<int>(c.state) << " " << c.percent;
    }
    releaseAllSlots();
    EXPECT_FALSE(WriterSlot::anyWritingWithLowBuffer());
}

TEST(WriterSlot, AForwardedLineIsTakenOnce) {
    releaseAllSlots();
    WriterSlot& slot = WriterSlot::at(3);
    String line;
    EXPECT_FALSE(slot.takeForwardedLine(line));
    slot.forwardLine("W4 setAcceptEmptyCD");
    slot.forwardLine("W4 cancel");  // a later line takes the place of the earlier one
    EXPECT_TRUE(slot.takeForwardedLine(line));
    EXPECT_EQ(line.str(), "W4 cancel");
    // Taking the line empties the place, and the overwritten one does not come back.
    EXPECT_FALSE(slot.takeForwardedLine(line));
}

TEST(WriterSlot, MediumInformationResetsToItsDefaultsAndViewsCopy) {
    releaseAllSlots();
    WriterSlot& slot = WriterSlot::at(2);
    MediumInfo& m = slot.medium;
    // Each field first gets a value other than its default, so that a field reset() forgot would
    // show.
    m.blocksTotal = m.blocksCurrent = m.blocksRemaining = 9;
    m.sectorSize = 2352;
    m.manufacturerIndex = 4;
    m.writeSpeed = 16;
    m.blankState = 1;
    m.sessionStart = m.nextWritableAddress = 300;
    m.singleSession = m.erasable = m.burnFree = m.dataTrack = true;
    m.preparer = "someone";
    m.setMediumType("DVD+RW");
    EXPECT_EQ(slot.view().mediumType.str(), "DVD+RW");
    m.reset();
    EXPECT_EQ(m.blocksTotal + m.blocksCurrent + m.blocksRemaining, 0);
    EXPECT_EQ(m.sectorSize, 2048);
    EXPECT_EQ(m.manufacturerIndex, -2);
    EXPECT_EQ(m.writeSpeed, 1);
    EXPECT_EQ(m.blankState, -1);
    EXPECT_EQ(m.sessionStart, -1);
    EXPECT_EQ(m.nextWritableAddress, -1);
    EXPECT_FALSE(m.singleSession || m.erasable || m.burnFree || m.dataTrack);
    EXPECT_TRUE(m.preparer.isEmpty());
    EXPECT_EQ(m.mediumType().str(), "CD-R");

    // A slot can be reserved without a client: the holder may be null, and host, user and deadline
    // are stored all the same.
    slot.reserve(nullptr, "192.0.2.9", "carol", 1234);
    slot.secondPercent.store(42);
    const WriterSlot::View v = slot.view();
    EXPECT_EQ(v.state, SlotState::kReserved);
    EXPECT_EQ(v.host.str(), "192.0.2.9");
    EXPECT_EQ(v.user.str(), "carol");
    EXPECT_EQ(v.deadline, 1234);
    EXPECT_EQ(v.secondPercent, 42);
    // Unlike release(), this ends only the thread's ownership and leaves the state alone, so the
    // slot still has to be released at the end.
    slot.clearOwner();  // still reserved, but nobody's own slot any more
    EXPECT_EQ(slot.state.load(), SlotState::kReserved);
    EXPECT_EQ(mySlotIndex(), -1);
    releaseAllSlots();
}

}  // namespace
