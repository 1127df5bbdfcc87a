/*
 * Carries a job through its time on one writer: joining the queues, waiting for a medium, and
 * giving the writer back with a history record. waitForMedium() alternates noDisc(), which
 * questions the drive through driver_, with a pause that also looks for a cancel, and leaves by an
 * exception on cancel or timeout. The destructors of QueueMembership and WriterLease do the
 * cleanup, so it also happens when such an exception unwinds the job. The slot is shared state
 * that belongs to the job only until the lease releases it.
 */
#include "jobs/JobRun.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "config/Config.h"
#include "jobs/InsertMedium.h"
#include "jobs/JobSteps.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"

namespace {

// Pause between two looks at the drive, and so also about how long a cancel can go unnoticed
// during the pause of a quiet session.
constexpr int kMediumPollSeconds = 5;
constexpr int kNoDiscAttempts = 20;

// Must not throw, because restoreDeviceMode() runs inside the destructor of WriterLease. A setting
// that cannot be read counts as no simulation, so the mode is still restored.
bool simulationMode(const Config& config) noexcept {
    try {
        return config.getActiveBoolean("simulation");
    } catch (...) {
        return false;
    }
}

}  // namespace

Mutex& copiesLock() {
    // Created at the first call, which C++ makes safe between threads, so there is no dependence
    // on the start order of other globals.
    static Mutex lock;
    return lock;
}

void sleepSeconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Keeps a shared pointer to the set it joined, so that the destructor leaves that very set even
// when WriterQueues::the() has since come to return another.
QueueMembership::QueueMembership(int32_t id, const String& writerLabel, const String& medium,
                                 int speed, const std::vector<int>& excluded)
    : id_(id), queues_(WriterQueues::the()) {
    if (!writerLabel.isEmpty())
        queues_->addForWriter(id, writerLabel);
    else
        queues_->addForMedium(id, medium, speed, excluded);
}

QueueMembership::~QueueMembership() {
    queues_->remove(id_);
    // A reload may have replaced the set while the job waited.
    std::shared_ptr<WriterQueues> current = WriterQueues::the();
    // The comparison spares a second removal when the set is still the same.
    if (current != queues_) current->remove(id_);
}

// The order of the members matters: driver_ is built from events_, so events_ has to be declared
// before it. The default offline reply captures the connection by reference, which holds because
// the connection outlives the job.
Job::Job(JobConnection& connection, Config& config, int writer)
    : connection_(connection),
      config_(config),
      writer_(writer),
      events_(connection),
      driver_(events_, writer, config),
      offlineReply_([&connection](const char* text) { connection.okThenQuiet(text); }) {
    driver_.setToolLog(toolLogName());
}

WriterSlot& Job::slot() {
    return WriterSlot::at(writer_);
}

// writer_ is an index, used for config_.writers here and for WriterSlot::at() in slot(); the
// number shown to the user is the separate field no.
const Device& Job::device() const {
    return config_.writers[writer_];
}

BurnOptions Job::options() const {
    return connection_.optionsSnapshot();
}

// Takes a new number from the connection at each call, so call it once per file wanted: the
// constructor takes one for driver_, and each reader() takes another.
String Job::toolLogName() {
    const String dir = config_.getActiveValue("logDir");
    const JobOrigin origin = connection_.origin();
    return String(History::toolLogName(dir.view(), origin.userId.view(), origin.connectionStart,
                                       connection_.nextToolLogNumber()));
}

MediaReader Job::reader() {
    return MediaReader(config_, events_, slot(), toolLogName());
}

