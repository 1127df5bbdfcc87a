#include "process/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Files.h"
#include "base/Mutex.h"
#include "log/Log.h"

namespace {

constexpr long kTermGraceMillis = 2000;
constexpr long kKillWaitMillis = 10000;
constexpr long kGroupPollMillis = 20;
constexpr const char* kCancelPrefix = "/tmp/XELcancel-";

using Clock = std::chrono::steady_clock;

// The groups of the children started and not yet reaped, for endAllGroups(): the groups
// are the children's ids, which cannot be reused before they are reaped.
Mutex startedLock;
std::vector<pid_t>& startedGroups() VZ_REQUIRES(startedLock) {
    static auto* groups = new std::vector<pid_t>;  // never destroyed: used until _exit
    return *groups;
}

void forgetGroup(pid_t pid) {
    MutexLock guard(startedLock);
    std::vector<pid_t>& groups = startedGroups();
    for (size_t i = 0; i < groups.size(); i++)
        if (groups[i] == pid) {
            groups[i] = groups.back();
            groups.pop_back();
            return;
        }
}

long millisUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count();
}

std::string formatted(const char* fmt, va_list args) {
    char buffer[Process::kFormatSize];
    int n = vsnprintf(buffer, sizeof buffer, fmt, args);
    if (n < 0) buffer[0] = 0;
    return std::string(buffer);
}

String errorText(int err) {
    char buffer[256];
    return String(strerror_r(err, buffer, sizeof buffer));
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSTOPPED(status)) return Process::kStopped;
    if (WIFSIGNALED(status)) return Process::kSignalBase + WTERMSIG(status);
    return Process::kWaitFailed;
}

// A progress line "addr: N" is copied to the output log only at every 5120th block.
bool isSkippedProgress(const char* line) {
    if (strncmp(line, "addr:", 5) != 0) return false;
    const char* p = line + 5;
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    return n % 5120 != 0;
}

// Whether a process that is no zombie is still in group pgid; the leader counts only
// withLeader.
bool runningInGroup(pid_t pgid, bool withLeader) {
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (!found) {
        struct dirent* entry = readdir(proc);
        if (!entry) break;
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || (pid == pgid && !withLeader)) continue;
        char name[64];
        snprintf(name, sizeof name, "/proc/%ld/stat", pid);
        int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = 0;
        // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
        const char* paren = strrchr(stat, ')');
        char state = 0;
        int pgrp = 0;
        if (paren && sscanf(paren + 1, " %c %*d %d", &state, &pgrp) == 2)
            found = pgrp == pgid && state != 'Z' && state != 'X';
    }
    closedir(proc);
    return found;
}

bool othersInGroup(pid_t pgid) {
    return runningInGroup(pgid, false);
}

// The only place the runner sends signals. id is a child that the runner started and has
// not reaped, or that child's group (group: the whole group). The ids that would reach
// every process (-1), the caller's own group (0), init (1), the service itself or the
// service's group are refused with ESRCH, whatever a caller holds.
int sendSignal(pid_t id, bool group, int signo) {
    if (id <= 1 || id == getpid() || id == getpgrp()) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(group ? -id : id, signo);
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Everything the child needs, prepared before the fork: after it only
// async-signal-safe calls are made.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;  // null: inherit
    const char* dir;
    int in;
    int out;
    int err;
    char* traceName;  // null: no trace file; else prefix with room for the pid
    size_t tracePrefix;
    long maxFd;
};

void traceStep(int fd, char step) {
    if (fd < 0) return;
    char text[2] = {step, '\n'};
    ssize_t ignored = write(fd, text, 2);
    (void)ignored;
}

