// The client library: reply parsing, argument text, time limits, a plain session with
// the real command session behind a TCP port, and the TLS switch against a TLS peer
// with a certificate made by the openssl tool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Version.h"
#include "client/CommandClient.h"
#include "codec/CommandCodec.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "net/TLSSettings.h"
#include "protocol/VedaveRez.h"
#include "tests/support/FakeServices.h"
#include "tests/support/TempTree.h"

namespace {

using namespace std::string_literals;

// Writing to a connection whose peer has gone raises SIGPIPE, which by default ends the whole
// process. With the signal ignored before the tests run, such a write fails with EPIPE and shows
// up as an ordinary test failure. The constant exists just to make the call.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A listening socket on 127.0.0.1 with a free port; each serve() handles one connection
// on its own thread.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in address is still zero here, so the kernel picks a free one. A constructor
        // cannot use the ASSERT macros, which return from the function, so a failure ends the
        // program.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 4) != 0)
            abort();
        // Reads back the port the kernel chose, which tests need for connecting.
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    // Joins before closing, because the thread still uses fd_ in accept4. The join waits for the
    // handler to return, so a test that calls serve() has to connect.
    ~Listener() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Call this once per Listener: assigning to a thread that has not been joined terminates the
    // program, and the join comes in the destructor. The accepted descriptor passes to the
    // handler; nothing here closes it.
    void serve(std::function<void(int)> handler) {
        thread_ = std::thread([this, handler] {
            int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) handler(fd);
        });
    }

  private:
    int fd_;
    int port_;
    std::thread thread_;
};

// Reads byte by byte so that nothing after the line feed is taken from the socket. What follows
// may be a TLS handshake or commands meant for the session. At the end of the stream it returns
// what it has so far.
std::string readLineFrom(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A failed ASSERT returns from this helper alone; the caller carries on. One write has to take the
// whole text.
void writeAll(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(Reply, SortsMessageNumberedAndWriterLines) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    CommandClient client(fds[0], 2000);
    // Three replies are written at once, so each readReply() must stop at its own final line and
    // leave the rest for the next call. "HINTED no" is there to show that a longer word is not
    // taken for HINT.
    writeAll(fds[1],
             "HINT rank 2\nINFO two words\n300 W1 cancelled\nW2 HINT percentDone 5\nW2 701 x\n"
             "HINTED no\nERR waiting for writer cancelled\nOK \nW1 OK done\n");
    Reply first = client.readReply();
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.text, "waiting for writer cancelled");
    // The writer prefix is dropped before sorting, so "W2 HINT percentDone 5" joins the HINT
    // messages. In "300 W1 cancelled" the W1 follows the number and stays part of the text.
    EXPECT_EQ(first.messages("HINT"), (std::vector<std::string>{"rank 2", "percentDone 5"}));
    EXPECT_EQ(first.messages("INFO"), (std::vector<std::string>{"two words"}));
    EXPECT_EQ(first.numbered(),
              (std::vector<std::pair<int, std::string>>{{300, "W1 cancelled"}, {701, "x"}}));
    EXPECT_TRUE(first.hasMessage("HINT", "rank 2"));
    Reply empty = client.readReply();
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.text, "");
    Reply addressed = client.readReply();
    EXPECT_TRUE(addressed.ok);
    EXPECT_EQ(addressed.text, "done");
    // With the peer closed and the three replies used up, the next read raises instead of
    // returning an empty reply.
    close(fds[1]);
    EXPECT_THROW(client.readReply(), Exception);
}

TEST(CommandClient, FinalLinesAreOkAndErrOnly) {
    // OK or ERR must be a whole word at the start, or directly after W and a number. So "W3 ERR y"
    // ends a reply, while "W OK x" and "300 ERR" do not.
    for (const char* line : {"OK ", "OK connected", "ERR x", "W3 ERR y", "OK", "ERR"})
        EXPECT_TRUE(CommandClient::isFinalLine(line)) << line;
    for (const char* line : {"OKAY", "ERRNO 5", "HINT OK ", "W OK x", "", "300 ERR"})
        EXPECT_FALSE(CommandClient::isFinalLine(line)) << line;
}

TEST(CommandClient, ArgumentsAreEncodedForTheServersDecoding) {
    EXPECT_EQ(CommandClient::encodeArgument("My Disc 100%"), "My%20Disc%20100%25");
    // Characters up to U+00FF become one %XX of the code point, not of the UTF-8 bytes: é is
    // U+00E9 and gives %E9. The euro sign, U+20AC, needs the %u form.
    EXPECT_EQ(CommandClient::encodeArgument("caf\xC3\xA9 \xE2\x82\xAC"), "caf%E9%20%u20AC");
    // With 2 as second argument the backslash form is used: a space becomes \_ and a backslash is
    // doubled.
    EXPECT_EQ(CommandClient::encodeArgument("a b\\c", 2), "a\\_b\\\\c");
    // The decoder reverses both percent forms and keeps a lone % at the end as it is.
    EXPECT_EQ(CommandCodec::decodeName("caf%E9%20%u20AC%"), "caf\xC3\xA9 \xE2\x82\xAC%");
}

