#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/Version.h"
#include "dispatch/HTTPServer.h"
#include "log/Log.h"
#include "net/ServerSocket.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/FakeServices.h"
#include "tests/support/TempTree.h"

namespace {

using nettest::Client;

struct Outcome {
    std::string answer;     // what the client received
    std::string exception;  // what escaped HTTPServer::run
};

// A service port on a free port; each exchange serves one connection with
// HTTPServer::run on its own thread, as the connection thread does. The log goes to a
// temporary directory at level 6.
class HTTPServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Log::the().configure(6, false, "", String(tree_.sub("log").c_str()));
        Log::the().open(false);
        // A line of its own, so the first line of the test is never folded into a
        // repeat count of the last line of the test before.
        Log::the().log(1, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { Log::the().close(); }

    Outcome exchange(const std::string& request, int timeLimitMs = HTTPRequest::kTimeLimitMs) {
        Outcome outcome;
        std::thread connection([&] {
            std::unique_ptr<Socket> socket = server_.accept();
            try {
                HTTPServer(*socket, services_.context(), timeLimitMs).run();
            } catch (const Exception& e) {
                outcome.exception = e.getMessage().str();
            }
        });
        Client client(server_.localPort());
        client.send(request);
        outcome.answer = client.readToEnd();
        client.closeNow();
        connection.join();
        return outcome;
    }

    std::string logText() {
        Log::the().close();
        std::ifstream in(tree_.sub("log/log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempTree tree_{"net-tests"};
    ServerSocket server_{0};
    fakes::FakeServices services_;
};

std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

struct AnswerCase {
    const char* name;
    const char* request;
    const char* statusLine;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class HTTPServerAnswerTest : public HTTPServerTest,
                             public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HTTPServerAnswerTest, Answers) {
    Outcome outcome = exchange(GetParam().request);
    EXPECT_EQ(outcome.exception, "");
    EXPECT_EQ(statusLine(outcome.answer), GetParam().statusLine);
    EXPECT_NE(outcome.answer.find("Connection: close\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPServerAnswerTest,
    ::testing::Values(
        AnswerCase{"PageNotThere", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        AnswerCase{"StatusJson", "GET /status.json HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        AnswerCase{"StatusJsonWithQuery", "GET /status.json?w=1 HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 200 OK"},
        AnswerCase{"StatusJsonPrefix", "GET /status.jsonx HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 404 Not Found"},
        AnswerCase{"LowerCaseGet", "get /x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        AnswerCase{"DotDot", "GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        AnswerCase{"EncodedDotDot", "GET /%2e%2e/etc/passwd HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 404 Not Found"},
        AnswerCase{"DotDotInPost", "POST /config/../x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        AnswerCase{"NoLeadingSlash", "GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        AnswerCase{"Delete", "DELETE /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        AnswerCase{"HeadOfCgi", "HEAD /cgi-bin/x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        AnswerCase{"PostElsewhere", "POST /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        AnswerCase{"PostConfig", "POST /config/x.html HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 501 Not Implemented"},
        AnswerCase{"PostJnlpWithoutPages", "POST /start.jnlp HTTP/1.0\r\n\r\n",
                   "HTTP/1.0 404 Not Found"},
        AnswerCase{"GetCgi", "GET /cgi-bin/x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPServerTest, AJnlpPostFillsTheStoreOfTheServiceContext) {
    exchange("POST /start.jnlp HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_NE(services_.jnlp.argsForTest(String("127.0.0.1")).find("hello"), std::string::npos);
}

TEST_F(HTTPServerTest, LogsTheRequestAndTheAccessLine) {
    Outcome outcome = exchange("GET /a%20b HTTP/1.0\r\nHost: h\r\n\r\n");
    ASSERT_EQ(statusLine(outcome.answer), "HTTP/1.0 404 Not Found");
    size_t bodyStart = outcome.answer.find("\r\n\r\n") + 4;
    size_t bodyLength = outcome.answer.size() - bodyStart;
    std::string log = logText();
    const std::string started = "L6 HTTPServer::run() start ";
    size_t start = log.find(started);
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(log[start + started.size()]))) << log;
    EXPECT_NE(log.find("L6 127.0.0.1 <GET> </a b> <HTTP/1.0>\n"), std::string::npos) << log;
    const std::string peer = "L1 127.0.0.1 - - [";
    size_t access = log.find(peer);
    ASSERT_NE(access, std::string::npos) << log;
    EXPECT_TRUE(nettest::isTimestampAt(log, access + peer.size())) << log;
    EXPECT_EQ(
        log.substr(access + peer.size() + 19, log.find('\n', access) - access - peer.size() - 19),
        "] \"GET /a b HTTP/1.0\" 404 " + std::to_string(bodyLength));
    EXPECT_NE(log.find("L6 HTTPServer::run() end\n"), std::string::npos) << log;
}

TEST_F(HTTPServerTest, StatusJsonIsTheStatusObjectsText) {
    Outcome get = exchange("GET /status.json HTTP/1.0\r\n\r\n");
    EXPECT_NE(get.answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_TRUE(get.answer.ends_with("\r\n\r\n{}")) << get.answer;
    Outcome head = exchange("HEAD /status.json HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLine(head.answer), "HTTP/1.0 200 OK");
    EXPECT_NE(head.answer.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head.answer;
    EXPECT_TRUE(head.answer.ends_with("\r\n\r\n")) << "no body: " << head.answer;
}

TEST_F(HTTPServerTest, EmptyFirstLineEndsWithoutAnswer) {
    Outcome outcome = exchange("\r\nGET /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(outcome.answer, "");
    EXPECT_EQ(outcome.exception, "method expected");
}

TEST_F(HTTPServerTest, MagicWordsReachTheCommandSession) {
    // The session greets first; without a loaded configuration it then ends with the
    // store's error, which the connection thread would log.
    for (const char* word : {"XELP\n", "xelp\r\n", "XELP extra words\n"}) {
        Outcome outcome = exchange(word);
        EXPECT_EQ(outcome.answer.rfind("INFO " VZ_PRODUCT_LINE "\n", 0), 0u)
            << word << outcome.answer;
    }
    EXPECT_EQ(logText().find("<XELP>"), std::string::npos);  // not an HTTP request
}

struct SilenceCase {
    const char* name;
    const char* sent;
    const char* exception;
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.name;
}

class HTTPServerSilenceTest : public HTTPServerTest,
                              public ::testing::WithParamInterface<SilenceCase> {};

// A client that stops sending before its request is complete runs into the time
// limit; the connection then ends without an answer.
TEST_P(HTTPServerSilenceTest, EndsAtTheTimeLimit) {
    Outcome outcome;
    int requestsRead = 0;
    std::thread connection([&] {
        std::unique_ptr<Socket> socket = server_.accept();
        try {
            HTTPServer(*socket, services_.context(), 300, [&] { requestsRead++; }).run();
        } catch (const Exception& e) {
            outcome.exception = e.getMessage().str();
        }
    });
    Client client(server_.localPort());
    if (*GetParam().sent) client.send(GetParam().sent);
    // The client keeps the connection open; only the server's limit can end it.
    outcome.answer = client.readToEnd();
    client.closeNow();
    connection.join();
    EXPECT_EQ(outcome.answer, "");
    EXPECT_EQ(outcome.exception, GetParam().exception);
    EXPECT_EQ(requestsRead, 0) << "an unfinished request stays open to eviction";
}

// The connection thread learns when a request is complete: its headers have all come.
TEST_F(HTTPServerTest, ACompleteRequestIsReportedReadBeforeItIsServed) {
    int requestsRead = 0;
    std::thread connection([&] {
        std::unique_ptr<Socket> socket = server_.accept();
        HTTPServer(*socket, services_.context(), 20000, [&] { requestsRead++; }).run();
    });
    Client client(server_.localPort());
    client.send("GET /../x HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusLine(client.readToEnd()), "HTTP/1.0 404 Not Found");
    client.closeNow();
    connection.join();
    EXPECT_EQ(requestsRead, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HTTPServerSilenceTest,
    ::testing::Values(SilenceCase{"Nothing", "", "method expected"},
                      SilenceCase{"MagicWordAlone", "XELP", "method expected"},
                      SilenceCase{"HalfPath", "GET /x", "URI expected"},
                      SilenceCase{"NoProtocol", "GET /x ", "protocol expected"},
                      SilenceCase{"NoEmptyLine", "GET /x HTTP/1.0\r\nHost: h\r\n", ": expected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
