#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/Exception.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "web/HTTPRequest.h"

namespace {

// 7 gives "07" and 12 gives "12"; a negative value gets no zero before its sign.
String twoDigits(int value) {
    String text;
    if (value < 10 && value >= 0) text.append('0');
    text.append(value);
    return text;
}

}  // namespace

HTTPResponse::HTTPResponse() {
    setStatus(200);
}

HTTPResponse::HTTPResponse(int status) {
    setStatus(status);
    // No Content-Length line is set here, so the client takes the close of the connection as the
    // end of the page.
    body_ = errorPage(status);
    contentType_ = "Content-Type: text/html";
}

HTTPResponse HTTPResponse::redirect(const String& location) {
    HTTPResponse response(301);
    std::string line = "Location: ";
    for (char c : location.view()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static const char kHex[] = "0123456789ABCDEF";
            line += '%';
            line += kHex[byte >> 4];
            line += kHex[byte & 0xf];
        } else {
            line += c;
        }
    }
    response.location_ = String(std::string_view(line));
    return response;
}

// The texts are copied, but ownership of the descriptor moves, so that only one of the two objects
// closes the file. redirect() needs this constructor to return its local object, as copying is
// deleted.
HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept
    : status_(other.status_),
      statusText_(other.statusText_),
      location_(other.location_),
      contentLength_(other.contentLength_),
      contentType_(other.contentType_),
      body_(other.body_),
      file_(std::move(other.file_)),
      bytesSent_(other.bytesSent_),
      furtherLines_(other.furtherLines_) {}

HTTPResponse::~HTTPResponse() {
    closeFile();
}

void HTTPResponse::closeFile() {
    file_.reset();
}

void HTTPResponse::setStatus(int status) {
    status_ = status;
    statusText_ = textOf(status);
}

const char* HTTPResponse::textOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

String HTTPResponse::errorPage(int status) {
    const char* text = textOf(status);
    return emptyString + "<html>\n" + "<head><title>" + text + "</title></head>\n" +
           "<body><h1>Error " + status + ": " + text + "</h1></body>\n" + "</html>\n";
}

void HTTPResponse::setContent(const String& body, const char* type) {
    body_ = body;
    contentLength_ = emptyString + "Content-Length: " + body.length();
    contentType_ = emptyString + "Content-Type: " + type;
}

