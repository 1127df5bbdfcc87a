// Design notes: the states of a job and what each transition owes.
//
//   ordered        the command handler checked the session and the options
//                     ("--reserveWriterOffline" has answered and made the session quiet:
//                     the order is offline from here on, and a failure on its way to a
//                     writer is recorded without one, as nobody hears it).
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
//                     sends 401 and ends the job (offline, a failed medium wait is
//                     recorded too); a cancelled one gives its copy back.
//                  -> failover (failoverRetries > 0, no writer chosen): a copy that failed
//                     once its tool ran, not cancelled and not for the session, is put up
//                     for another writer and the job goes on with fresh copies until its
//                     writer is suspect; a job left with such a copy that no other job
//                     took takes it itself on another writer. The client hears
//                     "copies N of M" before the final reply.
//   done           the final reply; then the lease and the membership clean up.
#include "jobs/BurnJobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "base/Exception.h"
#include "base/Mutex.h"
#include "config/Config.h"
#include "drivers/CdrecordDriver.h"
#include "drivers/MediaReader.h"
#include "drivers/Mkisofs.h"
#include "jobs/CopyJob.h"
#include "jobs/DVDJobs.h"
#include "jobs/DiscCheck.h"
#include "jobs/ImageDownload.h"
#include "jobs/JobRun.h"
#include "jobs/JobSteps.h"
#include "jobs/ParallelCopies.h"
#include "jobs/ReaderDrive.h"
#include "jobs/SessionEvents.h"
#include "log/Log.h"
#include "protocol/JobConnection.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"
#include "spool/SessionDigests.h"
#include "spool/SpoolFiles.h"
#include "spool/SpoolSession.h"

namespace {

// The tracks of the session in number order.
std::vector<String> tracksOf(SpoolSession& session) {
    std::vector<String> tracks;
    for (std::optional<String> track = session.rewind(); track; track = session.nextTrack())
        tracks.push_back(*track);
    return tracks;
}

// A copy of an order: a fresh one, or a failed one taken again on another writer.
struct Copy {
    int attempt = 0;           // 0 for the first try
    std::vector<int> triedOn;  // the writers it failed on
};

// One order of "burnSession": the copies it still owes and the project it burns.
struct BurnOrder {
    time_t jobStart = 0;
    int copiesRequested = 1;
    int copiesLeft VZ_GUARDED_BY(copiesLock()) = 1;
    int copiesDone VZ_GUARDED_BY(copiesLock()) = 0;
    std::vector<String> tracks;
    ProjectKind kind = ProjectKind::kData;
    String medium;
    int speed = 0;
    // How often a copy that failed for its writer or medium is taken again on another
    // writer; 0 ends the job at the first failure.
    int retries = 0;
    std::deque<Copy> retried VZ_GUARDED_BY(copiesLock());
    String lastFailure VZ_GUARDED_BY(copiesLock());  // of a copy that failed last

    void noteFailure(const String& text) {
        MutexLock hold(copiesLock());
        lastFailure = text;
    }
    String lastFailureText() {
        MutexLock hold(copiesLock());
        return lastFailure;
    }

