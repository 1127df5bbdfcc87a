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
// (passing nullptr). The service installs the spool store with installSpoolServices(Store&)
// (protocol/SpoolAdapter.h).
//
// Threads: the install functions are not synchronised with sessions that are running;
// the getters may be called from any thread. Every operation may be called from the
// connection's thread and from the worker threads of parallel copies, so
// implementations do their own locking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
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

// The writers of the configuration and the tools that act on one of them. The writer
// queues and the slot table themselves are the scheduling's (scheduling/WriterQueues.h,
// scheduling/WriterSlot.h): the session waits, reserves, finds its own slot and hands
// lines to other slots there directly. The service installs the real writers with
// installWriterServices() (protocol/WriterAdapter.h).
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

    // A copy of what slot index shows (the status report of a waiting client).
    virtual WriterSlotView slot(int index) const = 0;
    // Loads the tray of the slot's writer so that the waiting job looks at the medium
    // again.
    virtual void loadTray(Server& server, int index) = 0;
    // Prepares the writer's device for the service's user (the last step of reserving
    // it).
    virtual void prepareDevice(int index, Server& server) = 0;
};

// One open spool session of a connection. The command session owns it; destroying it
// closes the session (audio track finished, info file written, unregistered at the
// store) and leaves its data in the spool directory. The offline burn worker that takes
// a session over owns it from then on; it is used by one thread at a time.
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
    // Space accounted to the session, in bytes (whole KB per written block).
    virtual int64_t sizeInBytes() const = 0;

    virtual void putFileStart(const String& name) = 0;
    virtual void putFileContinue(InputStream& in, int64_t length) = 0;
    // Appends length bytes to the open file (the sectors of a disc read into an image
    // track).
    virtual void putFileData(const char* data, size_t length) = 0;
    virtual void putFileEnd(int mode, time_t mtime) = 0;
    virtual void putFile(InputStream& in, const String& name, int64_t length, int mode,
                         time_t mtime) = 0;
    virtual void putDummy(const String& content, const String& name, int64_t size, int mode,
                          time_t mtime) = 0;

    // The local-copy shortcut of a client on the server machine itself: with
    // putFileStart the client names the server-side path of the file it uploads; when
    // peerAddress is "127.0.0.1", the file lies below the export directory and the
    // uploaded bytes match it, the session links that file instead of storing a copy.
    // Without a usable local path these are the plain upload operations. The continue
    // form returns the reply text, "file linked" or "file continued".
    virtual void localPutFileStart(const String& name, const String& localPath,
                                   const String& peerAddress) = 0;
    virtual String localPutFileContinue(InputStream& in, int64_t length) = 0;
    virtual void localPutFileEnd(int mode, time_t mtime) = 0;

    // Starts a new track of the kind ("wav", "mp3", "ogg", "inf", "iso", ...) and returns
    // its number; "inf" moves to the information file of the current track and returns
    // the current number. Audio kinds are converted to CD audio unless raw.
    virtual int newTrack(const String& kind, bool raw) = 0;
    // The commands' form: uploaded audio is always converted.
    int newTrack(const String& kind) { return newTrack(kind, false); }
    // Appends to the current track.
    virtual void putTrackData(InputStream& in, int64_t length) = 0;
    // Adds the audio file at path (below the export directory) as a track.
    virtual void linkTrack(const String& path, const String& kind) = 0;
    virtual void mkdir(const String& name, time_t mtime) = 0;
    virtual void remove(const String& name) = 0;
    // Makes name in the session a symbolic link to target.
    virtual void linkFile(const String& target, const String& name) = 0;

    // The burn side. The current track ("" when none) and the number nextTrack()
    // returned last.
    virtual String trackPath() const = 0;
    virtual int trackNumber() const = 0;
    // Opens the current track file, emptied, as the open upload file.
    virtual void openTrackFile() = 0;
    // The walk over the tracks in number order: the path of the first / next track, or
    // none at the end. rewind() first finishes an audio track still being converted.
    virtual std::optional<String> rewind() = 0;
    virtual std::optional<String> nextTrack() = 0;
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
    // Removes a session that is not open (temporary sessions of ended connections);
    // "Cannot remove an active session." for an open one.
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
