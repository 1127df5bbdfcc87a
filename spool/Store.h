// The spool store: the one keeper of the spool directory.
//
// Each spool session lives in a directory of the spool directory named by its
// identifier (makeSessionID); a directory counts as a session exactly when it holds the
// info file "VIZurarod.info". The store limits the sessions open at the same time to
// maxOpenSessions (further connections wait in the waiting line and hear their rank),
// accounts the space of all sessions in KB, keeps space free for the writers' image
// files and for the system (reservedMBytes), removes the least recently used closed
// sessions when space runs short, and writes all upload data, pausing while a writer
// burns with a recorder buffer that is not full.
//
// Ownership: the store creates Session objects and hands them to the caller, who owns
// them; the active table only points at them and each Session leaves it when it is
// destroyed (unregister). The store must outlive every Session it made. The process
// has one store, made by startUp() during the server-wide start-up and never destroyed;
// tests make their own instances.
//
// Locks: lock_ (the store mutex) is held by the last step of createSession, by remove()
// and by write()'s accounting (never across its system call: uploads write side by
// side), and so around removeSession, freeSpace, removeOldest and the pause while
// writing; the pause sleeps with it held, so every upload waits while a writer's buffer
// is low. freeSpace lists the spool directory once per call, oldest first. tableLock_
// guards the active table and openSessions and is taken inside lock_ when both are
// needed (never the other way round), so closing a session does not wait for a paused
// upload. The waiting line has its own mutex and is waited on outside both.
// sessionsTotal and sizeInKBytes are atomics for the status page; they change only
// under lock_ (and during construction). listSessions and getSessionInfo read the file
// system without a lock. The seams (setWriterActivity, setConverters,
// setUnnamedUploads) are set before the store is used by connections.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolStore.h"
#include "spool/WaitingLine.h"

class Config;
class Session;
class TrackConverterFactory;

// One configured writer as the store sees it: where its image file is, and whether it
// only reads (then its image file reserves nothing).
struct WriterImage {
    String imageFile;
    bool readOnly = false;
};

// A drive is read-only when it reads CDs or DVDs and writes no kind of medium. speeds
// are in the order CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL.
bool isReadOnlyDrive(const std::array<int, 10>& speeds);

// Which closed sessions the space keeper may remove to make room for a write. An upload whose
// whole size was found to fit (checkRoomFor) may take any of them; a piece of an upload whose
// total is not known (a chunk) takes only closed sessions whose identifier begins with
// ownerPrefix (its own owner's; none when the prefix is empty), so that it never removes
// another user's session and is then refused all the same.
struct Eviction {
    bool anyOwner = true;
    String ownerPrefix;

    static Eviction anySession() { return {}; }
    static Eviction ownSessions(const String& ownerPrefix) { return {false, ownerPrefix}; }
    bool allows(const String& id) const;
};

class Store final : public SpoolStore {
  public:
    // The process-wide store, made once; later calls return the same store.
    static Store& startUp(Config& config, std::vector<WriterImage> writers);
    // The process-wide store, or null before startUp().
    static Store* instance();

    // Start-up: reservations for the image files, scan of the spool directory. Throws
    // "spoolDir does not exist", "can't create imageFile", "can't stat imageFile",
    // "can't stat spoolDir" and the configuration getters' messages.
    Store(Config& config, std::vector<WriterImage> writers);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // owner + "-" + name, "/" and "-" of both parts replaced by "_", at most 63
    // characters of the owner and 64 in all.
    static String makeSessionID(const String& owner, const String& name);

    // Waits for a free session place and opens the session of owner and name for the
    // requester's connection; fresh starts it empty (an existing one is discarded),
    // otherwise an existing session is reopened (and becomes the most recently used)
    // or a new one started. Throws "too many users at the same time", "Waiting for
    // session cancelled.", "The session ID is already active.", "Cannot get session
    // directory.", "internal error in Store::createSession3" and the session's own
    // start-up errors; on failure the connection leaves the waiting line.
    // The session handed out is a Session (spool/Session.h).
    std::unique_ptr<SpoolSession> createSession(SessionRequester& requester, const String& owner,
                                                const String& name, bool fresh) override;
    // Removes a closed session ("Cannot remove an active session." for an open one).
    void remove(const String& id) override;
    // Called by a Session when it closes: frees its place and takes its connection out
    // of the waiting line.
    void unregister(Session& session);
    // Writes length bytes of upload data to fd with space management, removing only the
    // closed sessions eviction allows. Throws "out of disk space", "bad file descriptor",
    // "file to big", "hardware error", "unknown error"; the data may then be partly written
    // and the size already counts it.
    void write(const char* data, size_t length, int fd,
               const Eviction& eviction = Eviction::anySession());
    // Throws "out of disk space" when an upload of bytes could not fit even once every
    // closed session that eviction allows were removed, so that such an upload removes none
    // of them. Removes nothing itself; what may fit is left to write().
    void checkRoomFor(int64_t bytes, const Eviction& eviction = Eviction::anySession());
    // Takes kb back from the total: the data of an upload that was given up and deleted.
    void release(int64_t kb);
    // The closed sessions a chunk of an upload by owner may remove: the owner's own when it
    // has logged in (an owner part without the leading ":"), none otherwise.
    static Eviction chunkEviction(const String& owner);
    // The names of the owner's sessions in directory order, at most maximum.
    std::vector<String> listSessions(const String& owner, int maximum) const override;
    // The counters of a session's info file; all 0 when there is no such directory.
    SessionInfo getSessionInfo(const String& owner, const String& name) const override;
    bool isActive(const String& id) const;

