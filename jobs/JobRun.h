// JobRun: the pieces every job on a reserved writer is made of, shared by the burn jobs,
// the disc copy and the workers of parallel copies.
//
// QueueMembership keeps a job's identifier in the writer queues from joining until the job
// ends; Job is one job on its reserved writer (the medium wait, the empty-drive check, the
// tray, the tool drivers); WriterLease ejects, restores the device mode and frees the slot
// when the job is done with the writer; recordHistory writes one history record per copy
// (recordFailureWithoutWriter one for an order that never got a writer).
//
// Threads: a Job, its lease and its membership belong to the thread that reserved the
// writer (the connection's thread or a worker); the connection they talk to is shared and
// outlives them. The config must outlive them too.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "base/String.h"
#include "drivers/CdrecordDriver.h"
#include "drivers/MediaReader.h"
#include "jobs/SessionEvents.h"

class Config;
class History;
class JobConnection;
class WriterQueues;
struct BurnOptions;
struct Device;

// The job's identifier in the writer queues from joining until the job ends: the line of
// the writer with the label writerLabel when it is not empty, else the lines of all writers
// for medium and speed (not those in excluded, and only the healthy ones when there are,
// WriterQueues::addForMedium). Leaves every line, also of a set that a reload put in place.
class QueueMembership {
  public:
    QueueMembership(int32_t id, const String& writerLabel, const String& medium, int speed,
                    const std::vector<int>& excluded = {});
    ~QueueMembership();
    QueueMembership(const QueueMembership&) = delete;
    QueueMembership& operator=(const QueueMembership&) = delete;

  private:
    int32_t id_;
    std::shared_ptr<WriterQueues> queues_;
};

// One job on its reserved writer: the medium wait, the tray and the tool runs.
class Job {
  public:
    // How the job tells the client that it goes on offline ("burning offline"): the
    // connection's own thread sends the final reply and goes quiet; a worker hands the
    // text to the connection's thread.
    using OfflineReply = std::function<void(const char* text)>;

    Job(JobConnection& connection, Config& config, int writer);

    JobConnection& connection() { return connection_; }
    Config& config() { return config_; }
    SessionEvents& events() { return events_; }
    CdrecordDriver& driver() { return driver_; }
    WriterSlot& slot();
    int writer() const { return writer_; }
    const Device& device() const;
    BurnOptions options() const;
    void setOfflineReply(OfflineReply reply) { offlineReply_ = std::move(reply); }

    // The next tool output file of the connection.
    String toolLogName();
    MediaReader reader();

    // True when the drive holds no medium; with openTray an empty closed drive is opened
    // so that the user can put one in.
    bool noDisc(bool openTray);
    void ejectWhenDone();
    void insertMediumMessage(const BurnOptions& options);
    // Waits until an acceptable medium is in the writer, until the slot's deadline, which
    // each wait sets anew to now + waitForCD minutes; throws "reservation cancelled" (also
    // when the order was cancelled as a whole, or the client left) or "reservation
    // timeout".
    void waitForMedium();

  private:
    JobConnection& connection_;
    Config& config_;
    int writer_;
    SessionEvents events_;
    CdrecordDriver driver_;
    OfflineReply offlineReply_;
};

// The reserved writer until the job ends: then the tray opens (when asked, ejectOnDone is
// set and a medium is in), the device gets its mode back and the slot is freed.
class WriterLease {
  public:
    WriterLease(Job& job, bool ejectAtEnd) : job_(job), ejectAtEnd_(ejectAtEnd) {}
    ~WriterLease();
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;

  private:
    Job& job_;
    bool ejectAtEnd_;
};

// Gives the writer's device its recorded mode back (not in simulation mode).
void restoreDeviceMode(const Config& config, const Device& device);

// The tray of a job's writer for the verifier.
class TrayOfJob final : public TrayControl {
  public:
    explicit TrayOfJob(CdrecordDriver& driver) : driver_(driver) {}
    void eject() override { driver_.eject(); }
    void load() override { driver_.load(); }

  private:
    CdrecordDriver& driver_;
};

// One record per finished or failed copy: the history files, the status rows and, for a
// failure, the mail. A history that cannot be written does not fail the job.
void recordHistory(History& history, Job& job, time_t jobStart, const String& kind,
                   const String& result);
// The record of an order that failed before it held a writer (in the queues, or before it
// joined them): an offline order leaves no other trace. No size, no writer time.
void recordFailureWithoutWriter(History& history, JobConnection& connection, time_t jobStart,
                                const String& kind, const String& result);

// The lock of every order's copies counter (parallel workers share an order's count).
Mutex& copiesLock();

void sleepSeconds(int seconds);