// A descriptor in 0..2 would be overwritten by the standard ones; move it up.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void closeRange(unsigned first, unsigned last, long maxFd) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    long end = last < static_cast<unsigned>(maxFd) ? static_cast<long>(last) + 1 : maxFd;
    for (long fd = first; fd < end; fd++) close(static_cast<int>(fd));
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    int trace = -1;
    if (plan.traceName) {
        char digits[16];
        int n = 0;
        for (unsigned long v = static_cast<unsigned long>(getpid()); n == 0 || v; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        char* p = plan.traceName + plan.tracePrefix;
        while (n) *p++ = digits[--n];
        *p = 0;
        trace = open(plan.traceName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        traceStep(trace, '1');
    }

    // Its own process group, so that stopping the tool reaches the programs it starts.
    setpgid(0, 0);

    // The child starts with every signal blocked (see start()). Until execve it still has
    // the service's handlers, which would act for the service (a SIGTERM here would report
    // the service's own end through its signal pipe): every caught signal goes back to its
    // default first, then the mask is cleared and a signal already sent takes its default
    // effect. The service's ignored SIGPIPE must not reach the tool either.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; signo++) {
        struct sigaction current;
        if (signo == SIGKILL || signo == SIGSTOP || sigaction(signo, nullptr, &current) != 0)
            continue;
        if (signo == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
            sigaction(signo, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    int in = aboveStandard(plan.in);
    int out = aboveStandard(plan.out);
    int err = aboveStandard(plan.err);
    trace = aboveStandard(trace);
    if (in < 0 || out < 0 || err < 0) _exit(Process::kExecFailed);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(Process::kExecFailed);
    traceStep(trace, '2');

    if (trace < 0) {
        closeRange(3, ~0U, plan.maxFd);
    } else {
        closeRange(3, static_cast<unsigned>(trace) - 1, plan.maxFd);
        closeRange(static_cast<unsigned>(trace) + 1, ~0U, plan.maxFd);
    }
    traceStep(trace, '3');

    if (plan.dir && chdir(plan.dir) != 0) _exit(Process::kChdirFailed);
    traceStep(trace, '4');

    execve(plan.path, plan.argv, plan.envp ? plan.envp : environ);
    traceStep(trace, '5');
    _exit(Process::kExecFailed);
}

}  // namespace

void Process::FileCloser::operator()(FILE* f) const {
    if (f) fclose(f);
}

Process::Process(const char* path, const char* traceDir)
    : traceDir_(std::string_view(traceDir ? traceDir : "").substr(0, 1023)) {
    args_.emplace_back(path ? path : "");
}

Process::~Process() {
    if (pid_ > 0 && result_ == -1) {
        errReader_.reset();
        outReader_.reset();
        in_.reset();
        stopChild();
    }
    Log::the().debugLog("Process", "~Process() %s %d result = %d", getPath(), pid_, result_);
}

void Process::addArg(const char* fmt, ...) {
    if (argCount() >= kMaxArgs) throw Exception("Process::addArg: to many args");
    va_list args;
    va_start(args, fmt);
    std::string text = formatted(fmt, args);
    va_end(args);
    args_.push_back(std::move(text));
}

void Process::addArg(const String& text) {
    if (argCount() >= kMaxArgs) throw Exception("Process::addArg: to many args");
    args_.push_back(text.str());
}

void Process::addArgs(const char* text) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t') p++;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') p++;
        if (p > start) addArg(String(std::string_view(start, static_cast<size_t>(p - start))));
    }
}

void Process::addEnv(const char* fmt, ...) {
    if (envCount() >= kMaxEnvs) throw Exception("Process::addEnv: to many envs");
    va_list args;
    va_start(args, fmt);
    std::string text = formatted(fmt, args);
    va_end(args);
    envs_.push_back(std::move(text));
}

void Process::addEnv(const String& text) {
    if (envCount() >= kMaxEnvs) throw Exception("Process::addEnv: to many envs");
    envs_.push_back(text.str());
}

const char* Process::arg(int i) const {
    return i >= 0 && i < argCount() ? args_[static_cast<size_t>(i)].c_str() : nullptr;
}

const char* Process::env(int i) const {
    return i >= 0 && i < envCount() ? envs_[static_cast<size_t>(i)].c_str() : nullptr;
}

void Process::setStdin(int fd) {
    stdinSource_.reset(fd);
}

void Process::setLogFile(const char* path) {
    logFile_.reset();
    outputLog_ = OutputLog::Log;
    if (!path || Log::the().logLevel() <= 9) return;
    std::string file(path);
    size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdirs(file.substr(0, slash).c_str());
    FILE* f = fopen(path, "we");
    if (!f) return;
    logFile_.reset(f);
    outputLog_ = OutputLog::File;
}

void Process::logCommandLine() const {
    Log& log = Log::the();
    log.log(4, emptyString + "Process: \"" + args_[0].c_str() + "\"");
    for (int i = 1; i < argCount(); i++)
        log.log(4, emptyString + "      " + (i < 10 ? " " : "") + i + ": \"" +
                       args_[static_cast<size_t>(i)].c_str() + "\"");
}

