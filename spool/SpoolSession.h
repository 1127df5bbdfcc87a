// SpoolSession: what the command session and the jobs do with one open spool session.
// The store's Session (spool/Session.h) is the one implementation; tests of the command
// session put a fake in its place.
//
// Ownership: the command session owns the object it got from SpoolStore::createSession;
// destroying it closes the session (audio track finished, info file written, store place
// freed) and leaves its data in the spool directory. An offline job that takes a session
// over owns it from then on. Used by one thread at a time.
//
// Every operation that takes a stream reads at most length bytes from it; the command
// session reads and drops whatever an operation leaves unread, so the command stream stays
// in step even when an operation fails before reading.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/String.h"

class SpoolSession {
  public:
    virtual ~SpoolSession() = default;

    // The identifier at the store (owner part, "-", name part) and the session directory.
    virtual const String& id() const = 0;
    virtual const String& directory() const = 0;
    virtual int files() const = 0;
    virtual int tracks() const = 0;
    // Space accounted to the session, in bytes (whole KB per written block).
    virtual int64_t sizeInBytes() const = 0;

    // Files of the current data track.
    virtual void putFileStart(const String& name) = 0;
    virtual void putFileContinue(InputStream& in, int64_t length) = 0;
    // Appends length bytes to the open file (the sectors of a disc read into an image track).
    virtual void putFileContinue(const char* data, size_t length) = 0;
    // Closes the open file; with mode >= 0 sets its permission bits and both its times.
    virtual void putFileEnd(int mode, time_t time) = 0;
    virtual void putFile(InputStream& in, const String& name, int64_t length, int mode,
                         time_t time) = 0;
    // content followed by zero bytes up to size bytes in all.
    virtual void putDummy(const String& content, const String& name, int64_t size, int mode,
                          time_t time) = 0;
    virtual void mkdir(const String& name, time_t time) = 0;
    virtual void remove(const String& name) = 0;
    // Makes name a symbolic link to target (which the caller has confined).
    virtual void linkFile(const String& target, const String& name) = 0;

    // The local-copy shortcut of a client on the server machine itself: the client names
    // the server-side path of the file it uploads; when peerAddress is "127.0.0.1", the file
    // lies below the export directory and the uploaded bytes match it, the session links
    // that file instead of storing a copy. The continue form returns the reply text, "file
    // linked" or "file continued". Without a usable local path these are the plain uploads.
    virtual void localPutFileStart(const String& name, const String& localPath,
                                   const String& peerAddress) = 0;
    virtual const char* localPutFileContinue(InputStream& in, int64_t length) = 0;
    virtual void localPutFileEnd(int mode, time_t time) = 0;

    // Makes the last track the current one when it is a data track, so that uploads go on in
    // it rather than starting another (a resumed upload: a burn images the first data track
    // only). False when the last track is of another kind or there is none.
    virtual bool continueLastDataTrack() { return false; }

    // Starts a new track of the kind ("wav", "mp3", "ogg", "inf", "iso", ...) and returns its
    // number; "inf" moves to the information file of the current track and returns the
    // current number. Audio kinds are converted to CD audio unless raw.
    virtual int newTrack(const String& kind, bool raw) = 0;
    // Appends to the current track.
    virtual void putTrackData(InputStream& in, int64_t length) = 0;
    // Adds the audio file at path (which the caller has confined) as a track.
    virtual void linkTrack(const String& path, const String& kind) = 0;

    // The burn side. The current track ("" when none) and the number nextTrack() returned
    // last.
    virtual const String& trackPath() const = 0;
    virtual int trackNumber() const = 0;
    // Opens the current track file, emptied, as the open upload file.
    virtual void openTrackFile() = 0;
    // Takes back the track that the last newTrack() started, with its file, when the job it
    // was made for did not run or failed: the numbering goes on as if it never existed.
    // Nothing happens once a walk over the tracks (rewind, nextTrack) has begun.
    virtual void dropLastTrack() = 0;
    // The walk over the tracks in number order: the path of the first / next track, or none
    // at the end. rewind() first finishes an audio track still being converted.
    virtual std::optional<String> rewind() = 0;
    virtual std::optional<String> nextTrack() = 0;

    // The checksum manifest. While checksums are on, files are hashed as they arrive and
    // when they are linked; without it nothing is hashed until a manifest is made.
    virtual void setChecksums(bool on) { (void)on; }
    // Writes the manifest (file fileName, sha256sum's format) of the data track at
    // dataDirectory into a directory of its own and returns that directory, whose contents
    // go to the root of the disc. Throws when the track holds a file of that name.
    virtual String prepareManifest(const String& dataDirectory, const String& fileName) {
        (void)dataDirectory;
        (void)fileName;
        throw Exception("checksums are not supported");
    }
};
