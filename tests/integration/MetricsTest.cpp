// "/metrics" of the real service on both of its ports: the counters before and after a burn,
// a burn whose verify fails and a failed login, the gauges beside "/status.json", nothing of
// the users' names, paths or passwords in the text, Prometheus' own checker on the live
// text, and the item that turns the page off.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ClientSteps.h"
#include "tests/integration/ServerFixture.h"

namespace {

using clientsteps::lines;
using clientsteps::putFile;

// Set during static initialisation, before a test runs: with SIGPIPE ignored, writing to a
// connection the service has already closed gives an error instead of ending the whole test
// program. start() asserts that it worked.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The writer's name contains blanks, which are sent as %20 so that the name stays one argument of
// the command.
const char* const kCdWriter = "setWriter 1%20CD-R,%20CD-RW";
const char* const kPromtool = "/usr/bin/promtool";

// Opens a new connection for each request, so the caller passes the complete request including the
// blank line that ends its headers.
std::string get(int port, const std::string& request) {
    Connection c(port);
    c.send(request);
    return c.readAll();
}

// The 4 skips the blank line's "\r\n\r\n". An answer without that separator gives "", just like an
// answer with an empty body, so callers check the status line separately.
std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The samples of an exposition text: name with labels -> value.
std::map<std::string, double> samplesOf(const std::string& text) {
    std::map<std::string, double> samples;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        // Splitting at the last blank keeps blanks inside label values in the key: "x{a="b c"} 2"
        // becomes the key "x{a="b c"}" with the value 2.
        const size_t blank = line.rfind(' ');
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

// The sum of the byte counts (word 6) of the lines of a "sessions" file.
double bytesOfSessions(const std::string& file) {
    double bytes = 0;
    for (const std::string& line : lines(file)) {
        std::istringstream words(line);
        std::string word;
        // The loop has no body because the extraction happens in its condition; after six rounds
        // word holds the sixth word. Each line must therefore have at least six words.
        for (int i = 0; i < 6 && words >> word; i++) {
        }
        bytes += std::stod(word);
    }
    return bytes;
}

// Fixture for one service with its own tree and a second, status port. Tests call start()
// themselves rather than through SetUp(), because the accounts and the extra configuration lines
// have to exist before the service starts.
class MetricsService : public ::testing::Test {
  protected:
    // The wait for the status port is bounded at 1000 tries of 20 ms, about 20 seconds, and does
    // not fail by itself; a port that never opens shows up in the first request to it.
    void start(const std::vector<std::string>& config = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        service_->addConfigLine("statusPortNo = " + std::to_string(statusPort_));
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = 2"));
        // The status server binds its port in its own thread, after the service is ready.
        for (int i = 0; i < 1000 && listeningAddress(statusPort_).empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The metrics text of a port; the answer must be a 200 in the exposition format.
    std::string metrics(int port) {
        // rfind with position 0 tests for a prefix only. The "\r\n" on both sides of the content
        // type makes the whole header line match, not a part of a longer one.
        const std::string answer = get(port, "GET /metrics HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                  std::string::npos)
            << answer;
        return bodyOf(answer);
    }
    std::map<std::string, double> samples() { return samplesOf(metrics(service_->port())); }

    // A connection at protocol level 4 with an open session on the CD-RW writer, logged in as
    // zelda, holding three files; verified when asked.
    std::unique_ptr<CommandClient> session(bool verify) {
        // A function that returns a value cannot use ASSERT_ macros, so a failed step is recorded
        // and the dialogue goes on. The caller must have added zelda's account before start().
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->greeting().finalLine, "OK connected");
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(c->command("user 1000 zeldaclient").finalLine, "OK ");
        EXPECT_EQ(c->command("login zelda " + std::string(kPassword)).finalLine,
                  "OK LOGIN completed");
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command(kCdWriter).finalLine, "OK ");
        putFile(*c, "one.txt", "first file\n");
        // The three files hold 11 + 70000 + 6 = 70017 bytes, which is what lets the counter test
        // expect more than 70000 bytes of used spool.
        putFile(*c, "two.txt", std::string(70000, 'm'));
        putFile(*c, "three.txt", "third\n");
        EXPECT_EQ(c->command("setRockRidge").finalLine, "OK ");
        if (verify) {
            EXPECT_EQ(c->command("setVerify").finalLine, "OK ");
        }
        return c;
    }

    static constexpr const char* kPassword = "sesame-zelda-42";
    TempTree tree_{"vzmetrics-it"};
    const int statusPort_ = freePort();
    // Declared after tree_, so it is destroyed first and the service's handle is gone before the
    // directory tree it works in.
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(MetricsService, CountersFollowABurnAFailedVerifyAndAFailedLogin) {
    addAccountIn(tree_, "zelda", kPassword);
    start();
    // These strings are map keys and must equal the exposed sample name exactly, including the
    // order of the labels.
    const std::string okJobs = "vizurarod_jobs_total{kind=\"data\",medium=\"cd\",result=\"ok\"}";
    const std::string failedJobs =
        "vizurarod_jobs_total{kind=\"data\",medium=\"cd\",result=\"failed\"}";
    std::map<std::string, double> before = samples();
    // at() throws for a missing sample, so this also demands that the counters are exposed with
    // the value 0 before anything has been counted.
    EXPECT_EQ(before.at(okJobs), 0);
    EXPECT_EQ(before.at("vizurarod_discs_written_total"), 0);
    EXPECT_EQ(before.at("vizurarod_written_bytes_total"), 0);
    EXPECT_EQ(before.at("vizurarod_writers{state=\"free\"}"), 2);
    EXPECT_EQ(before.at("vizurarod_build_info{version=\"2.8.1.90.47\",edition=\"Pro\"}"), 1);

    auto burner = session(false);
    ASSERT_EQ(burner->command("burnSession").finalLine, "OK cdrecord success");
    std::map<std::string, double> after = samples();
    EXPECT_EQ(after.at(okJobs), 1);
    EXPECT_EQ(after.at(failedJobs), 0);
    EXPECT_EQ(after.at("vizurarod_discs_written_total"), 1);
    EXPECT_EQ(after.at("vizurarod_verify_failures_total"), 0);
    const double written = after.at("vizurarod_written_bytes_total");
    EXPECT_GT(written, 0);
    // Exact comparison of doubles is fine here, since byte counts are whole numbers far below
    // 2^53.
    EXPECT_EQ(written, bytesOfSessions(readFile(tree_.sub("log/sessions"))));
    // The burner's connection is open.
    EXPECT_GE(after.at("vizurarod_connections_open"), 1);
    EXPECT_GT(after.at("vizurarod_spool_used_bytes"), 70000);
    burner.reset();

    auto verified = session(true);
    // The fault is set after the session is prepared and before its burn. One altered unit yields
    // exactly the "1 verify errors" of the answer; the failed job then adds to the written bytes
    // but leaves the count of written discs at 1.
    clientsteps::simdrive(tree_, {"fault", "cdrw", "altered", "1"});
    EXPECT_EQ(verified->command("burnSession").finalLine, "ERR 1 verify errors");
    after = samples();
    EXPECT_EQ(after.at(okJobs), 1);
    EXPECT_EQ(after.at(failedJobs), 1);
    EXPECT_EQ(after.at("vizurarod_discs_written_total"), 1);
    EXPECT_EQ(after.at("vizurarod_verify_failures_total"), 1);
    EXPECT_GT(after.at("vizurarod_written_bytes_total"), written);
    verified.reset();

    // Still the sample taken before the wrong password is tried, so the later 1 is due to that
    // attempt alone.
    EXPECT_EQ(after.at("vizurarod_login_failures_total"), 0);
    {
        auto guesser = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        ASSERT_EQ(guesser->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(guesser->command("login zelda wrong-guess").finalLine, "ERR Invalid password.");
    }
    after = samples();
    EXPECT_EQ(after.at("vizurarod_login_failures_total"), 1);

    // The status port tells the same; the gauges agree with "/status.json".
    const std::map<std::string, double> fromStatusPort = samplesOf(metrics(statusPort_));
    EXPECT_EQ(fromStatusPort.at(okJobs), 1);
    EXPECT_EQ(fromStatusPort.at("vizurarod_login_failures_total"), 1);
    const nlohmann::json status =
        nlohmann::json::parse(bodyOf(get(service_->port(), "GET /status.json HTTP/1.0\r\n\r\n")));
    // The metric is in bytes and the JSON value in units of 1024 * 1024 bytes. The sample in after
    // is older than this JSON, so the comparisons rely on no session opening or closing in
    // between.
    EXPECT_EQ(after.at("vizurarod_spool_limit_bytes") / (1024 * 1024),
              status["spool"]["maxMB"].get<double>());
    EXPECT_EQ(after.at("vizurarod_sessions_max"), status["sessions"]["max"].get<double>());
    EXPECT_EQ(after.at("vizurarod_sessions_open"), status["sessions"]["open"].get<double>());
    EXPECT_EQ(after.at("vizurarod_connections_max"), status["connections"]["max"].get<double>());
    // Queue lengths cannot be negative, so a sum of 0 means that both queues are empty.
    EXPECT_EQ(after.at("vizurarod_queue_length{writer=\"0\"}") +
                  after.at("vizurarod_queue_length{writer=\"1\"}"),
              0);

    // Fetched only now, after the logins, the burns and the wrong password, so that each of these
    // strings has passed through the service and had a chance to leak into a label.
    const std::string text = metrics(service_->port());
    for (const std::string& secret :
         {std::string("zelda"), std::string(kPassword), std::string("wrong-guess"),
          std::string("127.0.0.1"), tree_.sub(""), std::string("one.txt")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // HEAD must answer with the status and headers of a GET but without the text.
    const std::string head = get(service_->port(), "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 ", 0), 0u) << head;
    EXPECT_EQ(bodyOf(head), "") << head;
    EXPECT_EQ(service_->stop(SIGTERM), 0);
}

TEST_F(MetricsService, PromtoolAcceptsTheLiveText) {
    if (access(kPromtool, X_OK) != 0)
        GTEST_SKIP() << kPromtool << " is missing (Debian package prometheus)";
    addAccountIn(tree_, "zelda", kPassword);
    start();
    auto burner = session(true);
    ASSERT_EQ(burner->command("burnSession").finalLine, "OK cdrecord success");
    for (int port : {service_->port(), statusPort_}) {
        const std::string text = metrics(port);
        std::string out;
        // promtool reads the text from its standard input. Exit status 0 alone is not enough: the
        // next check also wants no output, so a mere remark about a metric fails the test too.
        EXPECT_EQ(runProgram({kPromtool, "check", "metrics"}, text, out), 0) << out << "\n" << text;
        EXPECT_EQ(out, "") << text;
    }
}

TEST_F(MetricsService, TheItemTurnsThePageOff) {
    // With the item off the ports answer differently: the main port says 404, while the status
    // port redirects with 301. No account is needed, as nobody logs in.
    start({"metrics = off"});
    const std::string main = get(service_->port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(main.rfind("HTTP/1.0 404 ", 0), 0u) << main;
    const std::string second = get(statusPort_, "GET /metrics HTTP/1.0\r\nHost: burner\r\n\r\n");
    EXPECT_EQ(second.rfind("HTTP/1.0 301 ", 0), 0u) << second;
}

}  // namespace
