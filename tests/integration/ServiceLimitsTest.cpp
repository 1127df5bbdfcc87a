// What one anonymous client on the network can hold of the real service: idle command
// sessions, sessions that only send keep-alives, the places of one address, silent
// connections, unfinished HTTP requests and connection threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

// Initialised before main runs, so writing to a connection the service has closed gives an error
// instead of ending the test program. Started programs inherit the ignored signal.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr int kTimeoutMs = 20000;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A service in simulation mode (a configuration without writers refuses clients).
struct Service {
    TempTree tree;
    // Declared after tree because it keeps a reference to it. Destruction runs in reverse, so the
    // service is killed and its output checked while the tree still exists.
    ServiceProcess process{tree};
    explicit Service(const std::vector<std::string>& lines) {
        process.useSimulation();
        for (const auto& line : lines) process.addConfigLine(line);
        // Configuration lines added after this call would have no effect on the running service.
        process.start();
    }
    std::unique_ptr<CommandClient> connect(int timeoutMs = kTimeoutMs) {
        return CommandClient::connect("127.0.0.1", process.port(), timeoutMs);
    }
};

// A command session from the given loopback address (the service listens on all of them).
std::unique_ptr<CommandClient> connectFrom(const std::string& source, int port, Reply& greeting) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, "XELP\n", 5, MSG_NOSIGNAL) != 5) {
        close(fd);
        throw std::runtime_error("connect from " + source + " failed");
    }
    auto client = std::make_unique<CommandClient>(fd, kTimeoutMs);
    greeting = client->readReply();
    return client;
}

// Connects until the service admits the client ("OK connected") or the limit passes; the
// refused attempts each wait for a place first. Null when it was never admitted.
std::unique_ptr<CommandClient> admittedWithin(
    const std::function<std::unique_ptr<CommandClient>(Reply&)>& attempt,
    std::chrono::seconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        Reply greeting;
        auto client = attempt(greeting);
        if (greeting.finalLine == "OK connected") return client;
    }
    return nullptr;
}

// Sends one command every 300 ms on its own thread until stopped or the session ends.
class KeepAlive {
  public:
    KeepAlive(std::unique_ptr<CommandClient> client, std::string command)
        : client_(std::move(client)), thread_([this, command] {
              try {
                  while (!stop_.load()) {
                      if (client_->command(command).finalLine != "OK ") break;
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  }
              } catch (const Exception&) {
              }
              ended_.store(true);
          }) {}
    ~KeepAlive() { stop(); }
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    // Waits up to limit for the session to end.
    bool endsWithin(std::chrono::seconds limit) const {
        const Clock::time_point deadline = Clock::now() + limit;
        while (!ended_.load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ended_.load();
    }
    // Stops the keep-alives; the session itself stays.
    CommandClient& stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return *client_;
    }
    bool ended() const { return ended_.load(); }

