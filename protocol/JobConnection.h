// JobConnection: what a job may do with the command session that ordered it. The jobs of
// jobs/ (and through them the tool drivers' reports) see their connection only through this
// handle; the command session (protocol/Server.h) implements it.
//
// Replies: ok() is the final reply of the ordering command; okThenQuiet() is that reply for
// an order that goes on offline (nothing is sent after it); message() sends a message line
// ("HINT", "INFO", tool lines), numbered() a numbered line (the caller must hold a writer
// slot), sendParts() bytes as they are (the image download's sectors). Texts are sent
// verbatim, never as formats. A client that stopped reading or went away makes a send throw
// its Exception ("client gone"), unless the job carries on without it (carryOnWithoutClient).
//
// Options: optionsSnapshot() is a copy of the order's burn options; withOptions() runs a
// change (or a read that must see the change) under the session's options lock, which the
// handle takes itself.
//
// The medium operations (isMediumOK, readTOC, run_cdrecordBlank, writeDVD, checkDVDSize) are
// those of the command-session level the connection runs; the levels say what they differ in
// (protocol/Server.h, DVDplusRW.h, VedaveRez.h).
//
// Threads: the connection's thread runs the job. The workers of a parallel order (at most
// kMaxWorkers) may call the reply operations, the options operations, wasCancelled() for
// their own writer slot, the cancel and quiet flags, the medium operations for their own
// slot and carryOnWithoutClient() for it, the reload-before-verify flag, origin(),
// nextToolLogNumber() and setWorkerDone() for themselves.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

#include "base/String.h"
#include "protocol/BurnOptions.h"
#include "scheduling/JobId.h"

class SpoolSession;

// Who ordered a job, for the history records, the tool logs' names and the insert-medium
// message. It does not change while a job runs.
struct JobOrigin {
    String userId;
    String clientUserName;
    String peerName;
    String clientId;
    String language;
    time_t connectionStart = 0;
    time_t sessionOpened = 0;  // when the open spool session was opened
    bool loggedIn = false;     // userId is an account the client logged in as
};

class JobConnection {
  public:
    static constexpr int kMaxWorkers = 10;

    virtual ~JobConnection() = default;

    // Replies and message lines.
    virtual void ok(const String& text) = 0;
    virtual void okThenQuiet(const String& text) = 0;
    virtual void message(const char* kind, const String& text) = 0;
    virtual void numbered(int code, const String& text, int level) = 0;
    virtual void sendParts(const std::vector<std::string_view>& parts) = 0;

    // The order's burn options.
    virtual BurnOptions optionsSnapshot() const = 0;
    virtual void withOptions(const std::function<void(BurnOptions&)>& work) = 0;

    // The cancel check: waits up to seconds for a client line and acts on it; true when the
    // job is to stop (also when the client has gone).
    virtual bool wasCancelled(int seconds) = 0;
    // The cancel of every job of the connection (the workers of a parallel order among them);
    // also true once the client has gone, except for a job that carries on without it.
    virtual bool cancelRequested() const = 0;
    virtual void requestCancel() = 0;
    virtual void clearCancelRequested() = 0;
    // A quiet session sends nothing more (an order that went on offline).
    virtual bool isQuiet() const = 0;
    virtual void setQuiet() = 0;
    // For the calling thread's writer slot, until the end of the command or a call with
    // false: a client that goes away (its connection closes, a send fails or stops) neither
    // fails nor cancels this job; a failed send makes the session quiet, as an offline
    // order's is, and the job runs to its end. Called before a tool starts writing a
    // medium, which cannot be stopped without spoiling it. The connection's other jobs
    // (those still waiting) are cancelled by the departure as before.
    virtual void carryOnWithoutClient(bool carry = true) = 0;

    // Waits in the writer queues and reserves a writer for the calling thread; its slot
    // index. Throws "waiting for writer cancelled" and the errors of ::reserveDevice.
    virtual int reserveDevice(int32_t id) = 0;
    virtual int connectionNumber() const = 0;
    // The identifiers of this connection's jobs in the writer queues.
    int32_t burnJobId(int worker = 0) const { return JobId::burn(connectionNumber(), worker); }
    int32_t singleWriterJobId() const { return JobId::singleWriter(connectionNumber()); }
    int32_t copySourceJobId() const { return JobId::copySource(connectionNumber()); }
    // How many writers serve the connection's order at once: the lines carry the writer's
    // number while more than one does.
    virtual void setWritersInUse(int n) = 0;
    // The done flags of a parallel order's workers (worker below kMaxWorkers).
    virtual void setWorkerDone(int worker, bool done) = 0;
    virtual bool workerDone(int worker) const = 0;

    // The medium operations of the session level, on the calling thread's writer slot.
    virtual bool isMediumOK() = 0;
    virtual void readTOC() = 0;
    virtual void run_cdrecordBlank(const String& mode) = 0;
    virtual void writeDVD() = 0;
    virtual void checkDVDSize() = 0;

    // Whether a verify reloads the medium first: set when the connection starts and by
    // every verify, cleared by a DVD write whose growisofs reloaded the tray itself.
    virtual bool reloadBeforeVerify() const = 0;
    virtual void setReloadBeforeVerify(bool reload) = 0;

    // The open spool session; null without one.
    virtual SpoolSession* session() = 0;
    virtual JobOrigin origin() const = 0;
    // The number of the connection's next tool output file.
    virtual int nextToolLogNumber() = 0;
};
