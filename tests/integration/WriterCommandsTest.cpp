// The writer commands of the real service in simulation mode: the two virtual writers of
// the simulation kit (a CD-RW writer and a DVD writer) as the writer detection found
// them, in listWriters, in the greeting's feature hints and in the medium choice.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

TEST(WriterCommands, ListWritersAndMediaShowTheTwoVirtualWriters) {
    ASSERT_TRUE(kSigpipeIgnored);
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    ASSERT_TRUE(service.waitForOutput("writers = 2"));

    std::unique_ptr<CommandClient> client =
        CommandClient::connect("127.0.0.1", service.port(), 20000);
    const Reply& greeting = client->greeting();
    ASSERT_EQ(greeting.finalLine, "OK connected");
    std::vector<std::string> hints = greeting.messages("HINT");
    EXPECT_TRUE(contains(hints, "copySupport"));
    EXPECT_TRUE(contains(hints, "media DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM"))
        << testing::PrintToString(hints);

    // Each writer's number, a blank and its writable kinds, cut to 27 characters.
    Reply list = client->command("listWriters");
    EXPECT_EQ(list.finalLine, "OK ");
    EXPECT_EQ(list.messages("HINT"),
              (std::vector<std::string>{"1 CD-R, CD-RW", "2 CD-R, CD-RW, DVD-R, DVD-R"}));

    ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    EXPECT_EQ(client->command("setMedium DVD+RW").finalLine, "OK ");
    EXPECT_EQ(client->command("setMedium DVD-RAM").finalLine, "OK ");
    EXPECT_EQ(client->command("setMedium DVD+R%20DL").finalLine,
              "ERR No DVD+R_DL writer available!");
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    client.reset();
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
