/*
 * Filters log lines, brings them into a one-line form and writes them to a file or stdout, with an
 * optional second copy in a bounded support log in memory. The logging calls lead to logBytes(),
 * which tests the level and cleans the text before write() takes lock_; write() then folds
 * repeats, rotates the file and feeds both outputs. The level and the support switch are atomics,
 * the debug and directory texts have settingsLock_, and lock_ guards the file and the line
 * history. The connects file is separate and has a lock of its own.
 */
#include "log/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Diagnostics.h"
#include "base/Thread.h"

namespace {

constexpr int kFormatLimit = 1024;  // 1023 characters and the terminator
constexpr int kSupportInitial = 8192;
constexpr int kHeadLines = 200;
constexpr int kCutMarkLines = 600;
constexpr int kCutLines = 1000;
constexpr const char* kStartupDone = "waiting for request...";
constexpr const char* kCutMarker = "<-- cut -->\n";

Mutex connectsLock;

// "/data//" becomes "/data", and "/" becomes empty, so that appending "/log" still gives "/log".
std::string withoutTrailingSlashes(std::string dir) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// One line per call: line feeds become "<br>", other control and non-ASCII bytes "_".
void clean(std::string_view text, std::string& out) {
    out.reserve(text.size() + 1);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            out.append("<br>");
        else if (c < 0x20 || c > 0x7F)
            out.push_back('_');
        else
            out.push_back(ch);
    }
    out.push_back('\n');
}

}  // namespace

// Marks the calling thread as the one inside the log, also when an exception ends the scope.
// Create it only with lock_ held, because there is a single writer mark for all threads.
class Log::WriterScope {
  public:
    explicit WriterScope(std::atomic<std::thread::id>& writer) : writer_(writer) {
        writer_.store(std::this_thread::get_id());
    }
    // A default id equals no running thread, so isWriter() is false for everybody between writes.
    ~WriterScope() { writer_.store(std::thread::id()); }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;

  private:
    std::atomic<std::thread::id>& writer_;
};

Log& Log::the() {
    // Never deleted, so code that runs during static destruction at exit can still log.
    static Log* const instance = new Log();
    return *instance;
}

Log::Log() : supportLog_(kSupportInitial, kSupportInitial) {
    ready_.store(kReady);
}

Log::~Log() {
    ready_.store(0);
    MutexLock guard(lock_);
    closeFile();
}

void Log::configure(int logLevel, bool supportForm, const String& debug, const String& logDir) {
    // A new directory takes effect at the next open(); reopen() keeps using the path already
    // stored.
    logLevel_.store(logLevel);
    supportForm_.store(supportForm);
    MutexLock guard(settingsLock_);
    debug_ = debug.str();
    logDir_ = logDir.str();
}

int Log::logLevel() const {
    return logLevel_.load();
}

void Log::open(bool toStdout) {
    std::string path;
    {
        // settingsLock_ is released before lock_ is taken, so the two are not nested here.
        MutexLock guard(settingsLock_);
        path = withoutTrailingSlashes(logDir_) + "/log";
    }
    MutexLock guard(lock_);
    closeFile();
    toStdout_ = toStdout;
    if (toStdout) {
        path_.clear();
        file_ = stdout;
    } else {
        path_ = std::move(path);
        openFile();
    }
}

bool Log::stdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The extra %c catches trailing text: "8:1234" converts two values and is accepted, "8:1234x"
    // converts three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0) return false;
    // The variable is inherited and stays set when stdout is redirected, so only a match with the
    // real descriptor counts.
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// After a rename from outside, the open stream still writes to the renamed file; opening by name
// again starts a new one. Does nothing for stdout or a closed log.
void Log::reopen() {
    MutexLock guard(lock_);
    if (toStdout_ || path_.empty()) return;
    closeFile();
    openFile();
}

void Log::close() {
    MutexLock guard(lock_);
    closeFile();
    toStdout_ = false;
    path_.clear();
}

std::string Log::path() const {
    MutexLock guard(lock_);
    return path_;
}

void Log::setClock(WallClock clock) {
    MutexLock guard(lock_);
    clock_ = std::move(clock);
}

// The caller holds lock_. A failed open leaves file_ null, and write() drops lines until a later
// open succeeds.
void Log::openFile() {
    // Close-on-exec: the external tools must not inherit the log.
    file_ = std::fopen(path_.c_str(), "ae");
}

