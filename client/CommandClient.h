// The client side of the command protocol, for the integration tests and the
// command-line client.
//
// A CommandClient owns one connection (a TCP socket, optionally switched to TLS with the
// "XELPS" word). It sends command lines and upload data and reads the server's lines:
// message lines ("HINT ...", "INFO ...", tool lines), numbered lines ("NNN text", at
// protocol level 5 "NNN Wn text") and lines of a writer's job ("Wn ..." from protocol
// level 6 on), up to the final line that starts with "OK " or "ERR ". Every read and
// write waits at most the time limit given at construction; a time-out, the end of the
// connection and TLS failures raise Exception. TLS makes the service's own choices
// (net/TLSSettings.h), not those of the machine's OpenSSL policy.
//
// The server is not trusted: a line is at most kMaxLineBytes long and the lines before a
// final line hold at most kMaxReplyBytes (each line counted with kLineOverhead more); beyond
// that ProtocolError is raised, so that a hostile server cannot make the client grow without
// end. A stop check given at construction is asked at least every kStopCheckMs while the
// client waits: when it answers true the wait ends with Interrupted.
//
// A CommandClient is used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "base/FileDescriptor.h"

struct ssl_st;
struct ssl_ctx_st;

// The server broke the protocol (a line or a reply beyond the bounds, lines out of order).
class ProtocolError : public Exception {
  public:
    explicit ProtocolError(const std::string& text);
};

// A wait ended because the stop check asked for it (not an Exception: nothing about the
// connection failed).
class Interrupted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Bytes as lower-case hexadecimal (digests, fingerprints).
std::string lowerHex(const unsigned char* bytes, size_t size);

// The lines the server sent for one command.
struct Reply {
    bool ok = false;
    std::string text;                // the final line without "OK " / "ERR "
    std::string finalLine;           // the final line as received
    std::vector<std::string> lines;  // every line before the final one, as received

    // The texts of the message lines of one kind ("HINT", "INFO", ...).
    std::vector<std::string> messages(std::string_view kind) const;
    // The numbered lines: code and text (a " Wn" writer index is kept in the text).
    std::vector<std::pair<int, std::string>> numbered() const;
    bool hasMessage(std::string_view kind, std::string_view text) const;
};

class CommandClient {
  public:
    static constexpr int kDefaultTimeoutMs = 60 * 1000;
    // Far above the longest line a server sends (a writer's label, a session's info, a tool's
    // output line with paths) and the longest reply (a listing of many sessions).
    static constexpr size_t kMaxLineBytes = 1 << 20;
    static constexpr size_t kMaxReplyBytes = 32 << 20;
    static constexpr size_t kLineOverhead = 64;
    static constexpr int kStopCheckMs = 200;
    using StopCheck = std::function<bool()>;

    struct TlsOptions {
        std::string caFile;      // certificates to trust; empty: the system's
        bool verifyPeer = true;  // false only for test servers with throwaway certificates
        std::string serverName;  // checked against the certificate; empty: the host
    };

    // Connects to host:port, sends "XELP" and reads the greeting (see greeting()).
    static std::unique_ptr<CommandClient> connect(const std::string& host, int port,
                                                  int timeoutMs = kDefaultTimeoutMs,
                                                  StopCheck stop = {});
    // Connects with "XELPS": the server answers "SSL: JRE" or "SSL: internal" and the
    // connection switches to TLS, or "SSL: not available" and it stays plain.
    static std::unique_ptr<CommandClient> connectTls(const std::string& host, int port,
                                                     const TlsOptions& options,
                                                     int timeoutMs = kDefaultTimeoutMs,
                                                     StopCheck stop = {});

    // Adopts a connected descriptor on which the server runs a command session (the
    // magic word already consumed); nothing is sent or read yet.
    explicit CommandClient(int fd, int timeoutMs = kDefaultTimeoutMs, StopCheck stop = {});
    ~CommandClient();
    CommandClient(const CommandClient&) = delete;
    CommandClient& operator=(const CommandClient&) = delete;

    // The greeting read by connect() (empty for the adopting constructor).
    const Reply& greeting() const { return greeting_; }
    // The server's answer to the TLS switch ("SSL: JRE", ...), or "".
    const std::string& tlsAnswer() const { return tlsAnswer_; }
    bool tlsActive() const { return ssl_ != nullptr; }
    // The SHA-256 digest of the server's certificate in lower-case hexadecimal, "" without
    // TLS; what a client pins on first use.
    std::string peerCertificateSha256() const;

    // Sends line and a line feed, then reads the reply.
    Reply command(std::string_view line);
    // Sends line, a line feed and the data right after it, then reads the reply.
    Reply upload(std::string_view line, std::string_view data);

    void sendLine(std::string_view line);
    // Sends line and a line feed without waiting and without asking the stop check (a
    // "cancel" on the way out); false when it did not go out whole.
    bool sendLineNow(std::string_view line);
    void sendData(std::string_view data);
    // Reads lines up to and including the final one.
    Reply readReply();
    // One line without its line feed (at most kMaxLineBytes).
    std::string readLine();
    // Exactly n bytes, the raw data that follows a line (the 2048 bytes of a sector after
    // an image download's "701 sector N" line), into buffer.
    void readBytes(char* buffer, size_t n);
    // True when a line (or part of one) arrives within waitMs.
    bool hasInput(int waitMs);

    void shutdownWrite();
    int descriptor() const { return fd_.get(); }
    void setTimeoutMs(int timeoutMs) { timeoutMs_ = timeoutMs; }

    // An argument in the form the server decodes at protocolLevel: from level 4 "%XX"
    // and "%uXXXX" escapes (UTF-8 text is sent as its code points), below it backslash
    // escapes with "\_" for a blank.
    static std::string encodeArgument(std::string_view text, int protocolLevel = 4);
    // True for "OK ..." and "ERR ..." lines (also with a "Wn " writer prefix).
    static bool isFinalLine(std::string_view line);

  private:
    void startTls(const std::string& host, const TlsOptions& options);
    // Reads more bytes into buffer_; false at the end of the connection.
    bool fill();
    void waitFor(short events);

    FileDescriptor fd_;
    int timeoutMs_;
    StopCheck stop_;
    std::string buffer_;
    size_t position_ = 0;
    std::vector<char> readChunk_;  // fill()'s plain reads, allocated once
    Reply greeting_;
    std::string tlsAnswer_;
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
};
