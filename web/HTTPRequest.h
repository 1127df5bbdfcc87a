// One HTTP/1.0 request read from a connection.
//
// HTTPTokenizer cuts the connection's bytes into words (at most 1024 bytes; ":" and ","
// are words of their own), line ends (CR, LF or CR LF) and the end of input. A byte it
// looks at without using is stepped back in the MarkReader, so whoever reads after the
// request (a POST body, the connection dispatch) starts at the right byte.
//
// HTTPRequest parses the request line and the headers it needs (Host, Accept-Language,
// If-Modified-Since, Content-Length) and throws Exception with the grammar's message
// when the request is malformed. When the first word is not GET, HEAD or POST it stops
// right after that word: only `method` is set, and the caller decides what it is.
//
// Time limit: the whole request line and header block must arrive within the request's
// time limit (five minutes by default). A client that stays silent runs into the end of
// input, and so into the grammar's message for the place where it stopped. After the
// request each further read from the MarkReader waits at most that long as well.
//
// Objects belong to the connection's thread; the fields are a plain record that the
// page service may rewrite (the uri).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/MarkReader.h"
#include "base/String.h"
#include "web/AcceptLanguage.h"

class HTTPTokenizer {
  public:
    enum Kind { kWord, kEndOfLine, kEndOfInput };
    static constexpr size_t kMaxWord = 1024;

    // timeLimitMs <= 0: no time limit.
    HTTPTokenizer(MarkReader& reader, int timeLimitMs);

    Kind next();
    // The text of the last word.
    const std::string& word() const { return word_; }
    // True when the time limit ended the input.
    bool timedOut() const { return timedOut_; }

  private:
    int readByte();
    // Reads a byte that may have to be given back with unread().
    int lookAhead();
    void unread(int c);

    MarkReader& reader_;
    bool limited_;
    std::chrono::steady_clock::time_point deadline_;
    bool timedOut_ = false;
    int pending_ = -1;  // a byte given back that the reader could not take back
    bool lookedAtPending_ = false;
    std::string word_;
};

class HTTPRequest {
  public:
    static constexpr int kTimeLimitMs = 5 * 60 * 1000;
    // Tokens of a header line kept after its first value token.
    static constexpr int kMaxHeaderTokens = 1000;

    explicit HTTPRequest(MarkReader& reader, int timeLimitMs = kTimeLimitMs);

    bool isGet() const { return method.equalsIgnoreCase("GET"); }
    bool isHead() const { return method.equalsIgnoreCase("HEAD"); }
    bool isPost() const { return method.equalsIgnoreCase("POST"); }

    // %-decoding of a request path: "%" and two hexadecimal digits give that byte, "%"
    // and two other characters give "_" (as does "%00"); a "%" among the last two
    // characters stays.
    static std::string decodeUri(std::string_view uri);
    // Seconds since 1970 of the RFC 1123 date in the tokens of an If-Modified-Since
    // line; `current` when the tokens end early or the year is before 1970. Raises the
    // integer parser's message for a number that is not one.
    static int parseDate(const std::vector<std::string>& tokens, int current);

    String method;
    String uri;
    String protocol;
    // The Host header's host without its port, lower-cased ("[::1]" for a bracketed IPv6
    // address); empty when absent.
    String host;
    // True when the last Host header is a host name, an IPv4 address or a bracketed IPv6
    // address, with an optional port and nothing else: a host a redirect may name.
    bool hostWellFormed = false;
    AcceptLanguage languages;
    int contentLength = 0;
    int ifModifiedSince = 0;

  private:
    void parse(MarkReader& reader, int timeLimitMs);
};
