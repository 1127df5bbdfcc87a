// The crash-restart check at full count.
//
// crash_restart [rounds] [seed]   (default 200 rounds)
//
// Kills the real service with SIGKILL at random moments while a client uploads random trees,
// starts it again on the same tree and checks after each restart that every acknowledged file
// is intact, that no partial file is visible and that the accounting agrees with the spool
// directory (see tests/integration/CrashRestart.h). Prints one line per round and the result;
// exits 1 when a check failed.
#include "tests/integration/CrashRestart.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchSupport.h"

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                             : static_cast<unsigned>(time(nullptr));
    printf("crash_restart: %d rounds, seed %u\n", rounds, seed);
    auto started = bench::Clock::now();
    CrashRestartReport report = runCrashRestart(rounds, seed, [](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    });
    for (const std::string& p : report.problems) printf("PROBLEM %s\n", p.c_str());
    printf(
        "result: %d kills and restarts (%d during an upload's reply wait), %ld uploads "
        "acknowledged, %ld files compared, %zu problems, %.1f s\n",
        report.rounds, report.killsInUpload, report.acknowledged, report.filesChecked,
        report.problems.size(), bench::seconds(bench::Clock::now() - started));
    return report.problems.empty() && report.rounds == rounds ? 0 : 1;
}
