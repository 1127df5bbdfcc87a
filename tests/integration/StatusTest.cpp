// The status side of the real service: the status port's redirect, "/status.json" against
// the writers and sessions it describes (a burn waiting for its medium, the deadline of each
// copy's wait, a burn writing, the history of burns made before), and HTTPS on the service
// port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

using nlohmann::json;

// Drives a real service process over TCP and compares what it reports with what the test has just
// made it do. The fixture starts the service in a temporary tree, command clients create sessions
// and burns, the simdrive program changes the media of the simulated drive, and the JSON document
// is then fetched and checked. Most state lives in the service, so the order of the steps decides
// the expected counts. SIGPIPE is ignored during static initialisation, before a test runs,
// because a write to a connection the service has closed would otherwise kill the test program.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Blanks inside the argument travel as %20, so it reads "1 CD-R, CD-RW"; the part after the number
// is the description the JSON gives for writers[0].
const char* const kCdWriter = "setWriter 1%20CD-R,%20CD-RW";

std::string bodyOf(const std::string& answer) {
    // The first blank line ends the headers, and the 4 skips its "\r\n\r\n"; an answer without one
    // yields an empty body.
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Opens a new connection for every request, which the numbered log lines in the redirect test rely
// on.
std::string get(int port, const std::string& request) {
    Connection c(port);
    c.send(request);
    return c.readAll();
}

// The checks are EXPECT because ASSERT needs a void function. After a bad answer the parse still
// runs, and it throws if the body is not JSON.
json statusJson(int port) {
    const std::string answer = get(port, "GET /status.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    return json::parse(bodyOf(answer));
}

class StatusService : public ::testing::Test {
  protected:
    // Configuration lines have to be added before the process starts. A failing ASSERT leaves this
    // method but not the calling test.
    void start(const std::vector<std::string>& config = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        // Waiting for the writer count keeps the tests from asking for writers before the service
        // has reported them.
        ASSERT_TRUE(service_->waitForOutput("writers = 2"));
    }

    void simdrive(const std::vector<std::string>& args) { simdriveIn(tree_, args); }

    // A connection at protocol level 4 with an open session holding one file, its writer the
    // CD-RW writer.
    std::unique_ptr<CommandClient> session(const std::string& user, size_t size = 5) {
        // The steps build on each other: user before session, session before writer and file. The
        // caller must keep the returned client, as the tests count its connection as open.
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(c->command("user 1000 " + user).finalLine, "OK ");
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command(kCdWriter).finalLine, "OK ");
        const std::string data(size, 'x');
        EXPECT_EQ(c->command("putFileStart a.dat").finalLine, "OK file created");
        // The command announces the byte count that follows, "putFileContinue 5" for the default
        // size, so both are taken from the same string.
        EXPECT_EQ(c->upload("putFileContinue " + std::to_string(data.size()), data).finalLine,
                  "OK file continued");
        EXPECT_EQ(c->command("putFileEnd 644 1700000000").finalLine, "OK file closed");
        return c;
    }

    // Polls the JSON until the check holds (or a limit passes); the last document.
    json waitForJson(const std::function<bool(const json&)>& check) {
        json status;
        // 200 rounds with a pause of 50 ms give at least 10 seconds before giving up.
        for (int i = 0; i < 200; i++) {
            status = statusJson(service_->port());
            if (check(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Running out of time is not reported here, so callers have to check the returned document
        // again.
        return status;
    }

    // Declared before the service, so the tree is destroyed after the process object that was
    // given it.
    TempTree tree_{"vzstatus-it"};
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(StatusService, TheStatusPortRedirectsToTheStatusPage) {
    const int statusPort = freePort();
    start({"statusPortNo = " + std::to_string(statusPort), "debug = StatusServer"});
    // The status server binds its port in its own thread, after the service is ready.
    for (int i = 0; i < 1000 && listeningAddress(statusPort).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string location =
        "\r\nLocation: http://burner.example.org:" + std::to_string(service_->port()) +
        "/status.html\r\n";
    for (const char* request : {"GET / HTTP/1.0\r\nHost: burner.example.org\r\n\r\n",
                                "GET /x.html HTTP/1.1\r\nHost: burner.example.org:80\r\n\r\n"}) {
        const std::string answer = get(statusPort, request);
        EXPECT_EQ(answer.rfind("HTTP/1.0 301 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(location), std::string::npos) << answer;
    }
    // A malformed request ends its connection only.
    EXPECT_EQ(get(statusPort, "\r\n"), "");
    EXPECT_EQ(get(statusPort, "GET / HTTP/1.0\r\nHost: h\r\n\r\n").rfind("HTTP/1.0 301 ", 0), 0u);
    EXPECT_TRUE(service_->waitForOutput("StatusServer started"));
    EXPECT_TRUE(service_->waitForOutput("StatusServer Status-Request 2 terminated"));
    EXPECT_TRUE(service_->waitForOutput("StatusServer Exception: "));
    EXPECT_TRUE(service_->waitForOutput("StatusServer Status-Request 4 terminated"));
    // No access log line for this port.
    EXPECT_EQ(service_->output().find("\"GET /x.html HTTP/1.1\""), std::string::npos);
    // Without a Host header: the address the visitor reached; a bracketed IPv6 host whole.
    // A Host that is not a host name or address with an optional port is not named: the
    // Location would send the visitor elsewhere.
    ASSERT_EQ(listeningAddress(statusPort), "0.0.0.0")
        << "the status port listens on all addresses";
    const std::string mainPort = std::to_string(service_->port());
    struct Case {
        const char* address;
        const char* request;
        const char* location;
    };
    for (const Case& c :
         {Case{"127.0.0.1", "GET / HTTP/1.0\r\n\r\n", "http://127.0.0.1:"},
          Case{"127.0.0.2", "GET / HTTP/1.0\r\n\r\n", "http://127.0.0.2:"},
          Case{"127.0.0.1", "GET / HTTP/1.0\r\nHost: [::1]:8080\r\n\r\n", "http://[::1]:"},
          Case{"127.0.0.1", "GET / HTTP/1.0\r\nHost: evil.example/x?\r\n\r\n", "http://127.0.0.1:"},
          Case{"127.0.0.1", "GET / HTTP/1.0\r\nHost: a@evil.example\r\n\r\n", "http://127.0.0.1:"},
          Case{"127.0.0.1", "GET / HTTP/1.0\r\nHost: evil.example#\r\n\r\n", "http://127.0.0.1:"},
          Case{"127.0.0.2", "GET / HTTP/1.0\r\nHost: [::1]/evil.example\r\n\r\n",
               "http://127.0.0.2:"}}) {
        Connection connection(c.address, statusPort);
        connection.send(c.request);
        const std::string answer = connection.readAll();
        EXPECT_NE(
            answer.find(std::string("\r\nLocation: ") + c.location + mainPort + "/status.html\r\n"),
            std::string::npos)
            << c.address << " " << c.request << "\n"
            << answer;
        EXPECT_EQ(answer.find("evil"), std::string::npos) << answer;
    }
}

TEST_F(StatusService, JsonFollowsAWaitingBurnAndTheHistory) {
    start({"maxOpenSessions = 4", "historyLength = 5"});
    json idle = statusJson(service_->port());
    ASSERT_EQ(idle["writers"].size(), 2u);
    EXPECT_EQ(idle["writers"][0]["state"], "free");
    EXPECT_EQ(idle["writers"][0]["description"], "CD-R, CD-RW");
    EXPECT_EQ(idle["sessions"], json({{"open", 0}, {"max", 4}, {"waiting", 0}}));
    EXPECT_EQ(idle["connections"]["open"], 0);
    EXPECT_EQ(idle["history"]["rows"], json::array());
    EXPECT_EQ(idle["spool"]["projects"], 0);

    // A finished burn enters the history.
    auto first = session("ann");
    ASSERT_EQ(first->command("burnSession").finalLine, "OK cdrecord success");
    // A burn that waits for its medium holds the writer for its connection.
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    auto waiting = session("bob");
    waiting->sendLine("burnSession");
    for (std::string line = waiting->readLine(); line != "HINT writer reserved";
         line = waiting->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;

    json status = statusJson(service_->port());
    const json& writer = status["writers"][0];
    EXPECT_EQ(writer["state"], "reserved");
    EXPECT_EQ(writer["job"]["user"], "bob");
    EXPECT_EQ(writer["job"]["host"], "127.0.0.1");
    EXPECT_GT(writer["job"]["secondsLeft"].get<int>(), 0);
    ASSERT_TRUE(writer["job"].contains("id"));
    EXPECT_EQ(status["queues"][0]["jobs"], json::array({writer["job"]["id"]}));
    EXPECT_EQ(status["writers"][1]["state"], "free");
    EXPECT_EQ(status["connections"]["open"], 2);
    EXPECT_EQ(status["sessions"]["open"], 1) << "ann's burnt session is closed, bob's open";
    EXPECT_EQ(status["spool"]["projects"], 2);
    ASSERT_EQ(status["history"]["rows"].size(), 1u);
    EXPECT_EQ(status["history"]["rows"][0]["user"], "ann@127.0.0.1");
    EXPECT_EQ(status["history"]["rows"][0]["result"], "OK");
    EXPECT_EQ(status["history"]["successesSinceStart"], 1);

    // Given a medium at last (the drive feeds itself one at the service's next look), the burn
    // writes and ends; the writer is free again.
    simdrive({"feed", "cdrw", "CD-R"});
    EXPECT_EQ(waiting->readReply().finalLine, "OK cdrecord success");
    status = waitForJson([](const json& s) { return s["writers"][0]["state"] == "free"; });
    EXPECT_EQ(status["writers"][0]["state"], "free");
    EXPECT_EQ(status["queues"][0]["jobs"], json::array());
    EXPECT_EQ(status["history"]["rows"][0]["user"], "bob@127.0.0.1");
    EXPECT_EQ(status["history"]["lastRow"], 2);
}

// A logged-in user's burn is shown under the account, as the history file records it and as
// the rows read back from it after a restart show it; not as the client's own user name.
TEST_F(StatusService, TheHistoryNamesTheAccountOfALoggedInUser) {
    addAccountIn(tree_, "alice", "alicealice");
    start();
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(c->command("user 0 root").finalLine, "OK ");
    ASSERT_EQ(c->command("login alice alicealice").finalLine, "OK LOGIN completed");
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    ASSERT_EQ(c->command(kCdWriter).finalLine, "OK ");
    ASSERT_EQ(c->command("putFileStart a.dat").finalLine, "OK file created");
    ASSERT_EQ(c->upload("putFileContinue 5", "xxxxx").finalLine, "OK file continued");
    ASSERT_EQ(c->command("putFileEnd 644 1700000000").finalLine, "OK file closed");
    ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");

    const json status = statusJson(service_->port());
    ASSERT_EQ(status["history"]["rows"].size(), 1u);
    EXPECT_EQ(status["history"]["rows"][0]["user"], "alice");
    EXPECT_NE(readFile(tree_.sub("log/sessions")).find(" alice "), std::string::npos);
}

// The second copy of an order waits for its medium as long as the first did: its deadline
// counts from its own wait, not from the reservation.
TEST_F(StatusService, EachCopyWaitsForItsMediumUntilItsOwnDeadline) {
    start({"waitForCD = 10"});
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    auto c = session("dora");
    ASSERT_EQ(c->command("setCopies 2").finalLine, "OK ");
    c->sendLine("burnSession");
    auto waitForReservedHint = [&c] {
        for (std::string line = c->readLine(); line != "HINT writer reserved"; line = c->readLine())
            ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    };
    waitForReservedHint();
    // The first medium comes some seconds after the reservation.
    const time_t reservedBy = time(nullptr);
    while (time(nullptr) < reservedBy + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const time_t inserted = time(nullptr);
    simdrive({"insert", "cdrw", "CD-R"});
    waitForReservedHint();  // the second copy's wait, its tray left empty

    const json writer = statusJson(service_->port())["writers"][0];
    ASSERT_EQ(writer["state"], "reserved") << writer.dump();
    EXPECT_GE(writer["job"]["deadline"].get<time_t>(), inserted + 10 * 60) << writer.dump();
    simdrive({"remove", "cdrw"});  // the first copy, from the open tray
    simdrive({"insert", "cdrw", "CD-R"});
    EXPECT_EQ(c->readReply().finalLine, "OK cdrecord success");
}

TEST_F(StatusService, AWritingBurnShowsItsProgress) {
    // Simulated time ten times faster than real time: the write at 1x takes a few seconds.
    service_ = std::make_unique<ServiceProcess>(tree_);
    // The environment must be set before the process starts, so this test cannot use the fixture's
    // start(), which creates and starts the service in one go.
    service_->setEnv("SIM_SPEED", "10");
    service_->useSimulation();
    service_->start();
    ASSERT_TRUE(service_->waitForOutput("writers = 2"));
    // 3 MiB at the 1x rate of 150 KiB/s is about 20 seconds of simulated time, so about 2 real
    // seconds, long enough for polls every 50 ms to meet the write.
    auto c = session("carol", 3 * 1024 * 1024);
    ASSERT_EQ(c->command("setSpeed 1").finalLine, "OK ");
    c->sendLine("burnSession");
    json status = waitForJson([](const json& s) {
        const json& w = s["writers"][0];
        // The state is tested first, so progress is read only while writing, when it is expected
        // to be there.
        return w["state"] == "writing" && w["progress"].get<int>() > 0;
    });
    const json& writer = status["writers"][0];
    EXPECT_EQ(writer["state"], "writing") << status.dump();
    EXPECT_EQ(writer["stateCode"], 4);
    EXPECT_EQ(writer["medium"], "CD-R");
    EXPECT_GT(writer["progress"].get<int>(), 0);
    EXPECT_LE(writer["progress"].get<int>(), 100);
    EXPECT_EQ(writer["job"]["user"], "carol");
    // The reply lines sent during the polling have been waiting unread on this connection.
    EXPECT_EQ(c->readReply().finalLine, "OK cdrecord success");
    status = waitForJson([](const json& s) { return s["writers"][0]["state"] == "free"; });
    EXPECT_EQ(status["history"]["rows"][0]["user"], "carol@127.0.0.1");
}

TEST_F(StatusService, HttpsOnTheServicePortServesTheSameAnswers) {
    start();
    const std::string request = "GET /status.json HTTP/1.0\r\n\r\n";
    std::string out;
    const int status = runProgram(
        {
            "/usr/bin/openssl",
            "s_client",
            "-connect",
            "127.0.0.1:" + std::to_string(service_->port()),
            "-quiet",
        },
        request, out, neutralOpenSslEnvironment(tree_));
    ASSERT_EQ(status, 0) << out;
    const size_t start = out.find("HTTP/1.0 200 ");
    ASSERT_NE(start, std::string::npos) << out;
    const json overTls = json::parse(bodyOf(out.substr(start)));
    EXPECT_EQ(overTls["writers"].size(), 2u);
    EXPECT_EQ(overTls["writers"][0]["description"], "CD-R, CD-RW");
    // The access line names the real peer.
    EXPECT_TRUE(service_->waitForOutput("127.0.0.1 - - ["));
    EXPECT_TRUE(service_->waitForOutput("\"GET /status.json HTTP/1.0\" 200"));

    // A file that does not exist is the same 404 as over plain HTTP (a missing template
    // would be an empty page).
    ASSERT_EQ(
        runProgram({"/usr/bin/openssl", "s_client", "-connect",
                    "127.0.0.1:" + std::to_string(service_->port()), "-quiet"},
                   "GET /nothing.png HTTP/1.0\r\n\r\n", out, neutralOpenSslEnvironment(tree_)),
        0);
    EXPECT_NE(out.find("HTTP/1.0 404 Not Found\r\n"), std::string::npos) << out;
    // A handshake that breaks off ends its connection only; plain HTTP goes on.
    {
        Connection broken(service_->port());
        broken.send(std::string("\x16\x03\x01\x00\x05hello", 10));
    }
    EXPECT_EQ(get(service_->port(), "GET /status.json HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 ", 0),
              0u);
}

}  // namespace
