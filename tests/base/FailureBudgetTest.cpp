#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/FailureBudget.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FailureBudgetTest : public ::testing::Test {
  protected:
    FailureBudget::Clock::time_point now{seconds(1000)};
    FailureBudget budget{[this] { return now; }};
};

struct Step {
    int advanceSeconds;  // before the answer
    bool right;
    int waitMs;             // what the answer waits
    bool answered = false;  // a right answer given after its wait: the caller forgives
};

// One address's answers in order, the clock stepped between them.
TEST_F(FailureBudgetTest, WaitsFollowTheFailuresOnRecord) {
    const std::vector<Step> steps = {
        {0, true, 0},           // nothing on record: a right answer at once
        {0, false, 1000},       // the first failure
        {0, false, 2000},       // doubled
        {0, true, 4000},        // a right answer waits what a third failure would
        {0, true, 4000, true},  // and leaves the record until it is answered
        {0, true, 0},           // which cleared it
        {0, false, 1000},      {0, false, 2000},   {0, false, 4000},
        {0, false, 8000},      {0, false, 16000},  {0, false, 30000},  // at most 30 s
        {0, false, 30000},     {0, false, 30000},  {0, false, 30000},
        {0, false, 30000},     {0, false, 30000},  // the tenth and beyond the budget
        {59, false, 30000},  // a failure beyond the budget starts the minute again
        {59, false, 30000},    {60, false, 30000},  // one forgiven (9), then counted again (10)
        {180, false, 30000},                        // three forgiven (7), counted (8)
        {600, false, 1000},                         // all forgiven: the first failure again
    };
    int n = 0;
    for (const Step& step : steps) {
        now += seconds(step.advanceSeconds);
        EXPECT_EQ(budget.record("10.0.0.1", step.right), milliseconds(step.waitMs)) << "step " << n;
        if (step.answered) budget.forgive("10.0.0.1");
        n++;
    }
}

TEST_F(FailureBudgetTest, AddressesAreCountedApartAndForgivenOnePerMinute) {
    budget.record("10.0.0.1", false);
    budget.record("10.0.0.1", false);
    budget.record("10.0.0.1", false);
    EXPECT_EQ(budget.record("10.0.0.2", true), milliseconds(0));
    EXPECT_EQ(budget.failures("10.0.0.1"), 3);
    now += seconds(59);
    EXPECT_EQ(budget.failures("10.0.0.1"), 3);
    now += seconds(1);
    EXPECT_EQ(budget.failures("10.0.0.1"), 2);
    now += seconds(120);
    EXPECT_EQ(budget.failures("10.0.0.1"), 0);
    EXPECT_EQ(budget.record("10.0.0.1", true), milliseconds(0));
}

// A full table makes room for a new address: forgiven records go first, then the one
// recorded longest ago, never the others.
TEST_F(FailureBudgetTest, FullTableDropsTheOldestRecord) {
    budget.record("old", false);
    now += seconds(1);
    for (size_t i = 1; i < FailureBudget::kMaxAddresses; i++)
        budget.record("10.1." + std::to_string(i), false);
    budget.record("new", false);
    EXPECT_EQ(budget.failures("old"), 0);
    EXPECT_EQ(budget.failures("new"), 1);
    EXPECT_EQ(budget.failures("10.1.1"), 1);
    EXPECT_EQ(budget.failures("10.1." + std::to_string(FailureBudget::kMaxAddresses - 1)), 1);
}

}  // namespace
