// The record of what a named server session already holds, kept by the client so that an
// interrupted upload can be resumed (--resume): the protocol lists a session's file and track
// counts but not its files, so the client notes every file the server confirmed (its session
// path, size, modification time and, with --checksum, its MD5 digest) as the confirmation
// arrives. Each note is one JSON line, written at once, so that a client killed mid-upload
// keeps everything confirmed before.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/FileDescriptor.h"
#include "client/UploadList.h"

class UploadJournal {
  public:
    // Opens (creating its directories) the journal at path; fresh empties it.
    UploadJournal(const std::string& path, bool fresh);

    // The file was stored before with the same size and time (and digest when one is
    // given: a stored note without a digest then does not match).
    bool holds(const UploadEntry& entry, const std::string& md5) const;
    void record(const UploadEntry& entry, const std::string& md5);
    size_t size() const { return entries_.size(); }
    void clear();

    // $XDG_STATE_HOME/quillburn/sessions/<server>_<user>_<session>.journal
    static std::string pathFor(const std::string& server, const std::string& user,
                               const std::string& session);

  private:
    struct Note {
        int64_t size;
        int64_t mtime;
        std::string md5;
    };
    std::string path_;
    std::map<std::string, Note> entries_;  // by session path ("track:N" for tracks)
    FileDescriptor fd_;
};

// The lower-case hexadecimal MD5 digest of a file.
std::string md5OfFile(const std::string& path);