// Runs a fresh inquiry in each round and lets noDiscStep() choose what follows from the facts, the
// round's number and openTray. Only kMedium and kNoMedium end the loop early; the other steps act
// on the drive or wait, and then ask again. A drive that gives no clear answer in 20 rounds counts
// as empty. If each round chose the two-second wait, the waits alone would take 40 seconds.
bool Job::noDisc(bool openTray) {
    Log& log = Log::the();
    for (int attempt = 1; attempt <= kNoDiscAttempts; attempt++) {
        std::unique_ptr<Cdrecord> inquiry = driver_.inquiry();
        InquiryFacts facts;
        facts.ranOK = inquiry->getResult() == 0;
        facts.noSuchDevice = inquiry->noSuchDevice();
        facts.unitReady = inquiry->testUnitReadyCompleted();
        facts.emptyAndClosed = inquiry->noMedium() && inquiry->trayClosedEmpty();
        facts.becomingReady = inquiry->becomingReady();
        NoDiscStep step = noDiscStep(facts, attempt, openTray);
        switch (step) {
            case NoDiscStep::kMedium:
                log.debugLog("Server::noDisc()", "1 %d", 0);
                return false;
            case NoDiscStep::kNoMedium:
                log.debugLog("Server::noDisc()", "1 %d", 1);
                return true;
            case NoDiscStep::kResetAndEject:
                log.debugLog("Server::noDisc()", "%s", "2");
                driver_.resetSCSI();
                driver_.ejectWithoutChecks();
                break;
            case NoDiscStep::kWaitOneSecond:
                log.debugLog("Server::noDisc()", "%s", "3");
                sleepSeconds(1);
                break;
            case NoDiscStep::kEjectAndRetry:
                log.debugLog("Server::noDisc()", "%s", "4");
                driver_.ejectWithoutChecks();
                break;
            case NoDiscStep::kWaitTwoSeconds:
                log.debugLog("Server::noDisc()", "%s", "5");
                sleepSeconds(2);
                break;
        }
    }
    return true;
}

void Job::ejectWhenDone() {
    if (config_.getActiveBoolean("ejectOnDone")) driver_.eject();
}

void Job::insertMediumMessage(const BurnOptions& options) {
    InsertMediumValues values;
    // An order that names no medium asks the user for a CD-R.
    values.medium = options.medium.isEmpty() ? String("CD-R") : options.medium;
    values.waitMinutes = config_.getActiveInt("waitForCD");
    values.writerNumber = device().no;
    values.writerName = device().description;
    const JobOrigin origin = connection_.origin();
    values.clientId = origin.clientId;
    values.language = origin.language;
    for (const String& line : insertMediumLines(config_.insertMediumFile.str(), values))
        connection_.message("INFO", line);
}

// The tray is opened first if configured, then the slot is prepared, the user is asked, and the
// drive is polled. Returning normally means that a medium was found and isMediumOK() accepted it.
void Job::waitForMedium() {
    if (config_.getActiveBoolean("ejectOnReservation")) driver_.eject();
    slot().medium.reset();
    // Every wait (each copy of an order) has its own deadline; the status pages show it.
    const time_t deadline = time(nullptr) + config_.getActiveInt("waitForCD") * 60;
    slot().deadline.store(deadline);
    BurnOptions options = this->options();
    insertMediumMessage(options);
    const bool offline = options.burnOffline == BurnOffline::kOffline;
    if (offline) {
        // A session that is quiet already (an order answered before it was queued)
        // hears nothing more.
        if (!connection_.isQuiet()) offlineReply_("burning offline");
    } else {
        connection_.message("HINT", "writer reserved");
    }
    Log::the().log(2, emptyString + "writer reserved - waiting for " +
                          (options.medium.isEmpty() ? String("medium") : options.medium));

    bool cancelled = false, timedOut = false;
    for (;;) {
        // isMediumOK() is asked only once the drive holds something. A medium it turns down does
        // not end the wait, so the user can still exchange it.
        if (!noDisc(true) && connection_.isMediumOK()) break;
        // A quiet client's line is not read, so the job sleeps and looks at the cancel flag.
        // Otherwise wasCancelled() is given the same five seconds for the line. offline is tested
        // as well because a worker's reply is only handed over, and the connection may not be
        // quiet yet.
        if (offline || connection_.isQuiet()) {
            sleepSeconds(kMediumPollSeconds);
            cancelled = connection_.cancelRequested();
        } else {
            // A cancel of the whole order (read by the connection's thread while workers
            // wait) counts as well as one addressed to this writer.
            cancelled =
                connection_.wasCancelled(kMediumPollSeconds) || connection_.cancelRequested();
        }
        // Looked at only after a drive check and a pause, so the timeout can come some seconds
        // late. With waitForCD at 10 the deadline is now + 600, and that second itself is still in
        // time.
        timedOut = time(nullptr) > deadline;
        if (cancelled || timedOut) break;
    }
    if (cancelled || timedOut) {
        // The wait may have left the tray open, so it is closed before the job gives up. When both
        // reasons hold, the cancel is the one reported.
        driver_.load();
        throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
    }
    connection_.message("HINT", "CD detected");
}

