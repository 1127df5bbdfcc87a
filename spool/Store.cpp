#include "spool/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/Exception.h"
#include "config/Config.h"
#include "log/Log.h"
#include "spool/Session.h"

namespace {

std::atomic<Store*> processStore{nullptr};
Mutex processStoreLock;

constexpr int64_t kMaxImageMBytes = 800;

// A session directory being removed is first renamed to this prefix and its ID. Session IDs
// hold one "-" only (the parts have theirs replaced), so the name is never a session's.
const char* const kRemovedPrefix = ".VIZurarod-removed-";

std::string sanitizeIdPart(std::string_view part, size_t limit) {
    std::string out(part.substr(0, std::min(part.size(), limit)));
    for (char& c : out)
        if (c == '/' || c == '-') c = '_';
    return out;
}

// The entries of dir, "." and ".." left out, in directory order; false when it cannot be
// opened.
bool listEntries(const String& dir, std::vector<std::string>& names) {
    DIR* d = opendir(dir.cstr());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

}  // namespace

bool Eviction::allows(const String& id) const {
    if (anyOwner) return true;
    return !ownerPrefix.isEmpty() &&
           id.view().substr(0, ownerPrefix.length()) == ownerPrefix.view();
}

Eviction Store::chunkEviction(const String& owner) {
    // Connections that have not logged in share their owner parts: none is their own.
    if (owner.isEmpty() || owner.view()[0] == ':') return Eviction::ownSessions(String(""));
    return Eviction::ownSessions(makeSessionID(owner, String("")));
}

bool isReadOnlyDrive(const std::array<int, 10>& speeds) {
    bool reads = speeds[0] != 0 || speeds[3] != 0;
    bool writes = false;
    for (size_t i : {1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u})
        if (speeds[i] != 0) writes = true;
    return reads && !writes;
}

Store& Store::startUp(Config& config, std::vector<WriterImage> writers) {
    MutexLock guard(processStoreLock);
    if (Store* existing = processStore.load()) return *existing;
    // Never destroyed: connection threads may still use it while the process ends.
    Store* store = new Store(config, std::move(writers));
    processStore.store(store);
    return *store;
}

Store* Store::instance() {
    return processStore.load();
}

Store::Store(Config& config, std::vector<WriterImage> writers)
    : config_(config), writers_(std::move(writers)) {
    Log& log = Log::the();
    spoolDir_ = config_.getActiveValue("spoolDir");
    spoolDir_.stripTrailingSlashes();
    // A limit below one would let nobody open a session; one place is the least.
    maxOpenSessions_ = std::max(1, config_.getActiveInt("maxOpenSessions"));
    active_.assign(static_cast<size_t>(maxOpenSessions_), nullptr);

    struct statvfs fs {};
    if (statvfs(spoolDir_.cstr(), &fs) == 0) {
        blockSize_ = static_cast<int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
        if (blockSize_ <= 0) blockSize_ = 1024;
    }
    reservedBlocks_ = static_cast<int64_t>(config_.reservedMBytes) * 1048576 / blockSize_;
    maxSizeInKBytes_ = static_cast<int64_t>(config_.maxMBytesInSpoolDir) * 1024;
    sizeInKBytes_ = 0;

    imageOnSpoolDevice_.assign(writers_.size(), false);
    if (!config_.imageOnTheFly) {
        for (size_t i = 0; i < writers_.size(); i++) {
            const String& image = writers_[i].imageFile;
            int fd = open(image.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) throw Exception("can't create imageFile");
            close(fd);
            struct stat imageStat {};
            struct stat spoolStat {};
            if (stat(image.cstr(), &imageStat) != 0) throw Exception("can't stat imageFile");
            if (stat(spoolDir_.cstr(), &spoolStat) != 0) throw Exception("can't stat spoolDir");
            log.log(5, emptyString + "imageFileDevice = " + static_cast<int64_t>(imageStat.st_dev) +
                           ", spoolDirDevice = " + static_cast<int64_t>(spoolStat.st_dev));
            imageOnSpoolDevice_[i] = imageStat.st_dev == spoolStat.st_dev && !writers_[i].readOnly;
            if (imageOnSpoolDevice_[i])
                maxSizeInKBytes_ -=
                    std::min<int64_t>(config_.maxMBytesPerSession, kMaxImageMBytes) * 1024;
        }
    }
    scan();
    log.logf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld",
             sessionsTotal_.load(), static_cast<long long>(sizeInKBytes_.load()),
             static_cast<long long>(reservedBlocks_));
}

