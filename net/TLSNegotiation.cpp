/*
 * Decides whether a connection gets TLS and which certificate file serves it, then leaves the
 * handshake to SSLSocket. The `SSL` setting gates all three entry points. Each looks for "ssl.pem"
 * and otherwise passes an empty path, which makes TLSContext turn to the internal file. Only
 * negotiateTls() sends a plain text line before the handshake.
 */
#include "net/TLSNegotiation.h"

#include <sys/stat.h>

#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"

namespace {

void answer(Socket& plain, const char* line) {
    plain.write(line, strlen(line));
}

// The administrator's "ssl.pem" when it exists, else the internal certificate.
bool administeredCertificate(const Config& config) {
    struct stat st;
    // Existence alone decides: a file that is present but cannot be loaded raises an error in
    // TLSContext rather than selecting the internal one.
    return stat(sslCertificatePath(config).cstr(), &st) == 0;
}

TLSContext& serviceContext(const Config& config, bool administered) {
    return TLSContext::process(administered ? sslCertificatePath(config) : String(),
                               config.getActiveValue("internalCertificateFile"));
}

}  // namespace

String sslCertificatePath(const Config& config) {
    String path = emptyString + config.configDir + "/" + "ssl.pem";
    path.stripTrailingSlashes();
    return path;
}

std::unique_ptr<Socket> negotiateTls(Socket& plain, const Config& config,
                                     int handshakeTimeLimitMs) {
    if (!config.getActiveBoolean("SSL")) {
        answer(plain, "SSL: not available\n");
        return nullptr;
    }
    Log::the().log(3, "Switching to SSL...");
    // Tested once, so the answer, the requested source and the log line agree even if the file
    // appears or vanishes meanwhile.
    const bool administered = administeredCertificate(config);
    // Must go out before SSLSocket is built, because TLS records then use the same descriptor.
    answer(plain, administered ? "SSL: JRE\n" : "SSL: internal\n");
    TLSContext& context = serviceContext(config, administered);
    auto socket = std::make_unique<SSLSocket>(plain, context, handshakeTimeLimitMs);
    Log::the().log(3, administered ? "JRE SSL_accept OK" : "SSL_accept OK");
    return socket;
}

std::unique_ptr<SSLSocket> acceptTls(Socket& plain, const Config& config,
                                     int handshakeTimeLimitMs) {
    if (!config.getActiveBoolean("SSL")) return nullptr;
    TLSContext& context = serviceContext(config, administeredCertificate(config));
    return std::make_unique<SSLSocket>(plain, context, handshakeTimeLimitMs);
}

void prepareTls(const Config& config) {
    if (!config.getActiveBoolean("SSL")) return;
    try {
        // The returned reference is not needed; the call only has to create the context.
        serviceContext(config, administeredCertificate(config));
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "TLSContext: " + e.getMessage());
    }
}
