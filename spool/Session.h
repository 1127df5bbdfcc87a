// One open spool session: the directory a client fills for one disc.
//
// The directory holds numbered tracks named "track%03d" plus a suffix: data tracks
// (a directory tree of uploaded files, no suffix), audio tracks (".wav"), image tracks
// (".iso") and information files of audio tracks (".inf"); and the info file
// "VIZurarod.info" with the session's size in KB, its file count and its track count,
// so that the session can be reopened, listed and accounted later. New tracks take the
// number tracks + 1, so numbering goes on after a reopen.
//
// Names of files inside the session are relative paths as the client sent them. A name
// with a ".." component is refused ("file name contains /../"), a leading "/" is part of
// the name inside the track, and nothing is created, written or deleted through a
// symbolic link of the session ("file name contains link"), so every write stays inside
// the session directory. A file being uploaded is written as an unnamed file of its
// directory (O_TMPFILE) where the file system allows it, under kUploadName in its
// directory otherwise, and takes its name when the upload ends (putFileEnd, the end of
// putFile, the next upload or closing the session); names with that component are
// refused ("file name is reserved"), and what a crash left under it is removed when the
// session is reopened. All data goes through the store's write(), which accounts it.
// The SHA-256 digests of the data tracks' files are kept beside the info file
// (SessionDigests): with checksums on, an upload is hashed as its bytes are written and a
// linked file when it is linked; replacing or removing a file always forgets its digest.
// Whenever the length of incoming data is known and the data cannot be taken, the
// operation reads and drops the rest of it before it throws, so the command stream
// stays in step. An upload that does not get all the bytes announced for it (the client
// vanished, a time-out, no room) is given up: its file is deleted, never renamed, and
// what it added to the file count and the sizes is taken back; a failed piece of a track
// takes its track back the same way (a continued raw track is cut back to where the
// piece began). Chunks of an upload (putFileContinue, a continued track), whose total is
// not known, make room only by removing closed sessions of the session's own owner
// (setChunkEviction); an upload of announced size may remove any closed session once its
// whole size was found to fit.
//
// Ownership: made by Store::createSession and owned by the command session (or by the
// offline burn worker that takes it over). Destroying it closes it: the audio track is
// finished, an open upload file closed, the info file written, the store place freed,
// and with removeSessions the session is removed. It owns its open files and its
// converter. It has no lock: it is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/InputStream.h"
#include "base/String.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolSession.h"
#include "spool/Store.h"

class StreamDigest;
class SessionDigests;
class TrackConverter;

class Session final : public SpoolSession {
  public:
    static constexpr size_t kStreamBlock = 16384;
    static constexpr size_t kZeroBlock = 65536;
    static constexpr size_t kCompareBuffer = 1048576;

    // Opens the session directory dir (trailing slashes removed): an existing one is
    // read ("internal error: Cannot read sessionInfo." without an info file) and its
    // counters are raised to what the directory holds; a missing one is created with
    // an empty info file ("internal error: Cannot create infofile."). Called by the
    // store with its lock held.
    Session(Store& store, int connection, const String& id, const String& dir);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int connection() const { return connection_; }
    const String& id() const override { return id_; }
    const String& directory() const override { return dir_; }
    int files() const override { return files_; }
    int tracks() const override { return tracks_; }
    int64_t sizeInBytes() const override { return sizeInBytes_; }
    int links() const { return links_; }
    // The current track ("" when none) and the number nextTrack() returned last.
    const String& trackPath() const override { return trackPath_; }
    int trackNumber() const override { return trackNumber_; }
    bool hasConverter() const { return converter_ != nullptr; }
    // KB by which opening raised the recorded size to what the directory holds (the
    // store adds them to its total).
    int64_t correctedKBytes() const { return correctedKBytes_; }

    // Files of the current data track (a new data track is started when the current
    // track is not one).
    void putFileStart(const String& name) override;
    void putFileContinue(const char* data, size_t length) override;
    void putFileContinue(InputStream& in, int64_t length) override;
    // Closes the open file; with mode >= 0 sets its permission bits and both its times.
    void putFileEnd(int mode, time_t time) override;
    void putFile(InputStream& in, const String& name, int64_t length, int mode,
                 time_t time) override;
    // content followed by zero bytes up to size bytes in all.
    void putDummy(const String& content, const String& name, int64_t size, int mode,
                  time_t time) override;
    void mkdir(const String& name, time_t time) override;
    // Deletes name and everything below it; size and file count stay.
    void remove(const String& name) override;
    // Makes name a symbolic link to target (which the caller has confined).
    void linkFile(const String& target, const String& name) override;

