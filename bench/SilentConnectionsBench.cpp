// What silent connections and idle sessions cost the service, with its default limits.
//
// silent_connections_bench [connections] [byte]   (default 1000)
//
// Starts the real service (simulation mode, default maxConnectionThreads and
// maxOpenConnections), opens that many TCP connections that never send a byte (with
// "byte": that send one byte and then nothing), then times
// a new client from its connect to the reply of "noop" (the goal: within 3 s), and prints
// the service's resident memory (VmRSS, VmHWM) and thread count at start, with the silent
// connections held, and with ten idle command sessions (the default maxOpenConnections).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

void printMemory(const char* when, pid_t pid) {
    printf("%-34s VmRSS %6ld kB  VmHWM %6ld kB  threads %ld\n", when, bench::statusKB(pid, "VmRSS"),
           bench::statusKB(pid, "VmHWM"), bench::statusKB(pid, "Threads"));
}

// Seconds from the connect to the reply of "noop".
double timeNewClient(int port) {
    auto start = bench::Clock::now();
    auto client = CommandClient::connect("127.0.0.1", port, 10000);
    if (client->greeting().finalLine != "OK connected" ||
        client->command("noop").finalLine != "OK ")
        throw std::runtime_error("the new client was not served");
    return bench::seconds(bench::Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const bool oneByte = argc > 2 && std::string(argv[2]) == "byte";
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    TempTree tree("vz-silent");
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    const pid_t pid = service.pid();
    printMemory("started:", pid);

    std::vector<int> silent;
    for (int i = 0; i < count; i++) {
        silent.push_back(connectToLoopback(service.port()));
        if (oneByte && write(silent.back(), "X", 1) != 1) throw std::runtime_error("write failed");
        // The listening queue is short: a burst faster than the accepts waits for SYN retries.
        if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printMemory(("with " + std::to_string(count) + " silent connections:").c_str(), pid);
    double served = timeNewClient(service.port());
    printf("new client served in %.3f s with %d silent connections (goal: below 3 s)\n", served,
           count);
    for (int fd : silent) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printMemory("silent connections closed:", pid);

    std::vector<std::unique_ptr<CommandClient>> idle;
    for (int i = 0; i < 10; i++) {
        idle.push_back(CommandClient::connect("127.0.0.1", service.port(), 10000));
        idle.back()->command("noop");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printMemory("with 10 idle command sessions:", pid);
    idle.clear();
    service.stop(SIGTERM);
    return served < 3.0 ? 0 : 1;
}