void Process::start(const char* dir, bool errorOnly) {
    if (pid_ != -1) throw Exception("Process::start: already started");

    FileDescriptor inRead, inWrite, outRead, outWrite, errRead, errWrite;
    int ends[2];
    if (!stdinSource_.isOpen()) {
        if (pipe2(ends, O_CLOEXEC) != 0) throw Exception("outPipe failed");
        inRead.reset(ends[0]);
        inWrite.reset(ends[1]);
    }
    if (pipe2(ends, O_CLOEXEC) != 0) throw Exception("inPipe failed");
    outRead.reset(ends[0]);
    outWrite.reset(ends[1]);
    if (pipe2(ends, O_CLOEXEC) != 0) throw Exception("errPipe failed");
    errRead.reset(ends[0]);
    errWrite.reset(ends[1]);

    std::vector<char*> argv;
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envs_) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<char> traceName;
    size_t tracePrefix = 0;
    if (!traceDir_.empty() && Log::the().debugEnabled("Process::start")) {
        std::string dirName = traceDir_ + "/childs";
        mkdirs(dirName.c_str());
        dirName += "/";
        tracePrefix = dirName.size();
        traceName.assign(dirName.begin(), dirName.end());
        traceName.resize(tracePrefix + 24, 0);
    }

    ChildPlan plan;
    plan.path = args_[0].c_str();
    plan.argv = argv.data();
    plan.envp = envs_.empty() ? nullptr : envp.data();
    plan.dir = dir;
    plan.in = stdinSource_.isOpen() ? stdinSource_.get() : inRead.get();
    plan.out = outWrite.get();
    plan.err = errWrite.get();
    plan.traceName = traceName.empty() ? nullptr : traceName.data();
    plan.tracePrefix = tracePrefix;
    long maxFd = sysconf(_SC_OPEN_MAX);
    plan.maxFd = maxFd > 0 ? maxFd : 1024;

    // Blocked across the fork, so that no signal runs one of the service's handlers in the
    // child before runChild() has reset them.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = fork();
    if (pid == 0) runChild(plan);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) throw Exception("fork failed");

    pid_ = pid;
    // Also here: a signal to the group must not find it missing before the child ran.
    setpgid(pid, pid);
    {
        MutexLock guard(startedLock);
        startedGroups().push_back(pid);
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) pidfd_.reset(pidfd);
    Log::the().debugLog("Process", "start() %s %d", getPath(), pid);

    inRead.reset();
    stdinSource_.reset();
    outWrite.reset();
    errWrite.reset();
    in_ = std::move(inWrite);
    out_ = std::move(outRead);
    err_ = std::move(errRead);
    errReader_ = std::make_unique<LineReader>(err_.get());
    if (!errorOnly) outReader_ = std::make_unique<LineReader>(out_.get());
}

const char* Process::emit(const char* line) {
    if (outputLog_ == OutputLog::None || isSkippedProgress(line)) return line;
    if (outputLog_ == OutputLog::File) {
        fputs(line, logFile_.get());
        fputc('\n', logFile_.get());
        fflush(logFile_.get());
    } else {
        char tag[16];
        snprintf(tag, sizeof tag, "S%05d ", static_cast<int>(pid_));
        Log::the().log(5, emptyString + tag + line);
    }
    return line;
}

// One line from a reader whose descriptor is readable. A partial line that is not
// completed within a second stays buffered (null, not ended), so the other stream is
// not starved meanwhile.
const char* Process::readFrom(LineReader& reader, bool& ended) {
    const char* line = nullptr;
    try {
        line = reader.readLine(1);
    } catch (const Exception& e) {
        if (e.getMessage().equals("timeout")) return nullptr;
        throw;
    }
    if (!line) ended = true;
    return line;
}

