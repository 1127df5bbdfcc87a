#include "web/HTTPRequest.h"

#include <limits>

#include "base/Exception.h"
#include "base/Values.h"
#include "log/Log.h"

HTTPTokenizer::HTTPTokenizer(MarkReader& reader, int timeLimitMs)
    : reader_(reader),
      limited_(timeLimitMs > 0),
      deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs)) {}

int HTTPTokenizer::readByte() {
    if (pending_ >= 0) {
        int c = pending_;
        pending_ = -1;
        return c;
    }
    if (timedOut_) return -1;
    if (limited_ && reader_.buffered() == 0) {
        // Rounding up keeps a rest of 0.4 ms as 1 ms; rounded down it would be 0 and end the input
        // early. The timeout is computed anew whenever the buffer is empty, so a client that sends
        // single bytes cannot stretch the total limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut_ = true;
            return -1;
        }
        reader_.setReadTimeout(static_cast<int>(left.count()));
    }
    int c = reader_.read();
    if (c < 0 && reader_.timedOut()) timedOut_ = true;
    return c;
}

int HTTPTokenizer::lookAhead() {
    // A byte from pending_ does not move the reader, so no mark is set for it, and unread() must
    // put it back into pending_ instead of resetting the reader to an older mark.
    lookedAtPending_ = pending_ >= 0;
    if (!lookedAtPending_) reader_.mark(1);
    return readByte();
}

void HTTPTokenizer::unread(int c) {
    if (c < 0) return;
    // The reader cannot step back across a refill of a full buffer; keep the byte here.
    if (lookedAtPending_ || reader_.reset() == 0) pending_ = c;
}

HTTPTokenizer::Kind HTTPTokenizer::next() {
    word_.clear();
    for (;;) {
        int c = readByte();
        if (c < 0) return kEndOfInput;
        if (c == '\r') {
            int d = lookAhead();
            if (d != '\n') unread(d);
            return kEndOfLine;
        }
        if (c == '\n') return kEndOfLine;
        if (c <= ' ') continue;

        word_.push_back(static_cast<char>(c));
        if (c == ':' || c == ',') return kWord;
        // A word that reaches kMaxWord bytes is returned as it is, and what follows becomes the
        // next word. "a:b" gives three words: the ":" ends the first, is given back, and is then
        // returned by itself at the next call.
        while (word_.size() < kMaxWord) {
            int d = lookAhead();
            if (d < 0) {
                word_.clear();
                return kEndOfInput;
            }
            if (d <= ' ' || d == ':' || d == ',') {
                unread(d);
                return kWord;
            }
            word_.push_back(static_cast<char>(d));
        }
        return kWord;
    }
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return text;
}

