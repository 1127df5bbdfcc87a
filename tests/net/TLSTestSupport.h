// Helpers of the TLS tests: a temporary configuration tree with its log, a client
// that speaks TLS with OpenSSL's client API, a one-connection server harness and
// certificates made with the openssl program.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/ServerSocket.h"
#include "net/TLSSettings.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/TempTree.h"

namespace tlstest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The first certificate in a PEM file (null when there is none).
inline std::unique_ptr<X509, decltype(&X509_free)> certificateIn(const std::string& path) {
    X509* certificate = nullptr;
    if (FILE* f = fopen(path.c_str(), "re")) {
        certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    ERR_clear_error();
    return {certificate, X509_free};
}

// Makes "cert.pem" and "key.pem" with the openssl program in dir; returns false when
// the program failed.
inline bool makeCertificate(const std::string& dir, const std::string& commonName) {
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + commonName + " -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A temporary tree that holds the configuration directory and the log (level 6).
class TlsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        tree_ = std::make_unique<TempTree>("vz-tls");
        root = tree_->path();
        etc = tree_->sub("config");
        tree_->pointEnvironmentAt();
        setenv("BINDIR", tree_->sub("bin").c_str(), 1);
        config = std::make_unique<Config>();
        config->load("");
        openLog();
    }
    void TearDown() override {
        Log::the().close();
        tree_.reset();
    }

    void openLog() {
        Log::the().configure(6, false, "", String((root + "/log").c_str()));
        Log::the().open(false);
        // A line of its own, so no line of this test is folded into an earlier one.
        Log::the().log(1, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    std::string logText() {
        Log::the().close();
        std::string text = readFile(root + "/log/log");
        openLog();
        return text;
    }
    std::string internalFile() const {
        return config->getActiveValue("internalCertificateFile").str();
    }
    std::string sslPem() const { return etc + "/ssl.pem"; }
    // Writes "ssl.pem" (certificate first, then the key) made by the openssl program.
    void writeSslPem(const std::string& commonName) {
        std::string dir = root + "/made";
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(makeCertificate(dir, commonName));
        std::ofstream(sslPem()) << readFile(dir + "/cert.pem") << readFile(dir + "/key.pem");
    }

    std::unique_ptr<TempTree> tree_;
    std::string root, etc;
    std::unique_ptr<Config> config;
};

// Serves connections of a free loopback port, one at a time, each on its own thread
// as the connection thread does; remembers what escaped the handler.
class Harness {
  public:
    using Handler = std::function<void(Socket&)>;

    void start(Handler handler) {
        exception_.clear();
        accepted_ = false;
        thread_ = std::thread([this, handler] {
            std::unique_ptr<Socket> socket = server_.accept();
            accepted_ = true;
            socket->setDrainLimits(100, 1000);
            try {
                handler(*socket);
            } catch (const Exception& e) {
                exception_ = e.getMessage().str();
            }
        });
    }
    // What escaped the handler ("" when nothing did).
    std::string join() {
        if (thread_.joinable()) thread_.join();
        return exception_;
    }
    ~Harness() {
        // A test that failed before connecting still lets the thread finish.
        if (thread_.joinable() && !accepted_) {
            try {
                nettest::Client wake(port());
                thread_.join();
            } catch (const std::exception&) {
            }
        }
        join();
    }
    int port() const { return server_.localPort(); }

  private:
    ServerSocket server_{0};
    std::thread thread_;
    std::atomic<bool> accepted_{false};
    std::string exception_;
};

// What a test client offers beyond the service's own choices; 0, -1 and nullptr keep them.
struct ClientOptions {
    int minVersion = 0;
    int maxVersion = 0;
    int securityLevel = -1;
    // The TLS 1.2 (and older) cipher list and the TLS 1.3 cipher suites; a list of one name
    // must be offered as it is.
    const char* ciphers = nullptr;
    const char* suites = nullptr;
};

// A TLS client on a loopback connection; every wait is bounded by socket time-outs. It
// starts from the service's own choices (net/TLSSettings.h), so that it does not depend on
// the machine's OpenSSL policy, then takes the options.
class TlsClient {
  public:
    explicit TlsClient(int port, ClientOptions options = {})
        : plain_(port),
          ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free),
          ssl_(nullptr, SSL_free) {
        timeval limit{20, 0};
        setsockopt(plain_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(plain_.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (!ctx_) throw std::runtime_error("SSL_CTX_new");
        if (const char* refused = applyTlsSettings(ctx_.get())) throw std::runtime_error(refused);
        if (options.securityLevel >= 0)
            SSL_CTX_set_security_level(ctx_.get(), options.securityLevel);
        if (options.minVersion) SSL_CTX_set_min_proto_version(ctx_.get(), options.minVersion);
        if (options.maxVersion) SSL_CTX_set_max_proto_version(ctx_.get(), options.maxVersion);
        if (options.ciphers && SSL_CTX_set_cipher_list(ctx_.get(), options.ciphers) != 1)
            cannotOffer_ = std::string("OpenSSL here has no cipher for \"") + options.ciphers +
                           "\" (" + errorText() + ")";
        if (options.suites && SSL_CTX_set_ciphersuites(ctx_.get(), options.suites) != 1)
            cannotOffer_ = std::string("OpenSSL here has no suite for \"") + options.suites +
                           "\" (" + errorText() + ")";
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), plain_.fd());
        if (cannotOffer_.empty()) cannotOffer_ = checkOffered(options);
    }

    // Why this client cannot send the hello its options ask for ("" when it can): the
    // machine's OpenSSL lacks the cipher, or does not allow it with these versions.
    const std::string& cannotOffer() const { return cannotOffer_; }

    nettest::Client& plain() { return plain_; }
    // One line of the plain connection, read byte by byte so nothing of TLS is taken.
    std::string plainLine() {
        std::string line;
        char c;
        while (::read(plain_.fd(), &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    bool handshake() {
        bool ok = SSL_connect(ssl_.get()) == 1;
        ERR_clear_error();
        return ok;
    }
    // Starts the handshake in memory and returns the client's first flight without
    // sending it, so that it can go out together with other bytes; handshake() then
    // goes on over the connection.
    std::string firstFlight() {
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), out);
        SSL_connect(ssl_.get());  // wants the server's answer now
        ERR_clear_error();
        std::string flight;
        char buffer[4096];
        for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;)
            flight.append(buffer, static_cast<size_t>(n));
        SSL_set_fd(ssl_.get(), plain_.fd());
        return flight;
    }
    int version() const { return SSL_version(ssl_.get()); }
    std::string cipher() const { return SSL_get_cipher_name(ssl_.get()); }
    // The certificate the server presented equals the first one in the PEM file.
    bool presented(const std::string& pemFile) const {
        std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl_.get()),
                                                         X509_free);
        auto expected = certificateIn(pemFile);
        return peer && expected && X509_cmp(peer.get(), expected.get()) == 0;
    }
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            int n =
                SSL_write(ssl_.get(), bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (n <= 0) throw std::runtime_error("SSL_write failed");
            done += static_cast<size_t>(n);
        }
    }
    // Up to and including the next line feed; what there is at the end of data.
    std::string line() {
        std::string text;
        char c;
        while (SSL_read(ssl_.get(), &c, 1) == 1) {
            text += c;
            if (c == '\n') break;
        }
        ERR_clear_error();
        return text;
    }
    // Exactly n bytes (fewer at the end of data).
    std::string bytes(size_t n) {
        std::string text(n, '\0');
        size_t done = 0;
        while (done < n) {
            int r = SSL_read(ssl_.get(), text.data() + done, static_cast<int>(n - done));
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        ERR_clear_error();
        text.resize(done);
        return text;
    }
    // True when the server ended TLS with its close notification.
    bool closedCleanly() {
        char c;
        int r = SSL_read(ssl_.get(), &c, 1);
        bool clean = r == 0 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return clean;
    }
    void shutdown() {
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }

  private:
    static std::string errorText() {
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        return text;
    }
    // The hello carries a cipher at all, and the one cipher asked for.
    std::string checkOffered(const ClientOptions& options) const {
        STACK_OF(SSL_CIPHER)* offered = SSL_get1_supported_ciphers(ssl_.get());
        const char* single = options.suites ? options.suites : options.ciphers;
        if (single && strchr(single, ':')) single = nullptr;
        bool found = false;
        int count = offered ? sk_SSL_CIPHER_num(offered) : 0;
        for (int i = 0; i < count; i++)
            if (!single ||
                std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, i))) == single)
                found = true;
        sk_SSL_CIPHER_free(offered);
        ERR_clear_error();
        if (found) return "";
        return std::string("OpenSSL here does not offer ") + (single ? single : "any cipher") +
               " with the versions asked for";
    }

    nettest::Client plain_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
    std::string cannotOffer_;
};

}  // namespace tlstest
