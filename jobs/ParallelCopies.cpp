#include "jobs/ParallelCopies.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "base/Exception.h"
#include "base/Thread.h"
#include "protocol/Server.h"
#include "scheduling/JobId.h"
#include "service/log/Log.h"

namespace {

// The offline reply of a worker, waiting for the connection's thread to send it.
class OfflineHandOver {
  public:
    void post(const char* text) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!posted_) text_ = text;
        posted_ = true;
    }
    // Sends a posted reply once and makes the session quiet.
    void deliver(Server& server) {
        std::string text;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!posted_ || sent_) return;
            sent_ = true;
            text = text_;
        }
        server.ok(String(std::string_view(text)));
        server.setQuiet();
    }

  private:
    std::mutex lock_;
    bool posted_ = false;
    bool sent_ = false;
    std::string text_;
};

class Worker final : public Thread {
  public:
    Worker(Server& server, int32_t id, const ParallelCopies::WorkerJob& job,
           OfflineHandOver& offline)
        : server_(server), id_(id), job_(job), offline_(offline) {}

    void run() override {
        Log& log = Log::the();
        try {
            job_(id_, [this](const char* text) { offline_.post(text); });
        } catch (const Exception& e) {
            log.log(5, emptyString + "worker " + id_ + ": " + e.getMessage());
        } catch (const std::exception& e) {
            log.log(1, emptyString + "worker " + id_ + ": " + e.what());
        }
        log.log(5, emptyString + "worker " + id_ + " ready");
        // The last touch of the shared state: the connection may go on from here.
        server_.workerDone()[JobId::workerIndex(id_)].store(1);
    }

  private:
    Server& server_;
    int32_t id_;
    const ParallelCopies::WorkerJob& job_;
    OfflineHandOver& offline_;
};

}  // namespace

int parallelWorkerCount(int matchingWriters, int copiesLeft) {
    return std::max(0, std::min({matchingWriters, copiesLeft, Server::kMaxWorkers}));
}

ParallelCopies::ParallelCopies(Server& server, int workers)
    : server_(server), workers_(std::clamp(workers, 1, Server::kMaxWorkers)) {}

void ParallelCopies::run(const WorkerJob& job) {
    OfflineHandOver offline;
    std::atomic<uint8_t>* done = server_.workerDone();
    server_.clearCancelRequested();
    server_.setWritersInUse(workers_);
    int started = 0;
    for (int w = 0; w < workers_; w++) {
        done[w].store(0);
        auto* worker = new Worker(server_, server_.burnJobId(w), job, offline);
        if (!worker->start()) {
            delete worker;
            done[w].store(1);
            Log::the().log(1, emptyString + "worker " + server_.burnJobId(w) + " not started");
            continue;
        }
        started++;
    }
    for (int w = 0; w < workers_; w++) {
        while (!done[w].load()) {
            offline.deliver(server_);
            // A line that ends the wait at once (a cancel, the end of the client's data)
            // must not make this a busy loop while the workers finish their writes.
            if (server_.wasCancelled(1)) sleepSeconds(1);
        }
    }
    offline.deliver(server_);
    server_.setWritersInUse(1);
    server_.clearCancelRequested();
    if (started == 0) throw Exception("no worker could be started");
}