    // A copy for writer: a retried one not tried there yet first, else a fresh one.
    std::optional<Copy> takeCopy(int writer) {
        MutexLock hold(copiesLock());
        for (auto it = retried.begin(); it != retried.end(); ++it) {
            if (std::find(it->triedOn.begin(), it->triedOn.end(), writer) != it->triedOn.end())
                continue;
            Copy copy = std::move(*it);
            retried.erase(it);
            return copy;
        }
        if (copiesLeft <= 0) return std::nullopt;
        copiesLeft--;
        return Copy{};
    }
    // A cancelled copy is owed again as it was.
    void giveBack(Copy copy) {
        MutexLock hold(copiesLock());
        if (copy.triedOn.empty())
            copiesLeft++;
        else
            retried.push_front(std::move(copy));
    }
    // Puts a copy that failed on writer up to be taken again on another writer; false when
    // it has had its tries or no other writer can take it.
    bool retry(Copy copy, int writer) {
        copy.triedOn.push_back(writer);
        if (copy.attempt >= retries ||
            WriterQueues::the()->preferred(medium, speed, copy.triedOn).empty())
            return false;
        copy.attempt++;
        MutexLock hold(copiesLock());
        retried.push_back(std::move(copy));
        return true;
    }
    // The writers of a retried copy that no worker took: the caller, which cannot take it
    // on its writer, takes it again elsewhere.
    std::optional<std::vector<int>> waitingRetry() {
        MutexLock hold(copiesLock());
        if (retried.empty()) return std::nullopt;
        return retried.front().triedOn;
    }
    // Counts a finished copy; its number, counted from 1.
    int finishCopy() {
        MutexLock hold(copiesLock());
        return ++copiesDone;
    }
    // The copies finished so far.
    int copiesFinished() {
        MutexLock hold(copiesLock());
        return copiesDone;
    }
};

// The sectors of the disc's image: as the reader measures them, else as the medium check found.
int discSectors(MediaReader& reader, const WriterSlot& slot) {
    int sectors = reader.readcd(0, 0);
    if (sectors <= 0) sectors = slot.medium.imageExtents;
    if (sectors <= 0) throw Exception("No ISO 9660 image");
    return sectors;
}

// Reads the disc in the job's writer and compares it with the manifest on it; a numbered
// line names each file that differs from it or is missing.
DiscCheckResult checkAgainstManifest(Job& job, const String& manifestName) {
    JobConnection& connection = job.connection();
    WriterSlot& slot = job.slot();
    slot.state = SlotState::kReading;
    MediaReader reader = job.reader();
    const int sectors = discSectors(reader, slot);
    connection.message("HINT", "reading disc");
    DiscImageCheck check(manifestName.str());
    reader.readcd(0, sectors, [&check](const char* sector) { check.sector(sector); });
    DiscCheckResult result = check.finish();
    int number = 0;
    for (const DiscProblem& problem : result.problems) {
        const bool missing = problem.kind == DiscProblem::Kind::kMissing;
        connection.numbered(missing ? 721 : 720,
                            emptyString + ++number + ". " + (missing ? "missing: " : "differs: ") +
                                problem.name.c_str(),
                            3);
    }
    slot.secondPercent = 100;
    slot.state = SlotState::kReserved;
    return result;
}

String mismatchText(const DiscCheckResult& result) {
    return emptyString + static_cast<int>(result.problems.size()) + " of " +
           static_cast<int>(result.files) + " files do not match the disc's manifest";
}

// Failures that say the session cannot be burnt as it is, on any writer.
bool sessionCannotBeBurnt(const String& text) {
    return text.contains("may not fit") || text.contains("empty session") ||
           text.contains("no open session") || text.contains("too large") ||
           text.contains("too big");
}

// toolStarted is set once cdrecord runs: a failure from there on is the writer's or the
// medium's, one before it (the image) the session's.
void writeCD(Job& job, BurnOrder& order, const BurnOptions& options, bool& toolStarted) {
    JobConnection& connection = job.connection();
    WriterSlot& slot = job.slot();
    if (options.blankTOC) {
        // Once the medium is touched the copy is finished whether the client stays or not.
        connection.carryOnWithoutClient();
        connection.message("HINT", "blanking TOC");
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
    if (order.kind == ProjectKind::kData) {
        const MkisofsRequest request =
            mkisofsRequestFor(connection, job.config(), order.tracks.front(), order.jobStart);
        builder.emplace(job.config(), job.events(), request, &slot, job.toolLogName());
        connection.message("HINT", "making image");
        builder->runMkisofs();
        slot.state = SlotState::kReserved;
        connection.message("HINT", "image ready");
        write.source = CdrecordWrite::Source::kSession;
        write.onTheFly = builder->imageToStdout();
        write.imageExtents = slot.medium.imageExtents;
        write.imageFile = job.device().imageFile;
    } else {
        write.source = order.kind == ProjectKind::kAudio ? CdrecordWrite::Source::kAudio
                                                         : CdrecordWrite::Source::kImage;
        write.tracks = order.tracks;
        write.trackInfo = options.trackInformation != 0;
    }

    connection.carryOnWithoutClient();
    connection.message("HINT", "cdrecord started");
    CdrecordDriver::FeederStart feeder;
    if (builder && write.onTheFly) {
        feeder = [&builder]() {
            std::unique_ptr<Process> mkisofs = builder->newProcess();
            builder->startMkisofs(*mkisofs);
            return mkisofs;
        };
    }
    const bool closeBefore = write.closeDisc;
    toolStarted = true;
    job.driver().run_cdrecord(write, feeder);
    if (write.closeDisc && !closeBefore) {
        // The retry wrote the disc closed; the order keeps that choice.
        connection.withOptions([](BurnOptions& order) { order.closeCD = 1; });
    }
    slot.state = SlotState::kReserved;
}

// The verify of a copy with the connection's reload-before-verify flag, which the verify
// sets again (also when it fails).
void verifyWithReloadFlag(Job& job, const VerifyRequest& request, TrayOfJob& tray) {
    JobConnection& connection = job.connection();
    bool reload = connection.reloadBeforeVerify();
    try {
        job.reader().verify(request, tray, reload);
    } catch (...) {
        connection.setReloadBeforeVerify(reload);
        throw;
    }
    connection.setReloadBeforeVerify(reload);
}

// Burns copies of the order on the job's writer while there are copies it may take. Without
// retries the first failure ends the job; with them a failure of the writer or the medium
// puts the copy up for another writer and the job goes on, until its writer is suspect.
void burnCopies(Job& job, BurnOrder& order, History& history) {
    JobConnection& connection = job.connection();
    while (std::optional<Copy> copy = order.takeCopy(job.writer())) {
        // The next copy's medium is not touched yet: a client gone meanwhile cancels it.
        connection.carryOnWithoutClient(false);
        String kind = historyKindOf(order.kind);
        bool waited = false, toolStarted = false;
        try {
            job.waitForMedium();
            waited = true;
            const BurnOptions options = job.options();
            // Whether the image went to the start of the disc, where the reader looks for
            // the file system: growisofs appends unless the disc is blank or made new, an
            // image for a CD appends when it was given the next writable address.
            bool fromStart =
                job.slot().medium.blankState == 1 || options.blankTOC != 0 || options.format != 0;
            const char* program = "cdrecord";
            if (job.slot().medium.mediumType().startsWith("DVD")) {
                program = "growisofs";
                kind += "D";
                connection.carryOnWithoutClient();
                toolStarted = true;
                connection.writeDVD();
            } else {
                writeCD(job, order, options, toolStarted);
                fromStart = job.slot().medium.nextWritableAddress <= 0;
            }
            if (options.verify) {
                VerifyRequest request;
                request.laserOff = options.laserOff != 0;
                request.fromSession = true;
                request.source = order.tracks.front();
                // The disc's root holds the manifest beside the session's files.
                if (options.checksums && order.kind == ProjectKind::kData) {
                    const String track = order.tracks.front();
                    const String session = parentPath(track);
                    request.source =
                        String(makeVerifyView(session.str(), track.str(),
                                              joinPath(session, String(kManifestDirectory)).str()));
                }
                TrayOfJob tray(job.driver());
                verifyWithReloadFlag(job, request, tray);
                job.slot().state = SlotState::kReserved;
                if (options.checksums && order.kind == ProjectKind::kData) {
                    if (fromStart) {
                        const DiscCheckResult check =
                            checkAgainstManifest(job, job.config().getActiveValue("checksumsFile"));
                        if (!check.problems.empty()) throw Exception(mismatchText(check));
                    } else {
                        connection.message("HINT", "manifest not checked on an appended disc");
                    }
                }
            }
            job.slot().noteWrite(true);
            recordHistory(history, job, order.jobStart, kind, "OK");
            job.ejectWhenDone();
            const int copy = order.finishCopy();
            if (order.copiesRequested == 1) {
                Log::the().log(3, emptyString + program + " success");
            } else {
                connection.numbered(101, emptyString + program + " success (copy " + copy + ")", 3);
            }
        } catch (const Exception& e) {
            const String text = e.getMessage();
            const bool cancelled = text.contains("cancelled") || connection.cancelRequested();
            const bool writerFault = toolStarted && !cancelled && !sessionCannotBeBurnt(text);
            if (writerFault) job.slot().noteWrite(false);
            order.noteFailure(text);
            const bool retried =
                order.retries > 0 && writerFault && order.retry(*copy, job.writer());
            // Offline, a failed wait for the medium is recorded too: nobody hears it.
            if (waited || connection.isQuiet()) {
                if (waited) {
                    try {
                        connection.readTOC();
                    } catch (const Exception& ignored) {
                        Log::the().log(
                            5, emptyString + "readTOC after failure: " + ignored.getMessage());
                    }
                }
                recordHistory(history, job, order.jobStart, kind,
                              retried ? text + " (retried on another writer)" : text);
                Log::the().logError(text.cstr());
                connection.numbered(401, text, 3);
            }
            if (text.contains("cancelled")) order.giveBack(std::move(*copy));
            if (order.retries == 0 || !writerFault) throw;
            // The failed disc makes room for the next one.
            try {
                job.driver().eject();
            } catch (const Exception& ignored) {
                Log::the().log(5, emptyString + "eject after failure: " + ignored.getMessage());
            }
            // A suspect writer is left to the others while there are healthy ones.
            const std::vector<int> healthy =
                WriterQueues::the()->preferred(order.medium, order.speed);
            if (std::find(healthy.begin(), healthy.end(), job.writer()) == healthy.end()) return;
        }
    }
}

// Joins the queues, reserves a writer and runs work on it; the lease and the membership
// clean up in this order however work ends.
template <class Work>
void onReservedWriter(JobConnection& connection, Config& config, int32_t id, const String& medium,
                      int speed, bool ejectAtEnd, Work&& work,
                      const std::vector<int>& excluded = {}) {
    QueueMembership membership(id, connection.optionsSnapshot().writer, medium, speed, excluded);
    int writer = connection.reserveDevice(id);
    std::optional<Job> job;
    try {
        job.emplace(connection, config, writer);
    } catch (...) {
        WriterSlot::at(writer).release();
        throw;
    }
    WriterLease lease(*job, ejectAtEnd);
    job->slot().startTime = time(nullptr);
    work(*job);
}

}  // namespace

void BurnJobs::burnSession(JobConnection& connection) {
    BurnOrder order;
    order.jobStart = time(nullptr);
    const BurnOptions options = connection.optionsSnapshot();
    order.copiesRequested = std::max(1, options.copies);
    {
        MutexLock hold(copiesLock());
        order.copiesLeft = order.copiesRequested;
    }

    // An order answered offline before it held a writer is recorded when it fails on the
    // way there; once it holds one, burnCopies records every copy.
    auto recordOffline = [&](const Exception& e) {
        if (connection.isQuiet())
            recordFailureWithoutWriter(history_, connection, order.jobStart,
                                       historyKindOf(order.kind), e.getMessage());
    };
    const String& medium = options.medium;
    try {
        SpoolSession* session = connection.session();
        if (!session) throw Exception("no open session");
        order.tracks = tracksOf(*session);
        if (order.tracks.empty()) throw Exception("empty session");
        order.kind = projectKindOf(order.tracks.front().str());
        if (medium.equals("DVD-RW") || medium.equals("DVD+RW") || medium.equals("DVD-R") ||
            medium.equals("DVD+R"))
            connection.checkDVDSize();
    } catch (const Exception& e) {
        recordOffline(e);
        throw;
    }

    order.medium = medium;
    order.speed = options.speed;
    // Only an order that lets the server choose its writer can move to another one.
    order.retries =
        options.writer.isEmpty() ? std::max(0, config_.getActiveInt("failoverRetries")) : 0;

    auto runJob = [&](int32_t id, const Job::OfflineReply* offline) {
        bool heldWriter = false;
        std::vector<int> excluded;
        try {
            for (;;) {
                onReservedWriter(
                    connection, config_, id, medium, options.speed, true,
                    [&](Job& job) {
                        heldWriter = true;
                        if (offline) job.setOfflineReply(*offline);
                        burnCopies(job, order, history_);
                        if (config_.removeSessions && !config_.imageOnTheFly &&
                            truncate(job.device().imageFile.cstr(), 0) != 0)
                            Log::the().log(5, "cannot truncate the image file");
                    },
                    excluded);
                // A retried copy that no other worker takes is this job's to take elsewhere.
                std::optional<std::vector<int>> waiting = order.waitingRetry();
                if (order.retries == 0 || !waiting) break;
                excluded = std::move(*waiting);
            }
        } catch (const Exception& e) {
            if (!heldWriter) recordOffline(e);
            throw;
        }
    };
    // With failover the client hears how many discs were made before the final reply.
    auto tellCopies = [&]() {
        if (order.retries > 0)
            connection.message("HINT", emptyString + "copies " + order.copiesFinished() + " of " +
                                           order.copiesRequested);
    };
    const std::vector<int> choice = WriterQueues::the()->preferred(medium, options.speed);
    const int matching = options.writer.isEmpty() ? static_cast<int>(choice.size()) : 1;
    const int workers = parallelWorkerCount(matching, order.copiesRequested);
    if (workers <= 1) {
        try {
            runJob(connection.burnJobId(), nullptr);
        } catch (const Exception&) {
            tellCopies();
            throw;
        }
        tellCopies();
        if (order.retries > 0 && order.copiesFinished() == 0)
            throw Exception(order.lastFailureText());
    } else {
        ParallelCopies parallel(connection, workers);
        parallel.run([&](int32_t id, const Job::OfflineReply& offline) { runJob(id, &offline); });
        tellCopies();
        // The 401 lines told of each failed copy; an order without a single copy failed.
        if (order.copiesFinished() == 0 && !parallel.lastFailure().empty())
            throw Exception(String(std::string_view(parallel.lastFailure())));
        if (order.copiesFinished() == 0 && order.retries > 0)
            throw Exception(order.lastFailureText());
    }
    connection.ok("cdrecord success");
}

void BurnJobs::blank(JobConnection& connection, const std::vector<std::string>& words) {
    const BurnOptions options = connection.optionsSnapshot();
    const char* mode = blankModeOf(words);
    onReservedWriter(connection, config_, connection.singleWriterJobId(), options.medium,
                     options.speed, true, [&](Job& job) {
                         job.waitForMedium();
                         job.reader().readATIP();
                         connection.readTOC();
                         connection.carryOnWithoutClient();
                         try {
                             connection.run_cdrecordBlank(mode);
                         } catch (const Exception& e) {
                             // The tool's own text ("incompatible format") does not say why.
                             const String type = job.slot().medium.mediumType();
                             const bool writeOnce =
                                 (type.equals("CD-R") && !job.slot().medium.erasable) ||
                                 type.equals("DVD-R") || type.equals("DVD+R") ||
                                 type.equals("DVD+R_DL");
                             if (!writeOnce) throw;
                             throw Exception(emptyString + "the medium is write-once (" + type +
                                             "): it cannot be blanked (" + e.getMessage() + ")");
                         }
                         job.slot().state = SlotState::kReserved;
                         connection.readTOC();
                         job.ejectWhenDone();
                     });
    Log::the().log(3, "cdrecord success");
    connection.ok("cdrecord success");
}

void BurnJobs::burnCopy(JobConnection& connection) {
    copyDisc(connection, config_, history_);
}

void BurnJobs::readImage(JobConnection& connection) {
    SpoolSession* session = connection.session();
    if (!session) throw Exception("no open session");
    onReservedWriter(connection, config_, connection.singleWriterJobId(), "CD", 1, false,
                     [&](Job& job) {
                         job.waitForMedium();
                         connection.readTOC();
                         connection.message("HINT", "readcd started");
                         WriterSlot& slot = job.slot();
                         slot.state = SlotState::kReading;
                         MediaReader reader = job.reader();
                         const int sectors = discSectors(reader, slot);
                         connection.message("HINT", "readcd started");
                         session->openTrackFile();
                         reader.readcd(0, sectors, [session](const char* sector) {
                             session->putFileContinue(sector, 2048);
                         });
                         session->putFileEnd(-1, 0);
                         slot.secondPercent = 100;
                         job.driver().eject();
                     });
    Log::the().log(3, "readcd success");
    connection.ok("readcd success");
}

void BurnJobs::checkDisc(JobConnection& connection) {
    const String manifestName = config_.getActiveValue("checksumsFile");
    DiscCheckResult result;
    onReservedWriter(connection, config_, connection.singleWriterJobId(), "CD", 1, false,
                     [&](Job& job) {
                         job.waitForMedium();
                         connection.readTOC();
                         result = checkAgainstManifest(job, manifestName);
                     });
    const String count = emptyString + static_cast<int>(result.files);
    Log::the().log(3, emptyString + "checkDisc: " + static_cast<int>(result.problems.size()) +
                          " problems in " + count + " files");
    if (!result.problems.empty()) throw Exception(mismatchText(result));
    connection.ok(emptyString + "disc matches its manifest: " + count + " files");
}

void BurnJobs::createImage(JobConnection& connection, const String& identifier,
                           const String& directory) {
    createISOImage(connection, config_, identifier, directory);
}

bool BurnJobs::isMediumOK(JobConnection& connection) {
    return acceptance_.isMediumOK(connection);
}

bool BurnJobs::isMediumBlankIfAsked(JobConnection& connection) {
    return acceptance_.isMediumBlankIfAsked(connection);
}

void BurnJobs::readTOC(JobConnection& connection) {
    WriterSlot& slot = mySlot();
    SessionEvents events(connection);
    MediaReader(config_, events, slot, String()).readTOC();
}

void BurnJobs::blankMedium(JobConnection& connection, const String& mode) {
    WriterSlot& slot = mySlot();
    // growisofs announces itself ("growisofs started"); only cdrecord's blank gets this.
    connection.message("HINT", "cdrecord started");
    SessionEvents events(connection);
    CdrecordDriver driver(events, slot.index(), config_);
    driver.run_cdrecordBlank(mode.cstr(), connection.optionsSnapshot().speed);
}

void BurnJobs::blankDVD(JobConnection& connection, const String& mode) {
    ::blankDVD(connection, config_, mode);
}

void BurnJobs::writeDVD(JobConnection& connection) {
    writeDVDSession(connection, config_);
}

String BurnJobs::decoratePreparer(JobConnection& connection, const String& userId) {
    return acceptance_.decoratePreparer(connection, userId);
}

namespace {

// The drive of the medium acceptance for one writer slot: the readers of the media, the
// cdrecord tray.
class AcceptanceDrive final : public MediumDrive {
  public:
    AcceptanceDrive(JobConnection& connection, Config& config, WriterSlot& slot)
        : events_(connection),
          driver_(events_, slot.index(), config),
          tray_(driver_),
          reader_(MediaReader(config, events_, slot, String()), tray_,
                  [this, &config, &slot] { ::readDVDMediaInfo(events_, config, slot); }) {}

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
      acceptance_(config, [&config](JobConnection& connection, WriterSlot& slot) {
          return std::unique_ptr<MediumDrive>(new AcceptanceDrive(connection, config, slot));
      }) {}
