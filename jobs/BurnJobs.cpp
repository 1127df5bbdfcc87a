// Design notes: the states of a job and what each transition owes.
//
//   ordered        the command handler checked the session and the options.
//                  -> queued: the job's identifier joins the writer queues (the chosen
//                     writer's, or every writer's for the medium and speed). From here on
//                     a QueueMembership leaves all queues when the job ends, however.
//   queued         -> reserved: reserveDevice hands over a writer (slot state 1, owner
//                     the job's thread). A cancel meanwhile ends the job ("waiting for
//                     writer cancelled"); nothing is reserved then. From here on a
//                     WriterLease ejects (burn and blank, when a medium is in and
//                     ejectOnDone is set), restores the device mode and frees the slot.
//   reserved       -> waiting for a medium: the tray opens (ejectOnReservation), the slot's
//                     medium information is reset, the user is asked for a medium and
//                     hears "writer reserved" (offline orders get their final reply here).
//   waiting        polls every 5 seconds: no medium, or a medium the check refused
//                     (which ejected it), keeps waiting. A cancel, a vanished client or
//                     the waitForCD deadline closes the tray and ends the job
//                     ("reservation cancelled", "reservation timeout").
//                  -> medium accepted: "CD detected".
//   accepted       -> activities (slot states 2 to 7: blanking, creating image, writing,
//                     fixating, verifying, reading) while the drivers run; each run is a
//                     Process that stops its child when it is destroyed, so a failure
//                     leaves no tool behind.
//                  -> copy done: history record "OK", eject; the next copy waits for a
//                     medium again. A failed copy reads the TOC, records the failure,
//                     sends 401 and ends the job; a cancelled one gives its copy back.
//   done           the final reply; then the lease and the membership clean up.
#include "jobs/BurnJobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "config/Config.h"
#include "jobs/ImageDownload.h"
#include "jobs/InsertMedium.h"
#include "jobs/JobSteps.h"
#include "jobs/ReaderDrive.h"
#include "jobs/SessionEvents.h"
#include "protocol/Server.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "service/log/Log.h"
#include "spool/History.h"
#include "tools/drivers/CdrecordDriver.h"
#include "tools/drivers/MediaReader.h"
#include "tools/drivers/Mkisofs.h"

