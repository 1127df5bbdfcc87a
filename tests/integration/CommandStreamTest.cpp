// A seeded stream of random and hostile command lines against the real service: whatever
// the lines do (jobs started and cancelled at once, image downloads cut off, uploads that
// spill into the next line), the service is still up and answering afterwards. Only that
// is asserted; the replies themselves are mostly refusals and are not looked at.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr int kTimeoutMs = 30000;
constexpr int kConnections = 120;
constexpr int kLinesPerConnection = 30;
// After a job command: how long a pause in its lines ends the wait, and the most it waits.
constexpr int kQuietMs = 250;
constexpr auto kDrainLimit = std::chrono::seconds(20);

// Every command word but changePassword: a changed password would cost every later login of
// the stream the failed-login delay.
const char* const kWords[] = {
    "blank",
    "burnCopy",
    "burnSession",
    "client",
    "closeSession",
    "createImage",
    "getSessionInfo",
    "linkFile",
    "linkTrack",
    "list",
    "listProjects",
    "listSessions",
    "listWriters",
    "loadProject",
    "login",
    "mkdir",
    "newAccount",
    "newSession",
    "noop",
    "openSession",
    "putDummy",
    "putFile",
    "putFileContinue",
    "putFileEnd",
    "putFileStart",
    "putTrack",
    "readImage",
    "remove",
    "resetOptions",
    "saveProject",
    "setAcceptKey",
    "setProtocol",
    "stat",
    "system",
    "user",
    "vm",
    "setCopies",
    "setSpeed",
    "setMedium",
    "setWriter",
    "setVolumeID",
    "setBootImage",
    "setProjectInfo",
    "setVerify",
    "setDAO",
    "setUDF",
    "setFormat",
    "setBlankTOC",
    "W1",
    "W2",
    "cancel",
    "setAcceptMedium",
    "setBurnOffline",
};

const std::vector<std::string> kAtoms = {
    "%",
    "%u",
    "%uZZZZ",
    "%00",
    "%FF",
    "%uFFFF",
    "%u0000",
    "..",
    "/",
    "//",
    "a/../b",
    "-1",
    "0",
    "99999999999999999999",
    "-9223372036854775808",
    "9223372036854775807",
    std::string(3000, 'x'),
    "\\",
    "\\_",
    "md5",
    "wav",
    "iso",
    "all",
    "multi",
    "offline",
    "--reserveWriterOffline",
    "%2e%2e",
    "777",
    "0777",
    "abc",
};

// Commands that start or touch a job: sent with a "noop" behind them (which the running job
// takes for a cancel), their lines drained, the connection dropped.
bool startsJob(const std::string& word) {
    return word == "W1" || word == "W2" || word == "cancel" || word == "setAcceptMedium" ||
           word == "burnSession" || word == "createImage" || word == "blank" ||
           word == "burnCopy" || word == "readImage";
}

class Stream {
  public:
    explicit Stream(unsigned seed) : random_(seed) {}

    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random_)];
    }
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    std::string word() { return kWords[number(0, static_cast<int>(std::size(kWords)) - 1)]; }
    std::string argument() {
        std::string a = pick(kAtoms);
        if (chance(0.5)) a += pick(kAtoms);
        return a;
    }
    std::string line(const std::string& first) {
        std::string text = first;
        for (int n = number(0, 6); n > 0; n--) text += " " + argument();
        return text.substr(0, 8190);
    }

  private:
    std::mt19937 random_;
};

// Reads whatever the job sends until it pauses or the limit passes; a closed connection or a
// time-out ends the wait as well.
void drain(CommandClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    try {
        while (std::chrono::steady_clock::now() < deadline && client.hasInput(kQuietMs))
            client.readLine();
    } catch (const Exception&) {
    }
}

// Running and no zombie; the fixture reaps it later.
bool running(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(CommandStream, ServiceSurvivesASeededRandomStream) {
    ASSERT_TRUE(kSigpipeIgnored);
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    addAccountIn(tree, "alice", "secretpw1");

    Stream stream(11);
    const std::vector<int> levels = {1, 2, 3, 4, 6, 99};
    int refused = 0;
    for (int c = 0; c < kConnections && refused == 0; c++) {
        std::unique_ptr<CommandClient> client;
        try {
            client = CommandClient::connect("127.0.0.1", service.port(), kTimeoutMs);
        } catch (const Exception&) {
            refused++;
            break;
        }
        try {
            client->command("setProtocol " + std::to_string(stream.pick(levels)));
            if (stream.chance(0.5)) client->command("login alice secretpw1");
            if (stream.chance(0.7))
                client->command("newSession fz" + std::to_string(stream.number(0, 5)));
            // Every fifth connection downloads an image of a small tree and cuts it off at
            // once; the others run random lines.
            if (c % 5 == 4) {
                client->command("login alice secretpw1");
                client->command("newSession dl" + std::to_string(c % 3));
                client->upload("putFile a.bin 16 644 1700000000", std::string(16, 'D'));
                client->sendLine(stream.line("createImage"));
                client->sendLine("noop");
                drain(*client);
                continue;
            }
            for (int i = 0; i < kLinesPerConnection; i++) {
                const std::string first = stream.word();
                const std::string line = stream.line(first);
                if (startsJob(first)) {
                    client->sendLine(line);
                    client->sendLine("noop");
                    drain(*client);
                    break;
                }
                if (first.rfind("put", 0) == 0)
                    client->upload(line, std::string(16, 'D'));
                else
                    client->command(line);
            }
        } catch (const Exception&) {
            // The service may drop a connection it finds hostile; the next one starts afresh.
        }
    }

    EXPECT_EQ(refused, 0) << "the service stopped taking connections";
    ASSERT_TRUE(running(service.pid())) << "the service ended during the stream";
    auto client = CommandClient::connect("127.0.0.1", service.port(), kTimeoutMs);
    EXPECT_TRUE(client->command("noop").ok);
    EXPECT_TRUE(client->command("login alice secretpw1").ok);
    EXPECT_EQ(service.output().find("sigTermHandler"), std::string::npos);
}

}  // namespace
