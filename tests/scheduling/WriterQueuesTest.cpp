// Matching of orders to writers, labels, takeWriter and the rebuilding of the
// process-wide set.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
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
using scheduling_test::ScriptedClient;
using scheduling_test::Waiter;
using scheduling_test::WriterSpec;

namespace {

// A: CD-R 16; B: CD-R 48, DVD+R 8 (both also read CDs, B reads DVDs); R: a generic
// CD reader; D: a disabled drive.
const WriterSpec kA{1, "/dev/sr0", "CD-R", {{Device::kCD, 48}, {Device::kCDR, 16}}};
// B alone carries DVD kinds, and it alone takes CD-R orders from 17 to 48, because A stops at 16.
// Many expectations below rest on that gap.
const WriterSpec kB{
    2,
    "/dev/sr1",
    "CD-R, DVD+R",
    {{Device::kCD, 48}, {Device::kCDR, 48}, {Device::kDVD, 144}, {Device::kDVDplusR, 8}}};
// Has a reading speed for CDs but no recordable kind. With it in the table, plain "CD" orders go
// to it alone instead of to A and B.
const WriterSpec kR{3, "/dev/sr2", "-", {{Device::kCD, 48}}};
// Number 0 and no speeds: the drive still occupies an index and has a label, "0 -", but no order
// matches it.
const WriterSpec kD{0, "/dev/sr3", "-", {}};

// Cases name their table instead of holding a Config, since configWith() returns a unique_ptr and
// the parameters given to Values() must be copyable.
enum class Table { kAB, kABR, kABD };

std::unique_ptr<Config> tableConfig(Table t) {
    switch (t) {
        case Table::kAB:
            return configWith({kA, kB});
        case Table::kABR:
            return configWith({kA, kB, kR});
        case Table::kABD:
            return configWith({kA, kB, kD});
    }
    // Reached only by a value outside the enumerators. The caller dereferences the result
    // unchecked, so a new enumerator needs its own case above.
    return nullptr;
}

// The joined indexes must be listed in ascending order, because the test collects them by walking
// the lines from 0. The error is read only when joined is empty, so the other cases leave it null.
struct MatchCase {
    const char* name;
    Table table;
    const char* medium;
    int speed;
    std::vector<int> joined;  // empty: the order is refused with error
    const char* error;
};

// GoogleTest finds this overload by the argument's type. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Matching : public ::testing::TestWithParam<MatchCase> {};

// Each case checks one order through countMatching(), addForMedium() and matches(), which must
// agree on the same writers. A refused order must also leave its id in no line.
TEST_P(Matching, JoinsExactlyTheFittingWriters) {
    const MatchCase& c = GetParam();
    auto config = tableConfig(c.table);
    WriterQueues wq(*config);
    const int32_t id = 4711;
    EXPECT_EQ(wq.countMatching(c.medium, c.speed), static_cast<int>(c.joined.size()));
    if (c.joined.empty()) {
        EXPECT_EQ(messageOf([&] { wq.addForMedium(id, c.medium, c.speed); }), c.error);
        EXPECT_EQ(wq.getRank(id), Queue::kNotQueued);
        return;
    }
    EXPECT_EQ(wq.addForMedium(id, c.medium, c.speed), static_cast<int>(c.joined.size()));
    std::vector<int> in;
    // The set is new, so every line starts empty and a job that joined one stands at rank 0 there.
    // That makes rank 0 equivalent to "joined" in this loop, and matches() is checked in both
    // directions against it.
    for (int w = 0; w < wq.numOfQueues(); w++) {
        if (wq.rankIn(w, id) == 0) in.push_back(w);
        EXPECT_EQ(wq.matches(w, c.medium, c.speed), wq.rankIn(w, id) == 0) << w;
    }
    EXPECT_EQ(in, c.joined);
}

// The cases sit on the edges of the rules: a speed equal to the writer's fits (16 at A), one above
// does not (49 at B). An empty medium counts as CD-R and speed 0 as 1, so an empty medium at 24
// skips A (16) and joins B (48). A speed of -1 is not raised to 1 but refused. The case names
// become part of the test names, so they must be unique and consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Orders, Matching,
    ::testing::Values(
        MatchCase{"CDR24OnlyTheFastWriter", Table::kAB, "CD-R", 24, {1}, nullptr},
        MatchCase{"CDR16Both", Table::kAB, "CD-R", 16, {0, 1}, nullptr},
        MatchCase{"DVDplusR4", Table::kAB, "DVD+R", 4, {1}, nullptr},
        MatchCase{"DVDRAMNowhere", Table::kAB, "DVD-RAM", 4, {}, "No 4x DVD-RAM writer available!"},
        MatchCase{
            "DVDplusR16TooFast", Table::kAB, "DVD+R", 16, {}, "No 16x DVD+R writer available!"},
        MatchCase{"EmptyMediumIsCDR", Table::kAB, "", 24, {1}, nullptr},
        MatchCase{"SpeedZeroIsOne", Table::kAB, "CD-R", 0, {0, 1}, nullptr},
        MatchCase{"EmptyAndZeroTogether", Table::kAB, "", 0, {0, 1}, nullptr},
        MatchCase{"EmptyTooFast", Table::kAB, "", 49, {}, "No 49x CD-R writer available!"},
        MatchCase{"KindNamesAreExact", Table::kAB, "cd-r", 1, {}, "No 1x cd-r writer available!"},
        MatchCase{"UnknownKind", Table::kAB, "BD-R", 1, {}, "No 1x BD-R writer available!"},
        MatchCase{
            "CannotStaysCannot", Table::kAB, "DVD-RAM", -1, {}, "No -1x DVD-RAM writer available!"},
        MatchCase{"CDWithoutGenericDrive", Table::kAB, "CD", 1, {0, 1}, nullptr},
        MatchCase{"CDGoesToTheGenericDrive", Table::kABR, "CD", 1, {2}, nullptr},
        MatchCase{
            "DVDWithAGenericCDReader", Table::kABR, "DVD", 1, {}, "No 1x DVD writer available!"},
        MatchCase{"WritableKindsIgnoreGenericDrives", Table::kABR, "CD-R", 1, {0, 1}, nullptr},
        MatchCase{"DisabledDriveNeverMatches", Table::kABD, "CD", 1, {0, 1}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterQueues, LabelsAreNumberAndDescriptionCutTo27) {
    const WriterSpec longOne{
        12, "/dev/sr1", "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW", {{Device::kCDR, 8}}};
    auto config = configWith({kA, longOne, kD});
    WriterQueues wq(*config);
    EXPECT_EQ(wq.label(0).str(), "1 CD-R");
    // The cut covers the number too: "12 " takes 3 characters, which leaves 24 for the description
    // and ends it in the middle of "DVD-RW".
    EXPECT_EQ(wq.label(1).str(), "12 CD-R, CD-RW, DVD-R, DVD-");
    EXPECT_EQ(wq.label(1).length(), WriterQueues::kLabelLength);
    EXPECT_EQ(wq.label(2).str(), "0 -");
    // Index 3 is one past the last of three writers and yields an empty label rather than an
    // error.
    EXPECT_EQ(wq.label(3).str(), "");

    EXPECT_EQ(wq.addForWriter(7, "12 CD-R, CD-RW, DVD-R, DVD-"), 1);
    EXPECT_EQ(wq.rankIn(1, 7), 0);
    EXPECT_EQ(wq.rankIn(0, 7), Queue::kNotQueued);
    // A writer is found by its cut label, so the full, uncut description is refused although it
    // names the same drive.
    EXPECT_EQ(
        messageOf([&] { wq.addForWriter(8, "12 CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW"); }),
        "Writer \"12 CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW\" not available!");
    // A mere beginning of the label "1 CD-R" is not enough either; the whole label has to match.
    EXPECT_EQ(messageOf([&] { wq.addForWriter(8, "1 CD"); }), "Writer \"1 CD\" not available!");
    EXPECT_EQ(wq.getRank(8), Queue::kNotQueued);
}

// Three writers labelled "1 CD-R", "2 CD-R", "3 CD-R"; the lines are filled in the
// given order, then job 7 takes a writer.
struct TakeCase {
    // Both tables are indexed by writer, with each inner list running from the front of the line
    // to its back. A taken value of -1 means that job 7 was first in no line.
    const char* name;
    std::vector<std::vector<int32_t>> before;
    int taken;
    std::vector<std::vector<int32_t>> after;
};

void PrintTo(const TakeCase& c, std::ostream* os) {
    *os << c.name;
}

class TakeWriter : public ::testing::TestWithParam<TakeCase> {};

TEST_P(TakeWriter, KeepsTheJobOnlyWhereItIsFirst) {
    const TakeCase& c = GetParam();
    // The three writers differ in number so that their labels differ; the lines are filled through
    // those labels, and equal ones could not tell the writers apart.
    const WriterSpec w1{1, "/dev/sr0", "CD-R", {{Device::kCDR, 8}}};
    const WriterSpec w2{2, "/dev/sr1", "CD-R", {{Device::kCDR, 8}}};
    const WriterSpec w3{3, "/dev/sr2", "CD-R", {{Device::kCDR, 8}}};
    auto config = configWith({w1, w2, w3});
    WriterQueues wq(*config);
    for (int w = 0; w < 3; w++)
        for (int32_t id : c.before[static_cast<size_t>(w)]) wq.addForWriter(id, wq.label(w));
    EXPECT_EQ(wq.takeWriter(7), c.taken);
    // The whole lines are compared, not just job 7's rank, so a lost or reordered neighbour fails
    // the case as well.
    for (int w = 0; w < 3; w++) EXPECT_EQ(wq.idsOf(w), c.after[static_cast<size_t>(w)]) << w;
}

// In the second case job 7 is first at writers 0 and 1 and second at 2. It takes 0, the lowest
// index, stays in that line and leaves the other two, giving {7, 2}, {} and {3}. When it is first
// nowhere the result is -1, yet it still leaves the lines it was in, so a caller has to queue it
// again before another try.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeWriter,
    ::testing::Values(
        TakeCase{"SecondInAFirstInB", {{1, 7}, {7}, {}}, 1, {{1}, {7}, {}}},
        TakeCase{"FirstInSeveralTakesTheFirstWriter", {{7, 2}, {7}, {3, 7}}, 0, {{7, 2}, {}, {3}}},
        TakeCase{"FirstOnlyInTheLast", {{1, 7}, {2}, {7}}, 2, {{1}, {2}, {7}}},
        TakeCase{"FirstNowhereLeavesEveryLine", {{1, 7}, {2, 7}, {}}, -1, {{1}, {2}, {}}},
        TakeCase{"NotQueued", {{1}, {2}, {}}, -1, {{1}, {2}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriterQueues, RankIsTheBestOverAllLinesAndRemoveLeavesAll) {
    auto config = configWith({kA, kB});
    WriterQueues wq(*config);
    EXPECT_EQ(wq.getRank(7), Queue::kNotQueued);
    wq.addForWriter(1, wq.label(0));
    wq.addForWriter(2, wq.label(0));
    wq.addForWriter(3, wq.label(1));
    wq.addForMedium(7, "CD-R", 1);  // third at A, second at B
    // Ranks count from 0: job 7 has rank 2 at A and 1 at B, and the smaller one is reported.
    EXPECT_EQ(wq.getRank(7), 1);
    wq.remove(7);
    EXPECT_EQ(wq.getRank(7), Queue::kNotQueued);
    EXPECT_EQ(wq.idsOf(0), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(wq.idsOf(1), (std::vector<int32_t>{3}));

    // A table without writers is valid: the set has no lines, and lookups answer "not queued" or
    // -1 instead of failing.
    auto none = configWith({});
    WriterQueues empty(*none);
    EXPECT_EQ(empty.numOfQueues(), 0);
    EXPECT_EQ(empty.getRank(1), Queue::kNotQueued);
    EXPECT_EQ(empty.takeWriter(1), -1);
}

TEST(WriterQueues, AFullLineLeavesNoHalfJoinedJob) {
    auto config = configWith({kA, kB});
    WriterQueues wq(*config);
    // Only B's line is filled. A's stays empty, so the order below could join A before B turns it
    // away, which is the half-joined state this test rules out. Ids start at 0, so 0 is an
    // ordinary job id here.
    for (int32_t id = 0; id < Queue::kCapacity; id++) wq.addForWriter(id, wq.label(1));
    EXPECT_EQ(messageOf([&] { wq.addForMedium(5000, "CD-R", 1); }),
              "too many users at the same time");
    EXPECT_EQ(wq.rankIn(0, 5000), Queue::kNotQueued);
    EXPECT_EQ(wq.idsOf(1).size(), static_cast<size_t>(Queue::kCapacity));
    // One free place at B is enough for the same order to join both lines.
    wq.remove(0);
    EXPECT_EQ(wq.addForMedium(5000, "CD-R", 1), 2);
}

// A writer with two failed writes in a row is left out of orders that may choose while a
// healthy writer fits; excluded writers (those a failed copy was tried on) never join.
TEST(WriterQueues, SuspectAndExcludedWritersAreLeftOut) {
    auto config = configWith({kA, kB});
    WriterQueues wq(*config);
    // Slot 0 belongs to the writer at index 0, here A. The slots are process-wide and hold the
    // failure marks, so preferred() sees each change without a new set being built.
    WriterSlot& a = WriterSlot::at(0);
    a.noteWrite(false);
    EXPECT_EQ(wq.preferred("CD-R", 1), (std::vector<int>{0, 1})) << "one failure is no mark";
    a.noteWrite(false);
    EXPECT_EQ(wq.preferred("CD-R", 1), (std::vector<int>{1}));
    // The empty list excludes nobody, so it is A's mark alone that keeps job 7 out of that line.
    EXPECT_EQ(wq.addForMedium(7, "CD-R", 1, {}), 1);
    EXPECT_EQ(wq.rankIn(0, 7), Queue::kNotQueued);
    // Where only the suspect writer fits, it is taken all the same.
    EXPECT_EQ(wq.preferred("CD-R", 1, {1}), (std::vector<int>{0}));
    EXPECT_EQ(wq.preferred("CD-R", 32), (std::vector<int>{1}));
    // A single good write removes the mark at once, and the count of failures in a row starts
    // over.
    a.noteWrite(true);
    EXPECT_EQ(wq.preferred("CD-R", 1), (std::vector<int>{0, 1}));
    EXPECT_EQ(wq.preferred("CD-R", 1, {0}), (std::vector<int>{1}));
    // Exclusion is stricter than suspicion: B is the one writer that reaches 32, and with B
    // excluded the order is refused instead of falling back on it.
    EXPECT_EQ(messageOf([&] { wq.addForMedium(8, "CD-R", 32, {1}); }),
              "No 32x CD-R writer available!");

    // A reload clears the marks.
    a.noteWrite(false);
    a.noteWrite(false);
    WriterQueues::rebuild(*config);
    EXPECT_FALSE(a.suspect());
    // Leaves an empty process-wide set behind, so later tests do not meet these writers.
    WriterQueues::rebuild(*configWith({}));
}

class Rebuild : public ::testing::Test {
  protected:
    // GoogleTest runs this even after a fatal assertion in the test body, so the process-wide set
    // is emptied in that case too.
    void TearDown() override { WriterQueues::rebuild(*configWith({})); }
};

TEST_F(Rebuild, ANewWriterTableGivesNewLinesAndAnErrorKeepsTheOld) {
    auto two = configWith({kA, kB});
    auto first = WriterQueues::rebuild(*two);
    EXPECT_EQ(WriterQueues::the(), first);
    EXPECT_EQ(first->numOfQueues(), 2);
    EXPECT_EQ(first->countMatching("CD-R", 32), 1);

    // A reload found a third writer and the administrator raised A to 52.
    WriterSpec fasterA = kA;
    // With A at 52 and B still at 48, an order at 52 shows that the new set uses the new speeds:
    // it can join A's line only.
    fasterA.speeds = {{Device::kCD, 48}, {Device::kCDR, 52}};
    auto three = configWith({fasterA, kB, kR});
    auto second = WriterQueues::rebuild(*three);
    EXPECT_NE(second, first);
    // The replaced set stays usable through the handle held here, and retired() is how its holder
    // can tell that it is no longer in force.
    EXPECT_TRUE(first->retired());
    EXPECT_FALSE(second->retired());
    EXPECT_EQ(WriterQueues::the(), second);
    EXPECT_EQ(second->numOfQueues(), 3);
    EXPECT_EQ(second->addForMedium(9, "CD-R", 52), 1);
    EXPECT_EQ(second->rankIn(0, 9), 0);
    EXPECT_EQ(second->addForMedium(10, "CD", 1), 1);
    EXPECT_EQ(second->rankIn(2, 10), 0);
    EXPECT_EQ(second->label(2).str(), "3 -");

    // A reload that ended in a configuration error keeps the set in force.
    auto broken = configWith({kA});
    // This table has one writer, so installing it by mistake would show up below as a different
    // set and as job 9 missing from its line.
    broken->setFirstError(100, "Cannot autodetect a writer.", "");
    EXPECT_EQ(WriterQueues::rebuild(*broken), second);
    EXPECT_EQ(WriterQueues::the(), second);
    EXPECT_FALSE(second->retired());
    EXPECT_EQ(second->rankIn(0, 9), 0);
}

TEST_F(Rebuild, AJobWaitingInAReplacedSetStopsInsteadOfHanging) {
    auto one = configWith({kA});
    auto old = WriterQueues::rebuild(*one);
    // Job 1 goes in first and is not removed, so job 2 cannot reach the front of the sole writer's
    // line and has to wait.
    old->addForMedium(1, "CD-R", 1);
    old->addForMedium(2, "CD-R", 1);
    ScriptedClient offline(/*connected=*/false);
    std::string failure;
    // The waiter's thread writes failure, and the test reads it only after finishedWithin() has
    // returned true, whose lock orders the two. The waiter is declared last so that it is
    // destroyed first, joining the thread while failure and the client still exist.
    Waiter waiter(offline, [&] { failure = messageOf([&] { reserveDevice(2, offline, *one); }); });
    ASSERT_TRUE(offline.waitForHints(1));  // it waits at rank 1
    // Rebuilding from the very same table still replaces the set, and job 2 is in no line of the
    // new one.
    WriterQueues::rebuild(*one);
    ASSERT_TRUE(waiter.finishedWithin());
    EXPECT_EQ(failure, "Internal error: job 2 is not queued");
    // The failed wait must not leave the writer reserved, or later jobs would find it taken.
    EXPECT_EQ(WriterSlot::at(0).state.load(), SlotState::kFree);
}

}  // namespace
