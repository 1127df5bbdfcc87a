#include "service/Service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "announce/Announcer.h"
#include "base/Exception.h"
#include "base/FailureBudget.h"
#include "base/Version.h"
#include "config/Config.h"
#include "dispatch/HTTPServer.h"
#include "jobs/BurnJobs.h"
#include "log/Log.h"
#include "net/ServerSocket.h"
#include "net/Socket.h"
#include "net/TLSNegotiation.h"
#include "process/Process.h"
#include "protocol/Accounts.h"
#include "protocol/ConfiguredWriters.h"
#include "protocol/ServiceContext.h"
#include "scheduling/WriterQueues.h"
#include "service/ConnectionThreads.h"
#include "spool/History.h"
#include "spool/StoreStartUp.h"
#include "status/Status.h"
#include "status/StatusServer.h"
#include "web/ClientDelivery.h"

const char* const kProgramName = kProductName;
const char* const kProgramEdition = kProductEdition;
const char* const kProgramVersion = kProductVersion;

namespace {

// ------------------------------------------------------------------ signals
//
// Design notes. The handlers do only async-signal-safe work. HUP, PIPE and TERM
// write one event byte into a pipe; the signal watcher thread turns each event into
// its log line and action (reopen the log, exit). ABRT, BUS and SEGV cannot return,
// so their handlers append their line to the log file with plain open/write calls
// and end the process at once, with 128 + the signal number as status: a crash must
// never look like a clean end.
//
// The end after TERM runs no static destructors: connection threads may still be at
// work and use the process-wide objects (the empty string, the configuration). So the
// watcher gives them a moment, closes the log (which flushes it), flushes standard
// output and ends the process with _exit.

enum SignalEvent : char { kHup = 'H', kPipe = 'P', kTermMain = 'T', kTermOther = 't' };

// How long the tools of running jobs get to end after SIGTERM before SIGKILL.
constexpr long kToolGraceMillis = 2000;

int eventPipe[2] = {-1, -1};
// The service's own process: a forked child that has not yet executed its program still
// has these handlers and the pipe, and must never speak for the service.
pid_t servicePid = 0;
pthread_t mainThreadHandle;
bool mainThreadKnown = false;
char logPathForSignals[4096];  // "" while the log goes to standard output
bool logToStdout = false;
long localOffsetSeconds = 0;
// Threads that run for the whole process: the main thread record, the signal watcher and,
// when it runs, the status server.
int permanentThreads = 2;

void postEvent(char event) {
    if (getpid() != servicePid) return;
    int saved = errno;
    ssize_t ignored = write(eventPipe[1], &event, 1);
    (void)ignored;
    errno = saved;
}

void onHup(int) {
    postEvent(kHup);
}
void onPipe(int) {
    postEvent(kPipe);
}
void onTerm(int signo) {
    if (getpid() != servicePid) {
        // Such a child ends as the signal's default would have ended it.
        signal(signo, SIG_DFL);
        raise(signo);
        return;
    }
    bool isMain = mainThreadKnown && pthread_equal(pthread_self(), mainThreadHandle);
    postEvent(isMain ? kTermMain : kTermOther);
}

// Async-signal-safe log line: "HHMMSS T00000 L1 text\n".
void emergencyLine(const char* text) {
    char line[256];
    long t = static_cast<long>(time(nullptr)) + localOffsetSeconds;
    long daySeconds = ((t % 86400) + 86400) % 86400;
    int h = static_cast<int>(daySeconds / 3600), m = static_cast<int>(daySeconds / 60 % 60),
        s = static_cast<int>(daySeconds % 60);
    size_t n = 0;
    auto two = [&](int v) {
        line[n++] = static_cast<char>('0' + v / 10);
        line[n++] = static_cast<char>('0' + v % 10);
    };
    two(h);
    two(m);
    two(s);
    const char* middle = " T00000 L1 ";
    for (const char* p = middle; *p; p++) line[n++] = *p;
    for (const char* p = text; *p && n < sizeof line - 1; p++) line[n++] = *p;
    line[n++] = '\n';
    int fd = logToStdout
                 ? STDOUT_FILENO
                 : (logPathForSignals[0] ? open(logPathForSignals, O_WRONLY | O_APPEND | O_CLOEXEC)
                                         : -1);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, n);
    (void)ignored;
    if (fd != STDOUT_FILENO) close(fd);
}

