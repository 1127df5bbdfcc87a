#include "protocol/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <list>
#include <optional>
#include <unordered_map>

#include "base/Exception.h"
#include "base/PollWait.h"
#include "base/Version.h"
#include "codec/CommandCodec.h"
#include "config/Config.h"
#include "log/Log.h"
#include "protocol/Accounts.h"
#include "protocol/CommandTable.h"
#include "protocol/UploadStream.h"
#include "scheduling/WriterQueues.h"

Mutex serverLock;

namespace {

int nextConnectionNumber VZ_GUARDED_BY(serverLock) = 1;
int openConnections VZ_GUARDED_BY(serverLock) = 0;
bool reloadPending VZ_GUARDED_BY(serverLock) = false;
// The sessions past their greeting, the oldest first, and how many of them were closed to
// make room and have not ended yet.
std::list<Server*> admittedSessions VZ_GUARDED_BY(serverLock);
int closingForRoom VZ_GUARDED_BY(serverLock) = 0;

// The failed logins since start, for the metrics page.
std::atomic<int64_t> loginFailures{0};

// True when a and b differ in at most one letter inserted, removed or replaced, without
// regard to case.
bool withinOneEdit(std::string_view a, std::string_view b) {
    if (a.size() > b.size()) std::swap(a, b);  // a is the shorter one
    if (b.size() - a.size() > 1) return false;
    size_t i = 0;
    while (i < a.size() && equalsIgnoreCase(a.substr(i, 1), b.substr(i, 1))) i++;
    if (i == a.size()) return true;  // equal, or b has one letter more at the end
    // The first difference is a replaced letter (same length) or a letter more in b.
    return equalsIgnoreCase(a.substr(a.size() == b.size() ? i + 1 : i), b.substr(i + 1));
}

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string longDate(time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

__attribute__((format(printf, 2, 0))) std::string formatText(size_t limit, const char* format,
                                                             va_list args) {
    std::string text(limit + 1, '\0');
    int n = vsnprintf(text.data(), text.size(), format, args);
    text.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), limit));
    return text;
}

std::string_view firstLine(std::string_view text) {
    size_t end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// The number after a leading "W" as atoi reads it.
int writerNumber(const std::string& word) {
    int n = 0;
    for (size_t i = 1; i < word.size() && word[i] >= '0' && word[i] <= '9' && n < 100000; i++)
        n = n * 10 + (word[i] - '0');
    return n;
}

}  // namespace

// ------------------------------------------------------------------ life cycle