    // For the status page.
    int sessionsTotal() const { return sessionsTotal_.load(); }
    int64_t sizeInKBytes() const { return sizeInKBytes_.load(); }
    int64_t maxSizeInKBytes() const { return maxSizeInKBytes_; }
    int maxMBytesPerSession() const;
    int openSessions() const;
    int maxOpenSessions() const { return maxOpenSessions_; }

    // The pause while writing: bufferLow() tells whether some configured writer is
    // writing (slot state 4) with a percent below 100; while it does, uploads and
    // removals sleep poll at a time and look again. Without it nothing pauses.
    void setWriterActivity(std::function<bool()> bufferLow,
                           std::chrono::milliseconds poll = std::chrono::seconds(1));
    // The converters of audio tracks (not owned); without them audio tracks that need
    // conversion are refused.
    void setConverters(TrackConverterFactory* converters);
    TrackConverterFactory* converters() const { return converters_.load(); }

    // Whether uploads are written as unnamed files where the file system allows it (the
    // default); off, they are written under the upload name as everywhere else.
    void setUnnamedUploads(bool on) { unnamedUploads_.store(on); }
    bool unnamedUploads() const { return unnamedUploads_.load(); }

    WaitingLine& waitingLine() { return waitingLine_; }
    Config& config() const { return config_; }
    // The spool directory as configured now (the construction copy is spoolDir()).
    String currentSpoolDir() const;
    const String& spoolDir() const { return spoolDir_; }
    int64_t blockSize() const { return blockSize_; }
    int64_t reservedBlocks() const { return reservedBlocks_; }

  private:
    // The rest run with lock_ held.
    Session* createSession3(int connection, const String& id, bool fresh,
                            std::unique_ptr<Session>& made) VZ_REQUIRES(lock_);
    // False when the session could not be deleted (it stays counted).
    bool removeSession(const String& id) VZ_REQUIRES(lock_);
    // Returns the number of sessions it removed.
    int freeSpace(const Eviction& eviction) VZ_REQUIRES(lock_);
    void removeOldest(const Eviction& eviction) VZ_REQUIRES(lock_);
    // The closed sessions eviction allows, least recently used first (one listing).
    std::vector<String> closedSessionsOldestFirst(const Eviction& eviction) const
        VZ_REQUIRES(lock_);
    // Throws "out of disk space" when the session could not be deleted.
    void removeClosed(const String& id) VZ_REQUIRES(lock_);
    void pauseWhileWriting() VZ_REQUIRES(lock_);
    int64_t imageReservation() const VZ_REQUIRES(lock_);
    int64_t toBlocks(int64_t bytes) const;
    // True when the file system's figures, asked less than a batch of written bytes and a
    // short while ago, leave room for bytes beyond the reserve by more than such a batch, so
    // that asking again could not change the answer; many small uploads then cost no
    // statvfs each. Every answer that may remove a session or refuse an upload is asked anew.
    bool plentyOfRoomFor(const String& dir, int64_t bytes) const VZ_REQUIRES(lock_);
    void rememberSpace(const String& dir, bool known, int64_t freeBlocks, int64_t reserved)
        VZ_REQUIRES(lock_);
    void scan() VZ_REQUIRES(lock_);
    void addSize(int64_t kb) VZ_REQUIRES(lock_);

    Config& config_;
    mutable Mutex lock_;
    String spoolDir_;
    int maxOpenSessions_;
    mutable Mutex tableLock_;
    int openSessions_ VZ_GUARDED_BY(tableLock_) = 0;
    std::vector<Session*> active_ VZ_GUARDED_BY(tableLock_);
    std::atomic<int> sessionsTotal_{0};
    WaitingLine waitingLine_;
    int64_t blockSize_ = 1024;
    int64_t reservedBlocks_ = 0;
    int64_t maxSizeInKBytes_ = 0;
    std::atomic<int64_t> sizeInKBytes_{0};
    std::vector<WriterImage> writers_;
    std::vector<bool> imageOnSpoolDevice_;
    std::function<bool()> bufferLow_ VZ_GUARDED_BY(lock_);
    std::chrono::milliseconds pausePoll_ VZ_GUARDED_BY(lock_){1000};
    std::atomic<TrackConverterFactory*> converters_{nullptr};
    std::atomic<bool> unnamedUploads_{true};
    // The last figures of the file system, guarded by lock_.
    struct SpaceFigures {
        bool known = false;
        String dir;
        int64_t freeBlocks = 0;
        int64_t reservedBlocks = 0;  // imageReservation() + reservedBlocks_
        int64_t writtenSince = 0;    // bytes write() took since
        std::chrono::steady_clock::time_point asked;
    };
    SpaceFigures space_ VZ_GUARDED_BY(lock_);
};
