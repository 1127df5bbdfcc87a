// Design notes: the states of a copy order and what each transition owes.
//
//   ordered        -> source queued: the negated identifier joins the queues of every writer
//                     that reads CDs. A SourceHold frees the source slot (and restores its
//                     device mode) however the order ends; a QueueMembership leaves the
//                     queues.
//   source queued  -> source reserved (slot 1): the owner thread is cleared, the tray opens
//                     so that the user can put the master in. From here on a failure opens
//                     the source tray again (without checks) before the writers are freed.
//                  -> target queued, -> target reserved (slot 1, owner this thread): a
//                     WriterLease frees it at the end; the user is asked for the master.
//   per copy       waiting for a blank in the target (medium wait, "CD detected");
//                     -> blanking (target 2, with "setBlankTOC") -> writing (target 4, source
//                     7 reading) -> fixating (target 5, cdrecord) -> verifying (target 6,
//                     with "setVerify"; a cdrdao copy only when the master's first track is
//                     data) -> both back to reserved; history "OK", the target ejected.
//                  A DVD in the target: growisofs writes (target 4 -> 5, source 7) and the
//                     optional verify follows; no blanking, no cdrdao.
//                  A failure in a copy reads the target's TOC, records the failure in the
//                     history, opens the target's tray when a medium is in and the source's,
//                     and ends the order.
//   done           the source tray opens; "OK cdrecord success"; then both slots are freed
//                     and both identifiers leave the queues.
#include "jobs/CopyJob.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/Cdrdao.h"
#include "drivers/CdrecordDriver.h"
#include "jobs/DVDJobs.h"
#include "jobs/JobRun.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"

namespace {

// The source writer from its reservation until the order ends.
class SourceHold {
  public:
    SourceHold(JobConnection& connection, Config& config, int writer)
        : config_(config), writer_(writer), events_(connection), driver_(events_, writer, config) {}
    ~SourceHold() {
        restoreDeviceMode(config_, config_.writers[writer_]);
        slot().release();
    }
    SourceHold(const SourceHold&) = delete;
    SourceHold& operator=(const SourceHold&) = delete;

    WriterSlot& slot() { return WriterSlot::at(writer_); }
    int writer() const { return writer_; }
    const Device& device() const { return config_.writers[writer_]; }
    void eject() { driver_.ejectWithoutChecks(); }

  private:
    Config& config_;
    int writer_;
    SessionEvents events_;
    CdrecordDriver driver_;
};

// Lines carry the target's writer number while the order holds two writers.
class TwoWriters {
  public:
    explicit TwoWriters(JobConnection& connection) : connection_(connection) {
        connection_.setWritersInUse(2);
    }
    ~TwoWriters() { connection_.setWritersInUse(1); }
    TwoWriters(const TwoWriters&) = delete;
    TwoWriters& operator=(const TwoWriters&) = delete;

