// A few rounds of the crash-restart check (bench/crash_restart runs the full count): the
// service killed with SIGKILL while uploading random trees keeps every acknowledged file,
// shows no partial one, and its accounting agrees with the spool directory after a restart.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/CrashRestart.h"

namespace {

TEST(CrashRestart, KilledUploadsKeepAcknowledgedFilesAndTheAccounting) {
    CrashRestartReport report = runCrashRestart(5, 20261221);
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    EXPECT_TRUE(report.problems.empty()) << problems;
    EXPECT_EQ(report.rounds, 5);
    EXPECT_GT(report.acknowledged, 0);
    EXPECT_GT(report.filesChecked, 0);
}

}  // namespace
