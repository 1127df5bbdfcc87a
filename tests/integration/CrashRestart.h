// The crash-restart check: the real service is killed with SIGKILL at random moments while a
// client uploads random trees into a few spool sessions, and started again on the same tree.
//
// After each restart it checks what a client may rely on:
// - every file the service acknowledged is in its session with all its bytes;
// - no file is visible that holds anything but the whole upload of its name (no partial
//   upload, no upload leftover under the reserved name);
// - each session's info file, the counts getSessionInfo reports and the store's start-up
//   total agree with what the session directories hold.
//
// The integration suite runs it with a few rounds; bench/crash_restart runs the full count.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct CrashRestartReport {
    int rounds = 0;         // kills and restarts done
    int killsInUpload = 0;  // kills that came while the client waited for an upload's reply
    long acknowledged = 0;  // uploads the service acknowledged, over all rounds
    long filesChecked = 0;  // session files compared after the restarts
    std::vector<std::string> problems;  // what did not hold, with the round; empty: all held
};

// Runs the rounds on a fresh tree; seed fixes the trees, the sizes and the kill moments.
// progress, when given, hears one line per round.
CrashRestartReport runCrashRestart(int rounds, unsigned seed,
                                   const std::function<void(const std::string&)>& progress = {});
