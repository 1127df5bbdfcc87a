/*
 * Runs one client connection of a line-based command protocol, over plain TCP or over TLS after a
 * one-line switch. Either connect function opens the socket, sends the magic word and reads the
 * greeting, after which a command is a sent line followed by reading until a final OK or ERR line.
 * Received bytes go through fill() into buffer_, and position_ marks how far readLine() and
 * readBytes() have consumed it, so lines and raw data can be mixed in one stream. Waits pass
 * through pollUntil(), which applies the deadline and the stop check, while blocking TLS calls
 * rely on the socket's own time limits.
 */
#include "client/CommandClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Exception.h"
#include "codec/CommandCodec.h"
#include "net/TLSSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Marked noreturn so that functions such as connectTo() can end in a call to it without a return
// value.
[[noreturn]] void fail(const std::string& text) {
    throw Exception(String(std::string_view(text)));
}

// ERR_get_error() removes each entry it returns, so this empties the thread's OpenSSL queue,
// oldest error first. Entries left behind would distort what SSL_get_error() reports for a later
// call.
std::string sslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown TLS error" : text;
}

// Waits for events on fd until deadline; false when the time is up. A stop check is asked
// between slices of the wait and after every signal.
bool pollUntil(int fd, short events, Clock::time_point deadline,
               const CommandClient::StopCheck& stop = {}) {
    for (;;) {
        if (stop && stop()) throw Interrupted("interrupted");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout makes poll() wait forever, so a deadline already past becomes 0,
        // which still polls once.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        // Without a stop check the whole remaining time is one slice. With one, 450 ms left is
        // waited as 200, 200 and 50 ms, and only a time-out of that last slice counts as the
        // deadline.
        const bool last = !stop || left.count() <= CommandClient::kStopCheckMs;
        const int wait = last ? static_cast<int>(left.count()) : CommandClient::kStopCheckMs;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, wait);
        if (r > 0) return true;
        if (r == 0 && last) return false;
        // A signal only restarts the loop. The deadline is absolute, so repeated signals do not
        // lengthen the wait.
        if (r < 0 && errno != EINTR) return false;
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, owned by the
// caller. The time limit applies to each address separately, so a host with three silent addresses
// can take three times timeoutMs. When none connects, the error of the last attempt is reported.
int connectTo(const std::string& host, int port, int timeoutMs,
              const CommandClient::StopCheck& stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) fail(std::string("cannot resolve ") + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    std::string lastError = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // Non-blocking only for the connect, so that it can be waited for with a deadline and a
        // stop check.
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            bool ready = false;
            // The descriptor is still a plain int here, so it has to be closed by hand before
            // Interrupted leaves the function.
            try {
                ready = pollUntil(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs),
                                  stop);
            } catch (const Interrupted&) {
                close(fd);
                throw;
            }
            if (ready) {
                int error = 0;
                socklen_t size = sizeof error;
                // Writability only says that the attempt has ended. SO_ERROR tells whether it
                // succeeded, and its value is put into errno for the message below.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                r = error == 0 ? 0 : -1;
                errno = error;
            } else {
                errno = ETIMEDOUT;
            }
        }
        if (r == 0) {
            // Back to blocking mode: the TLS calls made later expect to wait inside the library
            // for the socket.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        lastError = strerror(errno);
        close(fd);
    }
    fail(std::string("cannot connect to ") + host + ":" + service + ": " + lastError);
}

// substr() clamps to the length of text, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Drops a "Wn " writer prefix.
std::string_view withoutWriter(std::string_view line) {
    if (line.size() < 3 || line[0] != 'W') return line;
    size_t i = 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
    // At least one digit and a blank are required: "W12 OK" gives "OK", while "W OK" and "Warning"
    // come back unchanged. The result is a view into the caller's line and must not outlive it.
    if (i == 1 || i >= line.size() || line[i] != ' ') return line;
    return line.substr(i + 1);
}

}  // namespace

ProtocolError::ProtocolError(const std::string& text)
    : Exception(String(std::string_view("the server broke the protocol: " + text))) {}