const char* Process::readLine(int timeoutSeconds) {
    if (!errReader_) return nullptr;
    if (!outReader_) {
        if (errEnded_) return nullptr;
        const char* line = errReader_->readLine(timeoutSeconds);
        if (!line) {
            errEnded_ = true;
            return nullptr;
        }
        return emit(line);
    }

    const bool limited = timeoutSeconds >= 1;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        if (errEnded_ && outEnded_) return nullptr;
        if (!errEnded_ && errReader_->hasLine()) {
            if (const char* line = readFrom(*errReader_, errEnded_)) return emit(line);
            continue;
        }
        if (!outEnded_ && outReader_->hasLine()) {
            if (const char* line = readFrom(*outReader_, outEnded_)) return emit(line);
            continue;
        }

        struct pollfd fds[2];
        nfds_t n = 0;
        int errIndex = -1, outIndex = -1;
        if (!errEnded_) {
            errIndex = static_cast<int>(n);
            fds[n++] = {err_.get(), POLLIN, 0};
        }
        if (!outEnded_) {
            outIndex = static_cast<int>(n);
            fds[n++] = {out_.get(), POLLIN, 0};
        }
        long waitMillis = 1000;
        if (limited) {
            waitMillis = millisUntil(deadline);
            if (waitMillis <= 0) throw Exception("timeout");
            if (waitMillis > INT_MAX) waitMillis = INT_MAX;
        }
        int ready = poll(fds, n, static_cast<int>(waitMillis));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Exception(emptyString + "Process::readLine: poll " + errorText(errno));
        }
        if (ready == 0) continue;
        if (errIndex >= 0 && fds[errIndex].revents) {
            if (const char* line = readFrom(*errReader_, errEnded_)) return emit(line);
            continue;
        }
        if (outIndex >= 0 && fds[outIndex].revents) {
            if (const char* line = readFrom(*outReader_, outEnded_)) return emit(line);
        }
    }
}

int Process::run(int timeoutSeconds) {
    start(nullptr, false);
    while (readLine(timeoutSeconds)) {
    }
    return getResult();
}

bool Process::hasLine() {
    if (errReader_ && !errEnded_ && errReader_->hasLine()) return true;
    return outReader_ && !outEnded_ && outReader_->hasLine();
}

int Process::getResult() {
    Log::the().debugLog("Process", "getResult() %d %d", pid_, result_);
    if (pid_ <= 0 || result_ != -1) return result_;
    errReader_.reset();
    outReader_.reset();
    in_.reset();
    if (!reap(waitLimitSeconds_ * 1000L)) {
        Log::the().log(1, emptyString + "Process::getResult: " + getPath() + " " + pid_ +
                              " did not end within " + waitLimitSeconds_ + " seconds");
        stopChild();
    }
    return result_;
}

void Process::setWaitLimit(int seconds) {
    waitLimitSeconds_ = seconds < 1 ? 1 : seconds;
}

bool Process::reap(long timeoutMillis) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        // Seen ended but left unreaped: while it is a zombie its id cannot name another
        // group, so what remains of its group can still be signalled safely.
        siginfo_t info;
        info.si_pid = 0;
        int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid_) {
            // A stopped child: the rest of its group is ended while the zombie holds the id.
            if (groupTermAt_) endGroup();
            // Out of endAllGroups()' reach before the reap frees the id.
            forgetGroup(pid_);
            int status = 0;
            pid_t w;
            while ((w = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            result_ = w == pid_ ? decodeStatus(status) : kWaitFailed;
            // A tool that ended by itself may have left programs it started running.
            if (!groupTermAt_ && w == pid_) endLeftovers(pid_);
            childEnded();
            return true;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            // Not ours to wait for any more (reaped elsewhere): never signalled again.
            result_ = kWaitFailed;
            childEnded();
            return true;
        }
        long left = millisUntil(deadline);
        if (left <= 0) return false;
        if (pidfd_.isOpen()) {
            struct pollfd p = {pidfd_.get(), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
        }
    }
}

void Process::childEnded() {
    forgetGroup(pid_);
    pidfd_.reset();
    if (cancelFileCreated_) {
        unlink((std::string(kCancelPrefix) + std::to_string(pid_)).c_str());
        cancelFileCreated_ = false;
    }
}

bool Process::holdsChild() const {
    return pid_ > 0 && result_ == -1;
}

int Process::signalGroup(int signo) {
    // Only a child of ours that is not yet reaped: until then its id, and so its group's,
    // cannot name another process.
    if (!holdsChild()) {
        errno = ESRCH;
        return -1;
    }
    // The group carries the child's id. A setuid child refuses, although its
    // descendants under the service's user might accept: judge by the child itself.
    int r = sendSignal(pid_, true, signo);
    int err = errno;
    if (r != 0 && err == ESRCH) {
        r = sendSignal(pid_, false, signo);
        err = errno;
    }
    if (r == 0 && sendSignal(pid_, false, 0) != 0 && errno == EPERM) {
        r = -1;
        err = EPERM;
    }
    errno = err;
    return r;
}

int Process::termGroup() {
    groupTermAt_ = Clock::now();
    return signalGroup(SIGTERM);
}

void Process::endGroup() {
    const Clock::time_point deadline = *groupTermAt_ + std::chrono::milliseconds(kTermGraceMillis);
    while (othersInGroup(pid_) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPollMillis));
    if (holdsChild()) sendSignal(pid_, true, SIGKILL);
}