void restoreDeviceMode(const Config& config, const Device& device) {
    // chmod stands last so that it runs only outside simulation and with a recorded mode above 0.
    // A failure is only logged, as the job's result does not depend on it.
    if (!simulationMode(config) && device.rawDeviceMode > 0 &&
        chmod(device.writerRawDevice.cstr(), static_cast<mode_t>(device.rawDeviceMode)) != 0)
        Log::the().log(3, emptyString + "cannot restore the mode of " + device.writerRawDevice);
}

// An exception leaving a destructor would end the process, so whatever the eject throws is caught
// and logged. The slot is released last: once it is free another job may reserve the writer, and
// the tray and the device mode must not change under that job.
WriterLease::~WriterLease() {
    Config& config = job_.config();
    try {
        // noDisc() comes last because it questions the drive; the two cheap tests can spare that.
        if (ejectAtEnd_ && config.getActiveBoolean("ejectOnDone") && !job_.noDisc(false))
            job_.driver().eject();
    } catch (const Exception& e) {
        Log::the().log(3, emptyString + "eject at the end of the job: " + e.getMessage());
    } catch (...) {
        Log::the().log(1, "eject at the end of the job failed");
    }
    restoreDeviceMode(config, job_.device());
    job_.slot().release();
}

namespace {

void writeRecord(History& history, JobConnection& connection, time_t jobStart,
                 const WriterSlot* slot, const String& kind, const String& result) {
    HistoryRecord record;
    record.now = time(nullptr);
    const JobOrigin origin = connection.origin();
    record.userId = origin.userId.str();
    record.connectionStart = origin.connectionStart;
    record.sinceStamp = origin.sessionOpened;
    record.jobStart = jobStart;
    // Copies from the live slot, so recordHistory() has to be called while the job's lease still
    // holds the writer.
    if (slot) record.takeSlot(*slot);
    record.kind = kind.str();
    record.result = result.str();
    const BurnOptions options = connection.optionsSnapshot();
    record.project = {options.projectFrom.str(), options.projectTo.str(),
                      options.projectLabel.str(), options.projectContents.str()};
    record.clientUserName = origin.clientUserName.str();
    record.peerName = origin.peerName.str();
    record.loggedIn = origin.loggedIn;
    try {
        history.record(record);
    } catch (const Exception& e) {
        // The burn is over by now, so a failed record is logged and the caller goes on.
        Log::the().log(1, emptyString + "Server::recordHistory: " + e.getMessage());
    }
}

}  // namespace

void recordHistory(History& history, Job& job, time_t jobStart, const String& kind,
                   const String& result) {
    writeRecord(history, job.connection(), jobStart, &job.slot(), kind, result);
}

void recordFailureWithoutWriter(History& history, JobConnection& connection, time_t jobStart,
                                const String& kind, const String& result) {
    // The null slot leaves the fields that takeSlot() would fill at their defaults.
    writeRecord(history, connection, jobStart, nullptr, kind, result);
}