Store::~Store() = default;

void Store::scan() {
    std::vector<std::string> names;
    if (!listEntries(spoolDir_, names)) throw Exception("spoolDir does not exist");
    int total = 0;
    int64_t size = 0;
    for (const std::string& name : names) {
        String dir = joinPath(spoolDir_, String(name));
        if (name.rfind(kRemovedPrefix, 0) == 0) {
            Log::the().log(
                3, emptyString + "Store: removing " + dir + ", left by a removal cut short");
            deleteTree(dir.str());
            continue;
        }
        if (!isSessionDirectory(dir)) continue;
        SessionInfo info;
        try {
            info = readSessionInfo(dir);
        } catch (const Exception&) {
            throw Exception("internal error: can't read sessionInfo");
        }
        // A session whose service ended without closing it (a crash) has an info file
        // from before its last uploads; drop the upload it was in the middle of and bring
        // the counters up to what the directory holds.
        if (removeUploadLeftovers(dir, info.tracks))
            Log::the().log(3, emptyString + "Store: removed uploads cut short in " + dir);
        if (reconcileSessionInfo(info, measureSessionDirectory(dir))) {
            Log::the().log(3, emptyString + "Store: corrected " + dir + ": " +
                                  "files=" + info.files + ", tracks=" + info.tracks +
                                  ", sizeInKBytes=" + info.sizeInKBytes);
            writeSessionInfo(dir, info);
        }
        total++;
        size += info.sizeInKBytes;
    }
    sessionsTotal_ = total;
    sizeInKBytes_ = size;
}

String Store::makeSessionID(const String& owner, const String& name) {
    std::string id =
        sanitizeIdPart(owner.view(), 63) + "-" + sanitizeIdPart(name.view(), std::string::npos);
    if (id.size() > 64) id.resize(64);
    return String(id);
}

String Store::currentSpoolDir() const {
    String dir = config_.getActiveValue("spoolDir");
    dir.stripTrailingSlashes();
    return dir;
}

int Store::maxMBytesPerSession() const {
    return config_.maxMBytesPerSession;
}

int Store::openSessions() const {
    MutexLock guard(tableLock_);
    return openSessions_;
}

void Store::setWriterActivity(std::function<bool()> bufferLow, std::chrono::milliseconds poll) {
    MutexLock guard(lock_);
    bufferLow_ = std::move(bufferLow);
    pausePoll_ = poll;
}

void Store::setConverters(TrackConverterFactory* converters) {
    converters_.store(converters);
}

bool Store::isActive(const String& id) const {
    MutexLock guard(tableLock_);
    for (Session* s : active_)
        if (s && s->id().equals(id)) return true;
    return false;
}

void Store::addSize(int64_t kb) {
    int64_t size = sizeInKBytes_.load() + kb;
    sizeInKBytes_ = size < 0 ? 0 : size;
}

std::unique_ptr<SpoolSession> Store::createSession(SessionRequester& requester, const String& owner,
                                                   const String& name, bool fresh) {
    String id = makeSessionID(owner, name);
    int connection = requester.connectionNumber();
    waitingLine_.add(connection);
    try {
        if (requester.waitForPlace(waitingLine_, maxOpenSessions_ - 1))
            throw Exception("Waiting for session cancelled.");
        std::unique_ptr<Session> made;
        MutexLock guard(lock_);
        createSession3(connection, id, fresh, made);
        made->setChunkEviction(chunkEviction(owner));
        return made;
    } catch (...) {
        waitingLine_.remove(connection);
        throw;
    }
}

