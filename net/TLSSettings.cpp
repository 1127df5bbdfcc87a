#include "net/TLSSettings.h"

#include <openssl/ssl.h>

const char* applyTlsSettings(SSL_CTX* ctx) {
    // First: the certificate loaded later is checked against it.
    SSL_CTX_set_security_level(ctx, TLSSettings::kSecurityLevel);
    // A policy's options may switch versions off or allow unsafe renegotiation; keep only
    // OpenSSL's defaults.
    SSL_CTX_clear_options(ctx, SSL_CTX_get_options(ctx));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return "SSL_CTX_set_min_proto_version";
    if (SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
        return "SSL_CTX_set_max_proto_version";
    if (SSL_CTX_set_cipher_list(ctx, TLSSettings::kTls12Ciphers) != 1)
        return "SSL_CTX_set_cipher_list";
    if (SSL_CTX_set_ciphersuites(ctx, TLSSettings::kTls13Suites) != 1)
        return "SSL_CTX_set_ciphersuites";
    if (SSL_CTX_set1_groups_list(ctx, TLSSettings::kGroups) != 1) return "SSL_CTX_set1_groups_list";
    if (SSL_CTX_set1_sigalgs_list(ctx, TLSSettings::kSignatureAlgorithms) != 1)
        return "SSL_CTX_set1_sigalgs_list";
    return nullptr;
}
