// File-system helpers of the spool store and its sessions: path joining, tree deletion that never
// follows symbolic links, and the session info file "VIZurarod.info" with its reader, its writer
// and the measurement of what a session directory really holds.
//
// Everything here works on paths the caller has already confined to the spool
// directory; nothing takes a lock. Safe from any thread as long as two threads do not
// work on the same session directory.
#pragma once

#include <cstdint>
#include <string>

#include "base/FileDescriptor.h"
#include "base/String.h"

// The name of the session info file inside every session directory.
extern const char* const kSessionInfoFile;
// The name a file being uploaded has in its directory until the upload ends; the session
// refuses it as a client name, so a file under it is always an upload cut short.
extern const char* const kUploadName;

// dir + "/" + name with trailing slashes removed (a one-character path keeps its "/").
String joinPath(const String& dir, const String& name);
// The part before the last "/" ("/" when there is none or it is the first character).
String parentPath(const String& path);
// The part after the last "/".
String lastComponent(const String& path);

// Deletes path: a directory (examined without following a link) with everything below
// it, anything else (links included) by unlink. Errors are ignored.
void deleteTree(const std::string& path);
// True when something (even a dangling link) exists at path.
bool pathExists(const std::string& path);
// True when path is a directory itself, not a link to one.
bool isRealDirectory(const std::string& path);

// The three counters of an info file.
struct SessionInfo {
    int files = 0;
    int tracks = 0;
    int64_t sizeInKBytes = 0;
};

// True when dir holds an info file, i.e. dir is a session directory.
bool isSessionDirectory(const String& dir);
// The info file of dir; "internal error: Cannot read sessionInfo." when it cannot be
// opened.
SessionInfo readSessionInfo(const String& dir);
// Only its "sizeInKBytes" line; "internal error: can't read sessionInfo" when it cannot
// be opened.
int64_t readSessionInfoSize(const String& dir);
// The info file text: "sizeInKBytes=..", "files=..", "tracks=..", one per line.
std::string formatSessionInfo(const SessionInfo& info);
// Replaces the info file of dir as a whole (a new file renamed over the old one), so a
// failure or a crash leaves either the old or the new contents, never a cut file.
// Returns false when it could not be written.
bool writeSessionInfo(const String& dir, const SessionInfo& info);

// What the session directory holds: the highest track number among its "track%d"
// entries, the regular files inside its data track directories and the size of all its
// regular files (whole KB per file). Links are not followed.
SessionInfo measureSessionDirectory(const String& dir);
// Removes what uploads cut short by a crash left in the session directory dir: every file
// under kUploadName in its data tracks, then, from the highest track number down, each
// data track above recordedTracks (begun after the info file was last written) that holds
// no file at all, so the numbering goes on where the info file left it. Links are not
// followed. Returns true when something was removed.
bool removeUploadLeftovers(const String& dir, int recordedTracks);
// Raises every counter of info that is below what the directory holds. Counters are
// only ever raised: removals inside a session do not lower them, and accounted sizes
// round up per written block. Returns true when something changed.
bool reconcileSessionInfo(SessionInfo& info, const SessionInfo& onDisk);
