/*
 * Translates the command session's spool interface into calls on the store and its sessions.
 * installSpoolServices registers one StoreServices object; its createSession asks the store for a
 * Session and returns it wrapped in a StoreSession, which passes later calls straight on. While
 * the store creates a session it can call back through a ConnectionRequester, which makes the
 * connection wait in line. The adapters add no locking and hold only references and the owned
 * session, so errors and return values pass through except where a type has to be converted.
 */
#include "protocol/SpoolAdapter.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "audio/AudioInfo.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "spool/Store.h"

namespace {

// Owns its Session: destroying the wrapper destroys the Session too. It keeps no state of its own
// about an open file or track, so the order in which calls arrive here is exactly the order the
// Session sees.
class StoreSession final : public SpoolSession {
  public:
    explicit StoreSession(std::unique_ptr<Session> session) : session_(std::move(session)) {}

    String identifier() const override { return session_->id(); }
    String directory() const override { return session_->directory(); }
    int files() const override { return session_->files(); }
    int tracks() const override { return session_->tracks(); }
    int64_t sizeInBytes() const override { return session_->sizeInBytes(); }

    void putFileStart(const String& name) override { session_->putFileStart(name); }
    void putFileContinue(InputStream& in, int64_t length) override {
        session_->putFileContinue(in, length);
    }
    // Memory blocks and streams both end in the Session's putFileContinue; the argument types pick
    // the overload, so changing a type here can silently select the other one.
    void putFileData(const char* data, size_t length) override {
        session_->putFileContinue(data, length);
    }
    void putFileEnd(int mode, time_t mtime) override { session_->putFileEnd(mode, mtime); }
    void putFile(InputStream& in, const String& name, int64_t length, int mode,
                 time_t mtime) override {
        session_->putFile(in, name, length, mode, mtime);
    }
    void putDummy(const String& content, const String& name, int64_t size, int mode,
                  time_t mtime) override {
        session_->putDummy(content, name, size, mode, mtime);
    }

    void localPutFileStart(const String& name, const String& localPath,
                           const String& peerAddress) override {
        session_->localPutFileStart(name, localPath, peerAddress);
    }
    String localPutFileContinue(InputStream& in, int64_t length) override {
        return String(session_->localPutFileContinue(in, length));
    }
    void localPutFileEnd(int mode, time_t mtime) override {
        session_->localPutFileEnd(mode, mtime);
    }

    using SpoolSession::newTrack;
    // The using declaration above keeps the base class's other newTrack overloads callable on this
    // type; without it this override would hide them.
    int newTrack(const String& kind, bool raw) override { return session_->newTrack(kind, raw); }
    void putTrackData(InputStream& in, int64_t length) override {
        session_->putTrackData(in, length);
    }
    void linkTrack(const String& path, const String& kind) override {
        session_->linkTrack(path, kind);
    }
    void mkdir(const String& name, time_t mtime) override { session_->mkdir(name, mtime); }
    void remove(const String& name) override { session_->remove(name); }
    void linkFile(const String& target, const String& name) override {
        session_->linkFile(target, name);
    }

    String trackPath() const override { return session_->trackPath(); }
    int trackNumber() const override { return session_->trackNumber(); }
    void openTrackFile() override { session_->openTrackFile(); }
    std::optional<String> rewind() override { return session_->rewind(); }
    std::optional<String> nextTrack() override { return session_->nextTrack(); }

  private:
    std::unique_ptr<Session> session_;
};

// The connection waits for its place the way it waits for a writer: rank hints, the
// writer status lines and the cancel check on the client's line, once a second.
class ConnectionRequester final : public SessionRequester {
  public:
    explicit ConnectionRequester(Server& server) : server_(server) {}

    // The same number also goes into waitForPlace as the last argument of waitForService, so both
    // identify the waiter alike.
    int connectionNumber() const override { return server_.connectionNumber(); }
    // Blocks the calling thread in the server's queue wait. A result of zero becomes false,
    // anything else true.
    bool waitForPlace(WaitingLine& line, int target) override {
        return server_.waitForService(line, target, server_.connectionNumber()) != 0;
    }

  private:
    // Borrowed for the length of one createSession call.
    Server& server_;
};

class StoreServices final : public SpoolServices {
  public:
    explicit StoreServices(Store& store) : store_(store) {}

    std::unique_ptr<SpoolSession> createSession(Server& server, const String& owner,
                                                const String& name, bool fresh) override {
        // The requester lives on this stack frame, so the store may use it only until
        // createSession returns; the new session must not keep a reference to it.
        ConnectionRequester requester(server);
        return std::make_unique<StoreSession>(store_.createSession(requester, owner, name, fresh));
    }
    void removeSession(const String& identifier) override { store_.remove(identifier); }
    std::vector<String> listSessions(const String& owner, int maximum) override {
        return store_.listSessions(owner, maximum);
    }
    SpoolSessionInfo sessionInfo(const String& owner, const String& name) override {
        SessionInfo info = store_.getSessionInfo(owner, name);
        SpoolSessionInfo result;
        result.files = info.files;
        result.tracks = info.tracks;
        // The limit is applied in 64 bits before the cast, because narrowing first could turn a
        // large size negative: 3000000000 KB is reported as 2147483647.
        result.sizeInKBytes = static_cast<int>(std::min<int64_t>(info.sizeInKBytes, INT_MAX));
        return result;
    }
    String playingTime(const String& path) override {
        // The leading :: is needed: inside this class the plain name finds this method, not the
        // free function that reads the file. An empty optional is not an error here and raises no
        // exception.
        std::optional<PlayingTime> time = ::playingTime(path.cstr());
        return time ? String(std::to_string(time->seconds)) : String("");
    }

  private:
    // Not owned; sessions are created, listed and removed through this one reference, so the store
    // has to outlive this object.
    Store& store_;
};

}  // namespace

std::unique_ptr<SpoolServices> makeStoreServices(Store& store) {
    return std::make_unique<StoreServices>(store);
}

void installSpoolServices(Store& store) {
    // Never destroyed, like the store: connection threads may still use the services
    // while the process ends.
    SessionHooks::installSpoolServices(makeStoreServices(store).release());
}
