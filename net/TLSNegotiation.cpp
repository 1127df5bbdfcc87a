#include "net/TLSNegotiation.h"

#include <sys/stat.h>

#include <cstring>

#include "base/Exception.h"
#include "config/Config.h"
#include "service/log/Log.h"

namespace {

void answer(Socket& plain, const char* line) {
    plain.write(line, strlen(line));
}

}  // namespace

String sslCertificatePath(const Config& config) {
    String path = emptyString + config.configDir + "/" + "ssl.pem";
    path.stripTrailingSlashes();
    return path;
}

std::unique_ptr<Socket> negotiateTls(Socket& plain) {
    return negotiateTls(plain, Config::the());
}

std::unique_ptr<Socket> negotiateTls(Socket& plain, const Config& config,
                                     int handshakeTimeLimitMs) {
    if (!config.getActiveBoolean("SSL")) {
        answer(plain, "SSL: not available\n");
        return nullptr;
    }
    Log::the().log(3, "Switching to SSL...");
    const String certificateFile = sslCertificatePath(config);
    struct stat st;
    const bool administered = stat(certificateFile.cstr(), &st) == 0;
    answer(plain, administered ? "SSL: JRE\n" : "SSL: internal\n");
    TLSContext& context = TLSContext::process(administered ? certificateFile : String(),
                                              config.getActiveValue("internalCertificateFile"));
    auto socket = std::make_unique<SSLSocket>(plain, context, handshakeTimeLimitMs);
    Log::the().log(3, administered ? "JRE SSL_accept OK" : "SSL_accept OK");
    return socket;
}

void prepareTls(const Config& config) {
    if (!config.getActiveBoolean("SSL")) return;
    const String certificateFile = sslCertificatePath(config);
    struct stat st;
    const bool administered = stat(certificateFile.cstr(), &st) == 0;
    try {
        TLSContext::process(administered ? certificateFile : String(),
                            config.getActiveValue("internalCertificateFile"));
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "TLSContext: " + e.getMessage());
    }
}
