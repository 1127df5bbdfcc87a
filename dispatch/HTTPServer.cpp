#include "dispatch/HTTPServer.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/TLSNegotiation.h"
#include "net/TLSRelay.h"
#include "protocol/VedaveRez.h"
#include "web/ClientDelivery.h"
#include "web/HTTPResponse.h"
#include "web/MetricsPage.h"
#include "web/PageServer.h"
#include "web/StatusTables.h"

namespace {

// Consumes the rest of the first line among the bytes already read, up to and including
// its line end (LF, CR or CR LF). Never waits for the client: what has not arrived yet
// reaches the session's input as it comes.
void skipRestOfFirstLine(MarkReader& reader) {
    while (reader.buffered() > 0) {
        int c = reader.read();
        if (c == '\n') return;
        if (c == '\r') {
            if (reader.buffered() > 0) {
                reader.mark(1);
                if (reader.read() != '\n') reader.reset();
            }
            return;
        }
    }
}

// The web side of one request, with the service's configuration and argument store.
PageServer pagesFor(Socket& socket, const ServiceContext& services) {
    PageServices pages{services.config, services.status, services.jnlp,
                       [&config = services.config] { Server::requestReload(config); },
                       &services.editorFailures};
    return PageServer(pages, socket.getPeerName(), socket.getLocalName(),
                      [&socket] { return socket.peerHasClosed(); });
}

// True when the client's first byte, already arrived, opens a TLS handshake record. The
// byte stays unread.
bool startsWithTlsHandshake(MarkReader& reader) {
    if (!reader.waitReadable(0)) return false;
    reader.mark(1);
    const int first = reader.read();
    reader.reset();
    return first == kTlsHandshakeRecord;
}

}  // namespace

HTTPServer::HTTPServer(Socket& socket, const ServiceContext& services, int requestTimeLimitMs,
                       std::function<void()> requestRead)
    : socket_(socket),
      services_(services),
      requestTimeLimitMs_(requestTimeLimitMs),
      requestRead_(std::move(requestRead)) {}

void HTTPServer::run() {
    if (!overTls_ && startsWithTlsHandshake(socket_.getMarkReader())) {
        // HTTPS: the same requests, read and answered through TLS.
        std::unique_ptr<SSLSocket> tls = acceptTls(socket_, services_.config);
        if (!tls) throw Exception("TLS handshake on the service port, but SSL is off");
        serveOverTls(socket_, std::move(tls), [this](Socket& inner) {
            HTTPServer server(inner, services_, requestTimeLimitMs_, requestRead_);
            server.overTls_ = true;
            server.run();
        });
        return;
    }
    Log::the().log(6, emptyString + "HTTPServer::run() start " + socket_.getDescriptor());
    PrintWriter out(socket_.getDescriptor());

    HTTPRequest request(socket_.getMarkReader(), requestTimeLimitMs_);
    if (requestRead_) requestRead_();
    const bool get = request.isGet();
    const bool head = request.isHead();
    const bool post = request.isPost();
    const bool cgi = request.uri.contains("/cgi-bin");

    if (get || head || post) {
        Log::the().log(6, emptyString + socket_.getPeerName() + " <" + request.method + "> <" +
                              request.uri + "> <" + request.protocol + ">");
    }
    // A line end in the decoded path would end a header line of an answer that names it.
    if ((get || head || post) && (request.uri.contains("..") || !request.uri.startsWith("/") ||
                                  request.uri.contains("\r") || request.uri.contains("\n"))) {
        answer(404, request, out);
    } else if ((get || head) && !cgi) {
        servePage(request, out);
    } else if (request.method.equalsIgnoreCase("XELP")) {
        runCommandSession(false);
    } else if (request.method.equalsIgnoreCase("XELPS")) {
        runCommandSession(true);
    } else if ((get || post) && cgi) {
        runCgi(request, out);
    } else if (post && request.uri.startsWith("/config/")) {
        handleConfigPost(request, out);
    } else if (post && request.uri.endsWith(".jnlp")) {
        handleJnlpPost(request, out);
    } else {
        answer(501, request, out);
    }

    Log::the().log(6, "HTTPServer::run() end");
    out.close();
}

void HTTPServer::answer(int status, const HTTPRequest& request, PrintWriter& out) {
    HTTPResponse response(status);
    response.send(out);
    HTTPResponse::logAccess(socket_, request, response);
}

// The page service, the form posts, the client delivery and CGI are the web side's.

void HTTPServer::servePage(HTTPRequest& request, PrintWriter& out) {
    if (request.uri.equals("/status.json") || request.uri.startsWith("/status.json?")) {
        HTTPResponse response;
        try {
            response.setContent(services_.status.statusJson(), "application/json");
        } catch (const Exception& e) {
            Log::the().log(1, emptyString + "status.json: " + e.getMessage());
            pagesFor(socket_, services_).servePage(request, out);
            return;
        }
        request.isHead() ? response.sendHeader(out) : response.send(out);
        HTTPResponse::logAccess(socket_, request, response);
        return;
    }
    if (MetricsPage::isRequested(request.uri, services_.config)) {
        std::optional<HTTPResponse> response;
        try {
            response.emplace(MetricsPage::response(services_.status));
        } catch (const Exception& e) {
            Log::the().log(1, emptyString + "metrics: " + e.getMessage());
        }
        if (response) {
            request.isHead() ? response->sendHeader(out) : response->send(out);
            HTTPResponse::logAccess(socket_, request, *response);
            return;
        }
    }
    pagesFor(socket_, services_).servePage(request, out);
}

void HTTPServer::handleConfigPost(HTTPRequest& request, PrintWriter& out) {
    pagesFor(socket_, services_).handleConfigPost(request, socket_.getMarkReader(), out);
}

void HTTPServer::handleJnlpPost(HTTPRequest& request, PrintWriter& out) {
    pagesFor(socket_, services_).handleJnlpPost(request, socket_.getMarkReader(), out);
}

void HTTPServer::runCgi(HTTPRequest& request, PrintWriter& out) {
    pagesFor(socket_, services_).runCgi(request, socket_.getMarkReader(), out);
}

void HTTPServer::runCommandSession(bool overTls) {
    // A client need not wait for an answer: what it sent after the first line may sit in
    // the MarkReader already. Over TLS that is the start of the handshake, which the
    // SSLSocket takes up; otherwise it is the start of the session's input.
    skipRestOfFirstLine(socket_.getMarkReader());
    // Destroyed before the plain socket, which ends TLS cleanly first.
    std::unique_ptr<Socket> tls = overTls ? negotiateTls(socket_, services_.config) : nullptr;
    if (!tls) socket_.passReadAheadOn();
    Socket& session = tls ? *tls : socket_;
    serveCommandSession(session, services_);
}