  private:
    JobConnection& connection_;
};

void verifyAgainstMaster(Job& job, const SourceHold& source, const BurnOptions& options) {
    VerifyRequest request;
    request.laserOff = options.laserOff != 0;
    request.fromSession = false;
    request.source = source.device().writerRawDevice;
    TrayOfJob tray(job.driver());
    bool reloadBeforeVerify = true;
    job.reader().verify(request, tray, reloadBeforeVerify);
    job.slot().state = SlotState::kReserved;
}

// What copied a disc and the project kind its history line records.
struct CopyDone {
    const char* program;
    const char* kind;
};

// growisofs reads the master straight from the source device onto the DVD in the target.
CopyDone copyOntoDVD(Job& job, SourceHold& source, Config& config, const BurnOptions& options) {
    const char* program = "growisofs";
    job.connection().carryOnWithoutClient();
    job.connection().message("HINT", "cdrecord started");
    source.slot().state = SlotState::kReading;
    Log::the().log(5, emptyString + "Choosing command... " + program);
    GrowisofsWrite write;
    write.mode = GrowisofsWrite::Mode::kCopy;
    write.sourceRawDevice = source.device().writerRawDevice;
    write.sourceSlot = &source.slot();
    writeDVD(job.connection(), config, std::move(write));
    source.slot().state = SlotState::kReserved;
    job.slot().state = SlotState::kReserved;
    if (options.verify) verifyAgainstMaster(job, source, options);
    return {program, "CD"};
}

// One copy onto the medium waiting in the target.
CopyDone copyOnce(Job& job, SourceHold& source, Config& config, const BurnOptions& options) {
    JobConnection& connection = job.connection();
    WriterSlot& target = job.slot();
    if (target.medium.mediumType().startsWith("DVD"))
        return copyOntoDVD(job, source, config, options);
    connection.carryOnWithoutClient();
    if (options.blankTOC) {
        connection.message("HINT", "blanking TOC");
        job.driver().run_cdrecordBlank("fast", options.speed);
        target.state = SlotState::kReserved;
    }
    connection.message("HINT", "cdrecord started");
    source.slot().state = SlotState::kReading;
    const char* program = "cdrecord";
    if (config.getActiveBoolean("cdrdao")) {
        program = "cdrdao";
        CdrdaoCopy copy;
        copy.sourceWriter = source.writer();
        copy.targetWriter = job.writer();
        copy.speed = options.speed;
        copy.laserOff = options.laserOff != 0;
        run_cdrdaoCopy(copy, job.events(), job.toolLogName(), config);
        source.slot().state = SlotState::kReserved;
        target.state = SlotState::kReserved;
        if (options.verify && target.medium.dataTrack) verifyAgainstMaster(job, source, options);
    } else {
        CdrecordWrite write;
        write.source = CdrecordWrite::Source::kCopy;
        write.copySource = source.device().writerRawDevice;
        write.speed = options.speed;
        write.laserOff = options.laserOff != 0;
        write.closeDisc = options.closeCD != 0;
        job.driver().run_cdrecordCopy(write, source.slot());
        source.slot().state = SlotState::kReserved;
        target.state = SlotState::kReserved;
        if (options.verify) verifyAgainstMaster(job, source, options);
    }
    return {program, "C"};
}

void copyAll(Job& job, SourceHold& source, Config& config, History& history, time_t jobStart,
             int copies) {
    JobConnection& connection = job.connection();
    const Device& master = source.device();
    connection.message("INFO", emptyString + "Please insert the master CD into the drive No. " +
                                   master.no + " (" + master.description + ")!");
    for (int copy = 1; copy <= copies; copy++) {
        String kind = "C";
        connection.clearCancelRequested();
        try {
            job.waitForMedium();
            Log::the().log(5, "Choosing command...");
            const BurnOptions options = job.options();
            const CopyDone copied = copyOnce(job, source, config, options);
            kind = copied.kind;
            recordHistory(history, job, jobStart, kind, "OK");
            job.driver().eject();
            String done = emptyString + copied.program + " success";
            if (copies > 1) done += emptyString + " (copy " + copy + ")";
            Log::the().log(3, done);
        } catch (const Exception& e) {
            source.slot().state = SlotState::kReserved;
            try {
                connection.readTOC();
            } catch (const Exception& ignored) {
                Log::the().log(5, emptyString + "readTOC after failure: " + ignored.getMessage());
            }
            recordHistory(history, job, jobStart, kind, e.getMessage());
            Log::the().logError(e.getMessage().cstr());
            try {
                if (!job.noDisc(false)) job.driver().eject();
            } catch (const Exception& ignored) {
                Log::the().log(3, emptyString + "eject after failure: " + ignored.getMessage());
            }
            throw;
        }
    }
}

// The order up to its final reply, holding both writers.
void copyOrder(JobConnection& connection, Config& config, History& history) {
    const time_t jobStart = time(nullptr);
    const BurnOptions options = connection.optionsSnapshot();
    const int copies = std::max(1, options.copies);
    TwoWriters twoWriters(connection);

    QueueMembership sourceQueues(connection.copySourceJobId(), String(), "CD", 1);
    const int sourceWriter = connection.reserveDevice(connection.copySourceJobId());
    std::optional<SourceHold> source;
    try {
        source.emplace(connection, config, sourceWriter);
    } catch (...) {
        WriterSlot::at(sourceWriter).release();
        throw;
    }
    source->slot().clearOwner();
    try {
        source->eject();
        QueueMembership targetQueues(connection.singleWriterJobId(), options.writer, options.medium,
                                     options.speed);
        const int targetWriter = connection.reserveDevice(connection.singleWriterJobId());
        std::optional<Job> job;
        try {
            job.emplace(connection, config, targetWriter);
        } catch (...) {
            WriterSlot::at(targetWriter).release();
            throw;
        }
        WriterLease lease(*job, false);
        job->slot().startTime = time(nullptr);
        copyAll(*job, *source, config, history, jobStart, copies);
    } catch (...) {
        source->eject();
        throw;
    }
    source->eject();
}

}  // namespace

void copyDisc(JobConnection& connection, Config& config, History& history) {
    // The writers are free and the lines carry no writer number again when the order
    // answers (also with its failure, which the command loop sends).
    copyOrder(connection, config, history);
    connection.ok("cdrecord success");
}
