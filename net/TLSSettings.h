// The TLS choices of the service and of its own client, made in the program.
//
// OpenSSL applies the system's configuration (/etc/ssl/openssl.cnf, or the file OPENSSL_CONF
// names) to every new context, and a machine's policy there may be looser or stricter than
// what the service offers: a strict one (a security level of 3, TLS 1.3 only, fewer suites
// or groups) would keep the service from loading its 2048-bit key or from speaking to its
// own client, a loose one would offer TLS 1.0. applyTlsSettings() replaces every choice such
// a policy makes, so both ends negotiate the same way on every machine:
// - TLS 1.2 and TLS 1.3 only (also when the policy switches a version off by option);
// - TLS 1.2 with ECDHE key exchange and AES-GCM or ChaCha20-Poly1305 only (no static RSA,
//   no finite-field DHE, no CBC);
// - the three TLS 1.3 suites OpenSSL offers by default;
// - the elliptic-curve groups OpenSSL offers by default, no finite-field groups;
// - signatures with SHA-256 or better (no SHA-1, no DSA);
// - security level 2 (RSA keys of 2048 bits and up);
// - OpenSSL's default options: no compression, no unsafe renegotiation.
// What a policy cannot change this way (the algorithms the library provides at all) still
// limits both ends.
//
// A header of its own, with no other dependency than OpenSSL, so that the client library
// can use it without the rest of the network layer.
#pragma once

#include <openssl/types.h>

struct TLSSettings {
    static constexpr const char* kTls12Ciphers =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
    static constexpr const char* kTls13Suites =
        "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
    static constexpr const char* kGroups = "X25519:P-256:X448:P-521:P-384";
    static constexpr const char* kSignatureAlgorithms =
        "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
        "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
        "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
        "RSA+SHA256:RSA+SHA384:RSA+SHA512";
    static constexpr int kSecurityLevel = 2;
};

// Sets the choices above on ctx, replacing what the system's configuration set. Returns
// nullptr, or the name of the OpenSSL call that refused its setting (the library lacks
// what it names).
const char* applyTlsSettings(SSL_CTX* ctx);
