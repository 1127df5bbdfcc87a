// The service's TLS choices are its own: under a strict, a default and a loose system
// OpenSSL policy (each a file of the test's temporary tree that the service gets through
// OPENSSL_CONF) it offers the same versions, suites, groups and signatures, and its own
// client connects to it under each of them.
//
// The probes are `openssl s_client` runs with a configuration of the test's own, so that
// they offer what their arguments say whatever this machine's policy is; a probe that this
// machine's OpenSSL cannot offer at all is skipped with the reason.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/ServerFixture.h"

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

struct Policy {
    const char* name;
    const char* settings;  // the lines of the system_default section
};

const Policy kPolicies[] = {
    // Stricter than the service in every choice: TLS 1.3 only (by version and by option),
    // security level 3 (no 2048-bit RSA key), one TLS 1.3 suite, two groups, SHA-384
    // signatures only, no DHE.
    {"strict",
     "MinProtocol = TLSv1.3\n"
     "Protocol = -TLSv1.2\n"
     "CipherString = ECDHE+AESGCM:!kDHE:!kDHEPSK:!aDSS:@SECLEVEL=3\n"
     "Ciphersuites = TLS_AES_256_GCM_SHA384\n"
     "Groups = P-384:P-521\n"
     "SignatureAlgorithms = ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha384:"
     "rsa_pss_rsae_sha512:rsa_pss_pss_sha384:rsa_pss_pss_sha512\n"},
    // What Debian installs.
    {"default",
     "MinProtocol = TLSv1.2\n"
     "CipherString = DEFAULT:@SECLEVEL=2\n"},
    // Looser than the service: TLS 1.0, every cipher, finite-field groups, SHA-1 signatures.
    {"loose",
     "MinProtocol = TLSv1\n"
     "CipherString = ALL:@SECLEVEL=0\n"
     "Groups = ffdhe2048:X25519:P-256\n"
     "SignatureAlgorithms = RSA+SHA1:RSA+SHA256:rsa_pss_rsae_sha256\n"
     "Options = UnsafeLegacyRenegotiation\n"},
};

// The configuration file of a policy.
std::string policyFile(const Policy& policy) {
    return std::string("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n") +
           "system_default = policy\n[policy]\n" + policy.settings;
}

// The service in a tree of its own, under policy.
struct PolicyService {
    TempTree tree{"vz-tls-policy"};
    ServiceProcess process{tree};
    std::string policyPath = tree.sub("policy.cnf");

    PolicyService(const Policy& policy, bool writers) {
        writeFile(policyPath, policyFile(policy));
        process.setEnv("OPENSSL_CONF", policyPath);
        process.addConfigLine("SSL = on");
        if (writers) process.useSimulation();  // a service without writers refuses sessions
        process.start();
    }
};

struct Probe {
    const char* name;
    std::vector<std::string> arguments;  // of s_client, beyond the address
    // The lines of the brief report that an accepted handshake shows; empty: refused.
    std::vector<std::string> accepted;
};

void PrintTo(const Probe& probe, std::ostream* os) {
    *os << probe.name;
}

enum class Outcome { accepted, refused, cannotOffer, unclear };

void PrintTo(Outcome outcome, std::ostream* os) {
    const char* names[] = {"accepted", "refused", "cannot offer", "unclear"};
    *os << names[static_cast<int>(outcome)];
}

// Runs one s_client handshake against port (OpenSSL's own choices, then the arguments);
// output gets what it printed.
Outcome probeService(const TempTree& tree, int port, const Probe& probe, std::string& output) {
    // A generous limit, only so that a service that hangs cannot hang the suite.
    std::vector<std::string> argv = {"/usr/bin/timeout",
                                     "120",
                                     "/usr/bin/openssl",
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + std::to_string(port),
                                     "-brief"};
    argv.insert(argv.end(), probe.arguments.begin(), probe.arguments.end());
    runProgram(argv, "", output, neutralOpenSslEnvironment(tree));
    if (output.find("CONNECTION ESTABLISHED") != std::string::npos) return Outcome::accepted;
    // The client's own refusals: a name its OpenSSL does not know, nothing left to offer.
    for (const char* own : {"Call to SSL_CONF_cmd(", "no cipher match", "no ciphers available",
                            "no protocols available"})
        if (output.find(own) != std::string::npos) return Outcome::cannotOffer;
    // The server's refusal comes as an alert.
    if (output.find("SSL alert number") != std::string::npos) return Outcome::refused;
    return Outcome::unclear;
}

