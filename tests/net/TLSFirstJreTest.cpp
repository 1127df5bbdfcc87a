// Runs in a process of its own: the first TLS connection of the process finds "ssl.pem".
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "net/TLSNegotiation.h"
#include "tests/net/TLSTestSupport.h"

namespace {

using tlstest::Harness;
using tlstest::TlsClient;

class FirstJreTest : public tlstest::TlsTree {
  protected:
    Harness harness;
};

TEST_F(FirstJreTest, AdministratorsCertificateServesThisProcess) {
    static bool ranBefore = false;
    if (std::exchange(ranBefore, true))
        GTEST_SKIP() << "the process-wide TLS context was made by an earlier run of this test";
    writeSslPem("admin.example");
    auto serve = [&] {
        harness.start([&](Socket& plain) {
            std::unique_ptr<Socket> tls = negotiateTls(plain, *config, 2000);
            tls->write("hello\n", 6);
        });
    };
    serve();
    {
        TlsClient client(harness.port());
        EXPECT_EQ(client.plainLine(), "SSL: JRE\n");
        ASSERT_TRUE(client.handshake());
        EXPECT_TRUE(client.presented(sslPem()));
        EXPECT_EQ(client.line(), "hello\n");
        EXPECT_TRUE(client.closedCleanly());
    }
    EXPECT_EQ(harness.join(), "");
    std::string log = logText();
    EXPECT_NE(log.find(" L3 Switching to SSL...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" L3 JRE SSL_accept OK\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(internalFile()));

    // Without "ssl.pem" the answer changes, the certificate in use does not.
    const std::string saved = root + "/saved.pem";
    std::filesystem::rename(sslPem(), saved);
    serve();
    {
        TlsClient client(harness.port());
        EXPECT_EQ(client.plainLine(), "SSL: internal\n");
        ASSERT_TRUE(client.handshake());
        EXPECT_TRUE(client.presented(saved));
        EXPECT_EQ(client.line(), "hello\n");
    }
    EXPECT_EQ(harness.join(), "");
    EXPECT_FALSE(std::filesystem::exists(internalFile()));
    EXPECT_NE(logText().find(" L3 SSL_accept OK\n"), std::string::npos);
}

}  // namespace