void onAbrt(int) {
    emergencyLine("sigAbrtHandler: preparing for termination");
    _exit(128 + SIGABRT);
}
void onBus(int) {
    emergencyLine("sigBusHandler: preparing for termination");
    _exit(128 + SIGBUS);
}
void onSegv(int) {
    emergencyLine("sigSegvHandler: preparing for termination");
    _exit(128 + SIGSEGV);
}

// Gives connection threads that are closing their sockets a moment to finish, so the
// exit does not cut a connection's clean-up in half.
void letConnectionsFinish() {
    for (int i = 0; i < 300 && Thread::liveThreads() > permanentThreads; i++) usleep(10 * 1000);
}

class SignalWatcher : public Thread {
  public:
    void run() override {
        for (;;) {
            char event;
            pollfd ready{eventPipe[0], POLLIN, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            ssize_t n = read(eventPipe[0], &event, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            Log& log = Log::the();
            switch (event) {
                case kHup:
                    log.log(1, "sigHupHandler: reopening the log file");
                    log.reopen();
                    break;
                case kPipe:
                    log.log(5, "sigPipeHandler: broken pipe");
                    break;
                case kTermMain:
                    log.log(1, "sigTermHandler: preparing for termination");
                    sd_notify(0, "STOPPING=1");
                    // The tools run in groups of their own, out of reach of a terminal's
                    // Ctrl-C and of the signal that ends the service.
                    Process::endAllGroups(kToolGraceMillis);
                    letConnectionsFinish();
                    // A job's clean-up may have started another (an eject).
                    Process::endAllGroups(0);
                    log.close();
                    fflush(stdout);
                    _exit(0);
                case kTermOther:
                    log.log(1, "sigTermHandler: not main thread");
                    Process::endAllGroups(kToolGraceMillis);
                    _exit(0);
                default:
                    break;
            }
        }
    }
};

void install(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Handlers stay installed; interrupted calls are restarted where the system can.
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
}

void installSignalHandlers() {
    // Non-blocking: a burst of signals must never block the interrupted thread.
    servicePid = getpid();
    if (pipe2(eventPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Exception("cannot create the signal pipe");
    auto* watcher = new SignalWatcher();
    if (!watcher->start()) {
        delete watcher;
        throw Exception("cannot start the signal thread");
    }
    install(SIGABRT, onAbrt);
    install(SIGBUS, onBus);
    install(SIGHUP, onHup);
    install(SIGPIPE, onPipe);
    install(SIGSEGV, onSegv);
    install(SIGTERM, onTerm);
    // Ctrl-C of a service run in the foreground ends it as SIGTERM does, tools included.
    install(SIGINT, onTerm);
}

// ------------------------------------------------------------------ start-up steps

void writePidFile() {
    const char* path = getenv("pidFile");
    if (!path) path = "/var/run/VIZurarod.pid";
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
}

void chownLogFiles(const Config& config) {
    String logDir = config.getActiveValue("logDir");
    logDir.stripTrailingSlashes();
    for (const char* name : {"connects", "log"}) {
        String path = emptyString + logDir + "/" + name;
        if (chown(path.cstr(), config.uid, config.gid) != 0) {
            // A missing file is fine: the service creates it later as its own user.
        }
    }
}

void switchUser(const Config& config) {
    if (getegid() != config.gid || getgid() != config.gid) {
        if (geteuid() == 0) setgroups(0, nullptr);
        if (setgid(config.gid) != 0)
            throw Exception(emptyString + "cannot switch to group " + config.group + " (" +
                            static_cast<int64_t>(config.gid) + "): " + strerror(errno));
    }
    if (getuid() != config.uid || geteuid() != config.uid) {
        if (setuid(config.uid) != 0)
            throw Exception(emptyString + "cannot switch to user " + config.user + " (" +
                            static_cast<int64_t>(config.uid) + "): " + strerror(errno));
    }
    if (getuid() != config.uid || geteuid() != config.uid || getgid() != config.gid)
        throw Exception("the switch of user and group did not take effect");
    umask(077);
    unsetenv("HOME");
    unsetenv("SUDO_COMMAND");
}

void rememberLogPathForSignals(bool toStdout) {
    logToStdout = toStdout;
    std::string path = Log::the().path();
    snprintf(logPathForSignals, sizeof logPathForSignals, "%s", path.c_str());
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    localOffsetSeconds = local.tm_gmtoff;
}

String startBanner() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char when[64];
    snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min);
    return emptyString + "*** " + kProgramName + kProgramEdition + " " + kProgramVersion + ", " +
           when;
}

// The process-wide parts the service needs before it accepts its first connection; the
// spool store is returned for the connections' context.
Store& serverStartup(Config& config) {
    config.reload();
    // The writer queues come before the spool store: its uploads pause on the slots.
    WriterQueues::rebuild(config);
    Store& store = startSpoolStore(config);
    prepareTls(config);  // a missing internal certificate is made now, not at the first client
    return store;
}

// Started by systemd as a Type=notify service (NOTIFY_SOCKET set): the service must stay the
// process systemd started, or its readiness would come from a stranger; its log goes to the
// journal when standard output is the journal. Elsewhere the options stay as given.
ServiceOptions underServiceManager(ServiceOptions options) {
    const char* socket = getenv("NOTIFY_SOCKET");
    if (socket && *socket) options.foreground = true;
    if (Log::stdoutIsJournal()) options.toStdout = true;
    return options;
}

// Readiness for systemd once the port is bound and the first reload has found the writers,
// with the writers in the unit's status line. Without NOTIFY_SOCKET this sends nothing.
void notifyReady(const ConfiguredWriters& writers, int port) {
    std::vector<String> labels = writers.writerLabels();
    String status = emptyString + "READY=1\nSTATUS=Port " + static_cast<int64_t>(port) + ", ";
    if (labels.empty()) {
        status += "no writers found";
    } else {
        status += emptyString + static_cast<int64_t>(labels.size()) +
                  (labels.size() == 1 ? " writer: " : " writers: ");
        for (size_t i = 0; i < labels.size(); i++) {
            if (i > 0) status += ", ";
            status += labels[i].replace('\n', ' ');  // one status line
        }
    }
    sd_notify(0, status.cstr());
}

// A log line that a flood of events writes at most once a second, with the count of the
// events it did not report.
class RateLimitedLine {
  public:
    void note(int level, const String& text) {
        const time_t now = time(nullptr);
        if (now == last_) {
            unreported_ += 1;
            return;
        }
        String line = text;
        if (unreported_ > 0) line += emptyString + " (" + unreported_ + " more before)";
        Log::the().log(level, line);
        last_ = now;
        unreported_ = 0;
    }

  private:
    time_t last_ = 0;
    int64_t unreported_ = 0;
};

void acceptLoop(ServerSocket& server, const ServiceContext& services, const Config& config) {
    Log& log = Log::the();
    ConnectionThreads threads;  // outlives the connection threads: this frame is never left
    RateLimitedLine refusals, evictions;
    for (int64_t n = 1;; n++) {
        log.log(5, "waiting for request...");
        std::unique_ptr<Socket> socket;
        try {
            socket = server.accept();
        } catch (const Exception& e) {
            // Out of descriptors and the like: say so and breathe instead of spinning.
            log.log(1, e.getMessage());
            sleep(1);
            n--;
            continue;
        }
        const int bound = config.getActiveInt("maxConnectionThreads");
        std::unique_ptr<ConnectionThreads::Place> place =
            threads.admit(socket->getDescriptor(), bound);
        if (int64_t evicted = threads.takeEvictions(); evicted > 0)
            evictions.note(3, emptyString +
                                  "connection closed before its first line: its "
                                  "thread went to a new connection");
        if (!place) {
            socket->setDrainLimits(0, 0);  // closed at once, not drained
            socket.reset();
            refusals.note(1, emptyString + "connection refused: " + bound +
                                 " connection threads (the maximum) are busy");
            n--;
            continue;
        }
        log.log(4, emptyString + "Connection " + n + " accepted");
        auto thread = std::make_unique<VIZurarod>(std::move(socket), std::move(place), services);
        if (thread->start()) {
            (void)thread.release();  // the thread deletes itself when its run ends
        } else {
            log.log(1, emptyString + "cannot start a thread for connection " + n);
        }
    }
}

}  // namespace

ServiceCommand parseServiceOptions(int argc, char** argv, ServiceOptions& options,
                                   std::string& unknown) {
    ServiceCommand command = ServiceCommand::kRun;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (strncmp(arg, "--config=", 9) == 0) {
            options.configFile = arg + 9;
        } else if (strcmp(arg, "--fg") == 0) {
            options.foreground = true;
        } else if (strcmp(arg, "--stdout") == 0) {
            options.toStdout = true;
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            command = ServiceCommand::kHelp;
        } else if (strcmp(arg, "--version") == 0) {
            if (command != ServiceCommand::kHelp) command = ServiceCommand::kVersion;
        } else {
            unknown = arg;
            return ServiceCommand::kUnknown;
        }
    }
    return command;
}

