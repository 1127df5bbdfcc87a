// Command sessions of the real service binary, driven with the client library.
//
// These need the connection dispatch to start command sessions; while it still answers
// with its placeholder ("command protocol not available") they are skipped.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Connects with the magic word; null when the service does not serve command sessions yet.
std::unique_ptr<CommandClient> connectOrSkip(ServiceProcess& service, bool& skipped) {
    try {
        return CommandClient::connect("127.0.0.1", service.port(), 20000);
    } catch (const Exception&) {
        if (service.waitForOutput("command protocol not available", std::chrono::seconds(2))) {
            skipped = true;
            return nullptr;
        }
        throw;
    }
}

#define CONNECT_OR_SKIP(client, service)                                              \
    bool skipped_ = false;                                                            \
    std::unique_ptr<CommandClient> client = connectOrSkip(service, skipped_);         \
    if (skipped_) GTEST_SKIP() << "the dispatch does not start command sessions yet"; \
    ASSERT_TRUE(client)

TEST(CommandProtocol, GreetsAnswersAndRecordsTheConnection) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();  // a configuration without writers refuses clients
    service.start();
    {
        CONNECT_OR_SKIP(client, service);
        const Reply& greeting = client->greeting();
        ASSERT_FALSE(greeting.lines.empty());
        EXPECT_EQ(greeting.lines.front(), "INFO VIZurarod Pro 2.8.1.90.47");
        EXPECT_EQ(greeting.finalLine, "OK connected");
        EXPECT_EQ(greeting.messages("HINT").back(), "DnD, writerSelection");
        EXPECT_EQ(client->command("noop").finalLine, "OK ");
        EXPECT_EQ(client->command("frobnicate now").finalLine, "ERR unknown command");
        EXPECT_EQ(client->command("setCopies 0").finalLine, "ERR missing or invalid argument");
        EXPECT_EQ(client->command("quit").finalLine, "OK ");
    }
    bool saved = false;
    for (const auto& entry : std::filesystem::directory_iterator(tree.sub("log/lineStr")))
        saved = saved || readFile(entry.path().string()) == "frobnicate now";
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

TEST(CommandProtocol, AnonymousUseOffAndControlCharacters) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("anonymousUse = off");
    service.start();
    CONNECT_OR_SKIP(client, service);
    EXPECT_EQ(client->command("user 1000 bob").finalLine, "OK ");
    EXPECT_EQ(client->command("openSession").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client->command("login bob").finalLine, "ERR error in command");
    EXPECT_EQ(client->command("noop\tx").finalLine, "ERR command contains control-characters");
    EXPECT_THROW(client->readLine(), Exception);  // the session has ended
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
    std::unique_ptr<CommandClient> client;
    try {
        client = CommandClient::connectTls("127.0.0.1", service.port(), options, 20000);
    } catch (const Exception&) {
        if (service.waitForOutput("command protocol not available", std::chrono::seconds(2)))
            GTEST_SKIP() << "the dispatch does not start command sessions yet";
        throw;
    }
    EXPECT_EQ(client->tlsAnswer(), "SSL: JRE");
    EXPECT_TRUE(client->tlsActive());
    EXPECT_EQ(client->greeting().finalLine, "OK connected");
    EXPECT_EQ(client->command("setSpeed x").finalLine, "ERR missing or invalid argument");
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    client.reset();
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