namespace {

constexpr int kMediumPollSeconds = 5;
constexpr int kNoDiscAttempts = 20;

// The copies of all orders are counted under one lock, as parallel workers share them.
std::mutex& copiesLock() {
    static std::mutex lock;
    return lock;
}

[[noreturn]] void unavailable(const char* what) {
    throw Exception(emptyString + what + " not available");
}

bool simulationMode(const Config& config) noexcept {
    try {
        return config.getActiveBoolean("simulation");
    } catch (...) {
        return false;
    }
}

void sleepSeconds(int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The job's identifier in the writer queues from joining until the job ends.
class QueueMembership {
  public:
    QueueMembership(int32_t id, const BurnOptions& options, const String& medium, int speed)
        : id_(id), queues_(WriterQueues::the()) {
        if (!options.writer.isEmpty())
            queues_->addForWriter(id, options.writer);
        else
            queues_->addForMedium(id, medium, speed);
    }
    ~QueueMembership() {
        queues_->remove(id_);
        // A reload may have replaced the set while the job waited.
        std::shared_ptr<WriterQueues> current = WriterQueues::the();
        if (current != queues_) current->remove(id_);
    }
    QueueMembership(const QueueMembership&) = delete;
    QueueMembership& operator=(const QueueMembership&) = delete;

  private:
    int32_t id_;
    std::shared_ptr<WriterQueues> queues_;
};

// One job on its reserved writer: the medium wait, the tray and the tool runs.
class Job {
  public:
    Job(Server& server, Config& config, int writer)
        : server_(server),
          config_(config),
          writer_(writer),
          events_(server),
          driver_(events_, writer, config) {
        driver_.setToolLog(toolLogName());
    }

    Server& server() { return server_; }
    Config& config() { return config_; }
    SessionEvents& events() { return events_; }
    CdrecordDriver& driver() { return driver_; }
    WriterSlot& slot() { return WriterSlot::at(writer_); }
    const Device& device() const { return config_.writers[writer_]; }
    BurnOptions options() const { return server_.optionsSnapshot(); }

    // The next tool output file of the connection.
    String toolLogName() {
        const String dir = config_.getActiveValue("logDir");
        return String(History::toolLogName(dir.view(), server_.userId().view(), server_.startTime(),
                                           server_.nextToolLogNumber()));
    }

    MediaReader reader() { return MediaReader(config_, events_, slot(), toolLogName()); }

    // True when the drive holds no medium; with openTray an empty closed drive is opened
    // so that the user can put one in.
    bool noDisc(bool openTray) {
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

    void ejectWhenDone() {
        if (config_.getActiveBoolean("ejectOnDone")) driver_.eject();
    }

    void insertMediumMessage(const BurnOptions& options) {
        InsertMediumValues values;
        values.medium = options.medium.isEmpty() ? String("CD-R") : options.medium;
        values.waitMinutes = config_.getActiveInt("waitForCD");
        values.writerNumber = device().no;
        values.writerName = device().description;
        values.clientId = server_.clientId();
        values.language = server_.language();
        for (const String& line : insertMediumLines(config_.insertMediumFile.str(), values))
            server_.message("INFO", line);
    }

    // Waits until an acceptable medium is in the writer; throws "reservation cancelled"
    // or "reservation timeout".
    void waitForMedium() {
        if (config_.getActiveBoolean("ejectOnReservation")) driver_.eject();
        slot().medium.reset();
        const time_t deadline = time(nullptr) + config_.getActiveInt("waitForCD") * 60;
        BurnOptions options = this->options();
        insertMediumMessage(options);
        const bool offline = options.burnOffline != 0;
        if (offline) {
            server_.ok("burning offline");
            server_.setQuiet();
        } else {
            server_.message("HINT", "writer reserved");
        }
        Log::the().log(2, emptyString + "writer reserved - waiting for " +
                              (options.medium.isEmpty() ? String("medium") : options.medium));

        bool cancelled = false, timedOut = false;
        for (;;) {
            if (!noDisc(true) && server_.isMediumOK()) break;
            if (offline) {
                sleepSeconds(kMediumPollSeconds);
                cancelled = server_.cancelRequested();
            } else {
                cancelled = server_.wasCancelled(kMediumPollSeconds);
            }
            timedOut = time(nullptr) > deadline;
            if (cancelled || timedOut) break;
        }
        if (cancelled || timedOut) {
            driver_.load();
            throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
        }
        server_.message("HINT", "CD detected");
    }

  private:
    Server& server_;
    Config& config_;
    int writer_;
    SessionEvents events_;
    CdrecordDriver driver_;
};

// The reserved writer until the job ends: then the tray opens (when asked and a medium is
// in), the device gets its mode back and the slot is freed.
class WriterLease {
  public:
    WriterLease(Job& job, bool ejectAtEnd) : job_(job), ejectAtEnd_(ejectAtEnd) {}
    ~WriterLease() {
        Config& config = job_.config();
        try {
            if (ejectAtEnd_ && config.getActiveBoolean("ejectOnDone") && !job_.noDisc(false))
                job_.driver().eject();
        } catch (const Exception& e) {
            Log::the().log(3, emptyString + "eject at the end of the job: " + e.getMessage());
        } catch (...) {
            Log::the().log(1, "eject at the end of the job failed");
        }
        const Device& device = job_.device();
        if (!simulationMode(config) && device.rawDeviceMode > 0 &&
            chmod(device.writerRawDevice.cstr(), static_cast<mode_t>(device.rawDeviceMode)) != 0)
            Log::the().log(3, emptyString + "cannot restore the mode of " + device.writerRawDevice);
        job_.slot().release();
    }
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;

  private:
    Job& job_;
    bool ejectAtEnd_;
};

// One record per finished or failed copy: the history files, the status rows and, for a
// failure, the mail. A history that cannot be written does not fail the job.
void recordHistory(History& history, Job& job, time_t jobStart, const String& kind,
                   const String& result) {
    Server& server = job.server();
    HistoryRecord record;
    record.now = time(nullptr);
    record.userId = server.userId().str();
    record.connectionStart = server.startTime();
    record.sinceStamp = server.sessionOpenedAt();
    record.jobStart = jobStart;
    record.takeSlot(job.slot());
    record.kind = kind.str();
    record.result = result.str();
    const BurnOptions options = server.optionsSnapshot();
    record.project = {options.projectFrom.str(), options.projectTo.str(),
                      options.projectLabel.str(), options.projectContents.str()};
    record.clientUserName = server.clientUserName().str();
    record.peerName = server.peerName().str();
    try {
        history.record(record);
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "Server::recordHistory: " + e.getMessage());
    }
}

// The tracks of the session in number order.
std::vector<String> tracksOf(SpoolSession& session) {
    std::vector<String> tracks;
    for (std::optional<String> track = session.rewind(); track; track = session.nextTrack())
        tracks.push_back(*track);
    return tracks;
}

// One order of "burnSession": the copies it still owes and the project it burns.
struct BurnOrder {
    time_t jobStart = 0;
    int copiesRequested = 1;
    int copiesLeft = 1;  // under copiesLock()
    int copiesDone = 0;
    std::vector<String> tracks;
    String kind;

    bool takeCopy() {
        std::lock_guard<std::mutex> hold(copiesLock());
        if (copiesLeft <= 0) return false;
        copiesLeft--;
        return true;
    }
    void giveBack() {
        std::lock_guard<std::mutex> hold(copiesLock());
        copiesLeft++;
    }
};

void writeCD(Job& job, BurnOrder& order, const BurnOptions& options) {
    Server& server = job.server();
    WriterSlot& slot = job.slot();
    if (options.blankTOC) {
        server.message("HINT", "blanking TOC");
        try {
            job.driver().run_cdrecordBlank("fast", options.speed);
        } catch (const Exception& e) {
            // A CD-R cannot be blanked; its TOC is simply written anew.
            if (slot.medium.erasable) throw;
            Log::the().log(3, emptyString + "blanking TOC: " + e.getMessage());
        }
        slot.state = SlotState::kReserved;
    }

    CdrecordWrite write;
    write.speed = options.speed;
    write.overburn = options.overburn != 0;
    write.dao = options.DAO != 0;
    write.laserOff = options.laserOff != 0;
    write.closeDisc = options.closeCD != 0;
    std::optional<ImageBuilder> builder;
    if (order.kind.equals("S")) {
        const MkisofsRequest request =
            mkisofsRequestFor(server, order.tracks.front(), order.jobStart);
        builder.emplace(job.config(), job.events(), request, &slot, job.toolLogName());
        server.message("HINT", "making image");
        builder->runMkisofs();
        slot.state = SlotState::kReserved;
        server.message("HINT", "image ready");
        write.source = CdrecordWrite::Source::kSession;
        write.onTheFly = builder->imageToStdout();
        write.imageExtents = slot.medium.imageExtents;
        write.imageFile = job.device().imageFile;
    } else {
        write.source =
            order.kind.equals("A") ? CdrecordWrite::Source::kAudio : CdrecordWrite::Source::kImage;
        write.tracks = order.tracks;
        write.trackInfo = options.trackInformation != 0;
    }

    server.message("HINT", "cdrecord started");
    CdrecordDriver::FeederStart feeder;
    if (builder && write.onTheFly) {
        feeder = [&builder]() {
            std::unique_ptr<Process> mkisofs = builder->newProcess();
            builder->startMkisofs(*mkisofs);
            return mkisofs;
        };
    }
    const bool closeBefore = write.closeDisc;
    job.driver().run_cdrecord(write, feeder);
    if (write.closeDisc && !closeBefore) {
        // The retry wrote the disc closed; the order keeps that choice.
        std::lock_guard<std::mutex> hold(server.optionsLock());
        server.options().closeCD = 1;
    }
    slot.state = SlotState::kReserved;
}

class TrayOfJob final : public TrayControl {
  public:
    explicit TrayOfJob(CdrecordDriver& driver) : driver_(driver) {}
    void eject() override { driver_.eject(); }
    void load() override { driver_.load(); }

  private:
    CdrecordDriver& driver_;
};

void burnCopies(Job& job, BurnOrder& order, History& history) {
    Server& server = job.server();
    while (order.takeCopy()) {
        String kind = order.kind;
        bool waited = false;
        try {
            job.waitForMedium();
            waited = true;
            const BurnOptions options = job.options();
            const char* program = "cdrecord";
            if (job.slot().medium.mediumType().startsWith("DVD")) {
                program = "growisofs";
                kind += "D";
                server.writeDVD();
            } else {
                writeCD(job, order, options);
            }
            if (options.verify) {
                VerifyRequest request;
                request.laserOff = options.laserOff != 0;
                request.fromSession = true;
                request.source = order.tracks.front();
                TrayOfJob tray(job.driver());
                job.reader().verify(request, tray, server.reloadBeforeVerify());
                job.slot().state = SlotState::kReserved;
            }
            recordHistory(history, job, order.jobStart, kind, "OK");
            job.ejectWhenDone();
            order.copiesDone++;
            if (order.copiesRequested == 1) {
                Log::the().log(3, emptyString + program + " success");
            } else {
                server.numbered(
                    101, emptyString + program + " success (copy " + order.copiesDone + ")", 3);
            }
        } catch (const Exception& e) {
            const String text = e.getMessage();
            if (waited) {
                try {
                    server.readTOC();
                } catch (const Exception& ignored) {
                    Log::the().log(5,
                                   emptyString + "readTOC after failure: " + ignored.getMessage());
                }
                recordHistory(history, job, order.jobStart, kind, text);
                Log::the().logError(text.cstr());
                server.numbered(401, text, 3);
            }
            if (text.contains("cancelled")) order.giveBack();
            throw;
        }
    }
}

// Joins the queues, reserves a writer and runs work on it; the lease and the membership
// clean up in this order however work ends.
template <class Work>
void onReservedWriter(Server& server, Config& config, int32_t id, const String& medium, int speed,
                      bool ejectAtEnd, Work&& work) {
    QueueMembership membership(id, server.optionsSnapshot(), medium, speed);
    int writer = server.reserveDevice(id);
    std::optional<Job> job;
    try {
        job.emplace(server, config, writer);
    } catch (...) {
        WriterSlot::at(writer).release();
        throw;
    }
    WriterLease lease(*job, ejectAtEnd);
    job->slot().startTime = time(nullptr);
    work(*job);
}

}  // namespace

void BurnJobs::burnSession(Server& server) {
    BurnOrder order;
    order.jobStart = time(nullptr);
    const BurnOptions options = server.optionsSnapshot();
    order.copiesRequested = std::max(1, options.copies);
    order.copiesLeft = order.copiesRequested;

    SpoolSession* session = server.session();
    if (!session) throw Exception("no open session");
    order.tracks = tracksOf(*session);
    if (order.tracks.empty()) throw Exception("empty session");
    order.kind = projectKindOf(order.tracks.front().str());

    const String& medium = options.medium;
    if (medium.equals("DVD-RW") || medium.equals("DVD+RW") || medium.equals("DVD-R") ||
        medium.equals("DVD+R"))
        server.checkDVDSize();

    onReservedWriter(server, config_, server.burnJobId(), medium, options.speed, true,
                     [&](Job& job) {
                         burnCopies(job, order, history_);
                         if (config_.removeSessions && !config_.imageOnTheFly &&
                             truncate(job.device().imageFile.cstr(), 0) != 0)
                             Log::the().log(5, "cannot truncate the image file");
                     });
    server.ok("cdrecord success");
}

void BurnJobs::blank(Server& server, const std::vector<std::string>& words) {
    const BurnOptions options = server.optionsSnapshot();
    const char* mode = blankModeOf(words);
    onReservedWriter(server, config_, server.singleWriterJobId(), options.medium, options.speed,
                     true, [&](Job& job) {
                         job.waitForMedium();
                         job.reader().readATIP();
                         server.readTOC();
                         server.message("HINT", "cdrecord started");
                         server.run_cdrecordBlank(mode);
                         job.slot().state = SlotState::kReserved;
                         server.readTOC();
                         job.ejectWhenDone();
                     });
    Log::the().log(3, "cdrecord success");
    server.ok("cdrecord success");
}

void BurnJobs::burnCopy(Server&) {
    unavailable("burnCopy");
}

void BurnJobs::readImage(Server& server) {
    SpoolSession* session = server.session();
    if (!session) throw Exception("no open session");
    onReservedWriter(server, config_, server.singleWriterJobId(), "CD", 1, false, [&](Job& job) {
        job.waitForMedium();
        server.readTOC();
        server.message("HINT", "readcd started");
        WriterSlot& slot = job.slot();
        slot.state = SlotState::kReading;
        MediaReader reader = job.reader();
        int sectors = reader.readcd(0, 0);
        if (sectors <= 0) sectors = slot.medium.imageExtents;
        if (sectors <= 0) throw Exception("No ISO 9660 image");
        server.message("HINT", "readcd started");
        session->openTrackFile();
        reader.readcd(0, sectors,
                      [session](const char* sector) { session->putFileContinue(sector, 2048); });
        session->putFileEnd(-1, 0);
        slot.secondPercent = 100;
        job.driver().eject();
    });
    Log::the().log(3, "readcd success");
    server.ok("readcd success");
}

void BurnJobs::createImage(Server& server, const String& identifier, const String& directory) {
    createISOImage(server, identifier, directory);
}

bool BurnJobs::isMediumOK(Server& server, bool full) {
    return acceptance_.isMediumOK(server, full);
}

void BurnJobs::readTOC(Server& server, bool) {
    WriterSlot& slot = mySlot();
    SessionEvents events(server);
    MediaReader(config_, events, slot, String()).readTOC();
}

void BurnJobs::blankMedium(Server& server, const String& mode, bool dvd) {
    WriterSlot& slot = mySlot();
    if (dvd && slot.medium.mediumType().startsWith("DVD")) unavailable("DVD blanking");
    SessionEvents events(server);
    CdrecordDriver driver(events, slot.index(), config_);
    driver.run_cdrecordBlank(mode.cstr(), server.optionsSnapshot().speed);
}

void BurnJobs::writeDVD(Server&) {
    unavailable("DVD writing");
}

String BurnJobs::decoratePreparer(Server& server, const String& userId) {
    return acceptance_.decoratePreparer(server, userId);
}

namespace {

// The drive of the medium acceptance for one writer slot: the readers of the media, the
// cdrecord tray.
class AcceptanceDrive final : public MediumDrive {
  public:
    AcceptanceDrive(Server& server, Config& config, WriterSlot& slot)
        : events_(server),
          driver_(events_, slot.index(), config),
          tray_(driver_),
          // DVD media information has no reader yet: the medium type stays what the TOC
          // and the drive told.
          reader_(MediaReader(config, events_, slot, String()), tray_, [] {}) {}

    void readDVDMediaInfo() override { reader_.readDVDMediaInfo(); }
    void readTOC() override { reader_.readTOC(); }
    void readISOHeader() override { reader_.readISOHeader(); }
    void eject() override { reader_.eject(); }

  private:
    SessionEvents events_;
    CdrecordDriver driver_;
    TrayOfJob tray_;
    ReaderDrive reader_;
};

}  // namespace

BurnJobs::BurnJobs(Config& config, History& history)
    : config_(config),
      history_(history),
      acceptance_(config, [&config](Server& server, WriterSlot& slot) {
          return std::unique_ptr<MediumDrive>(new AcceptanceDrive(server, config, slot));
      }) {}