void HTTPResponse::setFile(const String& path, int ifModifiedSince, const String& mimeTypes) {
    closeFile();
    struct stat info {};
    // Without the header (0) every file is sent, whatever its time stamp.
    if (ifModifiedSince > 0 && stat(path.cstr(), &info) == 0 && info.st_mtime <= ifModifiedSince) {
        setStatus(304);
        contentLength_ = "";
        contentType_ = "";
        furtherLines_ = "";
        body_ = "";
        return;
    }
    int fd;
    do {
        // Non-blocking: a FIFO below the web root must not hold the thread.
        fd = ::open(path.cstr(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw Exception(emptyString + "Cannot open " + path);
    // Only regular files are answered: a directory or device is "not there".
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        throw Exception(emptyString + "Cannot open " + path);
    }
    file_.reset(fd);
    body_ = "";
    int64_t size = 0;
    int64_t modified = 0;
    if (fstat(fd, &info) == 0) {
        size = info.st_size;
        modified = info.st_mtime;
    }
    contentLength_ = emptyString + "Content-Length: " + size;
    contentType_ = emptyString + "Content-Type: " + contentTypeOf(path, mimeTypes);
    furtherLines_ = emptyString + "Last-Modified: " + httpDate(modified) + "\r\n";
}

String HTTPResponse::httpDate(int64_t time) {
    // The names come from fixed tables because HTTP wants the English ones whatever the locale.
    // HTTPRequest::parseDate() reads the same form, so a client can send the value back in
    // If-Modified-Since.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(time);
    struct tm utc {};
    gmtime_r(&t, &utc);
    return emptyString + kDays[utc.tm_wday % 7] + ", " + twoDigits(utc.tm_mday) + " " +
           kMonths[utc.tm_mon % 12] + " " + (utc.tm_year + 1900) + " " + twoDigits(utc.tm_hour) +
           ":" + twoDigits(utc.tm_min) + ":" + twoDigits(utc.tm_sec) + " GMT";
}

String HTTPResponse::headerText() const {
    // The status line has to come first. An empty field leaves its line out, and the last CR LF
    // makes the empty line that ends the header.
    String text = emptyString + "HTTP/1.0 " + status_ + " " + statusText_ + "\r\n";
    if (!location_.isEmpty()) text.append(emptyString + location_ + "\r\n");
    text.append(emptyString + "Server: " + kServer + "\r\n");
    text.append("Connection: close\r\n");
    if (!contentLength_.isEmpty()) text.append(emptyString + contentLength_ + "\r\n");
    if (!contentType_.isEmpty()) text.append(emptyString + contentType_ + "\r\n");
    text.append(furtherLines_);
    text.append("\r\n");
    return text;
}

void HTTPResponse::sendHeader(PrintWriter& out) {
    out.print(headerText());
    out.flush();
}

void HTTPResponse::send(PrintWriter& out) {
    if (body_.isEmpty()) {
        sendHeader(out);
    } else {
        // One write for header and body: one segment for a page, not a small one first.
        String text = headerText();
        text.append(body_.view());
        out.print(text);
    }
    bytesSent_ += body_.length();
    if (!file_.isOpen()) return;
    char block[kBlockSize];
    for (;;) {
        ssize_t n = ::read(file_.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        // The header has already gone out, so a read error can no longer change the status; it
        // ends the loop like the end of the file.
        if (n <= 0) break;
        out.write(block, 0, static_cast<size_t>(n));
        bytesSent_ += n;
    }
    closeFile();
}

String HTTPResponse::contentTypeOf(const String& path, const String& mimeTypes) {
    // The order matters: the fixed suffixes win over the MIME types text, and a path without a dot
    // does not reach the lookup.
    if (path.endsWith(".html")) return "text/html";
    if (path.endsWith(".css")) return "text/css";
    // The installed pages' logo: browsers show no SVG image sent as octet-stream, and a
    // service without a mime.types file would send it so.
    if (path.endsWith(".svg")) return "image/svg+xml";
    if (path.endsWith(".jar")) return "application/x-jar";
    if (path.endsWith(".jnlp")) return "application/x-java-jnlp-file";
    if (path.endsWith(".properties")) return "text/plain";
    if (path.contains(".")) return mimeTypeOf(path, mimeTypes);
    return "text/plain";
}

String HTTPResponse::mimeTypeOf(const String& path, const String& mimeTypes) {
    std::string_view p = path.view();
    size_t dot = p.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? p : p.substr(dot + 1);
    if (extension.empty()) return "application/octet-stream";
    std::string_view text = mimeTypes.view();
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    // Starting at 1 keeps text[at - 1] valid. A hit counts only as a whole word after a blank. For
    // "jpe" in "image/jpeg jpeg jpe" the first hit follows "/", the second is followed by "g", and
    // the third ends the text, so the answer is "image/jpeg".
    for (size_t at = text.find(extension, 1); at != std::string_view::npos;
         at = text.find(extension, at + 1)) {
        size_t end = at + extension.size();
        if (!isBlank(text[at - 1])) continue;
        if (end < text.size() && !isBlank(text[end]) && text[end] != '\n' && text[end] != '\r')
            continue;
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        // The blank before the hit lies on this line, so the search ends there at the latest and
        // the type cannot run into the next line.
        size_t typeEnd = text.find_first_of(" \t", lineStart);
        return String(text.substr(lineStart, typeEnd - lineStart));
    }
    return "application/octet-stream";
}

String HTTPResponse::accessLine(const String& peer, const HTTPRequest& request,
                                const HTTPResponse& response) {
    return accessLine(peer, request, response.status(), response.bytesSent());
}

void HTTPResponse::logAccess(const String& peer, const HTTPRequest& request, int status,
                             int64_t bytesSent) {
    Log::the().log(1, accessLine(peer, request, status, bytesSent));
}

String HTTPResponse::accessLine(const String& peer, const HTTPRequest& request, int status,
                                int64_t bytesSent) {
    // The line carries the local time of logging, not of the request's arrival. tm_year counts
    // from 1900 and tm_mon from 0, so January becomes "01".
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return emptyString + peer + " - - [" + (local.tm_year + 1900) + "-" +
           twoDigits(local.tm_mon + 1) + "-" + twoDigits(local.tm_mday) + " " +
           twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" +
           twoDigits(local.tm_sec) + "] \"" + request.method + " " + request.uri + " " +
           request.protocol + "\" " + status + " " + bytesSent;
}

void HTTPResponse::logAccess(const String& peer, const HTTPRequest& request,
                             const HTTPResponse& response) {
    Log::the().log(1, accessLine(peer, request, response));
}

void HTTPResponse::logAccess(Socket& socket, const HTTPRequest& request,
                             const HTTPResponse& response) {
    logAccess(socket.getPeerName(), request, response);
}
