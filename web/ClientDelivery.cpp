#include "web/ClientDelivery.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/Exception.h"
#include "base/Version.h"
#include "log/Log.h"
#include "process/Process.h"

namespace {

// Any failure of stat counts as missing, so a file behind an unreadable directory is treated like
// an absent one.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr const char* kElementEnd = "</argument>\n\t\t";

}  // namespace

void JnlpStore::setClock(std::function<time_t()> clock, std::function<void()> sleepOneSecond) {
    MutexLock guard(lock_);
    clock_ = std::move(clock);
    sleep_ = std::move(sleepOneSecond);
}

std::string JnlpStore::argsForTest(const String& host) {
    MutexLock guard(lock_);
    auto found = byHost_.find(host.str());
    return found == byHost_.end() ? "" : found->second.args;
}

void JnlpStore::put(const String& host, std::string args) {
    const time_t now = clock_();
    for (auto it = byHost_.begin(); it != byHost_.end();)
        it = now - it->second.time > kUsableSeconds ? byHost_.erase(it) : std::next(it);
    byHost_.erase(host.str());
    while (byHost_.size() >= kMaxHosts) {
        auto oldest = byHost_.begin();
        for (auto it = byHost_.begin(); it != byHost_.end(); ++it)
            if (it->second.time < oldest->second.time) oldest = it;
        byHost_.erase(oldest);
    }
    byHost_[host.str()] = Arguments{std::move(args), now};
}

