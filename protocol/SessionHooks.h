// The seams through which a command session reaches the subsystems that work for it:
// the writers and their queues, the spool store with its sessions, and the jobs.
//
// Each seam is an interface with one process-wide implementation, installed once at
// start-up (before the first connection is accepted) with the matching install
// function; the caller keeps ownership and keeps the object alive for the rest of the
// process. Until something is installed a built-in fallback answers: writer and job
// operations throw an Exception whose text ends in "not available", the spool store
// refuses to open sessions, and the read-only questions answer "nothing there". Tests
// install their own fakes and put the fallbacks back with the same functions
// (passing nullptr).
//
// Threads: the install functions are not synchronised with sessions that are running;
// the getters may be called from any thread. Every operation may be called from the
// connection's thread and from the worker threads of parallel copies, so
// implementations do their own locking.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/InputStream.h"
#include "base/String.h"

class Server;

// What a session shows of one writer slot (the status report of a waiting client).
struct WriterSlotView {
    int state = 0;  // 0 free, 1 reserved, 2 blanking, ... 7 reading
    String user;    // the name the reserving client gave with "user"
    String host;    // that client's peer address
    time_t deadline = 0;
    int secondPercent = 0;
    String mediumType;
};

// Writers (detection), the writer slot table and the writer queues.
class WriterServices {
  public:
    virtual ~WriterServices() = default;

    // The label of every configured writer, in table order: its number, a blank and
    // its description, cut to 27 characters.
    virtual std::vector<String> writerLabels() const = 0;
    // True when some configured writer can read CDs (the copy feature needs one).
    virtual bool someWriterCanReadCD() const = 0;
    // The DVD kinds the configured writers support, joined by ", " ("DVD-R, DVD+RW").
    virtual String supportedMedia() const = 0;

    // The slot held by the calling thread (state not 0, owner the caller), or -1.
    virtual int mySlot() const = 0;
    virtual WriterSlotView slot(int index) const = 0;
    virtual bool isSlotFree(int index) const = 0;
    // Loads the tray of the slot's writer so that the waiting job looks at the medium
    // again.
    virtual void loadTray(Server& server, int index) = 0;

    // The global writer queues: rank of a job (1000 when in no queue) and the writer
    // whose queue has the job first (-1 when none).
    virtual int getRank(int id) = 0;
    virtual int takeWriter(int id) = 0;
    // Marks slot index as reserved (state 1) by the calling thread for server.
    virtual void fillSlot(int index, Server& server, const String& host, const String& user,
                          time_t deadline) = 0;
    // Prepares the writer's device for the service's user.
    virtual void prepareDevice(int index, Server& server) = 0;
    // Builds the writer queues anew after a configuration reload; runs under serverLock.
    virtual void rebuildQueues() = 0;
};

// One open spool session of a connection. The command session owns it; destroying it
// closes the session (info file written, unregistered at the store) and leaves its
// data in the spool directory.
//
// Every operation that takes a stream reads at most length bytes from it; the command
// session reads and drops whatever the operation leaves unread, so the command stream
// stays in step even when an operation fails before reading.
class SpoolSession {
  public:
    virtual ~SpoolSession() = default;

    // The identifier at the store (owner part, "-", name part).
    virtual String identifier() const = 0;
    // The session directory.
    virtual String directory() const = 0;
    virtual int files() const = 0;
    virtual int tracks() const = 0;

    virtual void putFileStart(const String& name) = 0;
    virtual void putFileContinue(InputStream& in, int64_t length) = 0;
    virtual void putFileEnd(int mode, time_t mtime) = 0;
    virtual void putFile(InputStream& in, const String& name, int64_t length, int mode,
                         time_t mtime) = 0;
    virtual void putDummy(const String& content, const String& name, int64_t size, int mode,
                          time_t mtime) = 0;
    // Starts a new track of the kind ("wav", "mp3", "ogg", "inf", "iso", ...).
    virtual void newTrack(const String& kind) = 0;
    // Appends to the current track.
    virtual void putTrackData(InputStream& in, int64_t length) = 0;
    // Adds the audio file at path (below the export directory) as a track.
    virtual void linkTrack(const String& path, const String& kind) = 0;
    virtual void mkdir(const String& name, time_t mtime) = 0;
    virtual void remove(const String& name) = 0;
    // Makes name in the session a symbolic link to target.
    virtual void linkFile(const String& target, const String& name) = 0;
};

struct SpoolSessionInfo {
    int files = 0;
    int tracks = 0;
    int sizeInKBytes = 0;
};

// The spool store, and what the command set needs to know about audio files.
class SpoolServices {
  public:
    virtual ~SpoolServices() = default;

    // Opens the session of owner part and name part for server (waiting for a free
    // session place); fresh discards an existing session of that identifier.
    virtual std::unique_ptr<SpoolSession> createSession(Server& server, const String& owner,
                                                        const String& name, bool fresh) = 0;
    // Removes a session that is not open (temporary sessions of ended connections).
    virtual void removeSession(const String& identifier) = 0;
    virtual std::vector<String> listSessions(const String& owner, int maximum) = 0;
    // All 0 when there is no such session.
    virtual SpoolSessionInfo sessionInfo(const String& owner, const String& name) = 0;
    // The playing time of an audio file as the listings show it, or "" when unknown.
    virtual String playingTime(const String& path) = 0;
};

// The jobs of the command set and the virtual operations of the connection that belong
// to the burn workflow. Each job sends the command's final reply itself (or throws,
// which the command loop answers with "ERR ").
class JobServices {
  public:
    virtual ~JobServices() = default;

    // "burnSession": the open session, options as the command left them.
    virtual void burnSession(Server& server) = 0;
    // "blank" with the words of the command line (the command word first).
    virtual void blank(Server& server, const std::vector<std::string>& words) = 0;
    virtual void burnCopy(Server& server) = 0;
    // "readImage": an "iso" track has just been started in the open session.
    virtual void readImage(Server& server) = 0;
    // "createImage": the session object is already closed; its data is in directory.
    virtual void createImage(Server& server, const String& identifier, const String& directory) = 0;

    // Virtual operations of the connection. full is true for the refined forms of the
    // most derived session class, false for the simple forms of the base class.
    virtual bool isMediumOK(Server& server, bool full) = 0;
    virtual void readTOC(Server& server, bool full) = 0;
    // dvd is true for the connection class that blanks DVDs itself.
    virtual void blankMedium(Server& server, const String& mode, bool dvd) = 0;
    virtual void writeDVD(Server& server) = 0;
    virtual String decoratePreparer(Server& server, const String& userId) = 0;
};

namespace SessionHooks {

WriterServices& writers();
SpoolServices& spool();
JobServices& jobs();

// nullptr restores the fallback.
void installWriterServices(WriterServices* services);
void installSpoolServices(SpoolServices* services);
void installJobServices(JobServices* services);

}  // namespace SessionHooks
