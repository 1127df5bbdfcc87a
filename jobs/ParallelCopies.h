// ParallelCopies: the copies of one order burnt on several writers at once.
//
// The connection starts one worker thread per usable writer (at most JobConnection::kMaxWorkers);
// each worker runs the order's job under its own identifier in the writer queues
// (JobId::burn(connection, worker index)), reserves a writer of its own and burns copies
// while the order's shared counter (guarded by copiesLock()) has copies left. A worker that
// fails is logged and ends; the others go on. With failover (the burn order's retries) a
// copy that failed for its writer goes back to the counter for the other writers and the
// worker goes on, leaving its writer once it is suspect (jobs/BurnJobs.cpp). Whether the
// order succeeded is the caller's to judge from its copies; lastFailure() gives the text of
// the worker that failed last.
//
// Design notes, the states of a worker:
//   started    -> queued: the worker joins the writer queues (rank hints, writer status);
//                 a cancel of the order or a vanished client ends the wait.
//   queued     -> reserved: the slot belongs to the worker's thread, so its lines carry
//                 "W" + writer number at protocol level 6 and a line the client addresses
//                 to that writer ("W2 cancel") reaches only this worker.
//   reserved   -> copies: medium wait, write, verify, history, eject, once per copy taken;
//                 a cancelled copy is given back to the counter.
//   copies     -> done: the lease frees the slot and the membership leaves the queues
//                 (also after a failure, which is logged "worker ID: message"), then the
//                 worker logs "worker ID ready" and sets its done flag.
// The connection's thread meanwhile waits for the done flags in worker order, reading the
// client a second at a time: "cancel" and a vanished client cancel every worker's wait;
// when a worker goes offline it sends the order's offline reply for it (only the
// connection's own thread may answer at every protocol level) and the session goes quiet.
//
// Threads: run() returns only after every worker has set its done flag, so the job
// function, the connection and the order outlive the workers' use of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/Mutex.h"
#include "jobs/JobRun.h"

class JobConnection;

// The number of workers for an order: the writers that can serve it, lowered to the copies
// left and to JobConnection::kMaxWorkers.
int parallelWorkerCount(int matchingWriters, int copiesLeft);

class ParallelCopies {
  public:
    // One worker's job under its identifier; offline is how its job hands over the offline
    // reply. Exceptions it throws end only that worker.
    using WorkerJob = std::function<void(int32_t id, const Job::OfflineReply& offline)>;

    ParallelCopies(JobConnection& connection, int workers);

    // Starts the workers, waits for all of them and clears the cancel flag. Throws only
    // when no worker could be started.
    void run(const WorkerJob& job);

    // The failure of the worker that failed last in time; empty when none failed. Read it
    // after run().
    const std::string& lastFailure() const { return lastFailure_; }

  private:
    JobConnection& connection_;
    int workers_;
    Mutex failureLock_;
    std::string lastFailure_;  // under failureLock_ while workers run
};
