// Logged-in clients working in parallel: how many rounds a second the service serves and how
// long one round takes.
//
// login_load_bench [clients] [seconds]   (default 200 clients for 60 s)
//
// Starts the real service (simulation mode, room for every client in maxOpenConnections and
// maxOpenSessions) with one account, then runs that many clients side by side for that long.
// Each repeats a round: connect, setProtocol 4, login, newSession of its own name, a 4 KB
// putFile, listSessions, list /, quit. Prints the rounds, rounds a second, the median and 99th
// percentile of a round, the mean time of each step, the errors, the service's resident memory
// at start and end, the load average, and how many password checks a second the machine could
// do just after the run (the ceiling of the logins a second).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "client/CommandClient.h"
#include "protocol/Accounts.h"
#include "tests/integration/ServerFixture.h"

namespace {

using bench::Clock;
using bench::seconds;

constexpr int kSteps = 8;
const char* const kStepNames[kSteps] = {"connect", "setProtocol",  "login", "newSession",
                                        "putFile", "listSessions", "list",  "quit"};

// Seconds spent in each step, summed over all rounds.
struct StepTimes {
    double seconds[kSteps] = {};
};

void expect(const Reply& reply, const char* finalLine, const char* step) {
    if (reply.finalLine.rfind(finalLine, 0) != 0)
        throw std::runtime_error(std::string(step) + ": " + reply.finalLine);
}

void round(int port, const std::string& session, const std::string& data, StepTimes& times) {
    auto last = Clock::now();
    int step = 0;
    auto done = [&] {
        const auto now = Clock::now();
        times.seconds[step++] += seconds(now - last);
        last = now;
    };
    auto c = CommandClient::connect("127.0.0.1", port, 30000);
    if (c->greeting().finalLine != "OK connected") throw std::runtime_error("greeting");
    done();
    expect(c->command("setProtocol 4"), "OK ", "setProtocol");
    done();
    expect(c->command("login alice alicealice"), "OK LOGIN completed", "login");
    done();
    expect(c->command("newSession " + session), "OK ", "newSession");
    done();
    expect(c->command("putFileStart load.bin"), "OK file created", "putFileStart");
    expect(c->upload("putFileContinue " + std::to_string(data.size()), data), "OK file continued",
           "putFileContinue");
    expect(c->command("putFileEnd 644 1700000000"), "OK file closed", "putFileEnd");
    done();
    expect(c->command("listSessions"), "OK", "listSessions");
    done();
    expect(c->command("list /"), "OK", "list");
    done();
    expect(c->command("quit"), "OK ", "quit");
    done();
}

// Password checks a second with one thread per core for about two seconds: the most logins
// a second this machine could serve at the moment, whatever the service does.
double hashCeiling(const std::string& hash) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<long> checks{0};
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(2);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; i++)
        workers.emplace_back([&] {
            while (Clock::now() < end) {
                if (!Accounts::verifyPassword("alicealice", hash)) std::abort();
                checks++;
            }
        });
    for (auto& t : workers) t.join();
    return static_cast<double>(checks.load()) / seconds(Clock::now() - start);
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int clients = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    TempTree tree("vz-login-load");
    addAccountIn(tree, "alice", "alicealice");
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("maxOpenConnections = " + std::to_string(clients + 10));
    service.addConfigLine("maxOpenSessions = " + std::to_string(clients + 10));
    service.addConfigLine("listenBacklog = " + std::to_string(clients + 10));
    service.start();
    const pid_t pid = service.pid();
    const long rssStart = bench::statusKB(pid, "VmRSS");

    const std::string data(4096, 'x');
    std::mutex resultsLock;
    std::vector<double> rounds;
    std::atomic<int> errors{0};
    std::string firstError;
    StepTimes times;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(runSeconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++)
        threads.emplace_back([&, i] {
            std::vector<double> mine;
            StepTimes myTimes;
            while (Clock::now() < end) {
                const auto begin = Clock::now();
                try {
                    round(service.port(), "load" + std::to_string(i), data, myTimes);
                    mine.push_back(seconds(Clock::now() - begin));
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> guard(resultsLock);
                    if (errors++ == 0) firstError = e.what();
                }
            }
            std::lock_guard<std::mutex> guard(resultsLock);
            rounds.insert(rounds.end(), mine.begin(), mine.end());
            for (int s = 0; s < kSteps; s++) times.seconds[s] += myTimes.seconds[s];
        });
    for (auto& t : threads) t.join();
    const double elapsed = seconds(Clock::now() - start);
    const long rssEnd = bench::statusKB(pid, "VmRSS");
    const double ceiling = hashCeiling(Accounts::hashPassword("alicealice"));

    std::sort(rounds.begin(), rounds.end());
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    printf("%d clients for %.1f s: %zu rounds (%.1f/s), p50 %.3f s, p99 %.3f s, %d errors\n",
           clients, elapsed, rounds.size(), static_cast<double>(rounds.size()) / elapsed,
           percentile(rounds, 0.50), percentile(rounds, 0.99), errors.load());
    if (errors.load() > 0) printf("first error: %s\n", firstError.c_str());
    printf("mean seconds per step:");
    for (int s = 0; s < kSteps; s++)
        printf(" %s %.3f", kStepNames[s],
               rounds.empty() ? 0.0 : times.seconds[s] / static_cast<double>(rounds.size()));
    printf("\n");
    printf("service VmRSS %ld kB at start, %ld kB at end\n", rssStart, rssEnd);
    printf("load average %.2f %.2f %.2f on %u cores\n", load[0], load[1], load[2],
           std::thread::hardware_concurrency());
    printf("password checks a second on every core just after the run: %.1f\n", ceiling);
    service.stop(SIGTERM);
    return errors.load() == 0 ? 0 : 1;
}
