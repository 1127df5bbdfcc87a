// The server side of one command-protocol connection.
//
// A Server (in practice always the most derived VedaveRez) is built on the stack of the
// connection's thread for the connection's socket, greets the client, reads and executes
// one command line at a time until the session ends, and owns everything the commands
// build up: login state, the open spool session, the burn options, the project
// recording file. It is also the handle of the jobs it runs on their connection
// (protocol/JobConnection.h): the reply operations, the options, the cancel check a running
// job calls between its steps and the medium operations of its level.
//
// Levels: the command session comes in three classes, each a refinement of the one before;
// they differ only in the virtual operations below.
//   Server     no DVD support (the feature check refuses every DVD kind, a DVD write does
//              nothing, any session size passes); the simple medium check (a blank medium
//              when the order waits for one); blanks with cdrecord; the preparer text as it
//              is; the base feature hints, no writer status; one writer per job.
//   DVDplusRW  (protocol/DVDplusRW.h) adds DVD: the feature check accepts the DVD kinds of
//              the configured writers when DVDSupport is on, a DVD order writes with
//              growisofs, a rewritable DVD is blanked with growisofs.
//   VedaveRez  (protocol/VedaveRez.h), the class of every real connection, adds the refined
//              medium check, the preparer text with the write-protection key, the
//              local-upload shortcut, its feature hints and the writer status, and up to 10
//              writers per job.
//
// Replies: every command line gets exactly one final line, "OK " or "ERR " + text, and
// may get message lines ("HINT ...", "INFO ...", tool lines) and numbered lines ("NNN
// text") before it. Texts are sent verbatim: ok(), error() and message() never treat
// their text as a format; okf(), errorf() and messagef() take a printf format, which
// must be a literal of this program. Replies are cut at 8191 characters, message texts
// at 4095, and every line is cut at its first line feed, so one text is one line.
//
// Every line waits at most 60 seconds (the context's timings.writeWaitMs) for the socket
// to take it; a client that stops reading, or a failed write, ends the session with an
// Exception out of run() (the lock held meanwhile is this session's own send lock, so
// other sessions go on).
//
// Uploads: putFile, putFileContinue and putTrack announce a byte count that follows their
// line. When such a command fails, those bytes are read and dropped, so the next line is a
// command again. A count beyond UploadStream::maxAnnouncedBytes() (the largest medium plus
// maxMBytesPerSession) could not be dropped in reasonable time: it is refused before the
// command runs ("session too big"; "error in command" for digits beyond 64 bits), the
// refusal is logged at level 2 and the session ends.
//
// A Server for a socket with a negative descriptor has no client: it is not counted,
// sends nothing and is used by offline work.
//
// Process-wide state: serverLock guards the next connection number, openConnections,
// reloadPending and the list of admitted sessions; a configuration reload and the
// rebuilding of the writer queues run while it is held.
//
// Limits: the greeting admits at most maxOpenConnections sessions, and at most
// maxConnectionsPerAddress from one address (0: no bound); a client beyond them waits up
// to 5 seconds (5 steps of the context's timings.greetingStepMs). While it waits, the
// oldest admitted session that has not worked (no login, no session command, no job) is
// closed for it once that session was admitted loginGraceSeconds ago. A session ends when no line
// has come for maxIdleSeconds after its last command that was activity; keep-alives (noop, vm,
// user, system) are not.
//
// Writers: the session is the QueueClient of its jobs' waits (scheduling/Reservation.h):
// it tells the client its place, reports the writers' status and runs the cancel check
// while a job waits, and it is the holder recorded in the writer slots its jobs reserve.
// A line the client addresses to another writer ("W2 cancel") is handed over through
// that writer's slot (WriterSlot::forwardLine), and only to a slot that a job of this
// same connection holds.
//
// Threads: the connection's thread (the owner) runs the command loop and the jobs.
// Worker threads of parallel copies may call the reply operations (lines of other
// threads are sent from protocol level 6 on), numbered() and wasCancelled() for their
// own writer slot. The send lock makes every line whole on the socket; the quiet flag,
// openCommands, the cancel flag, the writers-in-use count, the workers' done flags and the
// reload-before-verify flag are atomic. The burn options are changed during a job only
// under the options lock (withOptions()); other threads read them through
// optionsSnapshot(). Everything else belongs to the owner thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "net/Socket.h"
#include "protocol/BurnOptions.h"
#include "protocol/JobConnection.h"
#include "protocol/JobServices.h"
#include "protocol/ServiceContext.h"
#include "protocol/WriterServices.h"
#include "scheduling/JobId.h"
#include "scheduling/Queue.h"
#include "scheduling/Reservation.h"
#include "scheduling/WriterSlot.h"
#include "spool/SpoolSession.h"
#include "spool/SpoolStore.h"

