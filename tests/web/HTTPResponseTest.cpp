#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "base/MarkReader.h"
#include "base/PrintWriter.h"
#include "base/Version.h"
#include "tests/support/TempTree.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

namespace {

// Collects what a response writes on a PrintWriter.
class Capture {
  public:
    // The thread empties the pipe while the response writes, because a pipe holds a limited amount
    // and a long answer would otherwise block the writer. It starts in the constructor body, when
    // text_ already exists, although reader_ is declared before it.
    Capture() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        readFd_ = fds[0];
        writeFd_ = fds[1];
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(readFd_, buffer, sizeof buffer)) > 0;)
                text_.append(buffer, static_cast<size_t>(n));
        });
    }
    // Does the work when finish was not called, as in AccessLineFormat. Without the close the join
    // would wait forever, and destroying a thread that is still joinable ends the program.
    ~Capture() {
        if (writeFd_ >= 0) ::close(writeFd_);
        if (reader_.joinable()) reader_.join();
        ::close(readFd_);
    }
    int fd() const { return writeFd_; }
    std::string finish() {
        ::close(writeFd_);
        writeFd_ = -1;
        // After the join the thread no longer touches text_, so it can be read without a lock.
        // finish works once, since a second join would throw.
        reader_.join();
        return text_;
    }

  private:
    int readFd_;
    int writeFd_;
    std::thread reader_;
    std::string text_;
};

std::string sent(HTTPResponse& response, bool headerOnly = false) {
    Capture capture;
    {
        PrintWriter out(capture.fd());
        if (headerOnly)
            response.sendHeader(out);
        else
            response.send(out);
    }
    return capture.finish();
}

// In seconds since 1970, 9075 days make 784080000, and the remaining 31777 are 8 h 49 min 37 s.
constexpr int kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HTTPResponseTest, ErrorAnswerHasStandardPageAndHeaderOrder) {
    HTTPResponse response(404);
    EXPECT_EQ(sent(response),
              "HTTP/1.0 404 Not Found\r\n"
              "Server: " VZ_SERVER_SOFTWARE
              "\r\n"
              "Connection: close\r\n"
              "Content-Type: text/html\r\n"
              "\r\n"
              "<html>\n<head><title>Not Found</title></head>\n"
              "<body><h1>Error 404: Not Found</h1></body>\n</html>\n");
    EXPECT_EQ(response.bytesSent(), static_cast<int64_t>(response.body().length()));
}

TEST(HTTPResponseTest, StatusTexts) {
    EXPECT_STREQ(HTTPResponse::textOf(200), "OK");
    EXPECT_STREQ(HTTPResponse::textOf(301), "Moved Permanently");
    EXPECT_STREQ(HTTPResponse::textOf(304), "Not Modified");
    EXPECT_STREQ(HTTPResponse::textOf(404), "Not Found");
    EXPECT_STREQ(HTTPResponse::textOf(501), "Not Implemented");
}

TEST(HTTPResponseTest, RedirectPutsLocationAfterStatusLine) {
    HTTPResponse response = HTTPResponse::redirect("/docs/");
    std::string text = sent(response, true);
    EXPECT_EQ(text,
              "HTTP/1.0 301 Moved Permanently\r\n"
              "Location: /docs/\r\n"
              "Server: " VZ_SERVER_SOFTWARE
              "\r\n"
              "Connection: close\r\n"
              "Content-Type: text/html\r\n"
              "\r\n");
    EXPECT_EQ(response.bytesSent(), 0);
    EXPECT_NE(response.body().str().find("Error 301: Moved Permanently"), std::string::npos);
}

// Whatever a location holds, the Location stays one header line.
TEST(HTTPResponseTest, RedirectEncodesControlBytesOfTheLocation) {
    HTTPResponse response =
        HTTPResponse::redirect("/doc/\r\nSet-Cookie: a=1\nLocation: http://evil.example/\t\x7f");
    std::string text = sent(response, true);
    EXPECT_EQ(text.substr(0, text.find("Server: ")),
              "HTTP/1.0 301 Moved Permanently\r\n"
              "Location: /doc/%0D%0ASet-Cookie: a=1%0ALocation: http://evil.example/%09%7F\r\n");
}