Session* Store::createSession3(int connection, const String& id, bool fresh,
                               std::unique_ptr<Session>& made) {
    if (isActive(id)) throw Exception("The session ID is already active.");
    String dir = joinPath(currentSpoolDir(), id);
    // The place is chosen before anything changes on disk; only holders of lock_ fill
    // places, so it stays free until the session is put there.
    size_t place;
    {
        MutexLock guard(tableLock_);
        place = active_.size();
        for (size_t i = 0; i < active_.size(); i++)
            if (!active_[i]) {
                place = i;
                break;
            }
        if (place == active_.size()) throw Exception("internal error in Store::createSession3");
    }

    bool reopened = false;
    if (isSessionDirectory(dir)) {
        if (fresh) {
            if (!removeSession(id)) throw Exception("Cannot get session directory.");
        } else {
            utime(dir.cstr(), nullptr);
            reopened = true;
        }
    } else if (pathExists(dir.str())) {
        // A crash between making a session's directory and its info file leaves it empty;
        // anything else under the name is not the store's.
        if (!isRealDirectory(dir.str()) || rmdir(dir.cstr()) != 0)
            throw Exception("Cannot get session directory.");
    }
    made = std::make_unique<Session>(*this, connection, id, dir);
    if (reopened)
        addSize(made->correctedKBytes());
    else
        sessionsTotal_++;
    MutexLock guard(tableLock_);
    active_[place] = made.get();
    openSessions_++;
    return made.get();
}

void Store::remove(const String& id) {
    MutexLock guard(lock_);
    if (isActive(id)) throw Exception("Cannot remove an active session.");
    removeSession(id);
}

bool Store::removeSession(const String& id) {
    Log& log = Log::the();
    String dir = joinPath(currentSpoolDir(), id);
    if (!isSessionDirectory(dir)) {
        log.log(1, emptyString + "FIXME: Try to remove " + dir);
        if (sizeInKBytes_.load() >= 1024) addSize(-1024);
        return true;
    }
    int64_t kb = readSessionInfoSize(dir);
    space_.known = false;  // room is made
    log.log(5, emptyString + "Store::removeSession " + kb + " KB");
    sessionsTotal_--;
    addSize(-kb);
    log.log(5, emptyString + "remove(" + dir + ")...");
    pauseWhileWriting();
    // Moved out of the way in one step first: a removal cut short by a crash leaves a
    // directory that is no session (the next start-up deletes it), never a session whose
    // info file counts files that are gone. Where the rename fails, the info file goes
    // last: a removal cut short leaves a session that is still counted and can be removed
    // again, never an uncounted directory.
    String removed = joinPath(currentSpoolDir(), emptyString + kRemovedPrefix + id);
    deleteTree(removed.str());
    String doomed = rename(dir.cstr(), removed.cstr()) == 0 ? removed : dir;
    std::vector<std::string> names;
    listEntries(doomed, names);
    for (const std::string& name : names)
        if (name != kSessionInfoFile) deleteTree(doomed.str() + "/" + name);
    deleteTree(joinPath(doomed, kSessionInfoFile).str());
    rmdir(doomed.cstr());
    if (isSessionDirectory(dir)) {
        // It could not be deleted; it stays a session and keeps its space.
        log.log(1, emptyString + "Store::removeSession cannot remove " + dir);
        sessionsTotal_++;
        addSize(kb);
        return false;
    }
    log.log(3, emptyString + "remove(" + dir + ")... done");
    log.log(3, emptyString + "Store: " + sessionsTotal_.load() + " sessions, " +
                   sizeInKBytes_.load() + " KB");
    return true;
}