JnlpStore::Stored JnlpStore::storeFromUri(std::string& uri, const String& host,
                                          const std::function<bool()>& clientLeft) {
    size_t at = uri.find(".jnlp?");
    if (at == std::string::npos) return Stored::kNoArguments;
    std::string query = uri.substr(at + 6);
    uri.erase(at + 5);

    const std::string key = host.str();
    MutexLock guard(lock_);
    bool waiting = false;
    auto stopWaiting = [&]() VZ_REQUIRES(lock_) {
        if (!waiting) return;
        waiting = false;
        waiting_ -= 1;
        auto mine = waitingByHost_.find(key);
        if (--mine->second == 0) waitingByHost_.erase(mine);
    };
    for (;;) {
        auto earlier = byHost_.find(key);
        if (earlier == byHost_.end() || earlier->second.args.empty() ||
            clock_() - earlier->second.time > kWaitSeconds)
            break;
        if (!waiting) {
            // Sleeping requests hold connection threads: a few may wait, the others
            // replace the earlier set at once.
            auto ofHost = waitingByHost_.find(key);
            if (waiting_ >= kMaxWaiting ||
                (ofHost != waitingByHost_.end() && ofHost->second >= kMaxWaitingPerHost)) {
                Log::the().log(4, emptyString + "jnlp: arguments of " + host +
                                      " stored without waiting: enough requests wait");
                break;
            }
            waiting = true;
            waiting_ += 1;
            waitingByHost_[key] += 1;
        }
        std::function<void()> sleep = sleep_;
        guard.unlock();
        const bool left = clientLeft && clientLeft();
        if (!left) {
            if (sleep)
                sleep();
            else
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        guard.lock();
        if (left) {
            stopWaiting();
            return Stored::kClientLeft;
        }
    }
    stopWaiting();
    std::string args;
    size_t start = 0;
    for (;;) {
        size_t amp = query.find('&', start);
        std::string_view piece = std::string_view(query).substr(
            start, amp == std::string::npos ? std::string::npos : amp - start);
        args += "<argument>" + htmlEscape(piece) + kElementEnd;
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    put(host, std::move(args));
    return Stored::kStored;
}

void JnlpStore::storePosted(std::string_view decoded, const String& host) {
    MutexLock guard(lock_);
    // The arguments go into an XML document: markup characters arrive as text only.
    put(host, "<argument>" + htmlEscape(decoded) + kElementEnd);
}

bool JnlpStore::insertInto(std::string& page, const String& host) {
    MutexLock guard(lock_);
    auto found = byHost_.find(host.str());
    if (found == byHost_.end()) return false;
    const Arguments& stored = found->second;
    if (stored.args.empty() || clock_() - stored.time > kUsableSeconds) return false;
    size_t at = page.find("<argument>");
    if (at == std::string::npos) return false;
    page.insert(at, stored.args);
    Log::the().log(1, emptyString + "Insert args: " + std::string_view(stored.args));
    return true;
}

namespace clientdelivery {

std::string choosePage(const std::string& uri, const std::string& httpDir) {
    auto endsWith = [&](std::string_view suffix) {
        return uri.size() >= suffix.size() &&
               uri.compare(uri.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    std::string path = uri;
    if (uri == "/quillStudio/4netscape.html") {
        // Without this extra archive the page is only provisionally swing.html: the client archive
        // check below still applies and can replace it.
        if (!exists(httpDir + "/quillStudio/4netscape/swing.jar"))
            path = "/quillStudio/4netscape/swing.html";
    } else if (!endsWith("/4MJR.html") && !endsWith("/4pluginIE.html") &&
               !endsWith("/4pluginRSA.html")) {
        return path;
    }
    const std::string dir = httpDir + "/quillStudio/4pluginRSA";
    // Either the bare version or one with a single letter from a to z is accepted, such as
    // "version-2.6.8" or "version-2.6.8c".
    std::string marker = dir + "/version-" + kClientVersion;
    bool markerFound = exists(marker);
    for (char letter = 'a'; !markerFound && letter <= 'z'; letter++)
        markerFound = exists(marker + letter);
    if (!exists(dir + "/quillStudio.jar") || !markerFound)
        path = "/quillStudio/4pluginRSA/info.html";
    return path;
}

std::string decodeFormBody(std::string_view body, bool reexamine) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '&') {
            out.push_back('\n');
        } else if (c == '\r') {
            out.push_back('\n');
            // The byte after a CR is consumed here, so CR LF yields one line feed and not two.
            if (i + 1 < body.size()) {
                char next = body[++i];
                if (next != '\n') out.push_back(next);
            }
        } else if (c == '%' && i + 2 < body.size()) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. With a bad digit all three characters
            // still collapse into one "_".
            int high = hexValue(body[i + 1]);
            int low = hexValue(body[i + 2]);
            char decoded = high < 0 || low < 0 ? '_' : static_cast<char>(high * 16 + low);
            i += 2;
            // Dropping the CR lets an encoded "%0D%0A" end as a single line feed.
            if (reexamine && decoded == '\r') continue;
            if (reexamine && decoded == '&') decoded = '\n';
            if (reexamine && decoded == '+') decoded = ' ';
            out.push_back(decoded);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string runCgiProgram(const CgiRequest& request, int silenceMs) {
    // The longest a whole exchange may take, however the program trickles its output.
    constexpr auto kExchangeLimit = std::chrono::minutes(5);
    Process program(request.program.c_str(), request.traceDir.c_str());
    program.addEnv(emptyString + "SERVER_SOFTWARE=" + kServerSoftware);
    program.addEnv(String("CONTENT_TYPE=application/x-www-form-urlencoded"));
    program.addEnv(String(std::string_view("REQUEST_METHOD=" + request.method)));
    if (request.hasQuery)
        program.addEnv(String(std::string_view("QUERY_STRING=" + request.queryString)));
    program.addEnv(String(std::string_view("REQUEST_URI=" + request.uri)));
    program.addEnv(String(std::string_view("SCRIPT_FILENAME=" + request.program)));
    program.setWaitLimit(2);
    program.start(nullptr, true);
    // A program without input (a GET, an empty POST) that reads it gets its end at once.
    if (request.input.empty()) program.closeStdin();

    std::string answer = "HTTP/1.0 200 OK\n";
    const std::string& input = request.input;
    size_t written = 0;
    bool errorOpen = program.getErrFd() >= 0;
    const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
    char block[4096];
    for (int pass = 1;; pass++) {
        Log::the().debugLog("POST2", "i = %zu %d", written, pass);
        if (std::chrono::steady_clock::now() >= deadline) break;
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {program.getOutFd(), POLLIN, 0};
        const bool feeding = written < input.size() && program.getInFd() >= 0;
        nfds_t inAt = n;
        if (feeding) fds[n++] = {program.getInFd(), POLLOUT, 0};
        nfds_t errAt = n;
        if (errorOpen) fds[n++] = {program.getErrFd(), POLLIN, 0};
        int ready = poll(fds, n, silenceMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = program.readStdout(block, sizeof block);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) break;
            Log::the().debugLog("POST2", "n = %zd", got);
            if (answer.size() + static_cast<size_t>(got) > kMaxCgiOutput) {
                Log::the().log(2, emptyString + "CGI output cut at " +
                                      static_cast<int64_t>(kMaxCgiOutput) +
                                      " bytes: " + std::string_view(request.program));
                break;
            }
            answer.append(block, static_cast<size_t>(got));
            Log::the().debugLog("POST2", "*");
        }
        if (feeding && (fds[inAt].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = program.writeStdin(input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if (put < 0 && errno != EAGAIN) written = input.size();  // the program stopped reading
            if (written >= input.size()) program.closeStdin();
        }
        if (errorOpen && (fds[errAt].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = read(program.getErrFd(), block, sizeof block);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) errorOpen = false;
        }
    }
    program.terminate();
    return answer;
}

}  // namespace clientdelivery
