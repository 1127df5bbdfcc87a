#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/Version.h"
#include "dispatch/HTTPServer.h"
#include "net/SSLSocket.h"
#include "net/TLSContext.h"
#include "net/TLSNegotiation.h"
#include "tests/net/TLSTestSupport.h"
#include "tests/support/FakeServices.h"

namespace {

using tlstest::ClientOptions;
using tlstest::Harness;
using tlstest::TlsClient;

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// ---------------------------------------------------------------------------------------
// The context and its certificate sources

class TLSContextTest : public tlstest::TlsTree {};

TEST_F(TLSContextTest, GeneratesThePrivateInternalCertificateOnce) {
    const std::string path = internalFile();
    ASSERT_EQ(path, etc + "/VIZurarod.pem");
    mode_t saved = umask(0);  // the mode must not depend on the umask
    std::unique_ptr<TLSContext> first;
    ASSERT_NO_THROW(first = std::make_unique<TLSContext>(String(), String(path.c_str())));
    umask(saved);
    EXPECT_EQ(first->source().str(), path);
    EXPECT_EQ(tlstest::modeOf(path), 0600u);

    const std::string text = tlstest::readFile(path);
    EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
    // The key block comes first and the certificate block follows it directly.
    EXPECT_NE(text.find("-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\n"),
              std::string::npos);

    auto certificate = tlstest::certificateIn(path);
    ASSERT_TRUE(certificate);
    // A client that trusts exactly this certificate can verify it.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> check(X509_STORE_CTX_new(),
                                                                          X509_STORE_CTX_free);
    X509_STORE_add_cert(store.get(), certificate.get());
    X509_STORE_CTX_init(check.get(), store.get(), certificate.get(), nullptr);
    X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_verify_cert(check.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), 2048);
    time_t inFiveYears = time(nullptr) + 5L * 365 * 86400;
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(certificate.get()), &inFiveYears), 1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);

    // An existing file is used as it is.
    TLSContext second{String(), String(path.c_str())};
    EXPECT_EQ(tlstest::readFile(path), text);
    std::string log = logText();
    EXPECT_EQ(countOf(log, " L1 TLSContext: generated a self-signed certificate and key in " +
                               path + "\n"),
              1u)
        << log;
}

TEST_F(TLSContextTest, AdministratorsFileIsUsedWithoutGeneratingOne) {
    writeSslPem("admin.example");
    TLSContext context{String(sslPem().c_str()), String(internalFile().c_str())};
    EXPECT_EQ(context.source().str(), sslPem());
    // Set in the program, not left to the system's OpenSSL configuration.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
    EXPECT_FALSE(std::filesystem::exists(internalFile()));

    Harness harness;
    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, context);
        tls.write("hi\n", 3);
    });
    TlsClient client(harness.port());
    ASSERT_TRUE(client.handshake());
    EXPECT_TRUE(client.presented(sslPem()));
    EXPECT_EQ(client.line(), "hi\n");
    EXPECT_TRUE(client.closedCleanly());
    EXPECT_EQ(harness.join(), "");
}

struct BadSourceCase {
    const char* name;
    // What is written to ssl.pem ("-" for no file); "internal" cases leave it empty.
    const char* sslPem;
    bool internalInMissingDirectory;
    const char* message;
};

void PrintTo(const BadSourceCase& c, std::ostream* os) {
    *os << c.name;
}

class TLSContextBadSourceTest : public TLSContextTest,
                                public ::testing::WithParamInterface<BadSourceCase> {};

