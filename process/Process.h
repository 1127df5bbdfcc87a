// Process: one external program run as a child with three pipes.
//
// The runner builds an argument table (entry 0 is the program path) and an optional
// environment, forks and executes the program directly (never through a shell, no
// search along PATH), and hands the child's output to the caller line by line, both
// streams merged. Tool drivers derive from it and override readLine() to parse the
// lines as they pass; they call the base version to get each line.
//
// Result codes (getResult): -1 not started or not yet reaped; 0..255 the exit status
// (the child itself exits with 128 when the program cannot be executed and with 129
// when the working directory cannot be entered); 256 waiting failed; 257 stopped;
// 1000 + n terminated by signal n.
//
// Ownership: the Process owns its argument and environment strings, the parent-side
// pipe ends, the stdin source given to setStdin() (closed right after the fork), its
// two LineReaders and the output log file. It owns the child too: getResult() reaps
// it, and the destructor stops (SIGTERM, then SIGKILL after a short grace) and reaps a
// child that still runs, so no child outlives its Process.
//
// Process group: the child leads a group of its own, and every way the runner stops it
// (destructor, wait limit, kill, terminate) signals the whole group, so the programs a
// tool starts (mkisofs under growisofs, a script's commands) end with it. Once a stopped
// child has ended, the rest of its group gets what is left of the grace and then
// SIGKILL, before the child is reaped (until then its id cannot be reused). A child that
// ends by itself is reaped at once; programs of its group that still run are then ended
// the same way (SIGTERM, the grace, SIGKILL): the group's id stays taken while any of
// them lives. With nothing left in its group one signal test tells so, and no scan of
// the process table is made. Waiting for a child is always time-limited (setWaitLimit); a child
// that does not end in time is stopped. Signals go only to a child that this Process started and
// has not reaped, or to its group (after a normal end, to the group it left while the group still
// has members), and never to an id of 1 or less or to the service's own process or group: a reaped
// id may already name another process.
//
// Tracing: the caller names the directory under which the child's start-up is traced
// (the service passes its log directory). While the debug category "Process::start" is
// on, the child writes one digit per step it passed, one per line, into traceDir +
// "/childs/" + its pid (missing directories are created); an empty traceDir is never
// traced. The runner reads no configuration itself.
//
// Cancellation: kill() sends SIGTERM to the group; when the child runs under another
// user and refuses the signal, it creates the empty file "/tmp/XELcancel-" + pid, which the
// companion programs watch for. The file is created exclusively and never through a
// symbolic link, and it is removed again once the child has been reaped.
//
// Threads: a Process belongs to the thread that uses it and has no lock; several
// Process objects may run at the same time in different threads. The child is set up
// only with async-signal-safe calls, so forking from a multi-threaded service is safe.
// Every signal is blocked across the fork and the child sets caught signals back to
// their defaults before it unblocks them: a signal that arrives before the program runs
// takes its default effect and never runs one of the service's handlers.
// Every descriptor above 2 is closed in the child before the program runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/LineReader.h"
#include "base/String.h"

class Process {
  public:
    static constexpr int kMaxArgs = 255;  // program path included
    static constexpr int kMaxEnvs = 63;
    static constexpr size_t kFormatSize = 1024;  // formatted strings are cut at 1023 bytes

    static constexpr int kExecFailed = 128;
    static constexpr int kChdirFailed = 129;
    static constexpr int kWaitFailed = 256;
    static constexpr int kStopped = 257;
    static constexpr int kSignalBase = 1000;

    // Default limit of getResult()'s wait, and of each line's wait in run().
    static constexpr int kDefaultWaitLimitSeconds = 600;