TEST(CommandClient, SilentServerGivesATimeout) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The other end stays open and silent, so the client meets its limit of 200 ms and not the end
    // of the connection.
    CommandClient client(fds[0], 200);
    try {
        client.readReply();
        FAIL() << "no time-out";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "timeout");
    }
    close(fds[1]);
}

// A hostile server: lines without an end, and lines without a final line. The legitimate
// extremes pass; beyond the bounds the client stops with ProtocolError instead of growing.
TEST(CommandClient, LinesAndRepliesFromTheServerAreBounded) {
    const std::string longest(CommandClient::kMaxLineBytes, 'w');
    const std::string hints = [] {
        std::string text;
        for (int i = 0; i < 100000; i++) text += "HINT session" + std::to_string(i) + "\n";
        return text;
    }();
    struct Case {
        const char* name;
        std::function<std::string()> chunk;  // sent again and again after the first
        std::string first;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a line of the longest length", [] { return std::string(); }, longest + "\nOK \n", false},
        {"many lines of a listing", [] { return std::string(); }, hints + "OK \n", false},
        {"a line without its line feed", [] { return std::string(65536, 'x'); }, "", true},
        {"a line one byte too long", [] { return std::string(); }, longest + "x\nOK \n", true},
        {"endless hints", [] { return std::string(4096, 'h').insert(0, "HINT ") + "\n"; }, "",
         true},
        {"endless empty lines", [] { return std::string(4096, '\n'); }, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // Sends the first part, then chunks until the client goes, at most 3 times the bound
        // of a reply (then a final line: what a client without bounds would take).
        std::thread server([&c, fd = fds[1]] {
            std::string out = c.first;
            size_t sent = 0;
            for (;;) {
                if (out.empty()) out = c.chunk();
                if (out.empty()) break;
                if (sent > 3 * CommandClient::kMaxReplyBytes) out = "OK \n";
                ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
                if (out == "OK \n") break;
                out.erase(0, static_cast<size_t>(n));
            }
            shutdown(fd, SHUT_WR);
        });
        {
            CommandClient client(fds[0], 60000);
            if (c.refused) {
                EXPECT_THROW(client.readReply(), ProtocolError);
            } else {
                Reply reply = client.readReply();
                EXPECT_TRUE(reply.ok);
                EXPECT_FALSE(reply.lines.empty());
                EXPECT_LE(reply.lines.front().size(), CommandClient::kMaxLineBytes);
            }
        }  // the client's end closes: the server stops sending
        server.join();
        close(fds[1]);
    }
}

// A stop check ends a wait on a silent server at once, long before its time limit, and a
// "cancel" on the way out still goes.
TEST(CommandClient, AStopCheckEndsTheWait) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int asked = 0;
    CommandClient client(fds[0], 3600 * 1000, [&asked] { return ++asked > 3; });
    EXPECT_THROW(client.readReply(), Interrupted);
    EXPECT_THROW(client.hasInput(3600 * 1000), Interrupted);
    EXPECT_TRUE(client.sendLineNow("cancel"));
    EXPECT_EQ(readLineFrom(fds[1]), "cancel");
    close(fds[1]);
}