int64_t Store::toBlocks(int64_t bytes) const {
    return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

int64_t Store::imageReservation() const {
    if (config_.imageOnTheFly) return 0;
    int64_t blocks = 0;
    int64_t imageBytes = std::min<int64_t>(config_.maxMBytesPerSession, kMaxImageMBytes) * 1048576;
    for (size_t i = 0; i < writers_.size(); i++) {
        if (!imageOnSpoolDevice_[i]) continue;
        blocks += toBlocks(imageBytes);
        struct stat st {};
        if (stat(writers_[i].imageFile.cstr(), &st) == 0) blocks -= toBlocks(st.st_size);
    }
    return blocks;
}

namespace {

// How far the remembered file system figures may be trusted.
constexpr int64_t kSpaceBatchBytes = 8 * 1048576;
constexpr std::chrono::milliseconds kSpaceAskedWithin{250};

}  // namespace

bool Store::plentyOfRoomFor(const String& dir, int64_t bytes) const {
    if (!space_.known || !space_.dir.equals(dir) || space_.writtenSince >= kSpaceBatchBytes ||
        std::chrono::steady_clock::now() - space_.asked >= kSpaceAskedWithin)
        return false;
    // Differences, never sums: bytes may be any length a client announced.
    const int64_t left = space_.freeBlocks - toBlocks(space_.writtenSince) - space_.reservedBlocks -
                         toBlocks(kSpaceBatchBytes);
    return toBlocks(bytes) < left;
}

void Store::rememberSpace(const String& dir, bool known, int64_t freeBlocks, int64_t reserved) {
    space_.known = known;
    space_.dir = dir;
    space_.freeBlocks = freeBlocks;
    space_.reservedBlocks = reserved;
    space_.writtenSince = 0;
    space_.asked = std::chrono::steady_clock::now();
}

int Store::freeSpace(const Eviction& eviction) {
    Log& log = Log::the();
    int removed = 0;
    // Listed once, when the first session has to go: sessions open only under lock_, so
    // none of the list becomes active while it is used.
    std::vector<String> oldestFirst;
    bool listed = false;
    size_t next = 0;
    for (;;) {
        String dir = currentSpoolDir();
        int64_t size = sizeInKBytes_.load();
        if (size <= maxSizeInKBytes_ && plentyOfRoomFor(dir, 0)) return removed;
        struct statvfs fs {};
        // Without an answer from the file system only the size limit is tested: guessing
        // "no space" would remove every closed session.
        bool known = statvfs(dir.cstr(), &fs) == 0;
        int64_t free = known ? static_cast<int64_t>(fs.f_bavail) : 0;
        int64_t reserved = imageReservation() + reservedBlocks_;
        rememberSpace(dir, known, free, reserved);
        size = sizeInKBytes_.load();
        if ((!known || free > reserved) && size <= maxSizeInKBytes_) return removed;
        log.logf(4, "freeSpace: free = %lld, reserved = %lld", static_cast<long long>(free),
                 static_cast<long long>(reserved));
        if (size > maxSizeInKBytes_)
            log.logf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", static_cast<long long>(size),
                     static_cast<long long>(maxSizeInKBytes_));
        if (!listed) {
            oldestFirst = closedSessionsOldestFirst(eviction);
            listed = true;
        }
        if (next == oldestFirst.size()) throw Exception("out of disk space");
        removeClosed(oldestFirst[next++]);
        removed++;
    }
}

