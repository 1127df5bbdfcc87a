// The records of the quillburn runs that follow a job, for "quillburn cancel": one file per
// process, named by its process id, holding one JSON line (pid, verb, server, start time);
// beside it, once the run was cancelled, "PID.answer" with what came of it (one JSON line:
// text, ok), which the cancelling run reads and removes.
//
// They live in $XDG_RUNTIME_DIR/quillburn, else in quillburn-UID under $TMPDIR (or /tmp).
// A directory another user can reach there would let that user put a link where the record
// goes, so the directory is made with mode 0700 and used only when it is a real directory
// (not a link) of this user's own closed to everyone else; the record is created beside
// nothing (O_EXCL) and through no link (O_NOFOLLOW).
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/FileDescriptor.h"

// The directory of the records.
std::string followerDirectory();

// Opens dir, making it (mode 0700) when it is missing. An invalid descriptor, with the reason
// in why, when it is not a directory of this user's own closed to others.
FileDescriptor openOwnDirectory(const std::string& dir, std::string& why);

// The answer left by the run of process pid in the directory dir (open), removed as it is
// read; null when there is none.
nlohmann::json takeAnswer(int dir, pid_t pid);

class FollowerRecord {
  public:
    // Writes the record of process pid in dir; when that is refused, nothing is written and
    // problem() says why.
    FollowerRecord(const std::string& dir, pid_t pid, const std::string& verb,
                   const std::string& server);
    ~FollowerRecord();
    FollowerRecord(const FollowerRecord&) = delete;
    FollowerRecord& operator=(const FollowerRecord&) = delete;

    bool written() const { return written_; }
    // Leaves what came of a cancel for "quillburn cancel" (replacing an earlier answer).
    void answer(const std::string& text, bool ok);
    const std::string& problem() const { return problem_; }

  private:
    FileDescriptor dir_;
    std::string name_;
    bool written_ = false;
    std::string problem_;
};
