// Status: the process-wide status object behind the status page, the about page and
// "/status.json" (web/StatusTables.h), built once by the server-wide start-up.
//
// It owns nothing it shows: the history rows and totals are the ring that History keeps
// (filled from "sessions" at start-up and by every recorded job), the connection count
// comes from the command sessions, the spool figures from the store, the writers from the
// configuration's writer table, their slots and their waiting lines (the writer queues in
// force, asked for at every call: a reload makes them anew). The store may be absent
// (null): its cells then read "?". The metrics text is its Metrics object's
// (status/Metrics.h), fed by the job counters of History and the failed logins.
//
// Texts that come from outside (user and host names, results, project texts, drive
// identifications, tool versions) are HTML-escaped in the tables, so a client cannot put
// markup or translation markers into the page; the "<i18n>" markers of the tables are the
// object's own.
//
// Configuration read at every call: showUsers, askForProjectInfo (Boolean), historyLength,
// maxOpenSessions, maxOpenConnections (Integer); a missing or mistyped item raises the
// Config's error to the caller. The writer table is read without a lock (it changes only
// during a reload, while no command session is open); slots are read as views.
//
// Threads: every builder may run on any number of connection threads at once; the object
// has no state of its own after construction.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "status/Metrics.h"
#include "web/StatusTables.h"

class Config;
class History;
class HistoryRing;
class JobCounters;
class Store;
class WriterQueues;

class Status final : public StatusTables {
  public:
    using Clock = std::function<time_t()>;
    // The writer queues in force (never null).
    using Queues = std::function<std::shared_ptr<const WriterQueues>()>;

    // config, history, jobs and store (when not null) must outlive the object. queues gives
    // the writers' waiting lines; openConnections tells the number of live command sessions,
    // loginFailures the failed logins since start; clock the current time (the deadlines of
    // reserved writers, the uptime counted from construction).
    Status(
        const Config& config, const HistoryRing& history, const JobCounters& jobs, Store* store,
        Queues queues, std::function<int()> openConnections, std::function<int64_t()> loginFailures,
        Clock clock = [] { return time(nullptr); });

    // The service's object: the history's ring and job counters, the live command sessions
    // and failed logins of the protocol layer.
    static Status forService(const Config& config, const History& history, Store& store,
                             Queues queues);

    String connects() override;
    String sessions() override;
    String statistics() override;
    String store() override;
    String writers() override;
    String about() override;
    String statusJson() override;
    String metrics() override;

    // The time left until deadline as HH:MM:SS (the hours of a day), 00:00:00 once passed.
    static std::string timeLeft(time_t deadline, time_t now);

  private:
    const Config& config_;
    const HistoryRing& history_;
    Store* store_;
    Queues queues_;
    std::function<int()> openConnections_;
    Clock clock_;
    Metrics metrics_;
};