std::string lowerHex(const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        // High half first: the byte 0x3f gives 3 and then 15, hence "3f".
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

// ------------------------------------------------------------------ Reply

std::vector<std::string> Reply::messages(std::string_view kind) const {
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::string_view text = withoutWriter(line);
        // The blank right after the kind is checked so that "HINTS x" does not count as a "HINT"
        // line. A line holding the kind alone has no text and is left out.
        if (text.size() > kind.size() && startsWith(text, kind) && text[kind.size()] == ' ')
            texts.emplace_back(text.substr(kind.size() + 1));
    }
    return texts;
}

std::vector<std::pair<int, std::string>> Reply::numbered() const {
    std::vector<std::pair<int, std::string>> result;
    for (const std::string& line : lines) {
        std::string_view text = withoutWriter(line);
        size_t i = 0;
        int code = 0;
        // Stopping after six digits keeps code at 999999 or below, so it cannot overflow. In a
        // longer number the next character is a digit instead of a blank, and the line is skipped.
        // "701 sector 5" gives 701 and "sector 5".
        while (i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9')
            code = code * 10 + (text[i++] - '0');
        if (i == 0 || i >= text.size() || text[i] != ' ') continue;
        result.emplace_back(code, std::string(text.substr(i + 1)));
    }
    return result;
}

bool Reply::hasMessage(std::string_view kind, std::string_view text) const {
    // The whole text has to match, not a part of it.
    for (const std::string& m : messages(kind))
        if (m == text) return true;
    return false;
}

// ------------------------------------------------------------------ connection

CommandClient::CommandClient(int fd, int timeoutMs, StopCheck stop)
    : fd_(fd), timeoutMs_(timeoutMs), stop_(std::move(stop)) {
    // These limits bound the blocking TLS calls, which wait inside OpenSSL and not in pollUntil().
    // The value is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// The body runs before the members are destroyed, so fd_ is still open when SSL_shutdown() sends
// its close notice. SSL_free() does not close the socket, because SSL_set_fd() leaves its
// ownership with fd_.
CommandClient::~CommandClient() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (context_) SSL_CTX_free(context_);
}

std::unique_ptr<CommandClient> CommandClient::connect(const std::string& host, int port,
                                                      int timeoutMs, StopCheck stop) {
    auto client =
        std::make_unique<CommandClient>(connectTo(host, port, timeoutMs, stop), timeoutMs, stop);
    client->sendLine("XELP");
    client->greeting_ = client->readReply();
    return client;
}

std::unique_ptr<CommandClient> CommandClient::connectTls(const std::string& host, int port,
                                                         const TlsOptions& options, int timeoutMs,
                                                         StopCheck stop) {
    auto client =
        std::make_unique<CommandClient>(connectTo(host, port, timeoutMs, stop), timeoutMs, stop);
    client->sendLine("XELPS");
    // Byte by byte: the handshake follows this line at once.
    std::string answer;
    for (;;) {
        // The time limit starts anew for each byte of the answer.
        client->waitFor(POLLIN);
        char c;
        ssize_t n = ::read(client->fd_.get(), &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("connection closed during the TLS switch");
        if (c == '\n') break;
        answer += c;
        if (answer.size() > 1024) fail("invalid answer to the TLS switch");
    }
    // Kept before the answer is judged, so that a caller can see why a connection stayed plain.
    client->tlsAnswer_ = answer;
    if (answer == "SSL: JRE" || answer == "SSL: internal") {
        client->startTls(host, options);
    } else if (answer != "SSL: not available") {
        fail(std::string("invalid answer to the TLS switch: ") + answer);
    }
    // On both paths the greeting comes after the switch. Once startTls() has set ssl_, fill()
    // reads it through TLS.
    client->greeting_ = client->readReply();
    return client;
}

// Builds the context, then the session, then performs the handshake, and throws at the first step
// that fails. The half-built objects are already in context_ and ssl_, so the destructor frees
// them.
void CommandClient::startTls(const std::string& host, const TlsOptions& options) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (!context_) fail(std::string("TLS: ") + sslErrors());
    // The service's own choices, whatever this machine's OpenSSL policy says.
    if (const char* refused = applyTlsSettings(context_))
        fail(std::string("TLS: ") + refused + " failed: " + sslErrors());
    if (options.verifyPeer) {
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        int loaded = options.caFile.empty()
                         ? SSL_CTX_set_default_verify_paths(context_)
                         : SSL_CTX_load_verify_locations(context_, options.caFile.c_str(), nullptr);
        if (loaded != 1)
            fail(std::string("TLS: cannot load the trusted certificates: ") + sslErrors());
    } else {
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    }
    ssl_ = SSL_new(context_);
    if (!ssl_) fail(std::string("TLS: ") + sslErrors());
    // The same name is sent to the server as SNI and, when the peer is verified, compared with the
    // certificate. serverName thus allows connecting by address to a server whose certificate
    // carries a host name.
    const std::string name = options.serverName.empty() ? host : options.serverName;
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (options.verifyPeer && SSL_set1_host(ssl_, name.c_str()) != 1)
        fail(std::string("TLS: ") + sslErrors());
    SSL_set_fd(ssl_, fd_.get());
    if (SSL_connect(ssl_) != 1) {
        std::string text = sslErrors();
        // A rejected certificate shows up in the error queue only as a general handshake failure.
        // The verify result adds the specific reason.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + std::string(")");
        fail(std::string("TLS handshake failed: ") + text);
    }
}

// Digests the certificate's DER encoding, giving 64 hex digits. No TLS, no certificate and a
// failed digest all give "".
std::string CommandClient::peerCertificateSha256() const {
    if (!ssl_) return "";
    // The get1 form returns a reference of its own, which has to be released with X509_free()
    // before each later return.
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    if (!certificate) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
    X509_free(certificate);
    if (!done) return "";
    return lowerHex(digest, length);
}

void CommandClient::waitFor(short events) {
    if (!pollUntil(fd_.get(), events, Clock::now() + std::chrono::milliseconds(timeoutMs_), stop_))
        fail("timeout");
}

// Appends at least one byte to buffer_ or returns false at the end of the connection. Other
// failures and time-outs throw, so callers can loop on it without checking for empty progress.
bool CommandClient::fill() {
    char chunk[16384];
    for (;;) {
        if (ssl_) {
            // OpenSSL may already hold decrypted bytes from an earlier record. poll() sees only
            // the socket, so waiting here regardless could time out with data at hand.
            if (SSL_pending(ssl_) == 0) waitFor(POLLIN);
            int n = SSL_read(ssl_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<size_t>(n));
                return true;
            }
            int error = SSL_get_error(ssl_, n);
            // The socket may have carried only part of a record or a TLS message without
            // application data, so the read is tried again.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            if (error == SSL_ERROR_ZERO_RETURN) return false;
            if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return false;
            fail(std::string("TLS read failed: ") + sslErrors());
        }
        waitFor(POLLIN);
        // Large reads: an image download is a stream of sectors, and every read is a
        // system call.
        if (readChunk_.empty()) readChunk_.resize(256 * 1024);
        ssize_t n = ::read(fd_.get(), readChunk_.data(), readChunk_.size());
        if (n < 0 && errno == EINTR) continue;
        // A reset is treated like an orderly end, which the callers report as a connection closed
        // by the server.
        if (n < 0 && errno == ECONNRESET) return false;
        if (n < 0) fail(std::string("read failed: ") + strerror(errno));
        if (n == 0) return false;
        buffer_.append(readChunk_.data(), static_cast<size_t>(n));
        return true;
    }
}