TEST(HTTPResponseTest, ContentSetsLengthAndType) {
    HTTPResponse response;
    response.setContent("hello", "text/plain");
    EXPECT_EQ(sent(response),
              "HTTP/1.0 200 OK\r\n"
              "Server: " VZ_SERVER_SOFTWARE
              "\r\n"
              "Connection: close\r\n"
              "Content-Length: 5\r\n"
              "Content-Type: text/plain\r\n"
              "\r\n"
              "hello");
    EXPECT_EQ(response.bytesSent(), 5);
}

// Files with a chosen modification time in the tree's http folder.
class FileAnswerTest : public ::testing::Test {
  protected:
    std::string file(const std::string& name, const std::string& content, time_t mtime) const {
        std::string p = http + "/" + name;
        // The temporary stream is closed at the end of this statement, before utimensat runs; a
        // later flush would set the modification time to the present again.
        std::ofstream(p, std::ios::binary) << content;
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p;
    }
    TempTree tree{"web_tests"};
    // Built from tree, so it must stay declared after it.
    std::string http = tree.sub("http");
};

TEST_F(FileAnswerTest, NotModifiedSinceGives304WithoutBody) {
    std::string path = file("a.css", "body {}", kRfcExample);
    for (int since : {kRfcExample, kRfcExample + 100}) {
        HTTPResponse response;
        response.setFile(String(path), since, String());
        EXPECT_EQ(response.status(), 304);
        EXPECT_EQ(sent(response),
                  "HTTP/1.0 304 Not Modified\r\n"
                  "Server: " VZ_SERVER_SOFTWARE
                  "\r\n"
                  "Connection: close\r\n"
                  "\r\n");
        EXPECT_EQ(response.bytesSent(), 0);
    }
}

TEST_F(FileAnswerTest, ModifiedFileIsSentWithLastModified) {
    std::string content(10000, 'x');
    content[4095] = 'a';
    content[4096] = 'b';
    std::string path = file("big.css", content, kRfcExample);
    HTTPResponse response;
    response.setFile(String(path), kRfcExample - 1, String());
    EXPECT_EQ(sent(response), std::string("HTTP/1.0 200 OK\r\n"
                                          "Server: " VZ_SERVER_SOFTWARE "\r\n"
                                          "Connection: close\r\n"
                                          "Content-Length: 10000\r\n"
                                          "Content-Type: text/css\r\n"
                                          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                          "\r\n") +
                                  content);
    EXPECT_EQ(response.bytesSent(), 10000);
}

TEST_F(FileAnswerTest, WithoutIfModifiedSinceOldFileIsSent) {
    std::string path = file("epoch.css", "x", 0);
    HTTPResponse response;
    response.setFile(String(path), 0, String());
    EXPECT_EQ(response.status(), 200);
}

