#include "jobs/ParallelCopies.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"
#include "scheduling/JobId.h"

namespace {

// The offline reply of a worker, handed to the connection's thread, which sends it. The
// worker waits until it went out (the connection's thread looks at least once a second),
// so that none of its own lines follows the reply.
class OfflineHandOver {
  public:
    void post(const char* text) {
        MutexLock hold(lock_);
        if (!posted_) text_ = text;
        posted_ = true;
        hold.waitFor(sentSignal_, std::chrono::seconds(5),
                     [this]() VZ_REQUIRES(lock_) { return sent_; });
    }
    // Sends a posted reply once and makes the session quiet.
    void deliver(JobConnection& connection) {
        std::string text;
        {
            MutexLock hold(lock_);
            if (!posted_ || sent_) return;
            text = text_;
        }
        try {
            connection.okThenQuiet(String(std::string_view(text)));
        } catch (...) {
            // A client that is gone hears nothing; the order goes on offline all the same.
        }
        MutexLock hold(lock_);
        sent_ = true;
        sentSignal_.notify_all();
    }

  private:
    Mutex lock_;
    std::condition_variable sentSignal_;
    bool posted_ VZ_GUARDED_BY(lock_) = false;
    bool sent_ VZ_GUARDED_BY(lock_) = false;
    std::string text_ VZ_GUARDED_BY(lock_);
};

// The workers' failures, the last one in time kept.
class FailureRecord {
  public:
    FailureRecord(Mutex& lock, std::string& last) : lock_(lock), last_(last) {}
    void record(std::string text) {
        MutexLock hold(lock_);
        last_ = std::move(text);
    }

  private:
    Mutex& lock_;
    std::string& last_;
};

class Worker final : public Thread {
  public:
    Worker(JobConnection& connection, int32_t id, const ParallelCopies::WorkerJob& job,
           OfflineHandOver& offline, FailureRecord& failures)
        : connection_(connection), id_(id), job_(job), offline_(offline), failures_(failures) {}

    void run() override {
        Log& log = Log::the();
        try {
            job_(id_, [this](const char* text) { offline_.post(text); });
        } catch (const Exception& e) {
            log.log(5, emptyString + "worker " + id_ + ": " + e.getMessage());
            failures_.record(e.getMessage().str());
        } catch (const std::exception& e) {
            log.log(1, emptyString + "worker " + id_ + ": " + e.what());
            failures_.record(e.what());
        }
        log.log(5, emptyString + "worker " + id_ + " ready");
        // The last touch of the shared state: the connection may go on from here.
        connection_.setWorkerDone(JobId::workerIndex(id_), true);
    }

  private:
    JobConnection& connection_;
    int32_t id_;
    const ParallelCopies::WorkerJob& job_;
    OfflineHandOver& offline_;
    FailureRecord& failures_;
};

}  // namespace

int parallelWorkerCount(int matchingWriters, int copiesLeft) {
    return std::max(0, std::min({matchingWriters, copiesLeft, JobConnection::kMaxWorkers}));
}

ParallelCopies::ParallelCopies(JobConnection& connection, int workers)
    : connection_(connection), workers_(std::clamp(workers, 1, JobConnection::kMaxWorkers)) {}

void ParallelCopies::run(const WorkerJob& job) {
    OfflineHandOver offline;
    lastFailure_.clear();
    FailureRecord failures(failureLock_, lastFailure_);
    connection_.clearCancelRequested();
    connection_.setWritersInUse(workers_);
    int started = 0;
    for (int w = 0; w < workers_; w++) {
        connection_.setWorkerDone(w, false);
        auto* worker = new Worker(connection_, connection_.burnJobId(w), job, offline, failures);
        if (!worker->start()) {
            delete worker;
            connection_.setWorkerDone(w, true);
            Log::the().log(1, emptyString + "worker " + connection_.burnJobId(w) + " not started");
            continue;
        }
        started++;
    }
    for (int w = 0; w < workers_; w++) {
        while (!connection_.workerDone(w)) {
            offline.deliver(connection_);
            try {
                // A line that ends the wait at once (a cancel, the end of the client's
                // data) must not make this a busy loop while the workers finish writing.
                if (connection_.wasCancelled(1)) sleepSeconds(1);
            } catch (const Exception& e) {
                // The client cannot be reached any more; the workers must not outlive
                // this wait, so they are cancelled and awaited.
                Log::the().log(3, emptyString + "parallel copies: " + e.getMessage());
                connection_.requestCancel();
                connection_.setQuiet();
                sleepSeconds(1);
            }
        }
    }
    offline.deliver(connection_);
    connection_.setWritersInUse(1);
    connection_.clearCancelRequested();
    if (started == 0) throw Exception("no worker could be started");
}