TEST_P(TLSContextBadSourceTest, RaisesAndNamesTheFile) {
    const BadSourceCase& c = GetParam();
    std::string made = root + "/made";
    std::filesystem::create_directories(made);
    ASSERT_TRUE(tlstest::makeCertificate(made, "one"));
    const std::string cert = tlstest::readFile(made + "/cert.pem");
    const std::string key = tlstest::readFile(made + "/key.pem");
    ASSERT_TRUE(tlstest::makeCertificate(made, "two"));
    const std::string otherKey = tlstest::readFile(made + "/key.pem");

    std::string source = sslPem();
    std::string content = c.sslPem;
    if (content == "cert") std::ofstream(source) << cert;
    if (content == "empty") std::ofstream(source) << "";
    if (content == "mismatch") std::ofstream(source) << cert << otherKey;
    if (content == "garbled") std::ofstream(source) << key << cert.substr(0, cert.size() / 2);
    std::string internal = c.internalInMissingDirectory ? root + "/none/x.pem" : internalFile();
    if (c.internalInMissingDirectory) source = "";

    std::string message;
    try {
        TLSContext context{String(source.c_str()), String(internal.c_str())};
    } catch (const Exception& e) {
        message = e.getMessage().str();
    }
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_NE(message.find(c.internalInMissingDirectory ? internal : source), std::string::npos)
        << message;
    EXPECT_FALSE(std::filesystem::exists(internal));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TLSContextBadSourceTest,
    ::testing::Values(BadSourceCase{"Missing", "-", false, "cannot load the certificate from "},
                      BadSourceCase{"Empty", "empty", false, "cannot load the certificate from "},
                      BadSourceCase{"NoKey", "cert", false, "cannot load the private key from "},
                      BadSourceCase{"Garbled", "garbled", false,
                                    "cannot load the certificate from "},
                      BadSourceCase{"KeyOfAnotherCertificate", "mismatch", false,
                                    "cannot load the private key from "},
                      BadSourceCase{"InternalInMissingDirectory", "-", true,
                                    "cannot create the certificate file "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// SSLSocket and SSLInputStream

class SSLSocketTest : public tlstest::TlsTree {
  protected:
    void SetUp() override {
        TlsTree::SetUp();
        context = std::make_unique<TLSContext>(String(), String(internalFile().c_str()));
    }
    std::unique_ptr<TLSContext> context;
    Harness harness;
};

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; i++) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

struct EndCase {
    const char* name;
    bool closeNotify;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLSocketRoundTripTest : public SSLSocketTest,
                               public ::testing::WithParamInterface<EndCase> {};

// Lines and large blocks both ways; the peer's end (with or without its close
// notification) is the end of the data, and the server ends TLS cleanly.
TEST_P(SSLSocketRoundTripTest, RoundTripsAndEndsAtThePeersClose) {
    constexpr size_t kBig = 1 << 20;
    bool sawEnd = false;
    std::string received;
    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, *context);
        InputStream& in = tls.getInputStream();
        char line[256];
        while (in.readLine(line, sizeof line)) {
            std::string text = line;
            if (text == "send") {
                std::string big = pattern(kBig);
                if (tls.write(big.data(), big.size()) != static_cast<long>(big.size())) return;
            } else if (text == "take") {
                std::string block(kBig, '\0');
                size_t done = 0;
                while (done < kBig) {
                    long n = in.read(block.data(), done, kBig - done);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                received = block.substr(0, done);
                std::string reply = "took " + std::to_string(done) + "\n";
                tls.write(reply.data(), reply.size());
            } else {
                std::string reply = std::string("echo ") + text + "\n";
                tls.write(reply.data(), reply.size());
            }
        }
        sawEnd = true;
    });
    TlsClient client(harness.port());
    ASSERT_TRUE(client.handshake());
    client.send("one\ntwo\n");
    EXPECT_EQ(client.line(), "echo one\n");
    EXPECT_EQ(client.line(), "echo two\n");
    client.send("send\n");
    EXPECT_TRUE(client.bytes(kBig) == pattern(kBig));
    client.send("take\n" + pattern(kBig));
    EXPECT_EQ(client.line(), "took " + std::to_string(kBig) + "\n");
    if (GetParam().closeNotify) {
        client.shutdown();
        EXPECT_TRUE(client.closedCleanly());
    } else {
        client.plain().closeNow();
    }
    EXPECT_EQ(harness.join(), "");
    EXPECT_TRUE(sawEnd);
    EXPECT_TRUE(received == pattern(kBig));
}

INSTANTIATE_TEST_SUITE_P(Cases, SSLSocketRoundTripTest,
                         ::testing::Values(EndCase{"CloseNotify", true},
                                           EndCase{"AbruptClose", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The command session reads in the connection thread while its workers send.
TEST_F(SSLSocketTest, WritesProceedWhileAnotherThreadWaitsInARead) {
    std::string lineRead;
    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, *context);
        std::promise<void> reading;
        std::thread reader([&] {
            reading.set_value();
            char line[64];
            if (tls.getInputStream().readLine(line, sizeof line)) lineRead = line;
        });
        reading.get_future().wait();
        // Gives the reader time to be inside its read; the writes must not wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < 3; i++) tls.write("tick\n", 5);
        reader.join();
    });
    TlsClient client(harness.port());
    ASSERT_TRUE(client.handshake());
    for (int i = 0; i < 3; i++) EXPECT_EQ(client.line(), "tick\n");
    client.send("done\n");
    EXPECT_TRUE(client.closedCleanly());
    EXPECT_EQ(harness.join(), "");
    EXPECT_EQ(lineRead, "done");
}

struct BadClientCase {
    const char* name;
    const char* sent;  // nullptr: closes at once
    const char* exception;
};

void PrintTo(const BadClientCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLSocketBadClientTest : public SSLSocketTest,
                               public ::testing::WithParamInterface<BadClientCase> {};

// A failed handshake ends only its own connection; the next client is served.
TEST_P(SSLSocketBadClientTest, EndsOnlyThatConnection) {
    const BadClientCase& c = GetParam();
    harness.start([&](Socket& plain) { SSLSocket tls(plain, *context, 300); });
    {
        nettest::Client bad(harness.port());
        if (c.sent) {
            if (*c.sent) bad.send(c.sent);
            // The client keeps its side open; only the server can end this.
            bad.readToEnd();
        }
    }
    std::string exception = harness.join();
    EXPECT_EQ(exception.rfind(c.exception, 0), 0u) << exception;

    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, *context, 5000);
        tls.write("fine\n", 5);
    });
    TlsClient good(harness.port());
    ASSERT_TRUE(good.handshake());
    EXPECT_EQ(good.line(), "fine\n");
    EXPECT_EQ(harness.join(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSLSocketBadClientTest,
    ::testing::Values(BadClientCase{"Silent", "", "SSL_accept failed (-1, 2)"},
                      BadClientCase{"HalfAHello", "\x16\x03\x01\x02\x10\x01",
                                    "SSL_accept failed (-1, 2)"},
                      BadClientCase{"PlainText", "GET / HTTP/1.0\r\n\r\n", "SSL_accept failed ("},
                      BadClientCase{"ClosesAtOnce", nullptr, "SSL_accept failed ("}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    int version;
    bool accepted;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLSocketVersionTest : public SSLSocketTest,
                             public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SSLSocketVersionTest, OffersTls12AndNewerOnly) {
    const VersionCase& c = GetParam();
    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, *context, 5000);
        tls.write("fine\n", 5);
    });
    // Security level 0 and all ciphers let the client offer the old versions at all.
    TlsClient client(harness.port(), ClientOptions{c.version, c.version, 0, "ALL:@SECLEVEL=0"});
    if (!client.cannotOffer().empty()) GTEST_SKIP() << client.cannotOffer();
    EXPECT_EQ(client.handshake(), c.accepted);
    std::string exception = harness.join();
    if (c.accepted) {
        EXPECT_EQ(client.version(), c.version);
        EXPECT_EQ(client.line(), "fine\n");
        EXPECT_EQ(exception, "");
    } else {
        EXPECT_EQ(exception.rfind("SSL_accept failed (", 0), 0u) << exception;
        // The server refused the version (the client did offer it).
        std::string log = logText();
        EXPECT_NE(log.find("L3 SSL_accept: "), std::string::npos) << log;
        EXPECT_NE(log.find("unsupported protocol"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SSLSocketVersionTest,
                         ::testing::Values(VersionCase{"Tls10", TLS1_VERSION, false},
                                           VersionCase{"Tls11", TLS1_1_VERSION, false},
                                           VersionCase{"Tls12", TLS1_2_VERSION, true},
                                           VersionCase{"Tls13", TLS1_3_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CipherCase {
    const char* name;
    int version;
    const char* ciphers;  // the client's cipher list (TLS 1.2) or cipher suites (TLS 1.3)
    bool accepted;
};

void PrintTo(const CipherCase& c, std::ostream* os) {
    *os << c.name;
}

class SSLSocketCipherTest : public SSLSocketTest,
                            public ::testing::WithParamInterface<CipherCase> {};

// Only forward-secret key exchange with authenticated encryption: TLS 1.2 with ECDHE and
// AES-GCM or ChaCha20-Poly1305, and TLS 1.3.
TEST_P(SSLSocketCipherTest, OffersForwardSecretAeadCiphersOnly) {
    const CipherCase& c = GetParam();
    harness.start([&](Socket& plain) {
        SSLSocket tls(plain, *context, 5000);
        tls.write("fine\n", 5);
    });
    // A client that offers only the given ciphers; one that this machine's OpenSSL cannot
    // offer at all shows nothing about the server.
    const bool tls13 = c.version == TLS1_3_VERSION;
    TlsClient client(harness.port(),
                     ClientOptions{c.version, c.version, 0, tls13 ? nullptr : c.ciphers,
                                   tls13 ? c.ciphers : nullptr});
    if (!client.cannotOffer().empty()) GTEST_SKIP() << client.cannotOffer();
    EXPECT_EQ(client.handshake(), c.accepted);
    std::string exception = harness.join();
    if (c.accepted) {
        EXPECT_EQ(client.cipher(), c.ciphers);
        EXPECT_EQ(exception, "");
    } else {
        EXPECT_EQ(exception.rfind("SSL_accept failed (", 0), 0u) << exception;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSLSocketCipherTest,
    ::testing::Values(
        CipherCase{"StaticRsaAes256Gcm", TLS1_2_VERSION, "AES256-GCM-SHA384", false},
        CipherCase{"StaticRsaAes256Cbc", TLS1_2_VERSION, "AES256-SHA", false},
        CipherCase{"StaticRsaAes256Sha256", TLS1_2_VERSION, "AES256-SHA256", false},
        CipherCase{"StaticRsaAes128Gcm", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
        CipherCase{"DheAes256Gcm", TLS1_2_VERSION, "DHE-RSA-AES256-GCM-SHA384", false},
        CipherCase{"EcdheCbc", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA", false},
        CipherCase{"EcdheCbcSha384", TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},
        CipherCase{"EcdheAes128Gcm", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        CipherCase{"EcdheAes256Gcm", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        CipherCase{"EcdheChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        CipherCase{"Tls13Aes256Gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
        CipherCase{"Tls13ChaCha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The negotiation after "XELPS"

class NegotiationTest : public tlstest::TlsTree {
  protected:
    // Serves the next connection with the dispatch under the process-wide configuration
    // of this tree, which accepts command sessions although it has no writers.
    void serveDispatch(bool ssl) {
        Config::the().load("");
        Config::the().requireItem("SSL").setActive(Boolean(ssl));
        Config::the().clearFirstError();
        openLog();
        harness.start([this](Socket& plain) { HTTPServer(plain, services.context()).run(); });
    }

    fakes::FakeServices services;  // outlives the harness's connection thread
    Harness harness;
};

// The lines of text up to and including the next final reply line.
std::string replyIn(const std::string& text, size_t& at) {
    std::string reply;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end + 1 - at);
        at = end == std::string::npos ? text.size() : end + 1;
        reply += line;
        if (line.starts_with("OK ") || line.starts_with("ERR ")) break;
    }
    return reply;
}

TEST_F(NegotiationTest, WithoutSslTheSessionStaysPlain) {
    config->requireItem("SSL").setActive(Boolean(false));
    bool plainKept = false;
    harness.start([&](Socket& plain) {
        std::unique_ptr<Socket> tls = negotiateTls(plain, *config);
        plainKept = tls == nullptr;
        plain.write("greeting\n", 9);
    });
    TlsClient client(harness.port());
    EXPECT_EQ(client.plainLine(), "SSL: not available\n");
    EXPECT_EQ(client.plainLine(), "greeting\n");
    EXPECT_EQ(harness.join(), "");
    EXPECT_TRUE(plainKept);
    EXPECT_EQ(logText().find("Switching to SSL..."), std::string::npos);
}

TEST_F(NegotiationTest, DispatchTakesTheTlsWordInAnyCase) {
    Config::the().load("");
    Config::the().requireItem("SSL").setActive(Boolean(false));
    openLog();
    harness.start([this](Socket& plain) { HTTPServer(plain, services.context()).run(); });
    nettest::Client client(harness.port());
    client.send("xelps\n");
    std::string line;
    char c;
    while (::read(client.fd(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_EQ(line, "SSL: not available");
    client.closeNow();
    harness.join();
}

struct PipelineCase {
    const char* name;
    const char* sent;  // in one write, then the client ends its sending side
    const char* before;
};

void PrintTo(const PipelineCase& c, std::ostream* os) {
    *os << c.name;
}

class PipelineTest : public NegotiationTest, public ::testing::WithParamInterface<PipelineCase> {};

// A client that does not wait for the greeting: what it sent after the first line is
// the session's first command, and the rest of the first line is not one.
TEST_P(PipelineTest, CommandsSentWithTheWordReachTheSession) {
    serveDispatch(false);
    nettest::Client client(harness.port());
    client.send(GetParam().sent);
    ::shutdown(client.fd(), SHUT_WR);
    std::string answer = client.readToEnd();
    EXPECT_EQ(harness.join(), "");
    ASSERT_EQ(answer.rfind(std::string(GetParam().before) + "INFO " VZ_PRODUCT_LINE "\n", 0), 0u)
        << answer;
    size_t at = 0;
    std::string greeting = replyIn(answer, at);
    EXPECT_TRUE(greeting.ends_with("\nOK connected\n")) << answer;
    EXPECT_EQ(answer.substr(at), "OK \n") << answer;  // one reply, the one to noop
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineTest,
    ::testing::Values(PipelineCase{"LineFeed", "XELP\nnoop\n", ""},
                      PipelineCase{"CarriageReturnLineFeed", "xelp\r\nnoop\n", ""},
                      PipelineCase{"CarriageReturn", "XELP\rnoop\n", ""},
                      PipelineCase{"RestOfTheFirstLine", "XELP extra words\nnoop\n", ""},
                      PipelineCase{"TlsRefused", "XELPS\r\nnoop\n", "SSL: not available\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first TLS connection fixes the certificate for the life of the process: here it
// is the generated one, and a later "ssl.pem" changes only the answer line.
TEST_F(NegotiationTest, FirstConnectionGeneratesAndKeepsTheInternalCertificate) {
    static bool ranBefore = false;
    if (std::exchange(ranBefore, true))
        GTEST_SKIP() << "the process-wide TLS context was made by an earlier run of this test";
    auto serve = [&] {
        harness.start([&](Socket& plain) {
            std::unique_ptr<Socket> tls = negotiateTls(plain, *config, 2000);
            tls->write("hello\n", 6);
        });
    };
    {
        serve();
        TlsClient client(harness.port());
        EXPECT_EQ(client.plainLine(), "SSL: internal\n");
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.line(), "hello\n");
        EXPECT_TRUE(client.closedCleanly());
        EXPECT_EQ(harness.join(), "");
        EXPECT_TRUE(client.presented(internalFile()));
        EXPECT_EQ(tlstest::modeOf(internalFile()), 0600u);
        std::string log = logText();
        EXPECT_NE(log.find(" L3 Switching to SSL...\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" L1 TLSContext: generated a self-signed certificate and key in " +
                           internalFile() + "\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(" L3 SSL_accept OK\n"), std::string::npos) << log;
    }
    {
        serve();
        nettest::Client bad(harness.port());
        bad.send("XELPS? no, plain text\n");
        bad.readToEnd();
        std::string exception = harness.join();
        EXPECT_EQ(exception.rfind("SSL_accept failed (", 0), 0u) << exception;
    }
    {
        writeSslPem("later.example");
        serve();
        TlsClient client(harness.port());
        EXPECT_EQ(client.plainLine(), "SSL: JRE\n");
        ASSERT_TRUE(client.handshake());
        EXPECT_EQ(client.line(), "hello\n");
        EXPECT_EQ(harness.join(), "");
        EXPECT_TRUE(client.presented(internalFile()));
        EXPECT_FALSE(client.presented(sslPem()));
        EXPECT_NE(logText().find(" L3 JRE SSL_accept OK\n"), std::string::npos);
    }
}

// A client that sends its first handshake flight together with the word: what the
// dispatch read beyond the first line is the start of the handshake. (After the test
// above, so that the process-wide context is the one that test expects to make.)
TEST_F(NegotiationTest, HandshakeSentWithTheTlsWordIsTakenUp) {
    serveDispatch(true);
    TlsClient client(harness.port());
    client.plain().send("XELPS\r\n" + client.firstFlight());
    EXPECT_EQ(client.plainLine().rfind("SSL: ", 0), 0u);
    ASSERT_TRUE(client.handshake());
    std::string greeting;
    for (std::string line; !line.starts_with("OK ") && !line.starts_with("ERR ");) {
        line = client.line();
        if (line.empty()) break;
        greeting += line;
    }
    EXPECT_TRUE(greeting.ends_with("\nOK connected\n")) << greeting;
    client.send("noop\n");
    EXPECT_EQ(client.line(), "OK \n");
    client.shutdown();
    EXPECT_TRUE(client.closedCleanly());
    EXPECT_EQ(harness.join(), "");
}

}  // namespace
