// CdrecordDriver: the runs of cdrecord that a job makes on its writer.
//
// Writing (run_cdrecord with its retries, run_cdrecord2 for one attempt), blanking, the
// tray (eject, load), the drive inquiry and the recovery of a wedged SCSI bus. Each run is
// one Cdrecord; the driver reports to the job through DriverEvents and keeps the writer
// slot (the job's own, WriterSlot::at(writer)) up to date: state, start time, percent and
// second percent, and the medium information that the parser fills.
//
// Design notes, the slot during a write:
//   kReserved -> kWriting   run_cdrecord2 starts (percent 100, second percent 0);
//   kWriting  -> kFixating  at "Fixating..." (percent 100, second percent 0, hint
//                           "fixating"); the second percent then follows the fixation
//                           estimate once a second until "Fixating time:" sets 100;
//   back to the caller      who sets kReserved or kFree. Blanking sets kBlanking.
// A failed attempt leaves the state as it was when cdrecord stopped; the Cdrecord's
// destructor has stopped the child.
//
// Errors are thrown as Exception: "cdrecord timeout" (no output for writeTimeout seconds,
// or fixationTimeout silent seconds while fixating), the first failing command's sense
// text or "unknown cdrecord error" after a failed run, the parser's texts, and "Cannot
// open tray " + kTrayHelp from eject().
//
// Threads: one driver belongs to the job's thread; it owns nothing but its runs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/String.h"
#include "config/Config.h"
#include "drivers/Cdrecord.h"
#include "drivers/DriverEvents.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

// What a write puts on the medium and how: the options of the burn and the tracks of
// the session. cdrecordWriteArgs() turns it into cdrecord's arguments.
struct CdrecordWrite {
    enum class Source {
        kAudio,    // the tracks are WAV files: an audio CD
        kImage,    // the tracks are ISO images, written as they are
        kSession,  // a data session made by mkisofs: on the fly or into imageFile
        kCopy,     // the data track of the master in another writer, read from its device
    };
    Source source = Source::kImage;
    std::vector<String> tracks;  // kAudio, kImage: the track paths in order
    bool trackInfo = false;      // kAudio: track information files were added
    bool onTheFly = false;       // kSession: mkisofs feeds standard input
    int imageExtents = 0;        // kSession on the fly: the image size measured before
    String imageFile;            // kSession otherwise: the writer's image file
    String copySource;           // kCopy: the source writer's raw device

    int speed = 0;           // "setSpeed"; 0 = the drive's choice
    bool overburn = false;   // "setOverburn"
    bool dao = false;        // "setDAO"
    bool laserOff = false;   // "setLaserOff"
    bool closeDisc = false;  // "setCloseCD": no "-multi"
};

// The arguments of a write after "dev=", in cdrecord's order: cdrecordArgs; the
// overburn arguments or "-tao" (not for a copy); burnfree; "-dummy"; gracetime; "-multi";
// speed; "-v"; the tracks (a copy: "-isosize" and the source device). driveBurnFree: the drive
// lists BURNFREE (the slot's medium information).
std::vector<String> cdrecordWriteArgs(const CdrecordWrite& request, bool driveBurnFree,
                                      const Config& config);

class CdrecordDriver {
  public:
    // Starts the program that feeds a write on the fly (mkisofs, in error-only mode so
    // that its standard output is the image) and returns it running.
    using FeederStart = std::function<std::unique_ptr<Process>()>;

    // The help page named by the tray message.
    static constexpr const char* kTrayHelp = "http://www.vizurarod.example/help/tray.html";

    // The limits of the runs; tests shorten them.
    struct Limits {
        int writeTimeout = 3600;    // seconds without output while writing
        int fixationTimeout = 600;  // silent seconds while fixating
        int ioctlTolerated = 10;    // lost-device lines before resetSCSI
        int resetInquiries = 30;    // inquiries while the device is missing after a reset
    };

    CdrecordDriver(DriverEvents& events, int writer, const Config& config);

    void setLimits(const Limits& limits) { limits_ = limits; }
    // Where the output lines of the runs are copied (the connection's sub-process log);
    // empty: through the log.
    void setToolLog(const String& path) { toolLog_ = path; }

    // The write with its retries: a "power calibration area error" is retried twice,
    // each time after the medium was ejected and loaded again; "restartWithoutMulti"
    // once, with closeDisc set in the request (which the caller keeps).
    void run_cdrecord(CdrecordWrite& request, const FeederStart& feeder = {});
    // One write attempt; feeder must be given for a session on the fly.
    void run_cdrecord2(const CdrecordWrite& request, const FeederStart& feeder = {});
    // A copy of the master's data track (request.source kCopy); the progress also shows
    // in the source writer's slot. Throws as run_cdrecord2.
    void run_cdrecordCopy(const CdrecordWrite& request, WriterSlot& source);
    // Blanks a rewritable medium with the mode ("fast", "all", "session", ...).
    void run_cdrecordBlank(const char* mode, int speed);

    // The drive inquiry ("-inq", "-V") run to completion; its queries tell whether a
    // medium is in, the tray is open, the device is missing, the drive becomes ready.
    std::unique_ptr<Cdrecord> inquiry();
    // Opens the tray unless the inquiry finds it open; "Cannot open tray ..." on failure.
    void eject();
    // "-eject"; failures are ignored.
    void ejectWithoutChecks();
    // "-load": closes the tray.
    void load();
    // The root helper's "resetSCSI" for a writer on scd0, then inquiries until the device
    // is back (at most resetInquiries, one second apart). Nothing for other writers.
    void resetSCSI();

    WriterSlot& slot() const { return WriterSlot::at(writer_); }

  private:
    void write(const CdrecordWrite& request, const FeederStart& feeder, const char* logText);
    std::unique_ptr<Cdrecord> newRun(MediumInfo* medium) const;
    void giveRealTimePriority(const Process& feeder) const;
    // One cdrecord line of a write: shown to the client, then its effect on the slot.
    // False when reading must stop.
    bool onWriteLine(Cdrecord& cdrecord, const char* line);
    void onFixationSilence(const Cdrecord& cdrecord, int silentSeconds);
    [[noreturn]] void failed(const Cdrecord& cdrecord) const;

    DriverEvents& events_;
    int writer_;
    const Config& config_;
    Limits limits_;
    String toolLog_;
    int ioctlLines_ = 0;
    WriterSlot* mirror_ = nullptr;  // a copy's source slot, shown with the target's progress
};