// Looks where bytes can be waiting, nearest first: buffer_, then the TLS layer, then the socket. A
// closed connection also makes the socket readable, so true does not guarantee that a line
// follows. A waitMs of 0 asks without waiting.
bool CommandClient::hasInput(int waitMs) {
    if (position_ < buffer_.size()) return true;
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    return pollUntil(fd_.get(), POLLIN, Clock::now() + std::chrono::milliseconds(waitMs), stop_);
}

std::string CommandClient::readLine() {
    for (;;) {
        size_t end = buffer_.find('\n', position_);
        // A line feed found too far away is treated as not found. More than kMaxLineBytes are then
        // unread, so the check below is certain to throw.
        if (end != std::string::npos && end - position_ > kMaxLineBytes) end = std::string::npos;
        if (end != std::string::npos) {
            std::string line = buffer_.substr(position_, end - position_);
            position_ = end + 1;
            // Consumed bytes are removed only once more than 65536 have gathered, because erasing
            // after each short line would move the rest of the buffer every time.
            if (position_ > 65536) {
                buffer_.erase(0, position_);
                position_ = 0;
            }
            return line;
        }
        // Unread bytes without a line feed: the start of one line.
        if (buffer_.size() - position_ > kMaxLineBytes)
            throw ProtocolError("a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        if (!fill()) fail("connection closed by the server");
    }
}

// Serves bytes left over from line reading first, since a fill() for a line often brings in part
// of the raw data after it. On an exception, buffer may be partly filled.
void CommandClient::readBytes(char* buffer, size_t n) {
    while (n > 0) {
        if (position_ == buffer_.size()) {
            buffer_.clear();
            position_ = 0;
            if (!fill()) fail("connection closed by the server");
        }
        size_t take = std::min(n, buffer_.size() - position_);
        memcpy(buffer, buffer_.data() + position_, take);
        position_ += take;
        buffer += take;
        n -= take;
    }
}

Reply CommandClient::readReply() {
    Reply reply;
    size_t held = 0;
    for (;;) {
        std::string line = readLine();
        if (isFinalLine(line)) {
            std::string_view text = withoutWriter(line);
            // isFinalLine() has already matched the whole word, so two letters are enough to tell
            // OK from ERR. "W3 ERR 5 busy" gives ok false and the text "5 busy", while a bare "OK"
            // gives an empty text.
            reply.ok = startsWith(text, "OK");
            size_t blank = text.find(' ');
            reply.text = blank == std::string_view::npos ? "" : std::string(text.substr(blank + 1));
            reply.finalLine = line;
            return reply;
        }
        // The overhead makes empty lines count too. At 64 bytes each, 524288 of them reach the 32
        // MiB bound exactly and the next one throws.
        held += line.size() + kLineOverhead;
        if (held > kMaxReplyBytes)
            throw ProtocolError("more than " + std::to_string(kMaxReplyBytes) +
                                " bytes of lines without a final line");
        reply.lines.push_back(std::move(line));
    }
}

bool CommandClient::isFinalLine(std::string_view line) {
    std::string_view text = withoutWriter(line);
    // The blank or the end of the line is part of the match, so "OKAY" remains an ordinary line
    // and does not end a reply early.
    return startsWith(text, "OK ") || startsWith(text, "ERR ") || text == "OK" || text == "ERR";
}

void CommandClient::sendData(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        if (ssl_) {
            // SSL_write() takes an int length, so large data goes out in pieces of at most 1 MiB.
            int n = SSL_write(ssl_, data.data() + done,
                              static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)));
            if (n <= 0) fail(std::string("TLS write failed: ") + sslErrors());
            done += static_cast<size_t>(n);
            continue;
        }
        waitFor(POLLOUT);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A send may take only part of the data, and EAGAIN, as after SO_SNDTIMEO
        // expires, goes back to waitFor().
        ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) fail(std::string("write failed: ") + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

void CommandClient::sendLine(std::string_view line) {
    // Line and line feed are joined first so that they go out in one write.
    std::string text(line);
    text += '\n';
    sendData(text);
}

bool CommandClient::sendLineNow(std::string_view line) {
    std::string text(line);
    text += '\n';
    if (ssl_) return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) > 0;
    // A short send returns false although some bytes have left, so the server may hold an
    // unfinished line afterwards.
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
}

Reply CommandClient::command(std::string_view line) {
    sendLine(line);
    return readReply();
}

Reply CommandClient::upload(std::string_view line, std::string_view data) {
    // The reply is read only after all data has been sent. An early refusal by the server is
    // therefore seen at the end of the upload.
    sendLine(line);
    sendData(data);
    return readReply();
}

void CommandClient::shutdownWrite() {
    // The TLS close notice has to precede the TCP half-close, after which nothing more can be
    // sent. Reading remains possible.
    if (ssl_) SSL_shutdown(ssl_);
    shutdown(fd_.get(), SHUT_WR);
}

// ------------------------------------------------------------------ argument text

std::string CommandClient::encodeArgument(std::string_view text, int protocolLevel) {
    std::string out;
    // The backslash is doubled so that a literal "\_" in the text stays distinct from an encoded
    // blank: "a b\c" becomes "a\_b\\c".
    if (protocolLevel <= 3) {
        for (char c : text) {
            if (c == ' ') {
                out += "\\_";
            } else if (c == '\\') {
                out += "\\\\";
            } else {
                out += c;
            }
        }
        return out;
    }
    return CommandCodec::encodeName(text);
}