class UploadStream;

// The process-wide lock of the sessions (see above).
extern Mutex serverLock;

class Server : public QueueClient, public SessionRequester, public JobConnection {
  public:
    static constexpr size_t kLineSize = 8192;  // a command line holds at most 8191 bytes
    static constexpr size_t kMaxReply = 8191;
    static constexpr size_t kMaxMessage = 4095;
    static constexpr int kWriterSlots = WriterSlot::kSlots;
    // The failure of a send to a client that went away or stopped reading.
    static constexpr const char* kClientGone = "client gone";
    static constexpr const char* kClientNotReading = "client gone (not reading)";

    // services: the writers, the spool store, the jobs and the accounts this session works
    // with; they must outlive the session.
    Server(Socket& socket, const ServiceContext& services);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Virtual operations, in slot order after the destructor (several are the job handle's):
    // what the levels differ in.
    virtual String decoratePreparer(const String& userId);
    void checkDVDSize() override;
    // The feature check of a medium kind ("DVD-R", ...); throws when it cannot be used.
    virtual void checkFeature(const String& kind);
    bool isMediumOK() override;
    virtual void putFileContinue(InputStream& in, int64_t size);
    virtual void putFileEnd(int mode, time_t mtime);
    virtual void putFileStart(const String& path, const String& localSource);
    void readTOC() override;
    void run_cdrecordBlank(const String& mode) override;
    void writeDVD() override;
    virtual void sendFeatures();
    // The writers' status for a client waiting in a queue; nothing in this class.
    void sendStatus() override;

    // Greeting, then the command loop until the session ends. A failed write to the
    // client ends the loop with its Exception.
    void run();

    // Final replies (exactly one per command) and message lines.
    void ok(const String& text) override;
    void ok(const char* text) { ok(String(text)); }
    void okf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The final reply of a command that goes on offline: nothing is sent after it, not
    // even a line another thread of the connection was about to send.
    void okThenQuiet(const String& text) override;
    void error(const String& text);
    void error(const char* text) { error(String(text)); }
    void errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void message(const char* kind, const String& text) override;
    void messagef(const char* kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A numbered line; the caller must hold a writer slot ("Internal error: Has no writer").
    void numbered(int code, const String& text, int level) override;
    // The common path of all lines.
    void sendLine(const String& line, int level);
    // Bytes as they are (an image download's numbered lines with the sector data after
    // them), under the send lock with the writability wait of the lines; nothing when the
    // session is quiet or has no client. A failed write ends the session as a line's does.
    void sendBytes(std::string_view bytes);
    // The same for parts that follow each other on the connection, in one write.
    void sendParts(const std::vector<std::string_view>& parts) override;

    // The cancel check of a running job: waits up to seconds for a client line (or a
    // line forwarded to the caller's writer slot) and acts on "cancel", "noop",
    // "setBurnOffline" and the accept commands as their rows in the command table say
    // (CommandTable.h); true when the job is to stop (also when the client has gone).
    // Other lines stay pending for the command loop. A thread that holds no writer slot
    // yet (waiting in a queue) may call it too: the connection's thread then reads the
    // client, any other thread just waits.
    bool wasCancelled(int seconds) override;

    // Waits until the job id stands at rank target or better in queue; 0 when reached,
    // non-zero when the client cancelled (scheduling/Reservation.h, with this session
    // as the client).
    int waitForService(Queue& queue, int target, int32_t id) {
        return ::waitForService(queue, target, id, *this);
    }
    // The same wait on another kind of line (anything with int getRank(int32_t) const,
    // such as the spool store's line of sessions). Without a change signal of its own
    // an offline wait looks at such a line once a second.
    template <class Line, std::enable_if_t<!std::is_base_of_v<Queue, Line>, int> = 0>
    int waitForService(const Line& line, int target, int32_t id) {
        RankOf<Line> view(line);
        return waitForService(static_cast<Queue&>(view), target, id);
    }
    // Waits in the writer queues and reserves a writer for the calling thread; returns
    // its slot index. Throws "waiting for writer cancelled" and the errors of
    // ::reserveDevice.
    int reserveDevice(int32_t id) override { return ::reserveDevice(id, *this, services_.config); }

    // Reloads the configuration and rebuilds the writer queues now when no command session
    // is open, else at the end of the last one.
    static void requestReload(Config& config);
    static int openConnectionCount();
    // The failed logins of every command session since start.
    static int64_t loginFailureCount();

    // QueueClient: the rank hint, the holder's host and user recorded in a reserved
    // slot, the device preparation of a reserved writer. An offline wait (no client)
    // ends when a cancel was requested.
    bool hasClient() const override { return !noClient_; }
    void hint(const String& text) override { message("HINT", text); }
    bool stopRequested() override { return cancelRequested(); }
    bool readsClient() const override { return isOwnerThread(); }
    String peerHost() const override { return peerName_; }
    String userName() const override { return clientUserName_; }
    void prepareWriter(int index) override;

    // SessionRequester: the connection waits for a free spool session place the way it
    // waits for a writer (rank hints, the writer status, the cancel check on the client's
    // line).
    int connectionNumber() const override { return connectionNumber_; }
    bool waitForPlace(WaitingLine& line, int target) override {
        return waitForService(line, target, connectionNumber_) != 0;
    }

    // State for the jobs and the subsystems that work for the client.
    const ServiceContext& services() const { return services_; }
    const String& peerName() const { return peerName_; }
    const String& userId() const { return userId_; }
    const String& clientUserName() const { return clientUserName_; }
    const String& language() const { return language_; }
    const String& clientId() const { return clientId_; }
    time_t startTime() const { return startTime_; }
    time_t sessionOpenedAt() const { return sessionOpenedAt_; }
    JobOrigin origin() const override;
    SpoolSession* session() override { return session_.get(); }
    std::unique_ptr<SpoolSession> takeSession() { return std::move(session_); }
    // The owner thread's own access, outside a job.
    BurnOptions& options() { return options_; }
    BurnOptions optionsSnapshot() const override;
    void withOptions(const std::function<void(BurnOptions&)>& work) override;
    InputStream& inputStream() { return *in_; }
    int protocolLevel() const { return options_.protocolLevel; }
    bool isQuiet() const override { return quiet_.load(); }
    void setQuiet() override { quiet_.store(true); }
    void carryOnWithoutClient(bool carry = true) override;
    // The calling thread's job carries on without the client (carryOnWithoutClient).
    bool carriesOn() const;
    bool cancelRequested() const override {
        return cancelRequested_.load() || (clientGone_.load() && !carriesOn());
    }
    void clearCancelRequested() override { cancelRequested_.store(false); }
    void requestCancel() override { cancelRequested_.store(true); }
    int writersInUse() const { return writersInUse_.load(); }
    void setWritersInUse(int n) override { writersInUse_.store(n); }
    int writerLimit() const { return writerLimit_; }
    void setWorkerDone(int worker, bool done) override { workerDone_[worker].store(done ? 1 : 0); }
    bool workerDone(int worker) const override { return workerDone_[worker].load() != 0; }
    int nextToolLogNumber() override { return ++toolLogCounter_; }
    bool showCdrecord() const { return showCdrecord_.load(); }
    bool reloadBeforeVerify() const override { return reloadBeforeVerify_.load(); }
    void setReloadBeforeVerify(bool reload) override { reloadBeforeVerify_.store(reload); }
    bool showMkisofs() const { return showMkisofs_.load(); }
    bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }

  protected:
    // A numbered line with the caller's writer index when it holds a slot, else without.
    void sendNumberedLine(int code, const String& text, int level);

    int writerLimit_ = 1;

  private:
    // A line of another kind seen as a Queue by the writer-queue wait: only getRank is
    // asked, and the view never signals a change.
    template <class Line>
    class RankOf final : public Queue {
      public:
        explicit RankOf(const Line& line) : Queue(1), line_(line) {}
        int getRank(int32_t id) const override { return line_.getRank(id); }

      private:
        const Line& line_;
    };

    // The greeting; false when the connection is refused.
    void greet();
    struct Limits {
        int connections;   // maxOpenConnections
        int perAddress;    // maxConnectionsPerAddress; 0: none
        int graceSeconds;  // loginGraceSeconds
    };
    enum class Admission { kAdmitted, kFull, kAddressFull };
    // Admits this session to the command sessions when the limits leave room; otherwise
    // may close a session that has done no work to make room for it.
    Admission admit(const Limits& limits);
    // Reads and executes one command line.
    void readAndExecute();
    enum class LineRead { kLine, kEnd, kIdle };
    // Reads the next line into the line buffer; kIdle when the whole line has not come
    // by the deadline.
    LineRead readLineBefore(std::chrono::steady_clock::time_point deadline);
    // Holds back the answer to a login of account as LoginDelays says (counting the
    // failure first when failed); false when the client went away meanwhile.
    bool holdLoginAnswer(std::string_view account, bool failed);
    // The command dispatcher (Commands.cpp).
    void execute();
    void executeCommand(const std::vector<std::string>& words, const std::string& line);
    void finalReply(const char* prefix, std::string_view text, bool thenQuiet = false);
    void sendLine(const String& line, int level, bool thenQuiet);
    void sendNumbered(int code, const String& text, int level, int slot);
    // Under the send lock: nothing once the session is quiet; thenQuiet makes it quiet
    // right after this line.
    void writeLine(std::string_view line, bool thenQuiet = false);
    // Writes the parts in order under the send lock, each wait for writability limited.
    // A failed write throws kClientGone or kClientNotReading, unless the running job
    // carries on without its client (carriesOnWithoutClient).
    void writeParts(std::vector<std::string_view> parts, bool thenQuiet);
    // For a job that carries on without its client: makes the session quiet (logging how
    // the client left, once) and says true; otherwise false.
    bool carriesOnWithoutClient(const char* how);
    void saveLineStr(std::string_view line);
    void logCommand(const std::vector<std::string>& words, const std::string& line);
    // The text of a line for the log and the saved unknown lines: a command line as it is
    // with the password of login and changePassword masked (whatever its word count), a
    // writer-addressed line ("W2 ...") as its address and the rest by the same rule, and
    // any other line as its first word and the number of words after it, since a mistyped
    // command may carry a password in any of its arguments.
    static std::string maskedLine(const std::string& line);
    // Whether the word (case ignored) is a command word the dispatcher knows.
    static bool isCommandWord(std::string_view word);
    // Whether a line with this command word restarts the idle limit: keep-alives (noop,
    // vm, user, system), unknown lines and lines without a reply of their own do not.
    static bool countsAsActivity(std::string_view word);
    // The handlers of the command table (Commands.cpp) work on the session's state.
    friend struct CommandHandlers;
    // True for the words whose rows carry a password (kSecret: "login", "changePassword") and
    // for words one typing error away from them (a letter more, less or different; case
    // ignored): their arguments are wiped once used.
    static bool carriesPassword(std::string_view word);
    // continueData: uploads go on in the session's last data track (resumeSession).
    void openSession(const std::vector<std::string>& words, bool fresh, bool continueData = false);
    void removeAnonymousSession();
    void closeProject();
    std::string ownerPart() const;
    void requireLogin() const;
    void requireSession() const;
    static void checkPath(std::string_view path);
    // Runs an upload operation on the announced bytes and keeps the stream in step.
    void withUpload(int64_t size, const std::function<void(UploadStream&)>& work);
    // Throws, and ends the session, when an upload command announces more bytes than
    // UploadStream::maxAnnouncedBytes() (readable false: a count beyond 64 bits).
    void refuseUndroppableUpload(const std::string& command, bool readable, int64_t bytes);
    void discardUpload(int64_t size);
    std::string exportPath(const std::string& relative) const;
    void listDirectory(const std::string& directory);
    void statEntry(const std::string& path);
    void linkFileCommand(const std::vector<std::string>& words);
    // Whether path, its links resolved, lies in the export directory.
    bool insideExportDirectory(const std::string& path) const;
    // Throws when a link in the tree at directory (the client's name for it: name) leads out
    // of the export directory.
    void refuseLinksOutOf(const std::string& directory, const std::string& name) const;
    void md5Listing(const std::string& path, const std::string& name);
    void listProjects();
    void loadProject(const std::string& name);
    void saveProject(const std::string& name);
    void loadTray(int slot);
    // The line for the cancel check: one forwarded to mine, or (the connection's thread)
    // one read from the client, which is then pending (readFromClient). Without a line,
    // the check's answer.
    std::optional<bool> awaitCheckedLine(int seconds, WriterSlot* mine, std::string& line,
                                         bool& readFromClient);
    // Hands a line addressed to another writer than slot ("W2 ...") over to that
    // writer's job when this connection holds it (else drops it); false when the address
    // names no other writer.
    bool handedToOtherWriter(const std::string& address, const std::string& line, int slot);

    // Fields, in the order of the record they stand for.
    ServiceContext services_;
    bool noClient_;
    Mutex sendLock_;
    std::thread::id owner_;
    std::atomic<int> writersInUse_{0};
    std::atomic<uint8_t> workerDone_[kMaxWorkers] = {};
    std::atomic<bool> cancelRequested_{false};
    int connectionNumber_ = 0;
    time_t startTime_ = 0;
    time_t sessionOpenedAt_ = 0;
    Socket& socket_;
    InputStream* in_;
    char line_[kLineSize] = {};
    std::atomic<int> toolLogCounter_{0};  // the workers of parallel copies count too
    uint64_t uploadedBytes_ = 0;
    std::atomic<int> openCommands_{0};
    std::atomic<bool> quiet_{false};
    std::atomic<bool> carryOn_[kWriterSlots] = {};  // per slot: carryOnWithoutClient
    std::atomic<bool> clientGone_{false};  // the client's data ended or a send to it failed
    bool pendingLine_ = false;
    String peerName_{"unknown"};
    String language_{"en"};
    String clientId_{"unknown"};
    String systemName_{"unknown"};
    String systemVersion_{"unknown"};
    String clientUserId_{"unknown"};
    bool clientUserIdKnown_ = false;
    String clientUserName_{"unknown"};
    String userId_{"unknown"};
    bool userIdSet_ = false;
    String passwordHash_;
    bool loggedIn_ = false;
    std::atomic<bool> showCdrecord_{false};
    std::atomic<bool> reloadBeforeVerify_{true};
    std::atomic<bool> showMkisofs_{false};
    BurnOptions options_;
    mutable Mutex optionsLock_;
    std::unique_ptr<SpoolSession> session_;
    String anonymousSession_;
    bool hasAnonymousSession_ = false;
    std::unique_ptr<FILE, int (*)(FILE*)> project_{nullptr, fclose};
    bool terminate_ = false;
    int failedLogins_ = 0;        // since the last successful login
    time_t savedLinesSince_ = 0;  // start of the minute of the saved unknown lines
    int savedLinesThisMinute_ = 0;
    bool uploadHandled_ = false;       // the current command took over its announced bytes
    std::atomic<bool> broken_{false};  // a write to the client failed; nothing more is sent
    // For the connection limit: when the session was admitted, and whether it has worked (logged
    // in, asked for a spool session or ran a job); a session that has not may be closed for a
    // waiting one.
    std::chrono::steady_clock::time_point admittedAt_ VZ_GUARDED_BY(serverLock);
    String address_;  // the client's address, for maxConnectionsPerAddress
    std::atomic<bool> worked_{false};
    bool admitted_ VZ_GUARDED_BY(serverLock) = false;
    bool closedForRoom_ VZ_GUARDED_BY(serverLock) = false;
    // The end of the last command that counted as activity, for the idle limit.
    std::chrono::steady_clock::time_point lastActivity_;
};