// Raw bytes between lines, as an image download sends them: data with line feeds in it,
// in pieces that do not end where lines or data end, and larger than one read.
TEST(CommandClient, ReadsRawBytesBetweenLines) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string data(40000, '\n');
    // Overwrites every third byte with the low byte of its index; the bytes between stay line
    // feeds.
    for (size_t i = 0; i < data.size(); i += 3) data[i] = static_cast<char>(i);
    const std::string stream = "701 sector 1\n" + data + "702 5000 a\nOK done\n";
    // The writer needs its own thread: the 40032 bytes may exceed what the socket buffers hold,
    // and then a write blocks until the client reads.
    std::thread writer([&] {
        // The first piece holds the 13 bytes of the first line and 6987 bytes of data; the sixth
        // and last has 5032 bytes.
        for (size_t at = 0; at < stream.size(); at += 7000) {
            std::string piece = stream.substr(at, 7000);
            ASSERT_EQ(write(fds[1], piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
        }
    });
    CommandClient client(fds[0], 5000);
    EXPECT_EQ(client.readLine(), "701 sector 1");
    std::string got(data.size(), '\0');
    // Reading 5 bytes and then 39995 makes the second call start in the middle of the data.
    client.readBytes(got.data(), 5);
    client.readBytes(got.data() + 5, got.size() - 5);
    EXPECT_TRUE(got == data);
    Reply rest = client.readReply();
    EXPECT_EQ(rest.lines, std::vector<std::string>{"702 5000 a"});
    EXPECT_EQ(rest.finalLine, "OK done");
    writer.join();
    close(fds[1]);
    char byte;
    EXPECT_THROW(client.readBytes(&byte, 1), Exception) << "the end of the connection";
}

// The real command session behind a TCP port: the handler consumes the magic word as the
// connection dispatch does and serves the session.
TEST(CommandClient, TalksToACommandSessionOverTcp) {
    TempTree tree("client_tests");
    tree.pointEnvironmentAt();
    Config::the().load(nullptr);
    for (int i = 0; i < Config::the().itemCount(); i++)
        Config::the().item(i).setActive(Config::the().item(i).defaultValue());
    Config::the().clearFirstError();

    std::string magic;
    {
        fakes::FakeServices services;  // outlives the listener's thread
        Listener listener;
        listener.serve([&magic, &services](int fd) {
            magic = readLineFrom(fd);
            Socket socket(fd);
            socket.setDrainLimits(200, 1000);
            try {
                serveCommandSession(socket, services.context());
            } catch (const Exception&) {
            }
        });
        auto client = CommandClient::connect("127.0.0.1", listener.port(), 5000);
        EXPECT_EQ(client->greeting().finalLine, "OK connected");
        EXPECT_TRUE(client->greeting().hasMessage("INFO", VZ_PRODUCT_LINE));
        EXPECT_FALSE(client->tlsActive());
        EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(
            client->command("stat " + CommandClient::encodeArgument("no such file")).finalLine,
            "ERR does not exist");
        EXPECT_EQ(client->command("quit").finalLine, "OK ");
        client.reset();
        // The listener joins the session thread here: the session writes its connects
        // line into the tree as it ends, so the tree goes only afterwards.
    }
    EXPECT_EQ(magic, "XELP");
}

// ------------------------------------------------------------------ TLS

class TlsPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Makes a self-signed certificate, so the same file can serve as the client's CA file. The
        // alternative name localhost is what the host name check compares.
        std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost -keyout '"s +
            key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << "the openssl tool is needed";
    }

    // Answers the switch with answer and, for a TLS answer, runs the handshake; then sends
    // a greeting and answers one command.
    void serve(Listener& listener, const std::string& answer) {
        listener.serve([this, answer](int fd) {
            magic_ = readLineFrom(fd);
            writeAll(fd, answer + "\n");
            if (answer == "SSL: not available") {
                writeAll(fd, "INFO plain\nOK connected\n");
                readLineFrom(fd);
                writeAll(fd, "OK \n");
                close(fd);
                return;
            }
            SSL_CTX* context = SSL_CTX_new(TLS_server_method());
            applyTlsSettings(context);  // as the service, whatever the machine's policy
            SSL_CTX_use_certificate_file(context, cert_.c_str(), SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(context, key_.c_str(), SSL_FILETYPE_PEM);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string greeting = "INFO over TLS\nOK connected\n";
                SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
                char buffer[256];
                int n = SSL_read(ssl, buffer, sizeof buffer);
                received_ = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
                SSL_write(ssl, "OK \n", 4);
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(context);
            ERR_clear_error();
            close(fd);
        });
    }

    TempTree tree_{"client_tls"};
    // These are initialized from tree_, which therefore has to be declared before them.
    std::string cert_ = tree_.sub("cert.pem"), key_ = tree_.sub("key.pem"), magic_, received_;
};

TEST_F(TlsPeer, SwitchesToTlsAndVerifiesTheServer) {
    Listener listener;
    serve(listener, "SSL: JRE");
    {
        CommandClient::TlsOptions options;
        options.caFile = cert_;
        options.serverName = "localhost";
        auto client = CommandClient::connectTls("127.0.0.1", listener.port(), options, 5000);
        EXPECT_TRUE(client->tlsActive());
        EXPECT_EQ(client->tlsAnswer(), "SSL: JRE");
        EXPECT_EQ(client->greeting().messages("INFO"), (std::vector<std::string>{"over TLS"}));
        EXPECT_EQ(client->command("noop").finalLine, "OK ");
    }
    // The TLS switch is asked for with XELPS; a plain connection sends XELP.
    EXPECT_EQ(magic_, "XELPS");
    EXPECT_EQ(received_, "noop\n");
}

TEST_F(TlsPeer, UntrustedCertificateFailsTheHandshake) {
    Listener listener;
    serve(listener, "SSL: internal");
    CommandClient::TlsOptions options;  // the system's trusted certificates only
    // The name matches the certificate, so what fails is the trust in its issuer.
    options.serverName = "localhost";
    try {
        CommandClient::connectTls("127.0.0.1", listener.port(), options, 5000);
        FAIL() << "an untrusted certificate was accepted";
    } catch (const Exception& e) {
        EXPECT_NE(e.getMessage().str().find("TLS handshake failed"), std::string::npos)
            << e.getMessage().str();
    }
}

TEST_F(TlsPeer, StaysPlainWhenTheServerOffersNoTls) {
    Listener listener;
    serve(listener, "SSL: not available");
    auto client = CommandClient::connectTls("127.0.0.1", listener.port(), {}, 5000);
    EXPECT_FALSE(client->tlsActive());
    EXPECT_EQ(client->greeting().messages("INFO"), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(client->command("noop").finalLine, "OK ");
}

}  // namespace
