/*
 * Runs small shell scripts as CGI programs and compares the answer the client would receive, byte
 * for byte where the output is fixed. Each test first writes its script below the page root. It
 * then either sends a raw request through runCgi, which covers parsing and the hand-over of the
 * body, or fills a CgiRequest and calls runCgiProgram directly, which lets it choose the silence
 * limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "base/Version.h"
#include "tests/web/PageTestSupport.h"
#include "web/ClientDelivery.h"

namespace {

using pagetest::Answer;
using pagetest::PagesTest;

class CgiTest : public PagesTest {
  protected:
    // The `#!` line has the system start the file through /bin/sh, and mode 0755 adds the execute
    // bit that starting it needs.
    void script(const std::string& name, const std::string& body) {
        std::string path = root + "/cgi-bin/" + name;
        pagetest::writeText(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
    Answer cgi(const std::string& request) {
        return exchange(request, [](PageServer& s, HTTPRequest& r, MarkReader& m, PrintWriter& w) {
            s.runCgi(r, m, w);
        });
    }
};

TEST_F(CgiTest, ProgramSuppliesItsOwnHeaders) {
    // The doubled backslashes leave `\n` for the shell's printf to turn into line feeds. The
    // script ends its own header with a blank line, and the answer shows just the status line put
    // in front.
    script("hello", "printf 'Content-Type: text/plain\\n\\nhello %s\\n' \"$QUERY_STRING\"\n");
    Answer answer = cgi("GET /cgi-bin/hello?x=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.text, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello x=1\n");
}

TEST_F(CgiTest, EnvironmentHoldsOnlyTheGatewaysEntries) {
    // Sorting gives the variables a fixed order, so the whole text can be compared. None of the
    // request's header lines may turn up as a variable.
    script("env", "/usr/bin/env | /usr/bin/sort\n");
    Answer answer =
        cgi("GET /cgi-bin/env?q HTTP/1.0\r\nHost: evil\r\nAccept-Language: de\r\n"
            "X-Injected: () { :; }; echo pwned\r\n\r\n");
    std::string program = root + "/cgi-bin/env";
    // /bin/sh may add PWD of its own; nothing else reaches the program.
    std::string text = answer.text;
    size_t pwd = text.find("PWD=");
    if (pwd != std::string::npos) text.erase(pwd, text.find('\n', pwd) + 1 - pwd);
    EXPECT_EQ(text,
              "HTTP/1.0 200 OK\nCONTENT_TYPE=application/x-www-form-urlencoded\n"
              "QUERY_STRING=q\nREQUEST_METHOD=GET\nREQUEST_URI=/cgi-bin/env?q\n"
              "SCRIPT_FILENAME=" +
                  program + "\nSERVER_SOFTWARE=" VZ_SERVER_SOFTWARE "\n");
}

TEST_F(CgiTest, PostBodyIsTheProgramsInput) {
    script("echo", "echo \"$REQUEST_METHOD\"\n/bin/cat\n");
    Answer answer =
        cgi("POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: 9\r\n\r\na=1&b=2\n\nignored");
    EXPECT_EQ(answer.text, "HTTP/1.0 200 OK\nPOST\na=1&b=2\n\n");
}

// A program that reads its input to the end before it answers: without a body the end comes
// at once, not at the silence limit (which would end the exchange before the answer).
TEST_F(CgiTest, ProgramWithoutBodyReadsAnEmptyInput) {
    script("drain", "/bin/cat > /dev/null\necho \"$REQUEST_METHOD done\"\n");
    for (const char* method : {"GET", "POST"}) {
        clientdelivery::CgiRequest cgi;
        cgi.program = root + "/cgi-bin/drain";
        cgi.method = method;
        // Generous, and far shorter than the real limit: the answer must not need it.
        EXPECT_EQ(clientdelivery::runCgiProgram(cgi, 30 * 1000),
                  "HTTP/1.0 200 OK\n" + cgi.method + " done\n");
    }
}

TEST_F(CgiTest, MissingProgramOrDirectoryIsNotImplemented) {
    script("x", "echo x\n");
    EXPECT_EQ(cgi("GET /cgi-bin/none HTTP/1.0\r\n\r\n").statusLine(),
              "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(cgi("GET /cgi-bin/ HTTP/1.0\r\n\r\n").statusLine(), "HTTP/1.0 501 Not Implemented");
}

TEST_F(CgiTest, SilentProgramEndsTheExchange) {
    // With exec the sleep replaces the shell, so one process holds the output open without
    // writing.
    script("hang", "echo started\nexec /bin/sleep 30\n");
    clientdelivery::CgiRequest request;
    request.program = root + "/cgi-bin/hang";
    request.method = "GET";
    auto start = std::chrono::steady_clock::now();
    // The limit of 300 runs out long before the 30 second sleep. What came before the silence is
    // still delivered.
    std::string answer = clientdelivery::runCgiProgram(request, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nstarted\n");
}

TEST_F(CgiTest, FloodingProgramIsCut) {
    script("flood",
           "exec /usr/bin/yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    clientdelivery::CgiRequest request;
    request.program = root + "/cgi-bin/flood";
    request.method = "GET";
    std::string answer = clientdelivery::runCgiProgram(request);
    EXPECT_LE(answer.size(), clientdelivery::kMaxCgiOutput);
    // The lower bound shows that the output was collected up to the cut and not thrown away.
    EXPECT_GT(answer.size(), clientdelivery::kMaxCgiOutput / 2);
}

}  // namespace