  private:
    std::unique_ptr<CommandClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(ServiceLimits, IdleCommandSessionsGiveTheirPlacesToANewClient) {
    Service service({"maxIdleSeconds = 2"});
    std::vector<std::unique_ptr<CommandClient>> idle;
    for (int i = 0; i < 10; i++) {  // as many as maxOpenConnections allows
        idle.push_back(service.connect());
        ASSERT_EQ(idle.back()->greeting().finalLine, "OK connected");
    }
    // All places are taken at this point, so the newcomer depends on the 2-second idle limit; the
    // default timeout of 20 seconds leaves ample room for that.
    auto newcomer = service.connect();
    EXPECT_EQ(newcomer->greeting().finalLine, "OK connected");
    EXPECT_EQ(newcomer->command("noop").finalLine, "OK ");
    // Each old session must really be gone, which shows that the newcomer did not just get an
    // extra place.
    for (auto& client : idle) EXPECT_THROW(client->readLine(), Exception);
    EXPECT_TRUE(service.process.waitForOutput("idle for 2 seconds: session ended"));
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, SessionsWithoutWorkGiveWayToAWaitingClientAfterTheGraceTime) {
    Service service({"maxOpenConnections = 2", "loginGraceSeconds = 2"});
    addAccountIn(service.tree, "carol", "carolpass1");
    auto silent = service.connect();  // XELP and nothing more
    ASSERT_EQ(silent->greeting().finalLine, "OK connected");
    auto chatty = service.connect();
    ASSERT_EQ(chatty->greeting().finalLine, "OK connected");
    KeepAlive noops(std::move(chatty), "noop");

    // Each newcomer takes the place of one of them; neither newcomer is closed for the other.
    auto attempt = [&](Reply& greeting) {
        auto client = service.connect();
        greeting = client->greeting();
        return client;
    };
    auto first = admittedWithin(attempt, std::chrono::seconds(60));
    ASSERT_TRUE(first);
    ASSERT_TRUE(service.process.waitForOutput(" seconds without work: its place goes to"));
    ASSERT_EQ(first->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(first->command("login carol carolpass1").finalLine, "OK LOGIN completed");
    auto second = admittedWithin(attempt, std::chrono::seconds(60));
    ASSERT_TRUE(second);

    EXPECT_THROW(silent->readLine(), Exception);
    EXPECT_TRUE(noops.endsWithin(std::chrono::seconds(30)));
    EXPECT_EQ(first->command("noop").finalLine, "OK ");
    EXPECT_EQ(second->command("noop").finalLine, "OK ");
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, ASessionThatWorksIsNeverClosedForAnother) {
    Service service({"maxOpenConnections = 2", "loginGraceSeconds = 1"});
    addAccountIn(service.tree, "carol", "carolpass1");
    auto worker = service.connect();
    ASSERT_EQ(worker->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(worker->command("login carol carolpass1").finalLine, "OK LOGIN completed");
    ASSERT_EQ(worker->command("newSession").finalLine, "OK ");
    auto anonymous = service.connect();  // works without login: it has a spool session
    ASSERT_EQ(anonymous->command("newSession").finalLine, "OK ");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both are past the grace time

    auto late = service.connect();
    EXPECT_EQ(late->greeting().finalLine, "ERR 2 users (the maximum) are already connected");
    EXPECT_EQ(worker->command("listSessions").finalLine, "OK ");
    EXPECT_EQ(anonymous->command("noop").finalLine, "OK ");
    EXPECT_EQ(service.process.output().find("seconds without work"), std::string::npos);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, KeepAlivesDoNotHoldOffTheIdleLimit) {
    Service service({"maxIdleSeconds = 2"});
    std::vector<std::unique_ptr<KeepAlive>> keepAlives;
    for (const char* command : {"noop", "vm", "user", "system"})
        keepAlives.push_back(std::make_unique<KeepAlive>(service.connect(), command));
    KeepAlive working(service.connect(), "resetOptions");

    for (size_t i = 0; i < keepAlives.size(); i++)
        EXPECT_TRUE(keepAlives[i]->endsWithin(std::chrono::seconds(30))) << i;
    EXPECT_TRUE(service.process.waitForOutput("idle for 2 seconds: session ended"));
    EXPECT_FALSE(working.ended());
    EXPECT_EQ(working.stop().command("noop").finalLine, "OK ");
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, OneAddressHoldsAtMostItsShareOfThePlaces) {
    Service service({"maxConnectionsPerAddress = 1", "loginGraceSeconds = 2"});
    addAccountIn(service.tree, "carol", "carolpass1");
    const int port = service.process.port();
    Reply greeting;
    auto worker = connectFrom("127.0.0.1", port, greeting);
    ASSERT_EQ(greeting.finalLine, "OK connected");
    ASSERT_EQ(worker->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(worker->command("login carol carolpass1").finalLine, "OK LOGIN completed");

    // The place of 127.0.0.1 works: a second client from there is refused after the wait.
    auto refused = connectFrom("127.0.0.1", port, greeting);
    EXPECT_EQ(greeting.finalLine,
              "ERR 1 connections (the maximum) from 127.0.0.1 are already open");
    EXPECT_THROW(refused->readLine(), Exception);

    // Another address has its own place; its idle session gives way to one of its own.
    auto idle = connectFrom("127.0.0.2", port, greeting);
    ASSERT_EQ(greeting.finalLine, "OK connected");
    auto next = admittedWithin([&](Reply& reply) { return connectFrom("127.0.0.2", port, reply); },
                               std::chrono::seconds(60));
    ASSERT_TRUE(next);
    EXPECT_THROW(idle->readLine(), Exception);
    EXPECT_EQ(worker->command("noop").finalLine, "OK ");
    EXPECT_EQ(next->command("noop").finalLine, "OK ");
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, SilentConnectionsDoNotKeepANewClientOut) {
    Service service({"maxConnectionThreads = 20"});
    std::vector<int> silent;
    for (int i = 0; i < 200; i++) {
        silent.push_back(connectToLoopback(service.process.port()));
        // The listening queue is short: a burst faster than the accepts waits for SYN retries.
        if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    auto start = Clock::now();
    // Three seconds instead of the usual twenty: a service that kept the newcomer waiting behind
    // the silent connections would fail here.
    auto client = service.connect(3000);
    EXPECT_EQ(client->greeting().finalLine, "OK connected");
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(client->command("noop").finalLine, "OK ");

    // Beyond the bound the silent ones were closed: at most 19 still hold a thread.
    std::vector<pollfd> ends;
    for (int fd : silent) ends.push_back({fd, POLLIN, 0});
    // Gives closes still under way time to arrive, since the poll below takes a single snapshot
    // without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_GE(poll(ends.data(), ends.size(), 0), 0);
    int open = 0;
    // A close by the peer sets an event, so no events means the connection is still open. With 20
    // threads and one serving the new client, 19 remain for the silent ones.
    for (const pollfd& end : ends) open += end.revents == 0 ? 1 : 0;
    EXPECT_LE(open, 19);
    for (int fd : silent) close(fd);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ServiceLimits, ConnectionsBeyondTheBoundAreClosedAtOnceAndLoggedOnceASecond) {
    // The session limit is raised to 100 so that the 20 threads are the bound that is reached
    // first.
    Service service({"maxConnectionThreads = 20", "maxOpenConnections = 100"});
    std::vector<std::unique_ptr<CommandClient>> busy;
    for (int i = 0; i < 20; i++) {
        busy.push_back(service.connect());
        ASSERT_EQ(busy.back()->greeting().finalLine, "OK connected");
    }
    auto start = Clock::now();
    for (int i = 0; i < 200; i++) {
        Connection refused(service.process.port());
        auto waitStart = Clock::now();
        // readAll returns an empty string both for a close and for its 5-second timeout. The time
        // check that follows tells them apart.
        EXPECT_EQ(refused.readAll(std::chrono::seconds(5)), "");
        ASSERT_LT(secondsSince(waitStart), 4.0) << "connection " << i << " was not closed";
    }
    const double seconds = secondsSince(start);
    // The log can lag behind the closed connections, so the message is awaited before the lines
    // are counted.
    ASSERT_TRUE(service.process.waitForOutput("connection refused: 20 connection threads"));
    size_t lines = count(service.process.output(), "connection refused: ");
    EXPECT_GE(lines, 1u);
    // One line a second, with allowance for the partial seconds at both ends: a loop of 0.4
    // seconds may log 2 lines, one of 3.7 seconds 5.
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);
    // The sessions that hold the threads go on.
    for (auto& client : busy) EXPECT_EQ(client->command("noop").finalLine, "OK ");
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// A connection that sends an HTTP request line and one header line, and never the empty
// line that ends the headers.
int unfinishedRequest(int port) {
    const int fd = connectToLoopback(port);
    const std::string start = "GET /status.html HTTP/1.0\r\nHost: slow.example\r\n";
    if (write(fd, start.data(), start.size()) != static_cast<ssize_t>(start.size()))
        throw std::runtime_error("cannot send the request line");
    return fd;
}

// True when the service ends the connection within the limit (what it sends is dropped).
bool closedByService(int fd, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char bytes[4096];
            if (read(fd, bytes, sizeof bytes) <= 0) return true;
        }
    } while (Clock::now() < deadline);
    return false;
}

// Connections whose request line arrived but whose headers never end hold a thread only
// while nobody else needs it: at the bound the oldest gives its thread to a new client.
TEST(ServiceLimits, UnfinishedHttpRequestsGiveTheirThreadsToANewClient) {
    // A header limit far beyond the test: only the bound makes room.
    Service service({"maxConnectionThreads = 4", "httpHeaderSeconds = 3600"});
    std::vector<int> slow;
    for (int i = 0; i < 4; i++) slow.push_back(unfinishedRequest(service.process.port()));
    // Every one of them is past its first line and reading its headers.
    for (int i = 0; i < 400 && count(service.process.output(), "HTTPServer::run() start") < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(count(service.process.output(), "HTTPServer::run() start"), 4u);

    auto client = service.connect();
    EXPECT_EQ(client->greeting().finalLine, "OK connected");
    EXPECT_EQ(client->command("noop").finalLine, "OK ");
    EXPECT_TRUE(closedByService(slow[0], std::chrono::seconds(20))) << "the oldest gave way";
    for (size_t i = 1; i < slow.size(); i++)
        EXPECT_FALSE(closedByService(slow[i], std::chrono::seconds(0)));
    for (int fd : slow) close(fd);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// The headers of a request must follow its request line within httpHeaderSeconds.
TEST(ServiceLimits, HttpHeadersMustArriveWithinTheHeaderLimit) {
    Service service({"maxConnectionThreads = 4", "httpHeaderSeconds = 1"});
    std::vector<int> slow;
    for (int i = 0; i < 3; i++) slow.push_back(unfinishedRequest(service.process.port()));
    for (int fd : slow) {
        EXPECT_TRUE(closedByService(fd, std::chrono::seconds(60)));
        close(fd);
    }
    // A whole request is answered as before.
    Connection page(service.process.port());
    page.send("GET /status.json HTTP/1.0\r\nHost: a\r\n\r\n");
    EXPECT_EQ(page.readAll().rfind("HTTP/1.0 200 ", 0), 0u);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// The queue of the service port, as ss reports it (Send-Q of a listening socket).
TEST(ServiceLimits, ListenBacklogSetsTheQueueOfTheServicePort) {
    // The first case adds no line and so checks the default of 5. Each case starts its own service
    // in a new tree.
    for (const auto& [lines, queue] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{}, 5}, {{"listenBacklog = 64"}, 64}}) {
        Service service(lines);
        std::string out;
        ASSERT_EQ(runProgram({"/usr/bin/ss", "-ltnH",
                              "sport = :" + std::to_string(service.process.port())},
                             "", out),
                  0);
        std::istringstream fields(out);
        std::string state;
        // If ss lists no socket, both numbers stay -1 and the comparison fails. A line starting
        // "LISTEN 0 64" gives sendQueue 64.
        int received = -1, sendQueue = -1;
        fields >> state >> received >> sendQueue;
        EXPECT_EQ(sendQueue, queue) << out;
    }
}

}  // namespace
