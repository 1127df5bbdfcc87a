// Waiting in a line and reserving a writer: the connection's side of the queues.
//
// waitForService waits until a job stands far enough forward in a line (the writer
// queues, or the spool store's line of sessions); reserveDevice waits in the
// process-wide writer queues, takes the writer and fills its slot for the calling
// thread. Both work for a connection through QueueClient, which the command session
// implements; nothing here knows the session's classes.
//
// The wait, once per poll:
//   - the client hears its place ("HINT rank N", N = rank - target) at once and again
//     each time it moves forward, never while it stands still;
//   - with a client: sendStatus(), then wasCancelled(1), which is the poll's wait
//     (the session accepts client commands for up to a second);
//   - without a client (offline work): stopRequested(), then the line's condition
//     variable is the wait, for up to a second or until the line changes;
//   - a job that is in no line at all ends the wait with
//     "Internal error: job <id> is not queued" instead of waiting for ever.
// A set of writer queues that a rebuild replaced while a job waited wakes its waiters;
// reserveDevice goes on with the set in force.
//
// Threads: called by the job's thread (the connection thread or a worker of parallel
// copies); the client's operations are called from that thread only.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "config/Config.h"
#include "scheduling/Queue.h"

class QueueClient {
  public:
    virtual ~QueueClient() = default;

    // False for offline work: there is nobody to tell or to ask, and the wait sleeps
    // on the line itself.
    virtual bool hasClient() const = 0;
    // Sends the message line "HINT " + text (the place in line: "rank 2").
    virtual void hint(const String& text) = 0;
    // Reports the writers' status to the waiting client, once per poll.
    virtual void sendStatus() = 0;
    // Accepts client commands for up to seconds; true when the job is to stop. Called
    // while the thread holds no writer slot yet.
    virtual bool wasCancelled(int seconds) = 0;
    // Offline waits ask this once per poll; true ends the wait as cancelled.
    virtual bool stopRequested() { return false; }
    // False for a calling thread that does not read the client itself (a worker of
    // parallel copies): its wait sleeps on the line like an offline one, so that it
    // moves up the moment a writer is free.
    virtual bool readsClient() const { return true; }

    // Peer address and user name of the connection, kept in the reserved slot.
    virtual String peerHost() const = 0;
    virtual String userName() const = 0;
    // Makes writer index's device usable by the service's user (Config::prepareDevice
    // on its writerRawDevice). A failure frees the slot again and ends the
    // reservation with that failure.
    virtual void prepareWriter(int index) = 0;
};

// 0 when the rank of id in queue has become target or less, 1 when the job was
// cancelled. Throws "Internal error: job <id> is not queued" when id is in no line.
int waitForService(Queue& queue, int target, int32_t id, QueueClient& client);

// Waits in WriterQueues::the() until id stands first in some writer's line, takes that
// writer and reserves its slot for the calling thread: holder &client, the client's
// host and user, deadline now + `waitForCD` minutes of config, state 1, no forwarded
// line; then prepares the device. Returns the writer index. The identifier stays at
// the front of that writer's line; the caller removes it from the queues (also after a
// failure here) and frees the slot when the job ends. A failure here leaves no slot
// reserved.
// Throws "waiting for writer cancelled", the getter errors of `waitForCD` (before any
// waiting), and the errors of waitForService and prepareWriter.
int reserveDevice(int32_t id, QueueClient& client, const Config& config);