    // path: the program (argument 0); traceDir: see Tracing above (cut at 1023 bytes).
    Process(const char* path, const char* traceDir);
    Process(const String& path, const String& traceDir) : Process(path.cstr(), traceDir.cstr()) {}
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Appends one argument formatted printf-style (cut at 1023 bytes); throws
    // "Process::addArg: to many args" when the table holds 255 strings.
    void addArg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Appends the text verbatim and whole.
    void addArg(const String& text);
    // Appends every word of text (split at blanks and tabs) verbatim.
    void addArgs(const char* text);
    void addArgs(const String& text) { addArgs(text.cstr()); }
    // Like addArg for the environment ("name=value"); throws
    // "Process::addEnv: to many envs" when 63 strings are held. Once one string was
    // added the child gets exactly these; with none it inherits the service's.
    void addEnv(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void addEnv(const String& text);

    // Makes fd the child's standard input instead of a new pipe (no input descriptor
    // then exists). Takes ownership; call before start().
    void setStdin(int fd);
    // Where lines returned by readLine() are copied: to the file at path when a path
    // is given, the log level is above 9 and the file can be opened (its missing
    // parent directories are created with mode 0700), otherwise through the log at
    // level 5 as "S" + pid (5 digits) + " " + line. Before any call: not copied.
    void setLogFile(const char* path);
    void setLogFile(const String& path) { setLogFile(path.cstr()); }
    // The command line at level 4, one entry per argument.
    void logCommandLine() const;

    // Starts the child in directory dir (null: the service's). errorOnly: only the
    // standard error is read as lines; the caller reads standard output itself
    // (getOutFd, readStdout). Throws "outPipe failed", "inPipe failed",
    // "errPipe failed" or "fork failed".
    void start(const char* dir = nullptr, bool errorOnly = false);

    // The next output line without its line end (valid until the next call), or
    // null when both streams have ended. Standard error lines come first when both
    // are ready. timeoutSeconds >= 1 limits the wait (Exception "timeout"); below 1
    // waits without limit.
    virtual const char* readLine(int timeoutSeconds);

    // start(), readLine() until null, getResult(). Each line waits at most
    // timeoutSeconds ("timeout" passes to the caller; the destructor ends the child).
    int run(int timeoutSeconds = kDefaultWaitLimitSeconds);

    // A complete line is buffered in either reader (no system call).
    bool hasLine();

    // Waits for the child and returns its result code; at once when the result is
    // known or the child was never started. Deletes the readers and closes the input
    // descriptor first (a child waiting for input could never end). When the child
    // does not end within the wait limit it is stopped as by the destructor.
    int getResult();
    // How long getResult() waits before stopping the child (at least 1 second).
    void setWaitLimit(int seconds);

    // SIGTERM to a running child's group; creates the cancel file when the child
    // refuses it.
    void kill();
    // SIGTERM to a running child's group, then getResult().
    int terminate();

    // For a service that ends while tools run: SIGTERM to the group of every child that
    // was started in this process and not yet reaped, up to graceMillis for them to end,
    // then SIGKILL to what remains. The children stay unreaped (the caller exits).
    // Any thread may call it.
    static void endAllGroups(long graceMillis);

    int getErrFd() const { return err_.get(); }
    int getOutFd() const { return out_.get(); }
    int getInFd() const { return in_.get(); }
    void closeStdin() { in_.reset(); }
    // Raw, non-blocking I/O on the output and input descriptors; the results of
    // read(2) and write(2) (-1 with EAGAIN when nothing can be moved now).
    ssize_t readStdout(void* buffer, size_t n);
    ssize_t writeStdin(const void* buffer, size_t n);
    // Waits until the output or error descriptor is readable or the input descriptor
    // writable, at most timeoutMillis (negative: without limit). False on time-out
    // or when no descriptor is open.
    bool waitIO(int timeoutMillis);

    pid_t getPid() const { return pid_; }
    const char* getPath() const { return args_[0].c_str(); }
    int argCount() const { return static_cast<int>(args_.size()); }
    int envCount() const { return static_cast<int>(envs_.size()); }
    // Entry i of the tables; null at and after the count (the tables stay
    // null-terminated).
    const char* arg(int i) const;
    const char* env(int i) const;

  private:
    struct FileCloser {
        void operator()(FILE* f) const;
    };

    enum class OutputLog { None, File, Log };

    const char* emit(const char* line);
    const char* readFrom(LineReader& reader, bool& ended);
    // Reaps the child if it ends within timeoutMillis; true when the result is known.
    bool reap(long timeoutMillis);
    void childEnded();
    // SIGTERM, a grace, SIGKILL; hands a child that survives even that to a
    // background reaper.
    void stopChild();
    // A started child that is not yet reaped (nor handed to the background reaper): the
    // only kind of child whose id, and group, the runner may signal.
    bool holdsChild() const;
    // signo to the child's process group; -1 with EPERM when the child itself refuses,
    // -1 with ESRCH without a held child.
    int signalGroup(int signo);
    // SIGTERM to the group, remembered for endGroup().
    int termGroup();
    // With the child ended but unreaped: waits out the grace since the SIGTERM for the
    // rest of its group, then sends SIGKILL to what remains.
    void endGroup();
    // With the child of a normal end reaped: SIGTERM to what its group still runs, the
    // grace, then SIGKILL.
    static void endLeftovers(pid_t group);
    void createCancelFile();

    std::vector<std::string> args_;
    std::vector<std::string> envs_;
    std::string traceDir_;
    pid_t pid_ = -1;
    int result_ = -1;
    FileDescriptor err_;
    FileDescriptor out_;
    FileDescriptor in_;
    FileDescriptor stdinSource_;
    FileDescriptor pidfd_;
    std::unique_ptr<LineReader> errReader_;
    std::unique_ptr<LineReader> outReader_;
    bool errEnded_ = false;
    bool outEnded_ = false;
    OutputLog outputLog_ = OutputLog::None;
    std::unique_ptr<FILE, FileCloser> logFile_;
    int waitLimitSeconds_ = kDefaultWaitLimitSeconds;
    bool cancelFileCreated_ = false;
    // Set once the runner sent SIGTERM to the group: its reaping then ends the group.
    std::optional<std::chrono::steady_clock::time_point> groupTermAt_;
};
