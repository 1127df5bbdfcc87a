// The process-wide log.
//
// Lines carry a prefix "HHMMSS Tnnnnn Ln " (time, threadNumber, level). Lower levels
// are more important; a line above logLevel is dropped unless the support form is on
// and its level is 5 or below (then it reaches the support log only). Identical
// consecutive lines are counted and reported once as "repeated N times". The file
// rotates at the first line after midnight into "log-YYYYMMDD.txt" (with "_2".."_999"
// when that name exists). The support log keeps the start-up part, a "<-- cut -->"
// marker and the most recent 400 to 800 lines in memory for the support page.
//
// Every operation may be called from any thread. `lock_` guards the file, the repeat
// state, the support log, the path and the clock; `settingsLock_` guards the debug
// value and logDir; logLevel and supportForm are atomics read without a lock. The two
// locks are never held together. A log call made while the same thread is already
// inside the log (a diagnostic raised by the log itself, the clock calling back) is
// dropped instead of deadlocking; the guard is the OS thread, so threads without a
// Thread record log normally (their thread number is 0). Nothing here raises an error
// to its caller. Until open() the log drops every line.
//
// Settings come from the configuration through configure(), called after each read
// of the configuration files. Texts are logged verbatim; only the log3/log4/logf/
// debugLog formats are printf formats, and those are always written in the code.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/Clock.h"
#include "base/Mutex.h"
#include "base/String.h"

class Thread;

class Log {
  public:
    static constexpr int kReady = 2411;

    // The process-wide instance (never destroyed, so late log calls stay safe).
    static Log& the();

    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void configure(int logLevel, bool supportForm, const String& debug, const String& logDir);
    int logLevel() const;

    // To standard output, or "log" in logDir (appended); a file that cannot be
    // opened leaves the log without file.
    void open(bool toStdout);
    // True when standard output is systemd's journal (JOURNAL_STREAM names its device and
    // inode): the service then logs there, for journald to keep, instead of to its file.
    static bool stdoutIsJournal();
    // SIGHUP: reopen the file (only when logging to a file).
    void reopen();
    void close();

    void log(int level, const char* text);
    void log(int level, const String& text) { logBytes(level, text.view()); }
    void log(int level, String&& tmp);
    void log3(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void log4(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void logf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Logged at logLevel when the category is enabled (see debugEnabled).
    void debugLog(const char* category, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void debugLog(const char* category, String&& tmp);
    bool debugEnabled(const char* category) const;
    // Logs at level 1 and marks the support log with "--> error".
    void logError(const char* text);
    // A copy of the support log; the log is cut back to its start-up part.
    String takeSupportLog();

    // The path of the log file ("" when logging to standard output).
    std::string path() const;

    // For tests: the clock used for prefixes and rotation.
    void setClock(WallClock clock);

  private:
    // Marks the calling thread as the one inside the log while the lock is held.
    class WriterScope;

    void logBytes(int level, std::string_view text);
    void logFormatted(int level, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    bool passes(int level, int logLevel) const;
    // Takes lock_ for the line.
    void write(int level, int logLevel, std::string& cleaned) VZ_EXCLUDES(lock_);
    bool isWriter() const;
    // The following run with lock_ held.
    void rotate(const struct tm& local) VZ_REQUIRES(lock_);
    void openFile() VZ_REQUIRES(lock_);
    void closeFile() VZ_REQUIRES(lock_);
    void addToSupportLog(const char* prefix, const std::string& cleaned) VZ_REQUIRES(lock_);

    mutable Mutex lock_;
    int repeatCount_ VZ_GUARDED_BY(lock_) = 0;
    std::string lastLine_ VZ_GUARDED_BY(lock_);
    int lastLevel_ VZ_GUARDED_BY(lock_) = 0;
    int lastHour_ VZ_GUARDED_BY(lock_) = 0;
    FILE* file_ VZ_GUARDED_BY(lock_) = nullptr;
    bool toStdout_ VZ_GUARDED_BY(lock_) = false;
    std::string path_ VZ_GUARDED_BY(lock_);
    StringBuffer supportLog_ VZ_GUARDED_BY(lock_);
    int32_t headEnd_ VZ_GUARDED_BY(lock_) = 0;
    int32_t cutEnd_ VZ_GUARDED_BY(lock_) = 0;
    int supportLines_ VZ_GUARDED_BY(lock_) = 0;
    std::atomic<int> ready_{0};
    std::atomic<std::thread::id> writerThread_{};
    WallClock clock_ VZ_GUARDED_BY(lock_);

    std::atomic<int> logLevel_{1};
    std::atomic<bool> supportForm_{true};
    mutable Mutex settingsLock_;
    std::string debug_ VZ_GUARDED_BY(settingsLock_);
    std::string logDir_ VZ_GUARDED_BY(settingsLock_) = "/var/log/VIZurarod";
};

// Appends one line for an ended command session to "connects" in logDir:
// "YYYY-MM-DD HH:MM:SS user(20) HH:MM:SS bytes(10)". The file is opened for each line
// and skipped silently when it cannot be opened. Control characters in the user ID
// (it comes from the client) become "_", so one session is always one line; a null or
// empty user is written as "unknown". Serialised by the process-wide connectsLock.
void appendConnectsLine(const char* logDir, time_t start, const char* user, long elapsedSeconds,
                        unsigned long bytes);

// Routes the foundation library's diagnostics (base/Diagnostics.h) into Log::the():
// diagnostic lines are logged at their level, debug lines through debugLog.
void installLogDiagnostics();
