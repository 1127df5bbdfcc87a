// Command sessions of the real service binary, driven with the client library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/Exception.h"
#include "base/Version.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

// Each test starts its own service on a temporary tree with simulated drives, talks to it over
// loopback and ends by expecting stop(SIGTERM) to return 0. Configuration lines and the
// certificate file are in place before start(). connectTo() gives a client whose greeting can be
// read at once, while rawClient() leaves the opening word to the test. Replies are compared to the
// letter; log files and the service's output show what a client cannot see. SIGPIPE is ignored
// before main() runs, so a write to a closed connection returns an error and does not kill the
// test program.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

std::unique_ptr<CommandClient> connectTo(ServiceProcess& service) {
    return CommandClient::connect("127.0.0.1", service.port(), 20000);
}

// A client on a fresh connection that has sent nothing yet.
std::unique_ptr<CommandClient> rawClient(ServiceProcess& service) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(service.port()));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // No client owns the descriptor yet, so it is closed here before the throw. A failed
        // socket() leaves fd at -1, and the check for fd < 0 then skips both connect() and
        // close().
        if (fd >= 0) close(fd);
        throw std::runtime_error("connect failed");
    }
    return std::make_unique<CommandClient>(fd, 20000);
}

TEST(CommandProtocol, GreetsAnswersAndRecordsTheConnection) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();  // a configuration without writers refuses clients
    service.start();
    {
        std::unique_ptr<CommandClient> client = connectTo(service);
        const Reply& greeting = client->greeting();
        ASSERT_FALSE(greeting.lines.empty());
        EXPECT_EQ(greeting.lines.front(), "INFO " VZ_PRODUCT_LINE);
        EXPECT_EQ(greeting.finalLine, "OK connected");
        EXPECT_EQ(greeting.messages("HINT").back(), "DnD, writerSelection");
        EXPECT_EQ(client->command("noop").finalLine, "OK ");
        EXPECT_EQ(client->command("frobnicate now").finalLine, "ERR unknown command");
        EXPECT_EQ(client->command("setCopies 0").finalLine, "ERR missing or invalid argument");
        EXPECT_EQ(client->command("quit").finalLine, "OK ");
    }
    bool saved = false;
    for (const auto& entry : std::filesystem::directory_iterator(tree.sub("log/lineStr")))
        saved = saved || readFile(entry.path().string()) == "frobnicate (1 more word)";
    EXPECT_TRUE(saved);
    EXPECT_TRUE(service.waitForOutput("connection terminated by client"));
    EXPECT_TRUE(service.waitForOutput("Server::~Server terminated "));
    std::string connects;
    for (int i = 0; i < 200 && connects.empty(); i++) {
        connects = readFile(tree.sub("log/connects"));
        if (connects.empty()) usleep(10000);
    }
    EXPECT_TRUE(connects.size() == 61 && connects.find(" unknown ") == 19 &&
                connects.ends_with(" 0\n"))
        << connects;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A client that sends its first command in the same write as the word gets the greeting
// and then exactly one reply, the one to that command.
TEST(CommandProtocol, FirstCommandSentWithTheWordIsAnswered) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    for (const char* sent : {"XELP\nnoop\n", "XELP\r\nnoop\n"}) {
        std::unique_ptr<CommandClient> client = rawClient(service);
        client->sendData(sent);
        client->shutdownWrite();
        Reply greeting = client->readReply();
        ASSERT_FALSE(greeting.lines.empty()) << sent;
        EXPECT_EQ(greeting.lines.front(), "INFO " VZ_PRODUCT_LINE) << sent;
        EXPECT_EQ(greeting.finalLine, "OK connected") << sent;
        Reply noop = client->readReply();
        EXPECT_EQ(noop.finalLine, "OK ") << sent;
        EXPECT_TRUE(noop.lines.empty()) << sent;
        EXPECT_THROW(client->readLine(), Exception) << sent;  // nothing more: the session ended
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(CommandProtocol, AnonymousUseOffAndControlCharacters) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("anonymousUse = off");
    service.start();
    std::unique_ptr<CommandClient> client = connectTo(service);
    EXPECT_EQ(client->command("user 1000 bob").finalLine, "OK ");
    // The user command is accepted even with anonymous use off; the refusal comes at openSession
    // and leaves the connection open for the next commands.
    EXPECT_EQ(client->command("openSession").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client->command("login bob").finalLine, "ERR error in command");
    EXPECT_EQ(client->command("noop\tx").finalLine, "ERR command contains control-characters");
    EXPECT_THROW(client->readLine(), Exception);  // the session has ended
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A guesser that hangs up instead of waiting for the answer to a wrong password has still
// spent a failure, and the next answer for that account, even to the right password, comes
// only after the delay (1 second for a first failure).
TEST(CommandProtocol, HangingUpDoesNotSkipTheFailedLoginDelay) {
    TempTree tree;
    addAccountIn(tree, "alice", "alicealice");
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    {
        std::unique_ptr<CommandClient> guesser = connectTo(service);
        ASSERT_EQ(guesser->command("setProtocol 4").finalLine, "OK ");
        guesser->sendLine("login alice wrongguess");
        ASSERT_TRUE(service.waitForOutput("login alice xxxx"));
    }
    EXPECT_TRUE(service.waitForOutput("login: failure of alice from 127.0.0.1 counted"));
    std::unique_ptr<CommandClient> client = connectTo(service);
    ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("login alice alicealice").finalLine, "OK LOGIN completed");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(CommandProtocol, SessionOverTlsWithTheCertificateFile) {
    TempTree tree;
    std::string pem = tree.sub("config/ssl.pem");
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout '" +
        tree.sub("key.pem") + "' -out '" + tree.sub("cert.pem") + "' >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << "the openssl tool is needed";
    writeFile(pem, readFile(tree.sub("cert.pem")) + readFile(tree.sub("key.pem")));
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("SSL = on");
    service.start();

    CommandClient::TlsOptions options;
    options.caFile = tree.sub("cert.pem");
    options.serverName = "localhost";
    std::unique_ptr<CommandClient> client =
        CommandClient::connectTls("127.0.0.1", service.port(), options, 20000);
    EXPECT_EQ(client->tlsAnswer(), "SSL: JRE");
    EXPECT_TRUE(client->tlsActive());
    EXPECT_EQ(client->greeting().finalLine, "OK connected");
    EXPECT_EQ(client->command("setSpeed x").finalLine, "ERR missing or invalid argument");
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    client.reset();
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
