/*
 * Builds one text page of counters and gauges by appending to a single string, metric by metric. A
 * Family writes the heading lines when it is constructed and a value line for each sample() call;
 * single() does both for a metric with one value. text() asks its sources for their numbers at
 * each call, so the page is a series of separate reads and not one consistent picture. The limits
 * are read from the configuration first, so an error there is thrown before any text is built.
 */
#include "status/Metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "spool/JobCounters.h"
#include "spool/Store.h"

namespace {

constexpr const char* kVersion = "2.8.1.90.47";
constexpr const char* kEdition = "Pro";

// The writer states in the order of their numbers, as label values.
constexpr std::array<const char*, 8> kStates{"free",    "reserved", "blanking",  "creating_image",
                                             "writing", "fixating", "verifying", "reading"};

// One metric: its HELP and TYPE lines, then its samples.
class Family {
  public:
    // The heading goes out at once, so a family's samples have to be finished before the next
    // Family starts on the same string. name is kept as a view; the callers pass literals.
    Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_(name) {
        fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                       type);
    }
    // labels: the text inside the braces, empty for none.
    void sample(int64_t value, std::string_view labels = {}) {
        // Doubled braces print as one in the format string: the labels state="free" and the value
        // 2 give name{state="free"} 2. Labels are not escaped here.
        if (labels.empty())
            fmt::format_to(std::back_inserter(out_), "{} {}\n", name_, value);
        else
            fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name_, labels, value);
    }

  private:
    std::string& out_;
    std::string_view name_;
};

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help,
            int64_t value) {
    Family(out, name, type, help).sample(value);
}

}  // namespace

// startTime_ calls the member clock_, because the parameter has been moved from by then; clock_
// therefore has to stay declared before startTime_.
Metrics::Metrics(const Config& config, Sources sources, Clock clock)
    : config_(config),
      sources_(std::move(sources)),
      clock_(std::move(clock)),
      startTime_(clock_()) {}

std::string Metrics::text() const {
    const int maxSessions = config_.getActiveInt("maxOpenSessions");
    const int maxConnections = config_.getActiveInt("maxOpenConnections");
    const time_t now = clock_();
    std::string out;

    Family(out, "vizurarod_build_info", "gauge", "The version of the running service.")
        .sample(1, fmt::format("version=\"{}\",edition=\"{}\"", kVersion, kEdition));
    single(out, "vizurarod_start_time_seconds", "gauge",
           "When the service started, in seconds since the Unix epoch.", startTime_);
    // A clock set back to before the start gives 0 and not a negative uptime.
    single(out, "vizurarod_uptime_seconds", "gauge", "Seconds since the service started.",
           std::max<int64_t>(0, now - startTime_));

    const JobCounters::Snapshot jobs = sources_.jobs.snapshot();
    Family jobsFamily(out, "vizurarod_jobs_total", "counter",
                      "Burn and copy jobs that ended since start, by kind, medium and result.");
    // Every combination gets a line, also at 0, so a series exists before its first job ends.
    for (size_t k = 0; k < JobCounters::kKinds.size(); k++)
        for (size_t m = 0; m < JobCounters::kMedia.size(); m++)
            for (size_t r = 0; r < JobCounters::kResults.size(); r++)
                jobsFamily.sample(
                    jobs.jobs[k][m][r],
                    fmt::format("kind=\"{}\",medium=\"{}\",result=\"{}\"", JobCounters::kKinds[k],
                                JobCounters::kMedia[m], JobCounters::kResults[r]));
    single(out, "vizurarod_written_bytes_total", "counter",
           "Bytes written to media by the jobs that ended since start.", jobs.bytesWritten);
    single(out, "vizurarod_discs_written_total", "counter",
           "Discs written successfully since start.", jobs.discsWritten);
    single(out, "vizurarod_verify_failures_total", "counter",
           "Jobs that failed while verifying the written medium, since start.",
           jobs.verifyFailures);
    single(out, "vizurarod_login_failures_total", "counter",
           "Failed logins of command sessions since start.", sources_.loginFailures());

    std::array<int64_t, kStates.size()> byState{};
    // The shared pointer keeps this set of queues alive to the end of the call, even when a reload
    // puts another one in force.
    const std::shared_ptr<const WriterQueues> queues = sources_.queues();
    const int writers = std::clamp(config_.writersFound, 0, WriterSlot::kSlots);
    std::vector<size_t> waiting;
    for (int i = 0; i < writers; i++) {
        // The state number indexes byState and later kStates; a number past the table is not
        // counted, as it would write out of bounds.
        const auto state = static_cast<size_t>(WriterSlot::at(i).view().state);
        if (state < byState.size()) byState[state]++;
        waiting.push_back(queues->idsOf(i).size());
    }
    Family writersFamily(out, "vizurarod_writers", "gauge", "Writers by what they are doing.");
    for (size_t s = 0; s < kStates.size(); s++)
        writersFamily.sample(byState[s], fmt::format("state=\"{}\"", kStates[s]));
    Family queueFamily(out, "vizurarod_queue_length", "gauge",
                       "Jobs in each writer's waiting line, the running one included.");
    // The loop above added one entry per writer in order, so i is the writer's index.
    for (size_t i = 0; i < waiting.size(); i++)
        queueFamily.sample(static_cast<int64_t>(waiting[i]), fmt::format("writer=\"{}\"", i));

    if (Store* store = sources_.store) {
        // The line holds open sessions as well as waiting clients: 7 numbers with 5 open give 2
        // waiting. The two counts are read at different moments, so the difference is kept from
        // falling below 0.
        const int open = store->openSessions();
        single(out, "vizurarod_spool_projects", "gauge", "Projects in the spool directory.",
               store->sessionsTotal());
        single(out, "vizurarod_spool_used_bytes", "gauge", "Bytes used in the spool directory.",
               store->sizeInKBytes() * 1024);
        single(out, "vizurarod_spool_limit_bytes", "gauge", "Bytes the spool directory may hold.",
               store->maxSizeInKBytes() * 1024);
        single(out, "vizurarod_sessions_open", "gauge", "Open spool sessions.", open);
        single(out, "vizurarod_sessions_waiting", "gauge", "Clients waiting for a spool session.",
               std::max(0, store->waitingLine().size() - open));
    }
    single(out, "vizurarod_sessions_max", "gauge", "Spool sessions that may be open at once.",
           maxSessions);
    single(out, "vizurarod_connections_open", "gauge", "Open command connections.",
           sources_.openConnections());
    single(out, "vizurarod_connections_max", "gauge",
           "Command connections that may be open at once.", maxConnections);
    return out;
}