class TLSPolicyTest : public ::testing::TestWithParam<Probe> {};

TEST_P(TLSPolicyTest, TheServiceNegotiatesTheSameUnderEveryPolicy) {
    ASSERT_TRUE(kSigpipeIgnored);
    const Probe& probe = GetParam();
    for (const Policy& policy : kPolicies) {
        SCOPED_TRACE(std::string("policy ") + policy.name);
        PolicyService service(policy, false);
        std::string output;
        const Outcome outcome = probeService(service.tree, service.process.port(), probe, output);
        if (outcome == Outcome::cannotOffer)
            GTEST_SKIP() << "this machine's OpenSSL cannot offer what the probe asks for:\n"
                         << output;
        if (probe.accepted.empty()) {
            EXPECT_EQ(outcome, Outcome::refused) << output;
            continue;
        }
        ASSERT_EQ(outcome, Outcome::accepted) << output << service.process.output();
        for (const std::string& line : probe.accepted)
            EXPECT_NE(output.find("\n" + line + "\n"), std::string::npos) << line << "\n" << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TLSPolicyTest,
    ::testing::Values(
        Probe{"Tls10", {"-tls1", "-cipher", "ALL:@SECLEVEL=0"}, {}},
        Probe{"Tls11", {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"}, {}},
        Probe{"Tls12EcdheAes128Gcm",
              {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
              {"Protocol version: TLSv1.2", "Ciphersuite: ECDHE-RSA-AES128-GCM-SHA256"}},
        Probe{"Tls12EcdheChaCha20",
              {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
              {"Protocol version: TLSv1.2", "Ciphersuite: ECDHE-RSA-CHACHA20-POLY1305"}},
        Probe{"Tls12StaticRsa",
              {"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-GCM-SHA384:@SECLEVEL=0"},
              {}},
        Probe{"Tls12Dhe",
              {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384"},
              {}},
        Probe{"Tls12EcdheCbc",
              {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"},
              {}},
        Probe{"Tls12Sha1Signature",
              {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "-sigalgs",
               "RSA+SHA1"},
              {}},
        Probe{"Tls12RsaPssSignature",
              {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-sigalgs",
               "rsa_pss_rsae_sha256"},
              {"Protocol version: TLSv1.2", "Signature type: RSA-PSS"}},
        Probe{"Tls13Aes128Gcm",
              {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
              {"Protocol version: TLSv1.3", "Ciphersuite: TLS_AES_128_GCM_SHA256"}},
        Probe{"Tls13ChaCha20",
              {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
              {"Protocol version: TLSv1.3", "Ciphersuite: TLS_CHACHA20_POLY1305_SHA256"}},
        Probe{"Tls13X25519",
              {"-tls1_3", "-groups", "X25519"},
              {"Protocol version: TLSv1.3", "Server Temp Key: X25519, 253 bits"}},
        Probe{"Tls13P256",
              {"-tls1_3", "-groups", "P-256"},
              {"Protocol version: TLSv1.3", "Server Temp Key: ECDH, prime256v1, 256 bits"}},
        Probe{"Tls13FiniteFieldGroup", {"-tls1_3", "-groups", "ffdhe2048"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The service's own client, with the same policy as the service, over "XELPS".
TEST(TLSPolicyClient, TheClientConnectsUnderEveryPolicy) {
    ASSERT_TRUE(kSigpipeIgnored);
    for (const Policy& policy : kPolicies) {
        SCOPED_TRACE(std::string("policy ") + policy.name);
        PolicyService service(policy, true);
        std::string output;
        const int status = runProgram(
            {programPath("quillburn"), "--json", "--tls", "--known-hosts",
             service.tree.sub("known_hosts"), "writers"},
            "", output,
            {{"OPENSSL_CONF", service.policyPath},
             {"HOME", service.tree.path()},
             {"QUILLBURN_SERVER", "127.0.0.1:" + std::to_string(service.process.port())}});
        EXPECT_EQ(status, 0) << output << service.process.output();
        EXPECT_NE(output.find("\"tls\":true"), std::string::npos) << output;
    }
}

}  // namespace
