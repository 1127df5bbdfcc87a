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
        const FailureBudget::Verdict verdict = budget.record("10.0.0.1", step.right);
        EXPECT_EQ(verdict.wait, milliseconds(step.waitMs)) << "step " << n;
        EXPECT_TRUE(verdict.honoured) << "step " << n;
        if (step.answered) budget.forgive("10.0.0.1");
        n++;
    }
}

TEST_F(FailureBudgetTest, AddressesAreCountedApartAndForgivenOnePerMinute) {
    budget.record("10.0.0.1", false);
    budget.record("10.0.0.1", false);
    budget.record("10.0.0.1", false);
    EXPECT_EQ(budget.record("10.0.0.2", true).wait, milliseconds(0));
    EXPECT_EQ(budget.failures("10.0.0.1"), 3);
    now += seconds(59);
    EXPECT_EQ(budget.failures("10.0.0.1"), 3);
    now += seconds(1);
    EXPECT_EQ(budget.failures("10.0.0.1"), 2);
    now += seconds(120);
    EXPECT_EQ(budget.failures("10.0.0.1"), 0);
    EXPECT_EQ(budget.record("10.0.0.1", true).wait, milliseconds(0));
}

// Beyond the budget, parallel answers of one address count one per 30 seconds: the others
// wait as long and are wrong whatever was typed.
TEST_F(FailureBudgetTest, BeyondTheBudgetOneAnswerPerLongestDelayIsHonoured) {
    for (int i = 0; i < FailureBudget::kBudget; i++) budget.record("10.0.0.1", false);
    struct Answer {
        int advanceMs;
        bool right;
        bool honoured;
    };
    const std::vector<Answer> answers = {
        {0, false, true}, {0, true, false},     {0, false, false},    {29999, true, false},
        {1, true, true},  {1000, false, false}, {29000, false, true}, {0, true, false}};
    int n = 0;
    for (const Answer& a : answers) {
        now += milliseconds(a.advanceMs);
        const FailureBudget::Verdict verdict = budget.record("10.0.0.1", a.right);
        EXPECT_EQ(verdict.wait, FailureBudget::kMaxDelay) << "answer " << n;
        EXPECT_EQ(verdict.honoured, a.honoured) << "answer " << n;
        n++;
    }
    EXPECT_EQ(budget.failures("10.0.0.1"), FailureBudget::kBudget);
    EXPECT_TRUE(budget.record("10.0.0.2", false).honoured);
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
