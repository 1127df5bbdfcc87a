#include "status/StatusServer.h"

#include <unistd.h>

#include <memory>

#include "base/Exception.h"
#include "base/PrintWriter.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/MetricsPage.h"

namespace {

constexpr const char* kCategory = "StatusServer";
// A visitor that keeps its end open after the answer holds the port no longer than this.
constexpr int kDrainWaitMs = 1000;
constexpr int kDrainTotalMs = 2000;

}  // namespace

StatusServer::StatusServer(int port, int mainPort, const Config& config, StatusTables& status)
    : port_(port), mainPort_(mainPort), config_(config), status_(status) {}

bool StatusServer::startIfConfigured(const Config& config, int mainPort, StatusTables& status) {
    if (config.statusPortNo == 0) return false;
    auto server = std::make_unique<StatusServer>(config.statusPortNo, mainPort, config, status);
    if (!server->start()) {
        Log::the().log(1, "StatusServer: cannot start its thread");
        return false;
    }
    (void)server.release();  // the thread deletes itself when its run ends
    return true;
}

String StatusServer::locationFor(const String& host, int mainPort) {
    return emptyString + "http://" + host + ":" + mainPort + "/status.html";
}

void StatusServer::serve(Socket& socket, int mainPort, const Config& config, StatusTables& status,
                         int requestTimeLimitMs) {
    HTTPRequest request(socket.getMarkReader(), requestTimeLimitMs);
    PrintWriter out(socket.getDescriptor());
    if ((request.isGet() || request.isHead()) && MetricsPage::isRequested(request.uri, config)) {
        HTTPResponse response = MetricsPage::response(status);
        request.isHead() ? response.sendHeader(out) : response.send(out);
        out.close();
        return;
    }
    // Without a Host header the visitor reached this machine at the connection's address;
    // so does a Host that is not a plain host and port, which would make the Location name
    // another page than this server's status page.
    const String host = request.hostWellFormed ? request.host : socket.getLocalName();
    HTTPResponse response = HTTPResponse::redirect(locationFor(host, mainPort));
    response.send(out);
    out.close();
}

void StatusServer::run() {
    Log& log = Log::the();
    log.debugLog(kCategory, "%s", "started");
    std::unique_ptr<ServerSocket> listening;
    try {
        listening = std::make_unique<ServerSocket>(port_);
    } catch (const Exception& e) {
        log.log(1, emptyString + "StatusServer: " + e.getMessage());
        return;
    }
    for (int n = 1;; n++) {
        std::unique_ptr<Socket> socket;
        try {
            socket = listening->accept();
        } catch (const Exception& e) {
            // Out of descriptors and the like: breathe instead of spinning.
            log.debugLog(kCategory, "Exception: %s", e.getMessage().cstr());
            sleep(1);
            continue;
        }
        socket->setDrainLimits(kDrainWaitMs, kDrainTotalMs);
        log.debugLog(kCategory, "Status-Request %d accepted", n);
        try {
            serve(*socket, mainPort_, config_, status_);
        } catch (const Exception& e) {
            log.debugLog(kCategory, "Exception: %s", e.getMessage().cstr());
            continue;
        }
        socket.reset();
        log.debugLog(kCategory, "Status-Request %d terminated", n);
    }
}