TEST_F(FileAnswerTest, HeadSendsHeaderWithoutBody) {
    std::string path = file("a.css", "body {}", kRfcExample);
    HTTPResponse response;
    response.setFile(String(path), 0, String());
    std::string text = sent(response, true);
    EXPECT_NE(text.find("Content-Length: 7\r\n"), std::string::npos);
    EXPECT_NE(text.find("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(text.find("body {}"), std::string::npos);
}

TEST_F(FileAnswerTest, TypeOfAFileComesFromTheGivenMimeTypes) {
    std::string path = file("manual.pdf", "%PDF", kRfcExample);
    for (const auto& [mimeTypes, type] : {std::pair{"application/pdf pdf\n", "application/pdf"},
                                          std::pair{"", "application/octet-stream"}}) {
        HTTPResponse response;
        response.setFile(String(path), 0, String(mimeTypes));
        EXPECT_NE(sent(response, true).find(std::string("\r\nContent-Type: ") + type + "\r\n"),
                  std::string::npos)
            << mimeTypes;
    }
}

TEST_F(FileAnswerTest, OnlyRegularFilesCanBeOpened) {
    std::string fifo = http + "/pipe.html";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A missing file, a directory and a FIFO (which must not block the thread).
    for (const std::string& path : {http + "/missing.css", http, fifo}) {
        HTTPResponse response;
        try {
            response.setFile(String(path), kRfcExample, String());
            ADD_FAILURE() << "no exception for " << path;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getMessage().str(), std::string("Cannot open ") + path);
        }
    }
}

struct TypeCase {
    const char* path;
    const char* type;
};

class ContentTypeTest : public ::testing::TestWithParam<TypeCase> {};

// The table mixes a comment line, blanks and tabs as separators, a CRLF ending and a last line
// without a newline, so the lookup has to cope with these forms.
const char* const kMimeTypes =
    "# types\n"
    "text/html html htm\n"
    "image/png\t\tpng\r\n"
    "application/pdf pdf";

TEST_P(ContentTypeTest, BySuffixThenMimeTypes) {
    EXPECT_EQ(HTTPResponse::contentTypeOf(GetParam().path, kMimeTypes).str(), GetParam().type);
}

// The suffixes css, svg, jar, jnlp and properties are not in the table, and a name without a dot
// is text/plain. Matching is exact: HTML in capitals fails, tml is merely the end of html, and
// text is part of a type, not a suffix. These and an empty suffix get application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTypeTest,
    ::testing::Values(
        TypeCase{"/a.html", "text/html"}, TypeCase{"/a.css", "text/css"},
        TypeCase{"/logo.svg", "image/svg+xml"}, TypeCase{"/a.jar", "application/x-jar"},
        TypeCase{"/a.jnlp", "application/x-java-jnlp-file"},
        TypeCase{"/a.properties", "text/plain"}, TypeCase{"/README", "text/plain"},
        TypeCase{"/a.htm", "text/html"}, TypeCase{"/a.HTML", "application/octet-stream"},
        TypeCase{"/a.tml", "application/octet-stream"},
        TypeCase{"/a.text", "application/octet-stream"}, TypeCase{"/a.png", "image/png"},
        TypeCase{"/a.pdf", "application/pdf"}, TypeCase{"/a.", "application/octet-stream"},
        TypeCase{"/a.xyz", "application/octet-stream"}));

TEST(HTTPResponseTest, AccessLineFormat) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char request[] = "GET /a%20b HTTP/1.0\r\n\r\n";
    // The request is short enough for the pipe's buffer, so it can be written before anything
    // reads. The - 1 drops the terminating zero, and closing the write end afterwards gives the
    // reader an end of file.
    ASSERT_EQ(::write(fds[1], request, sizeof request - 1),
              static_cast<ssize_t>(sizeof request - 1));
    ::close(fds[1]);
    MarkReader reader(fds[0], 4096);
    HTTPRequest parsed(reader);
    ::close(fds[0]);
    HTTPResponse response(404);
    Capture capture;
    {
        PrintWriter out(capture.fd());
        response.send(out);
    }
    std::string line = HTTPResponse::accessLine("10.1.2.3", parsed, response).str();
    const std::string peer = "10.1.2.3 - - [";
    ASSERT_EQ(line.substr(0, peer.size()), peer);
    const char* form = "dddd-dd-dd dd:dd:dd";
    for (size_t i = 0; form[i]; i++) {
        char c = line.at(peer.size() + i);
        EXPECT_TRUE(form[i] == 'd' ? c >= '0' && c <= '9' : c == form[i]) << line;
    }
    // The date form has 10 + 1 + 8 = 19 characters. The request is logged with its path decoded,
    // %20 as a blank.
    EXPECT_EQ(line.substr(peer.size() + 19),
              "] \"GET /a b HTTP/1.0\" 404 " + std::to_string(response.bytesSent()));
}

}  // namespace
