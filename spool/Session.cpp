/*
 * Stores what a client sends below one session directory and keeps the file, track and byte counts
 * in step with the Store's own accounting. A file runs through putFileStart(), putFileContinue()
 * and putFileEnd(), and gets its final name only at the end; a failure on the way abandons it and
 * refunds its bytes. A track is begun by newTrack() and filled by putTrackData(), directly or
 * through a converter that closeAudioTrack() has to finish. File contents and converter output
 * pass through copy(), where limit, rounding and digest are handled. Names are checked for links
 * before the disk is touched, and a refused piece is still read off the stream.
 */
#include "spool/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Files.h"
#include "base/Sha256.h"
#include "config/Config.h"
#include "log/Log.h"
#include "spool/SessionDigests.h"
#include "spool/Store.h"
#include "spool/TrackConverter.h"

namespace {

// Components of a relative name, empty ones and "." left out.
std::vector<std::string> nameParts(const String& name) {
    std::vector<std::string> parts;
    std::string_view text = name.view();
    size_t start = 0;
    // When no slash is left, end is the text's size and start becomes one past it, which ends the
    // loop. "a//./b/" yields "a" and "b"; "", "." and "/" yield nothing.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// The name as the digests key it: its components joined by single slashes.
std::string digestName(const String& name) {
    // "a//b" and "a/./b" both become "a/b", so a file recorded under one spelling is found again
    // when it is forgotten under another.
    std::string joined;
    for (const std::string& part : nameParts(name)) {
        if (!joined.empty()) joined += "/";
        joined += part;
    }
    return joined;
}

// Looks at every component, not only the last, since ".." anywhere could lead out of the track.
// The upload name is refused because putFileStart() deletes whatever it finds under that name in
// the target directory.
void checkName(const String& name) {
    std::vector<std::string> parts = nameParts(name);
    for (const std::string& part : parts)
        if (part == "..") throw Exception("file name contains /../");
    for (const std::string& part : parts)
        if (part == kUploadName) throw Exception("file name is reserved");
}

// False for "", "." and "/", which name the track itself and not something in it.
bool hasNamePart(const String& name) {
    return !nameParts(name).empty();
}

// Reads and drops n bytes so that the stream stays in step; a stream that fails while
// doing so has nothing more to give.
void discard(InputStream& in, int64_t n) {
    if (n <= 0) return;
    try {
        in.skip(n);
    } catch (const Exception&) {
    }
}

// O_NOFOLLOW refuses a link only as the last component of the path. Links among the directories
// before it are followed by the kernel, so callers that take a client's name look for those with
// linkOnTheWay() first.
int openNoFollow(const String& path, int flags, mode_t mode = 0666) {
    int fd;
    do {
        fd = open(path.cstr(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An unnamed file in directory dir (O_TMPFILE), -1 where the file system does not allow
// one or /proc, through which it is given its name, is missing.
int openUnnamed(const String& dir) {
    static const bool procFds = access("/proc/self/fd", X_OK) == 0;
    if (!procFds) {
        // errno is set because putFileStart() reads it next: a stale ENOENT would be taken for a
        // missing directory.
        errno = EOPNOTSUPP;
        return -1;
    }
    int fd;
    do {
        fd = open(dir.cstr(), O_TMPFILE | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Gives the unnamed file fd the name path; fails with EEXIST when the name is taken.
bool linkUnnamed(int fd, const String& path) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The entry in /proc/self/fd is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the
    // file behind it. linkat() does not replace an existing name, which is why linkUpload() has to
    // clear the name and try again.
    return linkat(AT_FDCWD, proc, AT_FDCWD, path.cstr(), AT_SYMLINK_FOLLOW) == 0;
}

// Reads up to n bytes of fd; fewer only at its end or on an error.
size_t readUpTo(int fd, char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The filler putDummy() writes, a block at a time, to bring a file up to its announced size.
const char kZeros[Session::kZeroBlock] = {};

}  // namespace

// A comparison still undecided between the client's bytes and a file on the server. The buffer
// keeps everything received so far, so that it can be written out as an ordinary upload when a
// difference turns up. position counts those bytes, and the read offset of file moves along with
// it, so no seek is needed. While local_ is set, nothing has been stored for this name.
struct Session::LocalCopy {
    String path;  // the real path below exportDir
    String name;
    FileDescriptor file;
    std::unique_ptr<char[]> buffer{new char[kCompareBuffer]};
    size_t position = 0;
};

// Takes up an existing session directory, or makes a new one with an empty information file. For
// an existing one the recorded counts are checked against what is on disk, and the file is
// rewritten only when they had to be corrected.
Session::Session(Store& store, int connection, const String& id, const String& dir)
    : store_(store), connection_(connection), id_(id), dir_(dir) {
    dir_.stripTrailingSlashes();
    Log& log = Log::the();
    if (pathExists(dir_.str())) {
        SessionInfo info = readSessionInfo(dir_);
        // Kept from before the correction, so that correctedKBytes_ is a signed difference: 100 KB
        // recorded and 120 KB after the correction give 20, the reverse gives -20.
        int64_t recorded = info.sizeInKBytes;
        // Done before the directory is measured, so that cut-off uploads are gone by then.
        if (removeUploadLeftovers(dir_, info.tracks))
            log.log(3, emptyString + "Session: removed uploads cut short in " + dir_);
        if (reconcileSessionInfo(info, measureSessionDirectory(dir_))) {
            correctedKBytes_ = info.sizeInKBytes - recorded;
            log.log(3, emptyString + "Session: corrected " + dir_ + ": files=" + info.files +
                           ", tracks=" + info.tracks + ", sizeInKBytes=" + info.sizeInKBytes);
            writeSessionInfo(dir_, info);
        }
        files_ = info.files;
        tracks_ = info.tracks;
        // A multiple of 1024 from the start. copy() adds only rounded amounts and refund() takes
        // back only such amounts, so it stays one, as checkSessionSize() expects.
        sizeInBytes_ = info.sizeInKBytes * 1024;
        log.logf(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", files_, tracks_,
                 static_cast<long long>(info.sizeInKBytes));
    } else {
        mkdirs(dir_.cstr());
        FileDescriptor fd(
            openNoFollow(joinPath(dir_, kSessionInfoFile), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (!fd.isOpen()) throw Exception("internal error: Cannot create infofile.");
    }
    digests_ = std::make_unique<SessionDigests>(dir_.str());
}

// The order matters. Closing the converter and the open upload can still change the files and the
// byte count, so both come before writeInfo(). The directory is removed last, after the session is
// unregistered, and only when the configuration asks for it. Exceptions from closing the track and
// from the removal are caught and logged, as they must not leave a destructor.
Session::~Session() {
    Log& log = Log::the();
    try {
        if (converter_) closeAudioTrack();
    } catch (const Exception& e) {
        log.log(3, emptyString + "Session::~Session: " + e.getMessage());
    }
    converter_.reset();
    local_.reset();
    // Mode -1 ends a pending upload without setting its mode or time; with nothing open the call
    // does nothing.
    putFileEnd(-1, 0);
    writeInfo();
    store_.unregister(*this);
    if (store_.config().removeSessions) {
        try {
            store_.remove(id_);
        } catch (const Exception& e) {
            log.log(3, emptyString + "Session::~Session: " + e.getMessage());
        }
    }
}

void Session::writeInfo() {
    SessionInfo info;
    info.files = files_;
    info.tracks = tracks_;
    info.sizeInKBytes = (sizeInBytes_ + 1023) / 1024;
    if (!writeSessionInfo(dir_, info))
        Log::the().log(3, emptyString + "Session::writeInfo: cannot write " +
                              joinPath(dir_, kSessionInfoFile));
}

// ---------------------------------------------------------------------------------------
// Writing

void Session::checkSessionSize(int64_t length) const {
    // Compared as a difference: a client may announce any 64-bit length, and the sum
    // would overflow. sizeInBytes_ is a multiple of 1024, so this is the test in whole KB.
    int64_t limit = static_cast<int64_t>(store_.maxMBytesPerSession()) * 1048576;
    // A session may be filled exactly. With a limit of 700 MB (734003200 bytes) and 734002176
    // already counted, 1024 more bytes pass and 1025 are refused.
    if (length > limit - sizeInBytes_) throw Exception("session too big");
}

// accounted is the caller's own counter, uploadAccounted_ or trackAccounted_. It rises together
// with sizeInBytes_, so that a later refund() gives back just what this upload or track has used.
void Session::copy(const char* data, size_t length, int fd, const Eviction& eviction,
                   int64_t& accounted) {
    checkSessionSize(static_cast<int64_t>(length));
    if (fd < 0) throw Exception("Session::copy: fd == -1");
    // Rounded up before the store writes, as the store counts the block in whole KB
    // before it writes too; a failed write leaves both counts in agreement.
    int64_t rounded = static_cast<int64_t>(length);
    // For 1500 bytes the remainder is 476, so 548 are added and 2048 are counted. Each call rounds
    // on its own: ten calls of 100 bytes count as 10 KB.
    if (length % 1024 != 0) rounded += 1024 - static_cast<int64_t>(length % 1024);
    sizeInBytes_ += rounded;
    accounted += rounded;
    store_.write(data, length, fd, eviction);
    // Comparing the addresses tells a file's data from a track's, as only uploads pass
    // uploadAccounted_. The digest is fed after the store's write has returned, so a block whose
    // write threw is not in it.
    if (uploadDigest_ && &accounted == &uploadAccounted_) {
        uploadDigest_->update(data, length);
        uploadBytes_ += static_cast<int64_t>(length);
    }
}

// Takes amounts that copy() has added up. They are whole KB, so the division for the store loses
// nothing and both counts fall alike.
void Session::refund(int64_t bytes) {
    if (bytes <= 0) return;
    sizeInBytes_ -= bytes;
    store_.release(bytes / 1024);
}

// Checks the whole length before the first byte is read, so that an upload that cannot fit writes
// nothing. When a check or a write fails, the rest of the announced bytes is read and dropped
// before the exception goes on; otherwise the next command would be looked for in the middle of
// file data.
void Session::copyFromStream(InputStream& in, int64_t length, int fd, const char* noFdText,
                             const Eviction& eviction, int64_t& accounted) {
    if (length <= 0) return;
    try {
        checkSessionSize(length);
        if (fd < 0) throw Exception(noFdText);
        store_.checkRoomFor(length, eviction);
    } catch (const Exception&) {
        discard(in, length);
        throw;
    }
    if (!streamBuffer_) streamBuffer_.reset(new char[kStreamBlock]);
    char* buffer = streamBuffer_.get();
    int64_t remaining = length;
    while (remaining > 0) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(remaining, kStreamBlock));
        size_t got = 0;
        // A read may return less than asked for. The chunk is filled first because copy() rounds
        // every call up to whole KB: a read of 100 bytes passed on alone would be counted as 1024.
        while (got < chunk) {
            long n = in.read(buffer, got, chunk - got);
            // Nothing is dropped here, unlike after a failed write: the stream has already ended.
            if (n <= 0) throw Exception("unexpected end of inStream");
            got += static_cast<size_t>(n);
            remaining -= n;
        }
        try {
            copy(buffer, chunk, fd, eviction, accounted);
        } catch (const Exception&) {
            // remaining no longer includes the chunk in the buffer, so exactly the unread bytes
            // are skipped.
            discard(in, remaining);
            throw;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Files of the data track

bool Session::continueLastDataTrack() {
    if (tracks_ <= 0) return false;
    char last[32];
    // With tracks_ at 3 this looks for "track003". Image and audio tracks carry a suffix, so a
    // session that ends with one of them is not continued. trackPath_ changes only on success.
    snprintf(last, sizeof last, "track%03d", tracks_);
    const String path = joinPath(dir_, String(last));
    if (!isRealDirectory(path.str())) return false;
    trackPath_ = path;
    return true;
}

// Goes on using the current track while it is a real directory. Otherwise, as after an image or
// audio track, a new directory track is begun, and newTrack() first closes a converter that is
// still running.
void Session::ensureDataTrack() {
    // A link to a directory is not a data track: files would land outside the session.
    if (!trackPath_.isEmpty() && isRealDirectory(trackPath_.str())) return;
    newTrack(String("dir"), true);
    // Made at once, so that track numbers have no gaps even when nothing is stored.
    mkdirs(trackPath_.cstr());
}

bool Session::linkOnTheWay(const String& base, const std::vector<std::string>& parts,
                           size_t count) {
    // The names in realDirectories_ are relative to one base, so they mean nothing once the track
    // changes.
    if (!realDirectoriesTrack_.equals(base)) {
        realDirectories_.clear();
        realDirectoriesTrack_ = base;
    }
    std::string path = base.str();
    std::string relative;
    // Checks only the first count components: for "a/b/c" and a count of 2, "a" and "a/b". Callers
    // that deal with the last component themselves pass one less than the size. Directories found
    // real are remembered, which spares an lstat() per level for the next file in the same place.
    for (size_t i = 0; i < count && i < parts.size(); i++) {
        path += "/";
        path += parts[i];
        if (!relative.empty()) relative += "/";
        relative += parts[i];
        if (realDirectories_.count(relative) != 0) continue;
        struct stat st {};
        // What does not exist has nothing below it, so no link can follow and the walk ends.
        if (lstat(path.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
        if (S_ISDIR(st.st_mode)) realDirectories_.insert(relative);
    }
    return false;
}

// Has to be called before a directory may be deleted or replaced. A remembered name is not looked
// at again, so a link put in its place later would go unnoticed.
void Session::forgetDirectories() {
    realDirectories_.clear();
}

// Includes the last component, so a name that is itself a link is refused too.
void Session::checkNoLinks(const String& name) {
    std::vector<std::string> parts = nameParts(name);
    if (linkOnTheWay(trackPath_, parts, parts.size())) throw Exception("file name contains link");
}

void Session::closeOpenFile() {
    openFile_.reset();
}

// Clears whatever stands under the name and opens a fresh file, unnamed or under the upload name.
// files_ rises only in beginUpload(), once a file is open, so a start that throws leaves the count
// as it was.
void Session::putFileStart(const String& name) {
    checkName(name);
    Log& log = Log::the();
    // An upload that was never ended is completed under its own name before its descriptor and
    // state are taken over.
    if (openFile_.isOpen()) putFileEnd(-1, 0);
    const std::vector<std::string> parts = nameParts(name);
    // Tested before ensureDataTrack(), so that an empty name does not begin a new track.
    if (parts.empty()) {
        log.log(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    ensureDataTrack();
    const String path = joinPath(trackPath_, name);
    // Written under the upload name and renamed at its end, so that a crash never leaves
    // a cut file under the client's name; one upload at a time needs one name only.
    const String upload = joinPath(parentPath(path), kUploadName);
    const String last = lastComponent(path);
    if (last.equals(".") || last.isEmpty()) {
        // Such a name names a directory, never a file: what is there is cleared all the same.
        checkNoLinks(name);
        openFilePath_ = path;
        mkdirs(parentPath(openFilePath_).cstr());
        forgetDigests(trackPath_, name);
        deleteTree(openFilePath_.str());
        deleteTree(upload.str());
        forgetDirectories();
        log.log(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    // Covers the directories only. The last component gets its own lstat() below, whose result
    // also tells whether there is something to delete.
    if (linkOnTheWay(trackPath_, parts, parts.size() - 1))
        throw Exception("file name contains link");
    struct stat st {};
    const bool exists = lstat(path.cstr(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) throw Exception("file name contains link");
    openFilePath_ = path;
    forgetDigests(trackPath_, name);
    if (exists) {
        // Only directories are remembered as real, so deleting a plain file leaves that memory
        // correct.
        if (S_ISDIR(st.st_mode)) forgetDirectories();
        deleteTree(openFilePath_.str());
    }
    // The directories on the way usually exist already, so they are made only when the
    // open says so. An unnamed file is seen by nobody until its end links it in: a crash
    // leaves nothing, and no directory is searched for the upload name.
    const String parent = parentPath(openFilePath_);
    const bool unnamed = store_.unnamedUploads();
    int fd = unnamed ? openUnnamed(parent) : -1;
    if (unnamed && fd < 0 && errno == ENOENT) {
        mkdirs(parent.cstr());
        fd = openUnnamed(parent);
    }
    // The empty upload path is how beginUpload() knows that the file has no name.
    if (fd >= 0) return beginUpload(fd, name, String());
    // Where the file system has no unnamed files, the upload name is usually free, so a
    // leftover is removed only when the open says so.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC;
    // O_EXCL makes a leftover under the upload name fail with EEXIST instead of being written
    // into.
    fd = openNoFollow(upload, flags);
    if (fd < 0 && errno == ENOENT) {
        mkdirs(parentPath(openFilePath_).cstr());
        fd = openNoFollow(upload, flags);
    }
    if (fd < 0 && errno == EEXIST) {
        deleteTree(upload.str());
        fd = openNoFollow(upload, flags);
    }
    if (fd < 0) {
        log.log(3, "Session::putFileStart: fopen");
        throw Exception("cannot open file");
    }
    beginUpload(fd, name, upload);
}

// Keeps the track and the name as they are now, because newTrack() can change trackPath_ while the
// upload is open; the end must check and record the place where the upload began. Without
// checksums_ there is no digest object, and copy() skips the hashing.
void Session::beginUpload(int fd, const String& name, const String& uploadPath) {
    openFile_.reset(fd);
    uploadPath_ = uploadPath;
    uploadUnnamed_ = uploadPath.isEmpty();
    uploadTrack_ = trackPath_;
    uploadName_ = name;
    uploadAccounted_ = 0;
    uploadBytes_ = 0;
    if (checksums_)
        uploadDigest_ = std::make_unique<StreamDigest>();
    else
        uploadDigest_.reset();
    files_++;
}

// Undoes what beginUpload() and copy() have counted. It does nothing once the file is closed, so a
// second call cannot refund the same bytes again.
void Session::abandonUpload() {
    if (!openFile_.isOpen()) return;
    closeOpenFile();
    uploadDigest_.reset();
    if (uploadUnnamed_) {
        // Never linked in: closing it deleted it.
        uploadUnnamed_ = false;
        files_--;
    } else if (!uploadPath_.isEmpty()) {
        String upload = uploadPath_;
        uploadPath_ = "";
        files_--;
        // As in finishUpload: nothing is touched through a link put on the way meanwhile.
        std::vector<std::string> parts = nameParts(uploadName_);
        if (!parts.empty() && !linkOnTheWay(uploadTrack_, parts, parts.size() - 1))
            unlink(upload.cstr());
    }
    // Includes the block whose write failed, since copy() counts a block before it is written.
    refund(uploadAccounted_);
    uploadAccounted_ = 0;
}

// Gives a named upload its final name after the descriptor is closed. An empty uploadPath_ means
// there is nothing to rename, as for a file opened by openTrackFile().
void Session::finishUpload() {
    if (uploadPath_.isEmpty()) return;
    String upload = uploadPath_;
    uploadPath_ = "";
    std::unique_ptr<StreamDigest> digest = std::move(uploadDigest_);
    // Run only after a successful rename, so that no digest is recorded for a name the upload did
    // not get.
    auto renamed = [&] {
        if (digest)
            digests_->record(trackNumberOf(uploadTrack_), digestName(uploadName_), uploadBytes_,
                             digest->hex());
    };
    // A link put in place of a directory on the way meanwhile took that directory, and the
    // upload in it, away: nothing to rename, and nothing may be touched through the link.
    std::vector<std::string> parts = nameParts(uploadName_);
    if (parts.empty() || linkOnTheWay(uploadTrack_, parts, parts.size() - 1)) return;
    if (rename(upload.cstr(), openFilePath_.cstr()) == 0) return renamed();
    // A directory made under the name meanwhile gives way, as at the start of the upload.
    forgetDirectories();
    forgetDigests(uploadTrack_, uploadName_);
    deleteTree(openFilePath_.str());
    if (rename(upload.cstr(), openFilePath_.cstr()) == 0) return renamed();
    // Saved first, because building the log text may change errno.
    int error = errno;
    Log::the().log(3, emptyString + "Session::putFileEnd: cannot rename " + upload + " to " +
                          openFilePath_ + ": " + strerror(error));
    unlink(upload.cstr());
}

// Has to run while the descriptor is still open: the file has no name yet, and closing it would
// delete it. Each return without a link relies on just that, as the closeOpenFile() that follows
// in putFileEnd() then disposes of the data.
void Session::linkUpload() {
    uploadUnnamed_ = false;
    std::unique_ptr<StreamDigest> digest = std::move(uploadDigest_);
    auto linked = [&] {
        if (digest)
            digests_->record(trackNumberOf(uploadTrack_), digestName(uploadName_), uploadBytes_,
                             digest->hex());
    };
    // As in finishUpload: nothing is linked in through a link put on the way meanwhile.
    std::vector<std::string> parts = nameParts(uploadName_);
    if (parts.empty() || linkOnTheWay(uploadTrack_, parts, parts.size() - 1)) return;
    const int fd = openFile_.get();
    if (linkUnnamed(fd, openFilePath_)) return linked();
    // Only a taken name is worth a second try; another error would come back unchanged.
    if (errno == EEXIST) {
        // Whatever was made under the name meanwhile gives way, as a rename would replace it.
        forgetDirectories();
        forgetDigests(uploadTrack_, uploadName_);
        deleteTree(openFilePath_.str());
        if (linkUnnamed(fd, openFilePath_)) return linked();
    }
    int error = errno;
    Log::the().log(3, emptyString + "Session::putFileEnd: cannot link the upload to " +
                          openFilePath_ + ": " + strerror(error));
}

// Unlike the stream version, leaves the upload open when the copy fails. putDummy() therefore
// abandons it itself, and a new caller has to do the same or end the file.
void Session::putFileContinue(const char* data, size_t length) {
    if (!openFile_.isOpen()) {
        Log::the().log(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    copy(data, length, openFile_.get(), Eviction::anySession(), uploadAccounted_);
}

// Stores the bytes that localPutFileContinue() had held back for its comparison. The upload is
// abandoned on failure, so no file with a gap is left.
void Session::appendToUpload(const char* data, size_t length, const Eviction& eviction) {
    if (!openFile_.isOpen()) {
        Log::the().log(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    try {
        copy(data, length, openFile_.get(), eviction, uploadAccounted_);
    } catch (const Exception&) {
        abandonUpload();
        throw;
    }
}

void Session::putFileContinue(InputStream& in, int64_t length) {
    continueUpload(in, length, chunkEviction_);
}

// Consumes length bytes whether or not they can be stored, unless the stream itself ends. After a
// failure the upload is gone, so further pieces of the same file take the first branch and are
// dropped one by one.
void Session::continueUpload(InputStream& in, int64_t length, const Eviction& eviction) {
    if (!openFile_.isOpen()) {
        discard(in, length);
        Log::the().log(3, "Session::putFileContinue: no open file");
        throw Exception("no open file");
    }
    try {
        copyFromStream(in, length, openFile_.get(), "Session::copy2: fd == -1", eviction,
                       uploadAccounted_);
    } catch (const Exception&) {
        abandonUpload();
        throw;
    }
}

void Session::putFileEnd(int mode, time_t time) {
    if (!openFile_.isOpen()) return;
    // Set through the descriptor: the path might have been replaced meanwhile.
    if (mode >= 0) {
        // The mask keeps only the permission bits: 04755 becomes 0755. The time is set after the
        // last write, since a write would move it on again.
        fchmod(openFile_.get(), static_cast<mode_t>(mode) & 0777);
        struct timespec times[2] = {{time, 0}, {time, 0}};
        futimens(openFile_.get(), times);
    }
    // The two kinds end in opposite order: an unnamed file is linked before it is closed, a named
    // one is closed and then renamed.
    if (uploadUnnamed_) {
        linkUpload();
        closeOpenFile();
        return;
    }
    closeOpenFile();
    finishUpload();
}

void Session::putFile(InputStream& in, const String& name, int64_t length, int mode, time_t time) {
    try {
        putFileStart(name);
    } catch (const Exception&) {
        // Only a failed start needs this; continueUpload() drops the unread rest itself, and doing
        // it twice would eat into the next command.
        discard(in, length);
        throw;
    }
    // The whole length was announced: once it is found to fit it may make room anywhere.
    continueUpload(in, length, Eviction::anySession());
    putFileEnd(mode, time);
}

// Writes content and fills up with zero bytes until size is reached. Content longer than size is
// written whole: 10 bytes of text with a size of 5 make a file of 10 bytes.
void Session::putDummy(const String& content, const String& name, int64_t size, int mode,
                       time_t time) {
    putFileStart(name);
    try {
        std::string_view text = content.view();
        // The whole size at once, so that a size no session can hold writes nothing.
        int64_t total = std::max(size, static_cast<int64_t>(text.size()));
        checkSessionSize(total);
        store_.checkRoomFor(total);
        putFileContinue(text.data(), text.size());
        int64_t written = static_cast<int64_t>(text.size());
        while (written < size) {
            size_t n = static_cast<size_t>(std::min<int64_t>(size - written, kZeroBlock));
            putFileContinue(kZeros, n);
            written += static_cast<int64_t>(n);
        }
    } catch (const Exception&) {
        abandonUpload();
        throw;
    }
    putFileEnd(mode, time);
}

void Session::mkdir(const String& name, time_t time) {
    checkName(name);
    ensureDataTrack();
    checkNoLinks(name);
    String path = joinPath(trackPath_, name);
    mkdirs(path.cstr());
    // mkdirs() gives no result that is used here, so the disk is asked instead. A file already
    // standing under the name ends in this exception.
    if (!isRealDirectory(path.str())) throw Exception("cannot create directory");
    // Holds until something is created in or removed from the directory, which sets its
    // modification time anew.
    struct timespec times[2] = {{time, 0}, {time, 0}};
    utimensat(AT_FDCWD, path.cstr(), times, AT_SYMLINK_NOFOLLOW);
}

// files_ and the byte counts are not lowered, so what is deleted here stays counted.
void Session::remove(const String& name) {
    checkName(name);
    // "" or "." would name the whole track.
    if (!hasNamePart(name)) return;
    ensureDataTrack();
    checkNoLinks(name);
    // Both memories are cleared before the deletion, so that neither still knows the name if
    // deleteTree() throws.
    forgetDirectories();
    forgetDigests(trackPath_, name);
    deleteTree(joinPath(trackPath_, name).str());
}

// Replaces what stands under the name with a symbolic link to target. Nothing is copied, so no
// bytes are counted, and links_ rises instead of files_. checkNoLinks() comes before the deletion,
// so a name that is already a link is refused and not replaced.
void Session::linkFile(const String& target, const String& name) {
    checkName(name);
    if (!hasNamePart(name)) throw Exception("cannot create link");
    ensureDataTrack();
    checkNoLinks(name);
    String path = joinPath(trackPath_, name);
    mkdirs(parentPath(path).cstr());
    forgetDirectories();
    forgetDigests(trackPath_, name);
    deleteTree(path.str());
    if (symlink(target.cstr(), path.cstr()) != 0) throw Exception("cannot create link");
    links_++;
    if (checksums_) hashLinked(trackPath_, name);
}

// ---------------------------------------------------------------------------------------
// Digests

int Session::trackNumberOf(const String& track) const {
    int number = 0;
    // Reads the digits after "track" and ignores a suffix: "track003" and "track003.iso" both give
    // 3. Another name gives 0.
    return sscanf(lastComponent(track).cstr(), "track%d", &number) == 1 ? number : 0;
}

void Session::forgetDigests(const String& track, const String& name) {
    digests_->forget(trackNumberOf(track), digestName(name));
}

void Session::hashLinked(const String& track, const String& name) {
    const int number = trackNumberOf(track);
    // Links are followed, as the image follows them; the depth bound stops a loop of links.
    std::function<void(const std::string&, const std::string&, int)> walk =
        [&](const std::string& path, const std::string& relative, int depth) {
            struct stat st {};
            if (depth > 64 || stat(path.c_str(), &st) != 0) return;
            if (S_ISREG(st.st_mode)) {
                std::string hex = Sha256::ofFile(path);
                // An empty text stands for a file that could not be hashed, and then no digest is
                // recorded.
                if (!hex.empty())
                    digests_->record(number, relative, static_cast<int64_t>(st.st_size), hex);
                return;
            }
            if (!S_ISDIR(st.st_mode)) return;
            // The names are collected and the directory is closed before the walk goes deeper;
            // otherwise each level would hold a descriptor open.
            std::vector<std::string> entries;
            if (DIR* d = opendir(path.c_str())) {
                while (dirent* e = readdir(d)) {
                    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                    entries.emplace_back(e->d_name);
                }
                closedir(d);
            }
            for (const std::string& entry : entries)
                walk(path + "/" + entry, relative + "/" + entry, depth + 1);
        };
    walk(joinPath(track, name).str(), digestName(name), 0);
}

String Session::prepareManifest(const String& dataDirectory, const String& fileName) {
    // The digests are this session's: another session's tree would get wrong ones.
    String parent = parentPath(dataDirectory);
    // dir_ lost its trailing slashes in the constructor, so the same is done here to make the
    // comparison of the two texts work.
    parent.stripTrailingSlashes();
    if (!parent.equals(dir_))
        throw Exception("The checksum manifest is made only for the open session");
    return String(digests_->writeManifest(dir_.str(), dataDirectory.str(), fileName.str()));
}

// ---------------------------------------------------------------------------------------
// Tracks

int Session::newTrack(const String& kind, bool raw) {
    // Comes first, because closing the converter writes the last output and the header to
    // trackPath_, which changes below.
    if (converter_) closeAudioTrack();
    const char* suffix = "";
    bool convert = false;
    if (kind.equals("image") || kind.equals("iso")) {
        suffix = ".iso";
    } else if (kind.equals("inf")) {
        String file = lastComponent(trackPath_);
        if (!trackPath_.isEmpty() && file.length() >= 4) {
            // The information file shares the name and number of the current track: "track002.iso"
            // leads to "track002.inf". tracks_ is not raised, and the bytes are accounted afresh.
            trackPath_ = joinPath(dir_, file.substring(0, file.length() - 4) + ".inf");
            trackAccounted_ = 0;
            return trackNumber_;
        }
    } else if (kind.equals("wav") || kind.equals("mp3") || kind.equals("ogg")) {
        suffix = ".wav";
        convert = !raw;
    }
    // Done before tracks_ is raised, so that a missing converter uses up no track number.
    if (convert) {
        TrackConverterFactory* factory = store_.converters();
        if (!factory) throw Exception("no audio CD support");
        converter_ = factory->makeConverter(kind);
    }
    tracks_++;
    char name[32];
    // Only the path is set here, for instance "track003.wav" for the third track. The file,
    // directory or link is made by whoever asked for the track.
    snprintf(name, sizeof name, "track%03d%s", tracks_, suffix);
    trackPath_ = joinPath(dir_, String(name));
    trackNumber_ = tracks_;
    trackAccounted_ = 0;
    // Lets dropLastTrack() take the track back until rewind() or nextTrack() moves on.
    lastTrackJustStarted_ = true;
    return tracks_;
}

// Pulls output until the converter has no more for now. If a copy fails, the rest stays inside the
// converter, and putTrackData() then calls drainConverter().
void Session::writeConverterOutput(int fd, const Eviction& eviction) {
    const char* data = nullptr;
    for (;;) {
        int n = converter_->read(data);
        if (n <= 0) return;
        copy(data, static_cast<size_t>(n), fd, eviction, trackAccounted_);
    }
}

// Keeps reading and throws the output away, so that the converter still takes the announced input
// off the client's stream after a failed write.
void Session::drainConverter() {
    const char* data = nullptr;
    try {
        while (converter_->read(data) > 0) {
        }
    } catch (const Exception&) {
    }
}

// Appends one piece to the current track. If it fails, either the whole track goes or the file is
// cut back to where the piece began, and the accounting follows in both cases.
void Session::putTrackData(InputStream& in, int64_t length) {
    // Never through a link: a linked track belongs to a file outside the session.
    FileDescriptor fd(
        trackPath_.isEmpty() ? -1 : openNoFollow(trackPath_, O_WRONLY | O_APPEND | O_CREAT));
    if (!fd.isOpen()) {
        discard(in, length);
        throw Exception("cannot store track");
    }
    struct stat st {};
    // The length to cut back to, and the sign of a first piece: with nothing in the file before, a
    // failure drops the track altogether.
    const int64_t before = fstat(fd.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    const int64_t accountedBefore = trackAccounted_;
    // A piece after the first is a chunk: the track's total is not known.
    const bool continued = before > 0 || trackAccounted_ > 0;
    const Eviction eviction = continued ? chunkEviction_ : Eviction::anySession();
    try {
        if (!converter_) {
            copyFromStream(in, length, fd.get(), "Session::copy2: fd == -1", eviction,
                           trackAccounted_);
            return;
        }
        // From here the converter reads the client's stream itself, up to the length added, while
        // its output is being fetched. That is why a failure is followed by drainConverter() and
        // not by discard().
        converter_->setInput(in);
        converter_->addInput(length);
        try {
            writeConverterOutput(fd.get(), eviction);
        } catch (const Exception&) {
            drainConverter();
            throw;
        }
    } catch (const Exception&) {
        // A decoder cannot take back the input it has seen: its track goes whole.
        if (converter_ || before == 0) {
            fd.reset();
            dropCurrentTrack();
        } else {
            if (ftruncate(fd.get(), before) != 0)
                Log::the().log(
                    3, emptyString + "Session::putTrackData: cannot cut back " + trackPath_);
            // Only this piece is given back. With 4096 accounted before and 6144 at the failure,
            // 2048 are refunded and the counter returns to 4096.
            refund(trackAccounted_ - accountedBefore);
            trackAccounted_ = accountedBefore;
        }
        throw;
    }
}

void Session::dropCurrentTrack() {
    // Thrown away without finish(), as its output has nowhere to go.
    converter_.reset();
    refund(trackAccounted_);
    trackAccounted_ = 0;
    if (trackPath_.isEmpty()) return;
    if (unlink(trackPath_.cstr()) != 0 && errno != ENOENT)
        Log::the().log(3, emptyString + "Session::putTrackData: cannot remove " + trackPath_);
    // An information file is no numbered track of its own.
    char number[32];
    // The number is taken back only when the file belongs to the last track and that track is
    // current. With tracks_ at 3, "track003.wav" brings it down to 2; lowering it for an earlier
    // track would give an existing number out again.
    snprintf(number, sizeof number, "track%03d", tracks_);
    const String file = lastComponent(trackPath_);
    if (file.endsWith(".inf") || !file.startsWith(number) || trackNumber_ != tracks_) return;
    tracks_--;
    trackNumber_ = tracks_;
    // With an empty path the next piece is refused by putTrackData() and read off the stream,
    // instead of beginning the dropped file anew.
    trackPath_ = "";
    lastTrackJustStarted_ = false;
}

// Finishes the conversion: the converter is told that no more input comes, its remaining output is
// appended, and the header is written last, when all the output has been fetched.
void Session::closeAudioTrack() {
    Log& log = Log::the();
    log.debugLog("audioToWAV", "%s", "Session::closeAudioTrack()");
    if (!converter_) {
        log.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    converter_->finish();
    // Opened without O_APPEND, unlike in putTrackData(): an appending descriptor would put every
    // write at the end, a header included. Hence the explicit seek for the remaining output.
    FileDescriptor fd(openNoFollow(trackPath_, O_RDWR));
    if (fd.isOpen()) {
        lseek(fd.get(), 0, SEEK_END);
        try {
            writeConverterOutput(fd.get(), Eviction::anySession());
        } catch (const Exception& e) {
            log.log(3, emptyString + "Session::closeAudioTrack(): " + e.getMessage());
        }
        // A try of its own, so that the header is still written when the remaining output could
        // not be stored.
        try {
            converter_->writeHeader(fd.get());
        } catch (const Exception& e) {
            log.log(3, emptyString + "Session::closeAudioTrack(): " + e.getMessage());
        }
    }
    converter_.reset();
    log.debugLog("audioToWAV", "%s", "Session::closeAudioTrack() end");
}

void Session::linkTrack(const String& path, const String& kind) {
    bool cdFormat = false;
    if (kind.equals("wav")) {
        TrackConverterFactory* factory = store_.converters();
        // Without a converter factory a WAV file counts as not in CD format. It then takes the
        // converting path, where newTrack() throws, and is not linked unchecked.
        cdFormat = factory && factory->isCDFormatWAV(path);
    }
    bool convert = kind.equals("mp3") || kind.equals("ogg") || (kind.equals("wav") && !cdFormat);
    if (convert) {
        // Opened before newTrack(), so that an unreadable file uses up no track number.
        FileDescriptor file(open(path.cstr(), O_RDONLY | O_CLOEXEC));
        if (!file.isOpen())
            throw Exception(emptyString + "Cannot open track " + path + " on the server");
        newTrack(kind, false);
        struct stat st {};
        int64_t size = fstat(file.get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
        InputStream in(file.get(), kStreamBlock);
        putTrackData(in, size);
        return;
    }
    newTrack(kind, true);
    if (symlink(path.cstr(), trackPath_.cstr()) != 0) {
        // Takes back the number that newTrack() has just given out, so that the numbering keeps no
        // gap.
        dropLastTrack();
        throw Exception("cannot create link");
    }
}

// Opens the current track's file, emptied, as the open file. It is not an upload: the putFileEnd()
// before it leaves no upload path behind, so ending this file only closes it, without a rename.
void Session::openTrackFile() {
    putFileEnd(-1, 0);
    int fd = trackPath_.isEmpty() ? -1 : openNoFollow(trackPath_, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) throw Exception("cannot store track");
    openFile_.reset(fd);
    openFilePath_ = trackPath_;
}

// Acts once per track, and only on one begun by newTrack() and not yet passed by rewind() or
// nextTrack(), so an older track cannot be deleted by mistake.
void Session::dropLastTrack() {
    if (!lastTrackJustStarted_ || trackPath_.isEmpty()) return;
    lastTrackJustStarted_ = false;
    if (converter_) closeAudioTrack();
    // The open file may also be an upload with another path; only the track's own file is closed
    // here.
    if (openFile_.isOpen() && openFilePath_.equals(trackPath_)) closeOpenFile();
    // Whatever the failed job wrote stays accounted, as with remove(): the store's total
    // may only run high, never low.
    forgetDirectories();
    digests_->forget(trackNumberOf(trackPath_), std::string());
    deleteTree(trackPath_.str());
    tracks_--;
    trackNumber_ = tracks_;
    trackPath_ = "";
}

// Begins a walk over the tracks. A running converter is closed first, so that the last audio track
// is complete when it is read; with trackNumber_ at 0 nextTrack() then looks for track 1.
std::optional<String> Session::rewind() {
    lastTrackJustStarted_ = false;
    trackAccounted_ = 0;
    if (converter_) closeAudioTrack();
    trackNumber_ = 0;
    return nextTrack();
}

// Searches the whole directory for the number after trackNumber_, since readdir() has no fixed
// order. When none is found, trackPath_ and trackNumber_ stay as they are.
std::optional<String> Session::nextTrack() {
    lastTrackJustStarted_ = false;
    DIR* d = opendir(dir_.cstr());
    if (!d) return std::nullopt;
    std::optional<String> found;
    while (dirent* e = readdir(d)) {
        std::string_view name(e->d_name);
        // An information file has the same number as its track and could otherwise be returned in
        // its place.
        if (name.size() >= 4 && name.substr(name.size() - 4) == ".inf") continue;
        int number = 0;
        if (name.substr(0, 5) != "track" || sscanf(e->d_name, "track%d", &number) != 1) continue;
        if (number != trackNumber_ + 1) continue;
        String path = joinPath(dir_, String(name));
        struct stat st {};
        // stat() follows links, so a linked track whose target is gone is passed over and the walk
        // ends there.
        if (stat(path.cstr(), &st) != 0) continue;
        found = path;
        break;
    }
    closedir(d);
    if (found) {
        trackPath_ = *found;
        trackNumber_++;
    }
    return found;
}

// ---------------------------------------------------------------------------------------
// The local-copy shortcut

void Session::closeLocalCopy() {
    local_.reset();
}

// Decides between a comparison and an ordinary upload. A comparison needs a client on this machine
// and a readable regular file below exportDir; in other cases, a failed lookup of exportDir
// included, the call goes on to putFileStart().
void Session::localPutFileStart(const String& name, const String& localPath,
                                const String& peerAddress) {
    closeLocalCopy();
    localLinked_ = false;
    checkName(name);
    if (!localPath.isEmpty() && peerAddress.equals("127.0.0.1")) {
        String path = localPath;
        path.stripTrailingSlashes();
        // Only files the client could link anyway: a link reads the file when the disc
        // is made, long after the comparison.
        std::string real;
        try {
            String exportDir = store_.config().getActiveValue("exportDir");
            exportDir.stripTrailingSlashes();
            real = confinedRealPath(path.str(), exportDir.str());
        } catch (const Exception&) {
        }
        FileDescriptor file(real.empty() ? -1 : open(real.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (file.isOpen() && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            // linkFile() checks again later; checking now refuses the name before any data is
            // read.
            if (!trackPath_.isEmpty() && isRealDirectory(trackPath_.str())) checkNoLinks(name);
            if (openFile_.isOpen()) putFileEnd(-1, 0);
            local_ = std::make_unique<LocalCopy>();
            // The resolved path is kept, not the client's text, so the link will name the path
            // that was opened for the comparison.
            local_->path = String(real);
            local_->name = name;
            local_->file = std::move(file);
            return;
        }
    }
    putFileStart(name);
}

// Works in three states: already linked, where data is dropped; no comparison running, where it is
// an ordinary upload; and comparing, where bytes are held back until the outcome is known. The
// text returned tells the caller whether the file ended up linked.
const char* Session::localPutFileContinue(InputStream& in, int64_t length) {
    if (localLinked_) {
        discard(in, length);
        return "file linked";
    }
    if (!local_) {
        putFileContinue(in, length);
        return "file continued";
    }
    int64_t remaining = length;
    std::vector<char> theirs(kStreamBlock);
    while (local_->position < kCompareBuffer && remaining > 0) {
        // Limited both by the room left in the buffer and by the piece: with room for 100 bytes
        // and 300 to come, 100 are read.
        size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kCompareBuffer - local_->position), remaining));
        long n = in.read(local_->buffer.get(), local_->position, want);
        if (n <= 0) throw Exception("unexpected end of inStream");
        remaining -= n;
        const char* sent = local_->buffer.get() + local_->position;
        bool equal = true;
        for (size_t done = 0; equal && done < static_cast<size_t>(n);) {
            size_t step = std::min(theirs.size(), static_cast<size_t>(n) - done);
            size_t got = readUpTo(local_->file.get(), theirs.data(), step);
            // A server file that ends early gives fewer bytes than asked for and so counts as
            // different.
            equal = got == step && memcmp(theirs.data(), sent + done, step) == 0;
            done += step;
        }
        local_->position += static_cast<size_t>(n);
        if (!equal) {
            Log::the().log(3, emptyString + local_->path + " does not match");
            // Moved out of local_, so that later pieces go straight to the upload. The buffer,
            // with the bytes that differed, is written first and the unread rest follows, which
            // keeps the file's bytes in order.
            std::unique_ptr<LocalCopy> pending = std::move(local_);
            try {
                putFileStart(pending->name);
                appendToUpload(pending->buffer.get(), pending->position, chunkEviction_);
            } catch (const Exception&) {
                discard(in, remaining);
                throw;
            }
            pending.reset();
            putFileContinue(in, remaining);
            return "file continued";
        }
    }
    if (local_->position >= kCompareBuffer) {
        // Dropped before the link is made, so that the stream is in step even if linkFile()
        // throws.
        discard(in, remaining);
        std::unique_ptr<LocalCopy> pending = std::move(local_);
        String path = pending->path;
        String name = pending->name;
        pending.reset();
        linkFile(path, name);
        localLinked_ = true;
        return "file linked";
    }
    return "file continued";
}

// A comparison still pending here means that the data ended before the buffer was full and no
// difference was found, so the link is made now. mode and time are then not used. localLinked_
// stays set until the next localPutFileStart(), so a repeated end does nothing.
void Session::localPutFileEnd(int mode, time_t time) {
    if (localLinked_) return;
    if (local_) {
        std::unique_ptr<LocalCopy> pending = std::move(local_);
        String path = pending->path;
        String name = pending->name;
        pending.reset();
        linkFile(path, name);
        localLinked_ = true;
        return;
    }
    putFileEnd(mode, time);
}