std::vector<String> Store::closedSessionsOldestFirst(const Eviction& eviction) const {
    std::vector<std::string> names;
    if (!listEntries(spoolDir_, names)) throw Exception("can't open spoolDir");
    std::vector<std::pair<time_t, String>> aged;
    for (const std::string& name : names) {
        String id(name);
        if (!eviction.allows(id) || isActive(id)) continue;
        String dir = joinPath(spoolDir_, id);
        if (!isSessionDirectory(dir)) continue;
        struct stat st {};
        if (stat(dir.cstr(), &st) != 0) continue;
        aged.emplace_back(st.st_mtime, std::move(id));
    }
    // Stable: of sessions of the same age, the first in directory order goes first.
    std::stable_sort(aged.begin(), aged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<String> ids;
    ids.reserve(aged.size());
    for (auto& entry : aged) ids.push_back(std::move(entry.second));
    return ids;
}

void Store::removeClosed(const String& id) {
    // A session that was not deleted (it cannot be, or the spool directory has moved
    // since start-up) would be chosen again and again.
    if (!removeSession(id) || isSessionDirectory(joinPath(spoolDir_, id)))
        throw Exception("out of disk space");
}

void Store::removeOldest(const Eviction& eviction) {
    std::vector<String> oldestFirst = closedSessionsOldestFirst(eviction);
    if (oldestFirst.empty()) throw Exception("out of disk space");
    removeClosed(oldestFirst.front());
}

void Store::checkRoomFor(int64_t bytes, const Eviction& eviction) {
    if (bytes <= 0) return;
    MutexLock guard(lock_);
    const int64_t kb = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    const int64_t size = sizeInKBytes_.load();
    const String dir = currentSpoolDir();
    if (kb <= maxSizeInKBytes_ - size && plentyOfRoomFor(dir, bytes)) return;
    struct statvfs fs {};
    // As in freeSpace: without an answer from the file system only the size limit counts.
    const bool known = statvfs(dir.cstr(), &fs) == 0;
    const int64_t free = known ? static_cast<int64_t>(fs.f_bavail) : 0;
    const int64_t reserved = imageReservation() + reservedBlocks_;
    rememberSpace(dir, known, free, reserved);
    const int64_t blocks = toBlocks(bytes);
    // Differences, never sums: bytes may be any length a client announced.
    auto fits = [&](int64_t freedKB) {
        return kb <= maxSizeInKBytes_ - (size - freedKB) &&
               (!known || blocks <= free + toBlocks(freedKB * 1024) - reserved);
    };
    if (fits(0)) return;
    // Only closed sessions can make room, and only those the upload may remove.
    int64_t closedKB = 0;
    std::vector<std::string> names;
    listEntries(spoolDir_, names);
    for (const std::string& name : names) {
        String id(name);
        String dir = joinPath(spoolDir_, id);
        if (!eviction.allows(id) || isActive(id) || !isSessionDirectory(dir)) continue;
        try {
            closedKB += readSessionInfoSize(dir);
        } catch (const Exception&) {
        }
    }
    if (fits(std::min(closedKB, size))) return;
    Log::the().logf(4, "checkRoomFor: %lld KB cannot fit, closed sessions hold %lld KB",
                    static_cast<long long>(kb), static_cast<long long>(closedKB));
    throw Exception("out of disk space");
}

void Store::pauseWhileWriting() {
    while (bufferLow_ && bufferLow_()) std::this_thread::sleep_for(pausePoll_);
}

void Store::release(int64_t kb) {
    if (kb <= 0) return;
    MutexLock guard(lock_);
    addSize(-kb);
}

void Store::write(const char* data, size_t length, int fd, const Eviction& eviction) {
    {
        // The bytes are counted and their room made first; the write itself runs without
        // the lock, so that uploads write side by side.
        MutexLock guard(lock_);
        pauseWhileWriting();
        addSize(static_cast<int64_t>(length / 1024 + (length % 1024 != 0 ? 1 : 0)));
        freeSpace(eviction);
        space_.writtenSince += static_cast<int64_t>(length);
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int cause = n < 0 ? errno : 0;
        switch (cause) {
            case EBADF:
                throw Exception("bad file descriptor");
            case EFBIG:
                throw Exception("file to big");
            case EIO:
                throw Exception("hardware error");
            case ENOSPC:
                // The file system is fuller than its figures said (other writers, its own
                // overhead): when the space keeper sees nothing to do, the oldest closed
                // session goes all the same, and "out of disk space" ends the retries
                // once none is left.
                {
                    MutexLock guard(lock_);
                    space_.known = false;
                    if (freeSpace(eviction) == 0) removeOldest(eviction);
                }
                continue;
            default:
                throw Exception("unknown error");
        }
    }
}

std::vector<String> Store::listSessions(const String& owner, int maximum) const {
    String prefix = makeSessionID(owner, String(""));
    std::vector<std::string> names;
    if (!listEntries(spoolDir_, names)) throw Exception("can't open spoolDir");
    std::vector<String> result;
    std::string_view start = prefix.view();
    for (const std::string& name : names) {
        if (static_cast<int>(result.size()) >= maximum) break;
        if (name.compare(0, start.size(), start) == 0)
            result.emplace_back(name.substr(start.size()));
    }
    return result;
}

SessionInfo Store::getSessionInfo(const String& owner, const String& name) const {
    String dir = joinPath(currentSpoolDir(), makeSessionID(owner, name));
    Log::the().log(3, emptyString + "dir = " + dir);
    if (!pathExists(dir.str())) return SessionInfo{};
    return readSessionInfo(dir);
}

void Store::unregister(Session& session) {
    bool found = false;
    {
        MutexLock guard(tableLock_);
        for (Session*& s : active_)
            if (s == &session) {
                s = nullptr;
                openSessions_--;
                found = true;
                break;
            }
    }
    if (!found) Log::the().log(3, "internal error in Store::unregister");
    waitingLine_.remove(session.connection());
}