void printServiceUsage(const char* programName) {
    printServiceVersion();
    printf("%s\n", "Network CD/DVD writing server.");
    printf("Usage: %s [options]\n", programName);
    printf("%s\n", "\t--config=FILE\tthe configuration file to use");
    printf("%s\n", "\t--fg\t\tdo not go to the background");
    printf("%s\n", "\t--stdout\twrite the log to stdout");
    printf("\n");
}

void printServiceVersion() {
    printf("%s%s %s\n", kProgramName, kProgramEdition, kProgramVersion);
}

void runService(const ServiceOptions& given) {
    const ServiceOptions options = underServiceManager(given);
    Config& config = Config::the();
    config.load(options.configFile.c_str());
    installLogDiagnostics();

    if (!options.foreground) {
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0) throw Exception(emptyString + "fork() failed: " + strerror(errno));
        if (child > 0) _exit(0);
        Thread::renumberAfterFork(static_cast<int32_t>(getpid()));
    }
    writePidFile();
    chownLogFiles(config);

    int port = config.getActiveInt("portNo");
    // A burst of connections beyond the backlog waits for SYN retries (a second and more).
    ServerSocket server(port, ServerSocket::kBindAttempts, ServerSocket::kBindRetryMs,
                        config.getActiveInt("listenBacklog"));

    switchUser(config);

    Log& log = Log::the();
    log.open(options.toStdout);
    rememberLogPathForSignals(options.toStdout);
    log.log(1, startBanner());
    log.log(1, emptyString + "uid = " + static_cast<int64_t>(getuid()) + ", euid = " +
                   static_cast<int64_t>(geteuid()) + ", gid = " + static_cast<int64_t>(getgid()) +
                   ", egid = " + static_cast<int64_t>(getegid()));
    // The one time a password is logged: the file keeps only its hash.
    String generated = config.takeGeneratedPassword();
    if (!generated.isEmpty())
        log.log(1, emptyString + "New editor password generated: " + generated +
                       " (stored hashed in " + config.passwordFile() +
                       "; change it on the editor's password page)");

    Store& store = serverStartup(config);
    // The services of every connection. They live on this frame, which the accept loop never
    // leaves: the process ends without unwinding it, so no connection thread outlives them.
    ConfiguredWriters writers(config);
    History history(config, Accounts::mailProgram());
    history.readHistoryFile();  // the status rows of earlier runs
    BurnJobs jobs(config, history);
    Accounts accounts(config);
    Status status = Status::forService(config, history, store, [] { return WriterQueues::the(); });
    FailureBudget editorFailures;
    JnlpStore jnlp;
    const ServiceContext services{writers, store,          jobs,   accounts,
                                  status,  editorFailures, config, jnlp};
    if (StatusServer::startIfConfigured(config, port, status)) permanentThreads += 1;
    // Its thread is Avahi's own, outside the count of permanent threads.
    std::unique_ptr<Announcer> announcer;
    if (config.getActiveBoolean("announce"))
        announcer = std::make_unique<Announcer>(
            [&config, port] { return Announcement::fromConfig(config, port, kProgramVersion); });

    mainThreadHandle = pthread_self();
    mainThreadKnown = true;
    installSignalHandlers();
    notifyReady(writers, port);

    acceptLoop(server, services, config);
    abort();  // not reached: the loop never returns
}

VIZurarod::VIZurarod(std::unique_ptr<Socket> socket,
                     std::unique_ptr<ConnectionThreads::Place> place,
                     const ServiceContext& services)
    : place_(std::move(place)), socket_(std::move(socket)), services_(services) {}

// Then the socket closes (shutdown, drain, close), then the place is given back.
VIZurarod::~VIZurarod() {
    place_->endWait();
}

void VIZurarod::run() {
    try {
        // The first-line time limit counts from the accept, the wait for the first line
        // included; the rest of a request must follow its first line within the header
        // limit. Until the request is read the place stays open to newcomers.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        if (place_->awaitFirstLine(HTTPRequest::kTimeLimitMs, true)) {
            auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            int left = HTTPRequest::kTimeLimitMs - static_cast<int>(waited.count());
            const int64_t headerSeconds = services_.config.getActiveInt("httpHeaderSeconds");
            if (headerSeconds > 0 && headerSeconds * 1000 < left)
                left = static_cast<int>(headerSeconds * 1000);
            HTTPServer server(*socket_, services_, left > 1 ? left : 1,
                              [this] { place_->endWait(); });
            server.run();
        }
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "Exception: " + e.getMessage());
    }
    Log::the().debugLog("threads", "%s", "terminated");
}
