// Writer failover in the real service in simulation mode, on three self-feeding writers
// (the fixture's "cdrw" and "dvd" and a second CD writer): a copy that fails for its writer
// is burnt again on another one, the client hears how many discs were made, a writer that
// failed twice in a row is suspect; without retries and after a cancel nothing is retried.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ClientSteps.h"
#include "tests/integration/ServerFixture.h"

namespace {

using clientsteps::putFile;
using nlohmann::json;

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The writer the tests make bad: "cdrw", writer 1.
const char* const kBadLabel = "1 CD-R, CD-RW";

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The discs the history records as made (CD and DVD kinds).
size_t discsMade(const std::string& history) {
    return countOf(history, " S OK\n") + countOf(history, " SD OK\n");
}

class Failover : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& config = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        simdrive({"create", "cdrw2", "--kind", "cdrw", "--feed", "CD-R"});
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = 3"));
    }

    std::string simdrive(const std::vector<std::string>& args) {
        return clientsteps::simdrive(tree_, args);
    }

    // A connection at protocol level 4 with an open session holding one file; the writer is
    // left to the server unless one is named.
    std::unique_ptr<CommandClient> session(const std::string& writer = "") {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->greeting().finalLine, "OK connected");
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        if (!writer.empty()) {
            EXPECT_EQ(c->command("setWriter " + CommandClient::encodeArgument(writer)).finalLine,
                      "OK ");
        }
        putFile(*c, "a.txt", "failover\n");
        return c;
    }

    std::vector<std::string> suspects() {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        Reply reply = c->command("suspectWriters");
        EXPECT_EQ(reply.finalLine, "OK ");
        return reply.messages("HINT");
    }

    json statusJson() {
        Connection c(service_->port());
        c.send("GET /status.json HTTP/1.0\r\n\r\n");
        const std::string answer = c.readAll();
        const size_t end = answer.find("\r\n\r\n");
        return json::parse(end == std::string::npos ? "{}" : answer.substr(end + 4));
    }

    std::string history() { return readFile(tree_.sub("log/sessions")); }

    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Failover, FiveCopiesOnThreeWritersWithABadOneMakeFiveVerifiedDiscs) {
    start({"verify = 2"});
    simdrive({"fault", "cdrw", "bad-writes", "99"});
    // One failure of a writer alone does not make it suspect.
    {
        auto c = session(kBadLabel);
        EXPECT_EQ(c->command("burnSession").finalLine, "ERR write error");
    }
    EXPECT_EQ(suspects(), std::vector<std::string>{});

    auto c = session();
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    ASSERT_EQ(c->command("setCopies 5").finalLine, "OK ");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    std::vector<std::string> hints = burn.messages("HINT");
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.back(), "copies 5 of 5");
    const std::string log = history();
    EXPECT_EQ(discsMade(log), 5u) << log;
    // Each failed attempt is recorded, the retried ones as such.
    EXPECT_GE(countOf(log, " S write_error_(retried_on_another_writer)\n"), 1u) << log;

    EXPECT_EQ(suspects(), std::vector<std::string>{kBadLabel});
    const json status = statusJson();
    ASSERT_EQ(status["writers"].size(), 3u) << status.dump();
    for (const json& writer : status["writers"])
        EXPECT_EQ(writer["suspect"], writer["no"] == 1) << writer.dump();

    // An order that may choose goes to the healthy writers: the bad one is not tried.
    const std::string faultBefore = simdrive({"show", "cdrw"});
    {
        auto again = session();
        EXPECT_EQ(again->command("burnSession").finalLine, "OK cdrecord success");
    }
    EXPECT_EQ(simdrive({"show", "cdrw"}), faultBefore);

    // A successful write clears the mark.
    simdrive({"fault", "cdrw", "none"});
    {
        auto mended = session(kBadLabel);
        EXPECT_EQ(mended->command("burnSession").finalLine, "OK cdrecord success");
    }
    EXPECT_EQ(suspects(), std::vector<std::string>{});
}

TEST_F(Failover, WithoutRetriesAFailedCopyIsLostAsBefore) {
    start({"failoverRetries = 0"});
    simdrive({"fault", "cdrw", "bad-writes", "99"});
    auto c = session();
    ASSERT_EQ(c->command("setCopies 5").finalLine, "OK ");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    const std::vector<std::string> hints = burn.messages("HINT");
    EXPECT_TRUE(std::none_of(hints.begin(), hints.end(), [](const std::string& h) {
        return h.rfind("copies ", 0) == 0;
    })) << testing::PrintToString(hints);
    const std::string log = history();
    EXPECT_EQ(discsMade(log), 4u) << log;
    EXPECT_EQ(countOf(log, " S write_error\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "retried"), 0u) << log;
}

TEST_F(Failover, ACancelledCopyIsNotRetried) {
    start({"verify = 2"});
    auto c = session();
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    // Whichever writer takes the copy, its verifier gets nowhere until it is stopped.
    for (const char* drive : {"cdrw", "dvd", "cdrw2"})
        simdrive({"fault", drive, "slow-verify", "600"});
    c->sendLine("burnSession");
    for (std::string line = c->readLine(); line.rfind("RAReruzaz ", 0) != 0; line = c->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    c->sendLine("cancel");
    Reply rest = c->readReply();
    EXPECT_EQ(rest.finalLine, "ERR verify cancelled") << testing::PrintToString(rest.lines);
    const std::vector<std::string> hints = rest.messages("HINT");
    EXPECT_EQ(std::count(hints.begin(), hints.end(), "cdrecord started"), 0)
        << "no second write: " << testing::PrintToString(rest.lines);
    const std::string log = history();
    EXPECT_EQ(countOf(log, " S verify_cancelled\n"), 1u) << log;
    EXPECT_EQ(countOf(log, "retried"), 0u) << log;
    EXPECT_EQ(suspects(), std::vector<std::string>{});
}

}  // namespace