void Log::closeFile() {
    if (!file_) return;
    // stdout belongs to the whole process, so it is flushed but left open.
    if (file_ == stdout)
        std::fflush(file_);
    else
        std::fclose(file_);
    file_ = nullptr;
}

bool Log::isWriter() const {
    return writerThread_.load() == std::this_thread::get_id();
}

bool Log::passes(int level, int logLevel) const {
    // With log level 1 and the support form on, a level 5 line passes here, but write() tests the
    // level again and puts it in the support log only.
    return level <= logLevel || (level <= 5 && supportForm_.load());
}

void Log::log(int level, const char* text) {
    logBytes(level, text ? text : "<null>");
}

void Log::log(int level, String&& tmp) {
    const String consumed(std::move(tmp));
    logBytes(level, consumed.view());
}

void Log::logBytes(int level, std::string_view text) {
    if (ready_.load() != kReady) return;
    int logLevel = logLevel_.load();
    if (!passes(level, logLevel)) return;
    // A line logged by this thread from within a write would wait for the lock_ it already holds,
    // so it is dropped.
    if (isWriter()) return;
    try {
        std::string cleaned;
        clean(text, cleaned);
        write(level, logLevel, cleaned);
    } catch (...) {
        // Out of memory or an over-long support log: the line is lost, the caller goes on.
    }
}

void Log::write(int level, int logLevel, std::string& cleaned) {
    MutexLock guard(lock_);
    if (!file_) return;
    WriterScope writer(writerThread_);

    // The comparison leaves out time, thread and level. Three equal lines give one line and, once
    // a different one arrives, "repeated 2 times"; the support log gets no repeats.
    if (cleaned == lastLine_) {
        repeatCount_++;
        lastLevel_ = level;
        std::fflush(file_);
        return;
    }
    if (repeatCount_ > 0) {
        if (lastLevel_ <= logLevel) std::fprintf(file_, "repeated %d times\n", repeatCount_);
        repeatCount_ = 0;
    }

    time_t t = wallTime(clock_);
    struct tm local;
    localtime_r(&t, &local);
    // An hour smaller than that of the last written line, such as 0 after 23, is taken as the
    // start of a new day.
    if (logLevel > 1 && !toStdout_ && local.tm_hour < lastHour_) rotate(local);
    lastHour_ = local.tm_hour;

    const Thread* thread = Thread::current();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min,
                  local.tm_sec, thread ? static_cast<int>(thread->threadNumber()) : 0, level);

    // file_ is tested again because rotate() may have failed to open the new file.
    if (file_ && level <= logLevel) {
        std::fputs(prefix, file_);
        std::fwrite(cleaned.data(), 1, cleaned.size(), file_);
    }
    if (supportForm_.load()) addToSupportLog(prefix, cleaned);

    // The swap saves a copy but leaves the previous line in cleaned, so it must follow both
    // outputs.
    lastLine_.swap(cleaned);
    lastLevel_ = level;
    if (file_) std::fflush(file_);
}

void Log::rotate(const struct tm& local) {
    // Yesterday's calendar date; noon keeps daylight-saving days from skipping a date.
    struct tm day = local;
    day.tm_mday -= 1;
    day.tm_hour = 12;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    // mktime carries day 0 into the month before: on 1 March the date becomes the last day of
    // February.
    mktime(&day);
    char date[40];
    std::snprintf(date, sizeof date, "%04d%02d%02d", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);

    std::string base = path_ + "-" + date;
    std::string name = base + ".txt";
    std::fprintf(file_, "End of %s\n", name.c_str());
    closeFile();

    std::string target = name;
    // If the plain name is taken, "_2" is tried, then "_3" and so on, so that a second rotation
    // for the same date keeps the earlier file.
    for (int n = 2; n <= 999 && exists(target); n++)
        target = base + "_" + std::to_string(n) + ".txt";
    // Should the rename fail, openFile() appends to the old file and its lines are kept.
    std::rename(path_.c_str(), target.c_str());
    openFile();
}

void Log::addToSupportLog(const char* prefix, const std::string& cleaned) {
    supportLog_.append(prefix);
    supportLog_.append(std::string_view(cleaned));
    supportLines_++;
    if (supportLines_ <= kHeadLines) {
        headEnd_ = cutEnd_ = supportLog_.length();
        if (cleaned.starts_with(kStartupDone)) supportLines_ = kHeadLines;
    }
    if (supportLines_ == kCutMarkLines) cutEnd_ = supportLog_.length();
    if (supportLines_ == kCutLines) {
        supportLog_.deleteRange(headEnd_, cutEnd_);
        supportLog_.insert(headEnd_, kCutMarker);
        cutEnd_ = supportLog_.length();
        supportLines_ = kCutMarkLines;
    }
}

