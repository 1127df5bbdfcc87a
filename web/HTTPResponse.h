// One HTTP/1.0 answer: status line, header lines, a body text and optionally a file
// streamed after it.
//
// HTTPResponse() is a 200 answer without content; HTTPResponse(status) carries the
// standard error page; redirect() is a 301 with a Location line, in which control bytes
// of the location (CR and LF among them) are %-encoded: no header line is ever split. The open file
// is owned by the response and closed with it. Every answer says "Connection: close"; header lines
// end with CR LF.
//
// sendHeader() writes the status line and header lines only (HEAD); send() writes them,
// the body and the file in blocks of 4096 bytes and counts the body and file bytes.
// logAccess() writes the access log line at level 1 after an answer.
//
// A response belongs to one connection's thread.
#pragma once

#include <cstdint>

#include "base/FileDescriptor.h"
#include "base/PrintWriter.h"
#include "base/String.h"
#include "base/Version.h"

class HTTPRequest;
class Socket;

class HTTPResponse {
  public:
    static constexpr const char* kServer = kServerSoftware;
    static constexpr int kBlockSize = 4096;

    HTTPResponse();
    explicit HTTPResponse(int status);
    static HTTPResponse redirect(const String& location);
    ~HTTPResponse();
    HTTPResponse(HTTPResponse&& other) noexcept;
    HTTPResponse& operator=(HTTPResponse&&) = delete;
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    // The body and its Content-Length and Content-Type lines.
    void setContent(const String& body, const char* type);
    // Answers with the file at path: 304 when it was not modified after
    // ifModifiedSince, else 200 with its length, type (contentTypeOf with mimeTypes) and
    // Last-Modified. Raises "Cannot open " + path.
    void setFile(const String& path, int ifModifiedSince, const String& mimeTypes);

    void sendHeader(PrintWriter& out);
    void send(PrintWriter& out);

    int status() const { return status_; }
    const String& body() const { return body_; }
    int64_t bytesSent() const { return bytesSent_; }
    // The status line and header lines as sendHeader() writes them.
    String headerText() const;

    static const char* textOf(int status);
    // The standard error page of a status.
    static String errorPage(int status);
    // Content-Type by file name: the fixed suffixes, else the MIME types text.
    static String contentTypeOf(const String& path, const String& mimeTypes);
    // Looks up the extension of path in a text in mime.types layout (a type followed by
    // its extensions); "application/octet-stream" when it is not there.
    static String mimeTypeOf(const String& path, const String& mimeTypes);
    // "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
    static String httpDate(int64_t time);

    // The access log line: peer - - [local time] "method uri protocol" status bytes.
    static String accessLine(const String& peer, const HTTPRequest& request,
                             const HTTPResponse& response);
    static void logAccess(const String& peer, const HTTPRequest& request,
                          const HTTPResponse& response);
    static void logAccess(Socket& socket, const HTTPRequest& request, const HTTPResponse& response);
    // For answers written without a response object (CGI): the status and bytes sent.
    static String accessLine(const String& peer, const HTTPRequest& request, int status,
                             int64_t bytesSent);
    static void logAccess(const String& peer, const HTTPRequest& request, int status,
                          int64_t bytesSent);

  private:
    void setStatus(int status);
    void closeFile();

    int status_;
    String statusText_;
    String location_;
    String contentLength_;
    String contentType_;
    String body_;
    FileDescriptor file_;
    int64_t bytesSent_ = 0;
    String furtherLines_;
};