    // Tracks. newTrack returns the new track number (for "inf" the current one).
    int newTrack(const String& kind, bool raw) override;
    bool continueLastDataTrack() override;
    void putTrackData(InputStream& in, int64_t length) override;
    // A track from the file at path on the server (which the caller has confined).
    void linkTrack(const String& path, const String& kind) override;
    void closeAudioTrack();
    // Opens the current track file, emptied, as the open upload file (a disc read into
    // an image track appends its sectors with putFileContinue).
    void openTrackFile() override;
    // The burn side's walk over the tracks: the path of the first / next track, or none.
    void dropLastTrack() override;
    std::optional<String> rewind() override;
    std::optional<String> nextTrack() override;

    // The local-copy shortcut of a client on the server machine itself: the client
    // names the server-side path of the file it uploads; when that file lies below
    // exportDir and the upload's bytes match it, the session links the file instead of
    // storing a copy. The continue form returns the reply text, "file linked" or
    // "file continued". Without a usable local path these are the plain operations.
    void localPutFileStart(const String& name, const String& localPath,
                           const String& peerAddress) override;
    const char* localPutFileContinue(InputStream& in, int64_t length) override;
    void localPutFileEnd(int mode, time_t time) override;

    void setChecksums(bool on) override { checksums_ = on; }
    String prepareManifest(const String& dataDirectory, const String& fileName) override;

    // Writes the info file now (closing the session does it as well).
    void writeInfo();
    // The closed sessions that chunks of uploads may remove (the store sets it; by default
    // any).
    void setChunkEviction(const Eviction& eviction) { chunkEviction_ = eviction; }

  private:
    struct LocalCopy;

    // Both add what they account to accounted as well.
    void copy(const char* data, size_t length, int fd, const Eviction& eviction,
              int64_t& accounted);
    void copyFromStream(InputStream& in, int64_t length, int fd, const char* noFdText,
                        const Eviction& eviction, int64_t& accounted);
    // Appends to the open upload; a failure gives the upload up.
    void continueUpload(InputStream& in, int64_t length, const Eviction& eviction);
    void appendToUpload(const char* data, size_t length, const Eviction& eviction);
    // Closes and deletes the open upload and takes back its count and its size.
    void abandonUpload();
    // Takes the current track back with its file (and its number when it is the last one)
    // and its size; an active converter ends without writing a header.
    void dropCurrentTrack();
    void refund(int64_t bytes);
    void checkSessionSize(int64_t length) const;
    void ensureDataTrack();
    void checkNoLinks(const String& name);
    // True when one of the first count parts, joined below base, is a symbolic link. The
    // real directories it met are remembered, so that the many files of one directory cost
    // no look at its parents each; whatever may delete or replace a directory of the track
    // calls forgetDirectories().
    bool linkOnTheWay(const String& base, const std::vector<std::string>& parts, size_t count);
    void forgetDirectories();
    void closeOpenFile();
    // Makes fd the open upload of name: written under uploadPath, or unnamed when it is empty.
    void beginUpload(int fd, const String& name, const String& uploadPath);
    // Gives the upload just closed its name.
    void finishUpload();
    // finishUpload for an unnamed upload: links it in while it is still open.
    void linkUpload();
    void closeLocalCopy();
    void drainConverter();
    void writeConverterOutput(int fd, const Eviction& eviction);

    Store& store_;
    int connection_;
    String id_;
    String dir_;
    FileDescriptor openFile_;
    String openFilePath_;
    // While a client upload is open: the path it is written to (kUploadName in the
    // directory of openFilePath_), its track and its name as the client gave it.
    String uploadPath_;
    // Or, where the file system allows it, an unnamed file (O_TMPFILE) that its end links
    // in under openFilePath_; uploadPath_ is then empty.
    bool uploadUnnamed_ = false;
    String uploadTrack_;
    String uploadName_;
    String trackPath_;
    int trackNumber_ = 0;
    int files_ = 0;
    int tracks_ = 0;
    int64_t sizeInBytes_ = 0;
    int64_t uploadAccounted_ = 0;  // bytes the open upload added to sizeInBytes_
    int64_t trackAccounted_ = 0;   // bytes the current track added to sizeInBytes_
    Eviction chunkEviction_;
    int links_ = 0;
    std::unique_ptr<TrackConverter> converter_;
    std::unique_ptr<LocalCopy> local_;
    bool localLinked_ = false;
    int64_t correctedKBytes_ = 0;
    bool lastTrackJustStarted_ = false;  // newTrack took a number that no walk has seen yet
    // Paths relative to realDirectoriesTrack_ seen as real directories by linkOnTheWay.
    String realDirectoriesTrack_;
    std::unordered_set<std::string> realDirectories_;
    std::unique_ptr<char[]> streamBuffer_;  // copyFromStream's, kept from upload to upload
    // The digests of the data tracks' files; the open upload's digest while checksums are on.
    bool checksums_ = false;
    std::unique_ptr<SessionDigests> digests_;
    std::unique_ptr<StreamDigest> uploadDigest_;
    int64_t uploadBytes_ = 0;
    int trackNumberOf(const String& track) const;
    void forgetDigests(const String& track, const String& name);
    void hashLinked(const String& track, const String& name);
};
