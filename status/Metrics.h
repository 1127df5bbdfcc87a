// Metrics: the text of "/metrics", the service's counters and gauges in the Prometheus text
// exposition format, version 0.0.4 (web/MetricsPage.h serves it).
//
// Counters (since the service started): the jobs by kind, medium and result, the bytes
// written, the discs written and the verify failures (spool/JobCounters.h), and the failed
// logins of the command sessions. Gauges: the writers by state, the jobs in each writer's
// waiting line (the running one included: it keeps its place until it ends), the spool's
// projects, bytes used and limit, the open and waiting sessions and their limit, the open
// connections and their limit, the start time and uptime, and the build information. Every
// label value is one of the service's own fixed words or a writer's index: no user, host,
// session or project name, path or password is ever part of the text.
//
// The writers are read as the status page reads them (the writer table without a lock, the
// slots as views, the process-wide writer queues); the store may be null (its lines are then
// left out). Configuration read at every text(): maxOpenSessions, maxOpenConnections
// (Integer); a missing or mistyped item raises the Config's error to the caller.
//
// Threads: text() may run on any number of connection threads at once; the object keeps no
// state of its own after construction.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

class Config;
class JobCounters;
class Store;
class WriterQueues;

class Metrics {
  public:
    using Clock = std::function<time_t()>;

    // The sources the page reads; jobs and store (when not null) must outlive the object.
    struct Sources {
        const JobCounters& jobs;
        Store* store;
        // The writer queues in force (a reload makes them anew).
        std::function<std::shared_ptr<const WriterQueues>()> queues;
        std::function<int()> openConnections;
        std::function<int64_t()> loginFailures;
    };

    // The start time is the clock's time at construction.
    Metrics(const Config& config, Sources sources, Clock clock);

    std::string text() const;

  private:
    const Config& config_;
    Sources sources_;
    Clock clock_;
    const time_t startTime_;
};
