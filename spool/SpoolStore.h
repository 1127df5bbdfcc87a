// SpoolStore: what the command session asks of the spool store. The process-wide Store
// (spool/Store.h) is the one implementation; tests of the command session put a fake in
// its place.
//
// The store outlives every command session. All operations may be called from any
// connection thread at once; the implementation does its own locking.
#pragma once

#include <memory>
#include <vector>

#include "base/String.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolSession.h"
#include "spool/WaitingLine.h"

class SpoolStore {
  public:
    virtual ~SpoolStore() = default;

    // Waits for a free session place (through the requester: rank hints, cancel) and opens
    // the session of owner and name; fresh discards an existing session of that identifier.
    virtual std::unique_ptr<SpoolSession> createSession(SessionRequester& requester,
                                                        const String& owner, const String& name,
                                                        bool fresh) = 0;
    // Removes a session that is not open (temporary sessions of ended connections);
    // "Cannot remove an active session." for an open one.
    virtual void remove(const String& id) = 0;
    // The names of the owner's sessions in directory order, at most maximum.
    virtual std::vector<String> listSessions(const String& owner, int maximum) const = 0;
    // The counters of a session's info file; all 0 when there is no such session.
    virtual SessionInfo getSessionInfo(const String& owner, const String& name) const = 0;
};