// The host of a Host header's tokens, without the port. The tokenizer cuts at every ":", so
// a bracketed IPv6 address ("[::1]:12411") comes in pieces: they are joined up to the
// closing bracket. An opening bracket without its closing one names no host.
std::string hostOf(const std::vector<std::string>& values) {
    if (values.empty()) return "";
    if (values.front().rfind('[', 0) != 0) return values.front();
    std::string host;
    for (const std::string& piece : values) {
        host += piece;
        if (piece.find(']') != std::string::npos) return host.substr(0, host.find(']') + 1);
    }
    return "";
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isNameByte(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

// True when the Host header's tokens are a host name (or IPv4 address) or a bracketed IPv6
// address, then optionally ":" and a port number, and nothing else.
bool isWellFormedHost(const std::vector<std::string>& values) {
    if (values.empty()) return false;
    size_t next = 0;
    if (values.front().rfind('[', 0) == 0) {
        std::string address;
        while (next < values.size() && address.find(']') == std::string::npos)
            address += values[next++];
        if (address.size() < 3 || address.back() != ']') return false;
        for (size_t i = 1; i + 1 < address.size(); i++) {
            const char c = address[i];
            if (!isDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f') && c != ':' && c != '.')
                return false;
        }
    } else {
        const std::string& name = values[next++];
        if (name.size() > 253) return false;
        for (char c : name)
            if (!isNameByte(c)) return false;
    }
    if (next == values.size()) return true;
    if (values[next] != ":" || next + 2 != values.size()) return false;
    const std::string& port = values[next + 1];
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace

std::string HTTPRequest::decodeUri(std::string_view uri) {
    std::string out;
    out.reserve(uri.size());
    size_t i = 0;
    while (i < uri.size()) {
        // Both digits must lie inside the text: in "a%2" the "%" is at 1, and 1 + 2 is not below
        // 3, so it is copied. "%41" gives 4 * 16 + 1 = 65, an "A". The output is not decoded
        // again, so "%2541" ends as "%41".
        if (uri[i] == '%' && i + 2 < uri.size()) {
            int high = hexValue(uri[i + 1]);
            int low = hexValue(uri[i + 2]);
            int byte = high >= 0 && low >= 0 ? high * 16 + low : 0;
            // A zero byte would cut the path short where it is used as a file name.
            out.push_back(byte > 0 ? static_cast<char>(byte) : '_');
            i += 3;
        } else {
            out.push_back(uri[i++]);
        }
    }
    return out;
}

int HTTPRequest::parseDate(const std::vector<std::string>& tokens, int current) {
    size_t next = 0;
    auto take = [&](const std::string** token) {
        if (next >= tokens.size()) return false;
        *token = &tokens[next++];
        return true;
    };
    const std::string* t;
    if (!take(&t)) return current;
    if (t->size() == 3) {
        next++;  // the "," after the weekday
        if (!take(&t)) return current;
    }
    int64_t day = Integer::parse(t->c_str());

    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov"};
    if (!take(&t)) return current;
    // Only eleven names are compared; a name that matches none of them counts as December, index
    // 11.
    int month = 11;
    for (int m = 0; m < 11; m++) {
        if (*t == kMonths[m]) {
            month = m;
            break;
        }
    }
    if (!take(&t)) return current;
    int64_t year = Integer::parse(t->c_str());
    if (!take(&t)) return current;
    int64_t hour = Integer::parse(t->c_str());
    next++;  // ":"
    if (!take(&t)) return current;
    int64_t minute = Integer::parse(t->c_str());
    next++;  // ":"
    if (!take(&t)) return current;
    int64_t second = Integer::parse(t->c_str());
    if (year < 1970) return current;

    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    // (year - 1969) / 4 counts the leap days of earlier years; the current year's own is added
    // below, from March on. Day 6 of month index 10 in 1994 gives 8760 + 6 + 6 + 304 - 1 = 9075
    // days, and with 08:49:37 that is 784111777 seconds.
    int64_t days = 365 * (year - 1970) + (year - 1969) / 4 + day + kDaysBefore[month] - 1;
    if (month >= 2 && year % 4 == 0) days++;
    int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
    // A date beyond the 32-bit range lies in the far future: nothing is newer than it.
    if (seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (seconds < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int>(seconds);
}

HTTPRequest::HTTPRequest(MarkReader& reader, int timeLimitMs) {
    parse(reader, timeLimitMs);
}

void HTTPRequest::parse(MarkReader& reader, int timeLimitMs) {
    HTTPTokenizer tokens(reader, timeLimitMs);
    // Later reads of the connection (a POST body) keep a time limit too.
    struct LaterReads {
        MarkReader& reader;
        int limit;
        ~LaterReads() { reader.setReadTimeout(limit > 0 ? limit : 0); }
    } laterReads{reader, timeLimitMs};

    if (tokens.next() != HTTPTokenizer::kWord) throw Exception("method expected");
    method = String(tokens.word());
    if (!isGet() && !isHead() && !isPost()) return;

    if (tokens.next() != HTTPTokenizer::kWord) throw Exception("URI expected");
    std::string path = tokens.word();
    HTTPTokenizer::Kind kind = tokens.next();
    while (kind == HTTPTokenizer::kWord && tokens.word() == ":") {
        path += ':';
        kind = tokens.next();
        if (kind == HTTPTokenizer::kWord && tokens.word() != ":") {
            path += tokens.word();
            kind = tokens.next();
        }
    }
    if (kind != HTTPTokenizer::kWord) throw Exception("protocol expected");
    protocol = String(tokens.word());
    uri = String(path.find('%') != std::string::npos ? decodeUri(path) : path);
    if (tokens.next() != HTTPTokenizer::kEndOfLine) throw Exception("EOL expected");

    for (;;) {
        kind = tokens.next();
        if (kind == HTTPTokenizer::kEndOfLine) break;
        if (kind != HTTPTokenizer::kWord) throw Exception(": expected");
        std::string name = tokens.word();
        if (tokens.next() != HTTPTokenizer::kWord || tokens.word() != ":")
            throw Exception(": expected");

        std::vector<std::string> values;
        std::string value;
        if (tokens.next() == HTTPTokenizer::kWord) {
            value = tokens.word();
            values.push_back(value);
            int further = 0;
            while (tokens.next() == HTTPTokenizer::kWord) {
                if (further >= kMaxHeaderTokens) continue;
                further++;
                value += ' ';
                value += tokens.word();
                values.push_back(tokens.word());
            }
        }

        if (equalsIgnoreCase(name, "Host")) {
            if (!values.empty()) {
                host = String(lowerCase(hostOf(values)));
                hostWellFormed = isWellFormedHost(values);
            }
        } else if (equalsIgnoreCase(name, "Accept-Language")) {
            for (const std::string& v : values)
                if (v != ",") languages.add(v);
        } else if (equalsIgnoreCase(name, "If-Modified-Since")) {
            ifModifiedSince = parseDate(values, ifModifiedSince);
        } else if (equalsIgnoreCase(name, "Content-Length")) {
            contentLength = Integer::parse(value.c_str());
            // A negative length would make a body reader misjudge what follows.
            if (contentLength < 0) contentLength = 0;
        }
        Log::the().debugLog("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
    }
}