void Process::endLeftovers(pid_t group) {
    // The leader is reaped, so anything the group still finds is what the tool left. The
    // kernel keeps a process-group id taken while any process is in the group, so the id
    // names only those; once the group is empty the id is free, but ids are handed out in
    // turn and come back only after the whole range has gone round. One call answers the
    // usual case, a group left empty; the walk of /proc runs only when something is left,
    // to tell running programs from zombies that wait for their new parent.
    auto left = [group] {
        if (sendSignal(group, true, 0) != 0 && errno == ESRCH) return false;
        return runningInGroup(group, true);
    };
    if (!left()) return;
    sendSignal(group, true, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTermGraceMillis);
    while (left() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPollMillis));
    if (left()) sendSignal(group, true, SIGKILL);
}

void Process::stopChild() {
    if (termGroup() != 0 && errno == EPERM) createCancelFile();
    if (reap(kTermGraceMillis)) return;
    signalGroup(SIGKILL);
    if (reap(kKillWaitMillis)) return;
    // Stuck in the kernel: reap it whenever it ends, so it leaves no zombie behind.
    Log::the().log(1, emptyString + "Process: " + getPath() + " " + pid_ + " does not end");
    pid_t pid = pid_;
    result_ = kWaitFailed;
    // Forgotten before the reaper thread may free the id.
    forgetGroup(pid_);
    pidfd_.reset();
    try {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

void Process::endAllGroups(long graceMillis) {
    // Held throughout: no group is forgotten (its id free for reuse) while it is signalled.
    MutexLock guard(startedLock);
    const std::vector<pid_t>& groups = startedGroups();
    for (pid_t group : groups) sendSignal(group, true, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(graceMillis);
    auto anyLeft = [&groups] {
        for (pid_t group : groups)
            if (runningInGroup(group, true)) return true;
        return false;
    };
    while (Clock::now() < deadline && anyLeft())
        std::this_thread::sleep_for(std::chrono::milliseconds(kGroupPollMillis));
    for (pid_t group : groups) sendSignal(group, true, SIGKILL);
}

void Process::createCancelFile() {
    std::string name = std::string(kCancelPrefix) + std::to_string(pid_);
    // Exclusive and without following links: a planted link cannot redirect it.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        Log::the().log(5, emptyString + "kill: " + name.c_str() + " " + errorText(errno));
        return;
    }
    close(fd);
    cancelFileCreated_ = true;
}

void Process::kill() {
    if (pid_ <= 0 || result_ != -1) return;
    Log& log = Log::the();
    log.log(5, emptyString + "kill " + pid_);
    int r = termGroup();
    int err = errno;
    log.log(5, emptyString + "kill " + pid_ + " = " + r);
    if (r == 0) return;
    log.log(5, emptyString + "kill " + err + " " + errorText(err));
    // Only a refused signal means the child lives under another user; after ESRCH a
    // file would wait for some later process with the same id.
    if (err == EPERM) createCancelFile();
}

int Process::terminate() {
    if (pid_ > 0 && result_ == -1) termGroup();
    return getResult();
}

ssize_t Process::readStdout(void* buffer, size_t n) {
    if (!out_.isOpen()) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(out_.get());
    ssize_t r;
    do r = read(out_.get(), buffer, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t Process::writeStdin(const void* buffer, size_t n) {
    if (!in_.isOpen()) {
        errno = EBADF;
        return -1;
    }
    setNonBlocking(in_.get());
    ssize_t r;
    do r = write(in_.get(), buffer, n);
    while (r < 0 && errno == EINTR);
    return r;
}

bool Process::waitIO(int timeoutMillis) {
    struct pollfd fds[3];
    nfds_t n = 0;
    if (out_.isOpen()) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.isOpen()) fds[n++] = {err_.get(), POLLIN, 0};
    if (in_.isOpen()) fds[n++] = {in_.get(), POLLOUT, 0};
    if (n == 0) return false;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        long wait = -1;
        if (timeoutMillis >= 0) {
            wait = millisUntil(deadline);
            if (wait < 0) wait = 0;
        }
        int r = poll(fds, n, static_cast<int>(wait > INT_MAX ? INT_MAX : wait));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}