Server::Server(Socket& socket, const ServiceContext& services)
    : services_(services),
      noClient_(socket.getDescriptor() < 0),
      owner_(std::this_thread::get_id()),
      socket_(socket),
      in_(&socket.getInputStream()) {
    if (noClient_) return;

    startTime_ = time(nullptr);
    lastActivity_ = std::chrono::steady_clock::now();
    Log::the().log(2, emptyString + "Server::Server started " + longDate(startTime_));
    {
        MutexLock guard(serverLock);
        openConnections += 1;
        connectionNumber_ = nextConnectionNumber++;
    }

    address_ = socket.getPeerName();  // also behind the TLS relay, where peerName_ is unknown
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getpeername(socket.getDescriptor(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET) {
        peerName_ = socket.getPeerName();
        Log::the().log(2, emptyString + "peerName <" + peerName_ +
                              "> port = " + static_cast<int>(ntohs(address.sin_port)));
    }

    int on = 1;
    if (setsockopt(socket.getDescriptor(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        Log::the().log(1, emptyString + "setsockopt SO_KEEPALIVE: " + strerror(errno));
    // A reply is several lines written one by one: without this each one after the first
    // would wait for the client's delayed acknowledgement of the one before.
    if (address.sin_family == AF_INET &&
        setsockopt(socket.getDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        Log::the().log(1, emptyString + "setsockopt TCP_NODELAY: " + strerror(errno));
    // A single blocked send gives up after the same time as the writability wait.
    const int waitMs = services_.timings.writeWaitMs;
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(socket.getDescriptor(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Server::~Server() {
    if (noClient_) return;
    try {
        if (socket_.getDescriptor() >= 0) {
            String logDir = services_.config.getActiveValue("logDir");
            appendConnectsLine(logDir.cstr(), startTime_, loggedIn_ ? userId_.cstr() : "unknown",
                               static_cast<long>(time(nullptr) - startTime_),
                               static_cast<unsigned long>(uploadedBytes_));
        }
    } catch (const std::exception& e) {
        Log::the().log(1, emptyString + "Server::~Server: " + e.what());
    }
    try {
        session_.reset();
    } catch (const std::exception& e) {
        Log::the().log(1, emptyString + "Server::~Server: " + e.what());
    }
    try {
        removeAnonymousSession();
    } catch (const std::exception& e) {
        Log::the().log(1, emptyString + "Server::~Server: " + e.what());
    }
    project_.reset();

    bool reload;
    {
        MutexLock guard(serverLock);
        if (admitted_) admittedSessions.remove(this);
        if (closedForRoom_) closingForRoom -= 1;
        openConnections -= 1;
        reload = reloadPending;
    }
    if (reload) {
        try {
            requestReload(services_.config);
        } catch (const std::exception& e) {
            Log::the().log(1, emptyString + "Server::requestReload: " + e.what());
        }
    }
    Log::the().log(2, emptyString + "Server::~Server terminated " + longDate(time(nullptr)));
}

void Server::requestReload(Config& config) {
    MutexLock guard(serverLock);
    if (openConnections != 0) {
        reloadPending = true;
        return;
    }
    config.reload();
    WriterQueues::rebuild(config);
    reloadPending = false;
}

int Server::openConnectionCount() {
    MutexLock guard(serverLock);
    return openConnections;
}

int64_t Server::loginFailureCount() {
    return loginFailures.load();
}

BurnOptions Server::optionsSnapshot() const {
    MutexLock guard(optionsLock_);
    return options_;
}

JobOrigin Server::origin() const {
    return JobOrigin{userId_,   clientUserName_, peerName_,        clientId_,
                     language_, startTime_,      sessionOpenedAt_, loggedIn_};
}

void Server::withOptions(const std::function<void(BurnOptions&)>& work) {
    MutexLock guard(optionsLock_);
    work(options_);
}

// ------------------------------------------------------------------ greeting and loop

void Server::run() {
    greet();
    while (!terminate_) {
        try {
            readAndExecute();
        } catch (const Exception& e) {
            if (broken_) throw;
            Log::the().log(1, emptyString + "exception: " + e.getMessage());
            error(e.getMessage());
        } catch (const std::exception& e) {
            if (broken_) throw;
            Log::the().log(1, emptyString + "exception: " + e.what());
            error(String(e.what()));
        }
    }
}

void Server::greet() {
    message("INFO", String(kProductLine));
    sendFeatures();

    Config& config = services_.config;
    if (FILE* file = fopen(config.greetingFile.cstr(), "re")) {
        char text[1024];
        while (fgets(text, sizeof text, file)) {
            size_t n = strlen(text);
            if (n > 0 && text[n - 1] == '\n') {
                text[n - 1] = '\0';
            } else if (feof(file)) {
                break;  // a last line without a line feed
            }
            message("INFO", String(text));
        }
        fclose(file);
    }

    openCommands_ += 1;
    if (config.firstErrorLevel() > 99) {
        char host[256] = "localhost";
        if (gethostname(host, sizeof host - 1) != 0) strcpy(host, "localhost");
        host[sizeof host - 1] = '\0';
        errorf("Server Configuration Error - see http://%s:%d/ for details", host,
               config.getActiveInt("portNo"));
        terminate_ = true;
        return;
    }
    const Limits limits{config.getActiveInt("maxOpenConnections"),
                        config.getActiveInt("maxConnectionsPerAddress"),
                        config.getActiveInt("loginGraceSeconds")};
    Admission admission = admit(limits);
    for (int i = 0; i < 5 && admission != Admission::kAdmitted; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(services_.timings.greetingStepMs));
        admission = admit(limits);
    }
    lastActivity_ = std::chrono::steady_clock::now();
    if (admission == Admission::kAdmitted) {
        ok("connected");
        return;
    }
    if (admission == Admission::kAddressFull)
        error(emptyString + limits.perAddress + " connections (the maximum) from " + address_ +
              " are already open");
    else
        error(emptyString + limits.connections + " users (the maximum) are already connected");
    terminate_ = true;
}

// Design notes. A session is admitted when the open sessions (this one and the others
// still in their greeting included) are within maxOpenConnections and its address has
// fewer than maxConnectionsPerAddress admitted sessions. Otherwise room is made, at most
// as much as the waiting ones need: the admitted session that has done no work (no
// login, no session command, no job) and is the oldest of them is closed once it was
// admitted loginGraceSeconds ago; for a full address only one of that address will do.
// Its socket is shut down, which ends whatever its thread waits for; its place is free
// when its destructor runs, and until then it counts as closing. A session that has
// worked is never closed for another: only the idle limit ends it.
Server::Admission Server::admit(const Limits& limits) {
    using Clock = std::chrono::steady_clock;
    MutexLock guard(serverLock);
    int sameAddress = 0, sameAddressClosing = 0;
    for (const Server* other : admittedSessions) {
        if (!other->address_.equals(address_)) continue;
        sameAddress += 1;
        if (other->closedForRoom_) sameAddressClosing += 1;
    }
    const bool addressFull = limits.perAddress > 0 && sameAddress >= limits.perAddress;
    if (openConnections <= limits.connections && !addressFull) {
        admittedSessions.push_back(this);
        admitted_ = true;
        admittedAt_ = Clock::now();  // the wait for a place does not count against the grace
        return Admission::kAdmitted;
    }
    const bool needRoom = openConnections - closingForRoom > limits.connections;
    const bool needAddressRoom =
        limits.perAddress > 0 && sameAddress - sameAddressClosing >= limits.perAddress;
    if (needRoom || needAddressRoom) {
        const Clock::time_point now = Clock::now();
        const auto grace = std::chrono::seconds(std::max(0, limits.graceSeconds));
        Server* oldest = nullptr;
        for (Server* other : admittedSessions) {
            if (other->closedForRoom_ || other->worked_.load()) continue;
            if (needAddressRoom && !other->address_.equals(address_)) continue;
            if (!oldest || other->admittedAt_ < oldest->admittedAt_) oldest = other;
        }
        if (oldest && now - oldest->admittedAt_ >= grace) {
            oldest->closedForRoom_ = true;
            closingForRoom += 1;
            shutdown(oldest->socket_.getDescriptor(), SHUT_RDWR);
            Log::the().log(
                2, emptyString + "connection " + oldest->connectionNumber_ + " from " +
                       oldest->address_ + " closed after " +
                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                now - oldest->admittedAt_)
                                                .count()) +
                       " seconds without work: its place goes to connection " + connectionNumber_);
        }
    }
    return addressFull ? Admission::kAddressFull : Admission::kFull;
}

void Server::readAndExecute() {
    if (pendingLine_) {
        pendingLine_ = false;
    } else {
        const int idleSeconds = services_.config.getActiveInt("maxIdleSeconds");
        LineRead read = idleSeconds > 0
                            ? readLineBefore(lastActivity_ + std::chrono::seconds(idleSeconds))
                        : in_->readLine(line_, kLineSize) ? LineRead::kLine
                                                          : LineRead::kEnd;
        if (read == LineRead::kEnd) {
            Log::the().log(3, "fgets(..., inStream) == NULL");
            terminate_ = true;
            return;
        }
        if (read == LineRead::kIdle) {
            explicit_bzero(line_, kLineSize);  // a part of a line, never executed
            Log::the().log(2, emptyString + "idle for " + idleSeconds + " seconds: session ended");
            terminate_ = true;
            return;
        }
    }
    line_[strcspn(line_, "\r\n")] = '\0';
    for (const char* p = line_; *p; p++) {
        if (static_cast<unsigned char>(*p) < 32) {
            explicit_bzero(line_, kLineSize);  // never executed, so never wiped otherwise
            openCommands_ += 1;
            error("command contains control-characters");
            terminate_ = true;
            return;
        }
    }
    execute();
}

// The command loop's wait for the next line is the only wait that counts as idle: a
// command that waits for a writer, a medium or its job reads the client elsewhere. The
// deadline counts from the end of the last command that was activity, so keep-alives
// do not move it.
Server::LineRead Server::readLineBefore(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    size_t length = 0;
    while (length < kLineSize - 1) {
        while (in_->available() == 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                line_[length] = '\0';
                return LineRead::kIdle;
            }
            if (waitReadable(*in_, static_cast<int>(std::min<int64_t>(left, 60 * 1000)))) break;
        }
        int c = in_->read();
        if (c < 0) {
            line_[length] = '\0';
            return length == 0 ? LineRead::kEnd : LineRead::kLine;
        }
        if (c == '\n') break;
        line_[length++] = static_cast<char>(c);
    }
    line_[length] = '\0';
    return LineRead::kLine;
}

// The wait ends early when the client hangs up; lines it sends meanwhile stay unread.
bool Server::holdLoginAnswer(std::string_view account, bool failed) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point release = services_.accounts.loginDelays().answerAt(
        peerName_.str(), std::string(account), failedLogins_, failed,
        services_.timings.loginDelayMs, now);
    failedLogins_ = failed ? failedLogins_ + 1 : 0;
    if (failed) loginFailures.fetch_add(1);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(release - now);
    if (failed)
        Log::the().log(2, emptyString + "login: failure of " + std::string(account).c_str() +
                              " from " + peerName_ + " counted, answer in " +
                              std::to_string(wait.count()).c_str() + " ms");
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(release - Clock::now()).count();
        if (left <= 0) return true;
        pollfd hangUp{socket_.getDescriptor(), POLLRDHUP, 0};
        int ready = poll(&hangUp, 1, static_cast<int>(std::min<int64_t>(left, 60 * 1000)));
        if (ready < 0 && errno != EINTR) return true;
        if (ready > 0) return false;
    }
}

// ------------------------------------------------------------------ replies

void Server::finalReply(const char* prefix, std::string_view text, bool thenQuiet) {
    if (quiet_.load()) return;
    int open = openCommands_.load();
    do {
        if (open <= 0) {
            Log::the().logf(3, "error: openCommands = %d", 0);
            return;
        }
    } while (!openCommands_.compare_exchange_weak(open, open - 1));
    std::string line = prefix;
    line.append(text.substr(0, kMaxReply));
    sendLine(String(std::string_view(line)), 3, thenQuiet);
}

void Server::ok(const String& text) {
    finalReply("OK ", text.view());
}

void Server::okThenQuiet(const String& text) {
    try {
        finalReply("OK ", text.view(), true);
    } catch (...) {
        quiet_.store(true);
        throw;
    }
    quiet_.store(true);
}

void Server::okf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(kMaxReply, format, args);
    va_end(args);
    finalReply("OK ", text);
}

void Server::error(const String& text) {
    finalReply("ERR ", text.view());
}

void Server::errorf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(kMaxReply, format, args);
    va_end(args);
    finalReply("ERR ", text);
}

void Server::message(const char* kind, const String& text) {
    std::string_view k(kind);
    if (k.starts_with("CDRECORD") && !showCdrecord_.load()) return;
    if (k.starts_with("MKISOFS") && !showMkisofs_.load()) return;
    std::string line(k);
    line += ' ';
    line.append(text.view().substr(0, kMaxMessage));
    sendLine(String(std::string_view(line)), 10);
}

void Server::messagef(const char* kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatText(kMaxMessage, format, args);
    va_end(args);
    message(kind, String(std::string_view(text)));
}

void Server::numbered(int code, const String& text, int level) {
    sendNumbered(code, text, level, mySlot().index());
}

void Server::sendNumberedLine(int code, const String& text, int level) {
    sendNumbered(code, text, level, mySlotIndex());
}

// Without a slot (a thread that waits in a queue, the checksum listing of linkFile) the
// line carries no writer index.
void Server::sendNumbered(int code, const String& text, int level, int slot) {
    String line = emptyString + code;
    if (options_.protocolLevel == 5 && slot >= 0) line += emptyString + " W" + slot;
    line += " ";
    line += text;
    sendLine(line, level);
}

void Server::sendLine(const String& line, int level) {
    sendLine(line, level, false);
}

void Server::sendLine(const String& line, int level, bool thenQuiet) {
    if (quiet_.load() || noClient_) return;
    const int protocol = options_.protocolLevel;
    if (!isOwnerThread() && protocol <= 5) return;
    std::string text(firstLine(line.view()));
    // A thread without a writer (the connection's own while its workers run, a worker
    // still waiting in the queues) sends its lines without a writer number.
    if (writersInUse_.load() > 1 && protocol > 5) {
        if (const WriterSlot* mine = findMySlot())
            text = "W" + std::to_string(mine->index() + 1) + " " + text;
    }
    if (level <= 9) Log::the().log(level, emptyString + "-> " + text);
    text += '\n';
    writeLine(text, thenQuiet);
}

void Server::sendBytes(std::string_view bytes) {
    if (quiet_.load() || noClient_) return;
    writeLine(bytes);
}

void Server::sendParts(const std::vector<std::string_view>& parts) {
    if (quiet_.load() || noClient_) return;
    writeParts(parts, false);
}

void Server::writeLine(std::string_view line, bool thenQuiet) {
    writeParts({line}, thenQuiet);
}

void Server::writeParts(std::vector<std::string_view> parts, bool thenQuiet) {
    MutexLock guard(sendLock_);
    if (quiet_.load()) return;
    if (broken_) throw Exception(kClientGone);
    size_t first = 0;
    for (;;) {
        while (first < parts.size() && parts[first].empty()) first++;
        if (first == parts.size()) break;
        if (pollWait(socket_.getDescriptor(), POLLOUT, services_.timings.writeWaitMs) <= 0) {
            broken_ = true;
            clientGone_.store(true);
            if (carriesOnWithoutClient("stopped reading")) return;
            throw Exception(kClientNotReading);
        }
        long n = socket_.writeParts(parts.data() + first, parts.size() - first);
        if (n <= 0) {
            broken_ = true;
            clientGone_.store(true);
            if (carriesOnWithoutClient("went away")) return;
            throw Exception(kClientGone);
        }
        // A short write ends between parts or inside one; the rest goes next time.
        for (size_t done = static_cast<size_t>(n); done > 0; first++) {
            const size_t take = std::min(done, parts[first].size());
            parts[first].remove_prefix(take);
            done -= take;
            if (!parts[first].empty()) break;
        }
    }
    if (thenQuiet) quiet_.store(true);
}

// A medium that is being written cannot be stopped, and a half-written one is spoilt: the
// job goes on as an offline order does, and its history record tells how it ended.
void Server::carryOnWithoutClient(bool carry) {
    const int slot = mySlotIndex();
    if (slot >= 0 && slot < kWriterSlots) carryOn_[slot].store(carry);
}

bool Server::carriesOn() const {
    const int slot = mySlotIndex();
    return slot >= 0 && slot < kWriterSlots && carryOn_[slot].load();
}

bool Server::carriesOnWithoutClient(const char* how) {
    if (!carriesOn()) return false;
    if (!quiet_.exchange(true))
        Log::the().log(2, emptyString + "the client " + how +
                              " while a medium is being written: the job goes on without it");
    return true;
}

// ------------------------------------------------------------------ cancel check

std::string Server::maskedLine(const std::string& line) {
    const std::vector<std::string> words = CommandCodec::splitWords(line, SIZE_MAX);
    if (words.empty()) return line;
    const std::string& first = words[0];
    auto rest = [&words](size_t from) {
        std::string text;
        for (size_t i = from; i < words.size(); i++) text += (i > from ? " " : "") + words[i];
        return text;
    };
    const bool writerAddress =
        first.size() > 1 && first[0] == 'W' &&
        std::all_of(first.begin() + 1, first.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (writerAddress && words.size() > 1) return first + " " + maskedLine(rest(1));
    if (const commands::Row* row = commands::find(first); row && (row->flags & commands::kSecret)) {
        // With a word missing the only argument may be the password.
        std::string shown = first;
        if (words.size() == row->shownWords + 2u)
            for (size_t i = 1; i <= row->shownWords; i++) shown += " " + words[i];
        return shown + " xxxx";
    }
    if (isCommandWord(first)) return line;
    const size_t more = words.size() - 1;
    if (more == 0) return first;
    return first + " (" + std::to_string(more) + (more == 1 ? " more word)" : " more words)");
}

bool Server::carriesPassword(std::string_view word) {
    return commands::anyRow([word](const commands::Row& row) {
        return (row.flags & commands::kSecret) && withinOneEdit(word, row.name);
    });
}

void Server::loadTray(int slot) {
    if (slot >= 0) services_.writers.loadTray(*this, slot);
}

std::optional<bool> Server::awaitCheckedLine(int seconds, WriterSlot* mine, std::string& line,
                                             bool& readFromClient) {
    const bool owner = isOwnerThread();
    // Threads other than the connection's own (the workers of parallel copies) stop also
    // when the order as a whole was cancelled, or the client went away.
    if (!mine && !owner) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return cancelRequested();
    }
    auto takeForwarded = [mine](std::string& into) {
        String taken;
        if (!mine || !mine->takeForwardedLine(taken)) return false;
        into = taken.str();
        return true;
    };
    if (takeForwarded(line)) return std::nullopt;
    if (!owner) {
        for (int waited = 0; waited < seconds * 10; waited++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (takeForwarded(line)) return std::nullopt;
        }
        return cancelRequested();
    }
    if (!waitReadable(*in_, seconds * 1000)) return false;
    if (!in_->readLine(line_, kLineSize)) {
        // A client that left an offline job changes nothing. Otherwise its jobs (every
        // worker of a parallel order too) are cancelled (cancelRequested), all but those
        // that carry on without it; lines are still sent to a client that only ended its
        // data and still reads.
        if (!quiet_.load() || clientGone_.load()) clientGone_.store(true);
        const bool cancelled = cancelRequested();
        if (!cancelled) std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return cancelled;
    }
    line_[strcspn(line_, "\r\n")] = '\0';
    pendingLine_ = true;
    readFromClient = true;
    line = line_;
    return std::nullopt;
}

bool Server::handedToOtherWriter(const std::string& address, const std::string& line, int slot) {
    int n = writerNumber(address);
    if (options_.protocolLevel >= 6) n -= 1;
    if (n < 0 || n >= kWriterSlots || n == slot) return false;
    WriterSlot& target = WriterSlot::at(n);
    if (target.state.load() != SlotState::kFree &&
        target.holder() == static_cast<const QueueClient*>(this))
        target.forwardLine(String(std::string_view(line)));
    else
        Log::the().debugLog("cancel", emptyString + "writer slot " + n +
                                          " holds no job of this connection: line dropped");
    return true;
}

// Design notes. A job calls this between its steps. The line examined comes from the
// caller's writer slot (a line that another thread forwarded) or, for the connection's
// own thread, from the client. A line read from the client stays pending (the command
// loop executes it after the job's final reply) unless it is forwarded to another
// writer's job or is one of the commands that are used up here. Lines taken from a
// slot never touch the pending state, which belongs to the connection's thread. A
// caller without a slot (waiting in a queue) reads client lines all the same; only the
// slot-bound parts (forwarded lines, accept medium, loading the tray) are skipped.
// A line addressed to another writer goes to that writer's slot only when a job of this
// connection holds it: a client steers its own jobs, never another user's.
bool Server::wasCancelled(int seconds) {
    WriterSlot* const mine = findMySlot();
    const int slot = mine ? mine->index() : -1;
    std::string line;
    bool readFromClient = false;
    if (std::optional<bool> verdict = awaitCheckedLine(seconds, mine, line, readFromClient))
        return *verdict;
    auto usedUp = [&] {
        if (readFromClient) pendingLine_ = false;
    };

    Log::the().debugLog("cancel", emptyString + "line = <" + maskedLine(line) + ">");
    std::vector<std::string> words = CommandCodec::splitWords(line, SIZE_MAX);
    size_t first = 0;
    if (!words.empty() && words[0].size() > 1 && words[0][0] == 'W') {
        if (handedToOtherWriter(words[0], line, slot)) {
            usedUp();
            return false;
        }
        first = 1;
    }
    if (first >= words.size()) return false;
    const std::string& command = words[first];
    const std::string argument = first + 1 < words.size() ? words[first + 1] : std::string();

    const commands::Row* row = commands::find(command);
    switch (row ? row->duringJob : commands::DuringJob::kPending) {
        case commands::DuringJob::kPending:
            return false;
        case commands::DuringJob::kCancel:
            if (line == "cancel") cancelRequested_.store(true);
            usedUp();
            sendNumbered(300, "cancelled", 3, slot);
            return true;
        case commands::DuringJob::kStop:
            return true;
        case commands::DuringJob::kOffline:
            quiet_.store(true);
            {
                MutexLock guard(optionsLock_);
                options_.burnOffline = BurnOffline::kOffline;
            }
            Log::the().log(3, "Server::wasCancelled: setBurnOffline");
            return false;
        case commands::DuringJob::kAccept:
            row->accept(*this, mine, argument);
            usedUp();
            loadTray(slot);
            return false;
    }
    return false;
}

// ------------------------------------------------------------------ writers

void Server::prepareWriter(int index) {
    services_.writers.prepareDevice(index, *this);
}

// ------------------------------------------------------------------ virtual operations

String Server::decoratePreparer(const String& userId) {
    return userId;
}

void Server::checkDVDSize() {}

void Server::checkFeature(const String& kind) {
    throw Exception(emptyString + "This version of VIZurarod has no " + kind + " support!");
}

bool Server::isMediumOK() {
    return services_.jobs.isMediumBlankIfAsked(*this);
}

void Server::putFileContinue(InputStream& in, int64_t size) {
    requireSession();
    session_->putFileContinue(in, size);
    ok("file continued");
}

void Server::putFileEnd(int mode, time_t mtime) {
    requireSession();
    session_->putFileEnd(mode, mtime);
}

void Server::putFileStart(const String& path, const String& localSource) {
    requireSession();
    session_->putFileStart(path);
}

void Server::readTOC() {
    services_.jobs.readTOC(*this);
}

void Server::run_cdrecordBlank(const String& mode) {
    services_.jobs.blankMedium(*this, mode);
}

void Server::writeDVD() {}

void Server::sendFeatures() {
    Config& config = services_.config;
    auto flag = [&](const char* name) {
        if (config.getActiveBoolean(name)) message("HINT", String(name));
    };
    flag("anonymousUse");
    flag("askForProjectInfo");
    flag("audioCDSupport");
    flag("cdrdao");
    if (config.getActiveBoolean("copySupport") && services_.writers.someWriterCanReadCD())
        message("HINT", "copySupport");
    messagef("HINT", "defaultSpeed %d %d %d", config.getActiveInt("defaultSpeed"),
             config.getActiveInt("defaultSpeedAudio"), config.getActiveInt("defaultSpeedCD-RW"));
    flag("exportOnly");
    const int md5 = config.getActiveInt("feature.calculateMD5");
    if (md5 != 2) message("HINT", emptyString + "md5=" + md5);
    if (config.getActiveBoolean("PAM")) message("HINT", "managedAccounts");
    if (config.maxCopies > 1) message("HINT", emptyString + "maxCopies " + config.maxCopies);
    message("HINT", emptyString + "maxSpeed " + config.maxSpeed);
    message("HINT", emptyString + "maxMBTransferPerProject " + config.maxMBytesPerSession);
    if (config.getActiveBoolean("MP3decoding")) message("HINT", "mp3");
    if (config.getActiveBoolean("oggDecoding")) message("HINT", "ogg");
    flag("overburnSupport");
    const int verify = config.getActiveInt("verify");
    if (verify > 0) message("HINT", emptyString + "verify=" + verify);
}

void Server::sendStatus() {}