void Log::logFormatted(int level, const char* fmt, va_list args) {
    // Tested before formatting, so that suppressed lines cost no vsnprintf.
    if (ready_.load() != kReady || !passes(level, logLevel_.load()) || isWriter()) return;
    char text[kFormatLimit];
    std::vsnprintf(text, sizeof text, fmt, args);
    logBytes(level, text);
}

void Log::log3(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(3, fmt, args);
    va_end(args);
}

void Log::log4(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(4, fmt, args);
    va_end(args);
}

void Log::logf(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(level, fmt, args);
    va_end(args);
}

bool Log::debugEnabled(const char* category) const {
    if (!category) return false;
    if (logLevel_.load() > 8) return true;
    MutexLock guard(settingsLock_);
    // A substring search: the setting "jobs" also switches on the category "job".
    return debug_.find(category) != std::string::npos;
}

void Log::debugLog(const char* category, const char* fmt, ...) {
    // debugEnabled() is false for a null category, so the string built from it below never gets a
    // null pointer.
    if (ready_.load() != kReady || isWriter() || !debugEnabled(category)) return;
    char text[kFormatLimit];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    try {
        std::string line(category);
        line.push_back(' ');
        line.append(text);
        // Logged at the current level itself, so the level filter lets it through whatever the
        // setting.
        logBytes(logLevel_.load(), line);
    } catch (...) {
    }
}

void Log::debugLog(const char* category, String&& tmp) {
    const String consumed(std::move(tmp));
    if (ready_.load() != kReady || isWriter() || !debugEnabled(category)) return;
    try {
        std::string line(category);
        line.push_back(' ');
        line.append(consumed.view());
        logBytes(logLevel_.load(), line);
    } catch (...) {
    }
}

void Log::logError(const char* text) {
    log(1, text);
    if (ready_.load() != kReady || !supportForm_.load() || isWriter()) return;
    try {
        MutexLock guard(lock_);
        WriterScope writer(writerThread_);
        // Added even when the text repeated the last line and was folded; it does not count as a
        // support line.
        supportLog_.append("--> error\n");
    } catch (...) {
    }
}

String Log::takeSupportLog() {
    std::string copy;
    if (ready_.load() == kReady && !isWriter()) {
        try {
            MutexLock guard(lock_);
            WriterScope writer(writerThread_);
            // Copied before anything is deleted, so a failed copy leaves the support log whole.
            copy = supportLog_.bytes();
            supportLog_.deleteRange(headEnd_, supportLog_.length());
            // The rolling window starts afresh behind the start-up part.
            cutEnd_ = headEnd_;
            // The start-up part stays for the next report. Above 200 the count returns to 200, so
            // new lines go to the window; below that the head goes on growing.
            if (supportLines_ > kHeadLines) supportLines_ = kHeadLines;
        } catch (...) {
        }
    }
    return String(copy);
}

void appendConnectsLine(const char* logDir, time_t start, const char* user, long elapsedSeconds,
                        unsigned long bytes) {
    if (!logDir) return;
    std::string path = withoutTrailingSlashes(logDir) + "/connects";

    struct tm local;
    localtime_r(&start, &local);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);

    std::string who = (user && *user) ? user : "unknown";
    for (char& ch : who) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) ch = '_';
    }

    long elapsed = elapsedSeconds > 0 ? elapsedSeconds : 0;
    char duration[80];
    // Whole days are left out: 90061 seconds, a day and 01:01:01, print as "01:01:01".
    std::snprintf(duration, sizeof duration, "%02ld:%02ld:%02ld", (elapsed / 3600) % 24,
                  (elapsed / 60) % 60, elapsed % 60);

    // The line is written in two calls; the lock keeps lines of other threads from getting between
    // them.
    MutexLock guard(connectsLock);
    FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) return;
    std::fprintf(file, "%s %-20s ", when, who.c_str());
    std::fprintf(file, "%s %10lu\n", duration, bytes);
    std::fclose(file);
}

void installLogDiagnostics() {
    setDiagnosticLog([](int level, const char* text) { Log::the().log(level, text); });
    setDiagnosticDebug([](const char* category, const char* text) {
        // Passing the text through "%s" keeps percent signs in it from being read as format
        // directives.
        Log::the().debugLog(category, "%s", text ? text : "");
    });
}
