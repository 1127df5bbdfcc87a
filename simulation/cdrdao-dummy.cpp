// cdrdao-dummy: cdrdao's "copy" (and "version", "scanbus") on the virtual drives.
//
// A copy takes the first session of the disc in the source drive, track by track, and
// writes it disc-at-once onto the blank CD in the target drive, which is closed
// afterwards ("--multi" leaves it appendable, "--simulate" writes nothing).
//
// A fault injected into the target drive with `simdrive fault` strikes the copy:
// slow-start (silent first), small-medium (the blank counts fewer sectors), pca (the power
// calibration fails) and write-error (the write fails after N MB); others wait for the
// programs they are meant for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/SimDrive.h"
#include "simulation/SimTool.h"

using namespace sim;

namespace {

const char* kVersion = "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n";

// Lists more commands than run() carries out; apart from "version", "scanbus" and "copy" they end
// in an error there.
const char* kUsage =
    "\nUsage: cdrdao <command> [options] [toc-file]\n"
    "command:\n"
    "  show-toc   - prints out toc and exits\n"
    "  toc-info   - prints out short toc-file summary\n"
    "  toc-size   - prints total number of blocks for toc\n"
    "  read-toc   - create toc file from audio CD\n"
    "  read-cd    - create toc and rip audio data from CD\n"
    "  read-cddb  - contact CDDB server and add data as CD-TEXT to toc-file\n"
    "  show-data  - prints out audio data and exits\n"
    "  read-test  - reads all audio files and exits\n"
    "  disk-info  - shows information about inserted medium\n"
    "  discid     - prints out CDDB information\n"
    "  msinfo     - shows multi session info, output is suited for scripts\n"
    "  drive-info - shows drive information\n"
    "  unlock     - unlock drive after failed writing\n"
    "  blank      - blank a CD-RW\n"
    "  scanbus    - scan for devices\n"
    "  simulate   - shortcut for 'write --simulate'\n"
    "  write      - writes CD\n"
    "  copy       - copies CD\n"
    "\n\n Try 'cdrdao <command> -h' to get a list of available options\n\n";

// The defaults stand for options not given: speed 0 selects the highest speed, and an empty device
// name makes copy() refuse to start.
struct Options {
    bool noPause = false;
    bool onTheFly = false;
    bool simulate = false;
    bool multi = false;
    bool overburn = false;
    bool eject = false;
    int speed = 0;
    std::string sourceDevice;
    std::string device;
    std::string sourceDriver = "generic-mmc";
    std::string driver = "generic-mmc";
};

// Where to find one track's bytes once the source drive's lock is gone. Data tracks share one
// image and need an offset; an audio track has its own file and starts at 0.
struct SourceTrack {
    Track track;
    std::string path;  // image file (data) or audio file
    off_t offset = 0;
};

// Drops driver options after a colon before comparing, so "generic-mmc-raw:0x10" counts as
// "generic-mmc-raw". Other names get the plain MMC text without an error.
std::string driverName(const std::string& driver) {
    std::string base = driver.substr(0, driver.find(':'));
    if (base == "generic-mmc-raw") return "Generic SCSI-3/MMC (raw writing) - Version 2.0";
    return "Generic SCSI-3/MMC - Version 2.0";
}

void printDrive(const std::string& device, const DriveConfig& c, const std::string& driver) {
    std::string vendor = c.vendor;
    // resize() both pads and cuts, which keeps the columns at 8 and 16 characters whatever the
    // configuration holds.
    vendor.resize(8, ' ');
    std::string model = c.model;
    model.resize(16, ' ');
    say(device + ": " + vendor + " " + model + " Rev: " + c.revision + "\n");
    say("Using driver: " + driverName(driver) + " (options 0x0000)\n\n");
}

// Time and sector number side by side: 4500 sectors print as "01:00:00(  4500)".
std::string position(int64_t sectors) {
    return msf(sectors) + fmt("(%6lld)", static_cast<long long>(sectors));
}

// The target drive's injected fault when it strikes a copy; it is cleared then.
struct Fault {
    std::string kind;
    int64_t number = -1;
    bool is(const char* name) const { return kind == name; }
    int64_t numberOr(int64_t fallback) const { return number >= 0 ? number : fallback; }
};

// Splits the stored text at the first blank, so "write-error 300" becomes kind "write-error" with
// number 300; without a blank the number stays -1. Kinds that do not concern a copy return before
// anything is changed and stay in the drive.
std::optional<Fault> takeFault(Drive& drive) {
    const std::string text = drive.config().fault;
    if (text.empty()) return std::nullopt;
    Fault fault;
    const size_t blank = text.find(' ');
    fault.kind = text.substr(0, blank);
    if (blank != std::string::npos) fault.number = std::atoll(text.c_str() + blank + 1);
    if (!fault.is("slow-start") && !fault.is("small-medium") && !fault.is("pca") &&
        !fault.is("write-error"))
        return std::nullopt;
    drive.config().fault.clear();
    // The number of a pca fault counts the copies it strikes. "pca 3" leaves "pca 2", then "pca
    // 1", and the third copy clears it.
    if (fault.is("pca") && fault.numberOr(1) > 1)
        drive.config().fault = "pca " + std::to_string(fault.numberOr(1) - 1);
    drive.save();
    return fault;
}

void senseReport(const char* cdb, const char* key, const char* code) {
    tell(std::string("ERROR: ") + cdb + "\nERROR: " + key + "\nERROR: " + code + "\n");
}

// Returns the exit code 1, so that callers can report the error and leave in one statement.
int openError(const std::string& device) {
    tell("ERROR: Unable to open SCSI device " + device +
         ": No such file or directory.\n"
         "ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, "
         "--device ATA:0,0,0 or --device /dev/cdrom\n"
         "ERROR: Cannot setup device " +
         device + ".\n");
    return 1;
}

// Runs the whole copy and returns the exit code. It collects the source's track list, checks the
// target, moves the data without the target's lock, then locks again to record the outcome.
// Returns before setBusy(true) need no cleanup, because the Drive destructors release the locks.
int copy(const Options& o) {
    SimDir dir;
    if (o.sourceDevice.empty() || o.device.empty()) {
        tell(
            "ERROR: Please specify the source and the destination device (--source-device, "
            "--device).\n");
        return 1;
    }
    auto sourceName = dir.resolve(o.sourceDevice);
    if (!sourceName) return openError(o.sourceDevice);
    auto targetName = dir.resolve(o.device);
    if (!targetName) return openError(o.device);
    // Compares resolved names, not the arguments, so a bus address and a /dev/scdK alias of the
    // same drive are recognised as one.
    if (*sourceName == *targetName) {
        tell("ERROR: Source and destination device are the same.\n");
        return 1;
    }
    // The source is read and released before the target is locked.
    std::vector<SourceTrack> tracks;
    {
        Drive source(dir, *sourceName);
        // Loading can change the tray and the medium, so the state is saved before the checks that
        // may return early.
        source.robotAndLoad();
        source.save();
        printDrive(o.sourceDevice, source.config(), o.sourceDriver);
        if (!source.hasMedium()) {
            tell("WARNING: Unit not ready, still trying...\nERROR: Unit not ready, giving up.\n");
            return 1;
        }
        const Medium& m = source.medium();
        if (m.blank()) {
            tell("ERROR: Cannot read disk toc.\n");
            return 1;
        }
        // Stops at the first track of another session. As the index starts at the disc's first
        // track, i + 1 is also the track number that audioPath() expects.
        for (size_t i = 0; i < m.tracks.size() && m.tracks[i].session == 1; ++i) {
            SourceTrack t;
            t.track = m.tracks[i];
            t.path = t.track.audio ? source.audioPath(static_cast<int>(i) + 1) : source.imagePath();
            // Data tracks are addressed by sector within the shared image: a start of 100 gives
            // byte 204800.
            t.offset = t.track.audio ? 0 : static_cast<off_t>(t.track.start) * kSectorSize;
            tracks.push_back(t);
        }
    }
    Drive target(dir, *targetName);
    // Tested before the robot runs, so that the tray of a drive another program is writing on is
    // not touched.
    if (target.busyByOther()) {
        tell("ERROR: Unable to open SCSI device " + o.device + ": Device or resource busy.\n");
        return 1;
    }
    target.robotAndLoad();
    // The fault is used up at this point, even if a later check refuses the copy.
    const std::optional<Fault> fault = takeFault(target);
    // takeFault() saves only when a fault strikes; this call also keeps the tray and medium
    // changes in the other cases.
    target.save();
    if (fault && fault->is("slow-start"))
        std::this_thread::sleep_for(std::chrono::seconds(fault->numberOr(5)));
    printDrive(o.device, target.config(), o.driver);

    say("Track   Mode    Flags  Start                Length\n"
        "------------------------------------------------------------\n");
    int64_t end = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i].track;
        say(fmt("%2zu      %s   %d      %s     %s\n", i + 1, t.audio ? "AUDIO" : "DATA ",
                t.audio ? 0 : 4, position(t.start).c_str(), position(t.length).c_str()));
        end = t.start + t.length;
        // The sector size depends on the track type: 1000 sectors are 2048000 bytes as data but
        // 2352000 as audio. Capacity is checked in sectors (end), progress is shown in bytes.
        bytes += t.length * (t.audio ? kAudioSectorSize : kSectorSize);
    }
    say(fmt("Leadout %s   %d      %s\n\n", tracks.back().track.audio ? "AUDIO" : "DATA ",
            tracks.back().track.audio ? 0 : 4, position(end).c_str()));
    say("PQ sub-channel reading (data track) is supported, data format is BCD.\n"
        "Raw R-W sub-channel reading (cooked format) is supported.\n"
        "Cooked R-W sub-channel reading is supported.\n");

    if (!target.hasMedium()) {
        tell("WARNING: Unit not ready, still trying...\nERROR: Unit not ready, giving up.\n");
        return 1;
    }
    Medium& m = target.medium();
    if (m.kind().dvd || !driveWrites(target.config().kind, m.kind())) {
        tell("ERROR: Inserted disk is not a recordable CD.\n");
        return 1;
    }
    if (!m.blank()) {
        tell("ERROR: Inserted disk is not empty.\n");
        return 1;
    }
    // A small-medium fault lowers only this local limit; the capacity stored with the medium is
    // unchanged. Without a number the real capacity applies.
    const int64_t capacity =
        fault && fault->is("small-medium") ? fault->numberOr(m.capacity) : m.capacity;
    if (end > capacity) {
        tell(
            fmt("WARNING: Data length (%lld blocks) exceeds capacity of CD-R (%lld blocks) by "
                "%lld blocks (%lld MB).\n",
                static_cast<long long>(end), static_cast<long long>(capacity),
                static_cast<long long>(end - capacity),
                static_cast<long long>((end - capacity) * kSectorSize / (1024 * 1024))));
        // Overburning is allowed up to 4 percent over the capacity. With 360000 sectors the limit
        // is 360000 + 14400 = 374400; beyond that the option does not help.
        if (!o.overburn || end > capacity + capacity / 25) {
            tell("ERROR: Please use option '--overburn' to start writing anyway.\n");
            return 1;
        }
    }
    int max = maxSpeed(target.config().kind, m.kind());
    // A request that is zero, negative or not below the maximum becomes the maximum: with a
    // maximum of 48, "--speed 16" gives 16 and "--speed 99" gives 48.
    int speed = o.speed > 0 && o.speed < max ? o.speed : max;
    // Created only now, so the time taken by the checks above does not count against the simulated
    // clock.
    Pace pace;
    if (!o.onTheFly) {
        say("Copying data to a temporary image...\n");
        // Reading is timed at 8x: 360000 sectors are 4800 seconds at 1x and so take 600 seconds of
        // drive time. No temporary image is written; the loop below reads the source's files
        // directly.
        pace.advance(static_cast<double>(end) / 75 / 8);
        say("Reading of toc and track data finished successfully.\n");
    }
    say(fmt("Starting write%s at speed %d...\n", o.simulate ? " simulation" : "", speed));
    if (!o.noPause) {
        say("Pausing 10 seconds - hit CTRL-C to abort.\n");
        pace.advance(10);
    }
    say("Process can be aborted with QUIT signal (usually CTRL-\\).\n"
        "Turning BURN-Proof on\n"
        "Executing power calibration...\n");
    // Strikes before the drive is marked busy and before any data moves, so the blank stays as it
    // was.
    if (fault && fault->is("pca")) {
        senseReport("Power calibration failed.", "Sense Key: 0x3 Medium Error",
                    "Sense Code: 0x73 Qual 0x03 (power calibration area error)");
        tell("ERROR: Writing failed.\n");
        return 1;
    }
    say("Power calibration successful.\n");
    // The busy mark must be saved before the lock is dropped; otherwise another program could take
    // the lock and find the drive apparently idle.
    target.setBusy(true);
    target.save();
    target.unlock();

    const int64_t totalMB = bytes / (1024 * 1024);
    // Without a number the fault strikes at half the total; -1 switches it off. A number not below
    // the amount to copy never strikes.
    const int64_t failAt =
        fault && fault->is("write-error") ? fault->numberOr(totalMB / 2) * 1024 * 1024 : -1;
    int64_t done = 0;
    int64_t lastMB = -1;
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (size_t i = 0; ok && i < tracks.size(); ++i) {
        const SourceTrack& st = tracks[i];
        const int64_t sectorSize = st.track.audio ? kAudioSectorSize : kSectorSize;
        say(fmt("Writing track %02zu (mode %s)...\n", i + 1,
                st.track.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 "));
        FileDescriptor in(open(st.path.c_str(), O_RDONLY | O_CLOEXEC));
        FileDescriptor out;
        // A simulation leaves "out" closed, which skips the writes below, while reading, timing
        // and progress run as in a real copy.
        if (!o.simulate) {
            std::string path =
                st.track.audio ? target.audioPath(static_cast<int>(i) + 1) : target.imagePath();
            // Opened without O_TRUNC because all data tracks go into the same image; truncating
            // for a later track would drop the earlier ones.
            out.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        if (!in.isOpen() || (!o.simulate && !out.isOpen())) {
            tell("ERROR: Cannot copy track " + std::to_string(i + 1) + ": " + std::strerror(errno) +
                 "\n");
            ok = false;
            break;
        }
        int64_t length = st.track.length * sectorSize;
        // A data track keeps its source sector address, since the file system on it refers to
        // blocks by address.
        off_t outBase = st.track.audio ? 0 : static_cast<off_t>(st.track.start) * kSectorSize;
        // The offset advances at the end of the body, only after the chunk has passed the read,
        // the write and the fault check.
        for (int64_t off = 0; off < length;) {
            size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), length - off));
            ssize_t n = preadFull(in.get(), buffer.data(), want, st.offset + off);
            if (n < 0) {
                tell("ERROR: Read error on source device.\n");
                // The break leaves just the chunk loop; the cleared flag is what stops the loop
                // over the tracks.
                ok = false;
                break;
            }
            // Sectors beyond the stored bytes read as zeros.
            std::fill(buffer.begin() + n, buffer.begin() + static_cast<ssize_t>(want), 0);
            if (out.isOpen() && !pwriteAll(out.get(), buffer.data(), want, outBase + off)) {
                tell("ERROR: Write error on the target device.\n");
                ok = false;
                break;
            }
            // Tested before the chunk is counted. With a limit of 3 MB and 1 MB chunks, three
            // chunks pass and the fourth fails, although its bytes have already reached the file.
            if (failAt >= 0 && done + static_cast<int64_t>(want) > failAt) {
                senseReport("Write data failed.", "Sense Key: 0x3 Medium Error",
                            "Sense Code: 0x0C Qual 0x00 (write error)");
                tell("ERROR: Writing failed.\n");
                ok = false;
                break;
            }
            off += static_cast<int64_t>(want);
            done += static_cast<int64_t>(want);
            // Sectors divided by 75 per second and by the speed: 1 MB of data is 512 sectors,
            // which at speed 8 take about 0.85 seconds.
            pace.advance(static_cast<double>(want) / sectorSize / (75.0 * speed));
            int64_t mb = done / (1024 * 1024);
            // Prints once per new megabyte, and the carriage return lets each line overwrite the
            // last. The full total is left to the closing line after the loop, which ends in a
            // newline.
            if (mb != lastMB && mb < totalMB) {
                lastMB = mb;
                say(fmt("Wrote %lld of %lld MB (Buffer 100%%).\r", static_cast<long long>(mb),
                        static_cast<long long>(totalMB)));
            }
        }
    }
    if (ok) {
        say(fmt("Wrote %lld of %lld MB (Buffer 100%%).\n", static_cast<long long>(totalMB),
                static_cast<long long>(totalMB)));
        say("Flushing cache...\n");
        // 6750 sectors are 90 seconds at 1x, so at speed 16 this step adds about 5.6 seconds.
        pace.advance(static_cast<double>(6750) / 75 / speed);
    }
    // lock() rereads the drive's state, so the medium is checked and fetched again instead of
    // using the reference taken before unlock(). The busy mark is cleared on failure as well, or
    // the drive would stay marked as in use.
    target.lock();
    target.setBusy(false);
    if (ok && !o.simulate && target.hasMedium()) {
        Medium& now = target.medium();
        // Tracks are recorded only after a complete, real copy; after a failure or a simulation
        // the medium's track list is unchanged.
        for (const SourceTrack& st : tracks) now.tracks.push_back(st.track);
        now.status = o.multi ? DiscStatus::Appendable : DiscStatus::Closed;
    }
    // Ejects after a failed write too. The save that follows stores the cleared busy mark, the new
    // tracks and the tray together.
    if (o.eject) target.openTray();
    target.save();
    if (!ok) return 1;
    say(o.simulate ? "Simulation finished successfully.\n" : "Writing finished successfully.\n");
    if (o.onTheFly) say("On-the-fly CD copying finished successfully.\n");
    return 0;
}

// Lists the drives in the order drives() returns, with vendor and model brought to fixed widths.
int scanbus() {
    SimDir dir;
    for (const DriveConfig& c : dir.drives()) {
        std::string vendor = c.vendor;
        vendor.resize(8, ' ');
        std::string model = c.model;
        model.resize(16, ' ');
        say(c.bus.text() + " : " + vendor + ", " + model + ", " + c.revision + "\n");
    }
    return 0;
}

int run(int argc, char** argv) {
    // Every command prints the version first, on standard error, which is why "version" has
    // nothing more to do.
    tell(kVersion);
    if (argc < 2) {
        tell(kUsage);
        return 1;
    }
    std::string command = argv[1];
    if (command == "version") return 0;
    if (command == "scanbus") return scanbus();
    if (command != "copy") {
        tell("ERROR: Command '" + command + "' is not supported by the simulated drives.\n");
        return 1;
    }
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool missing = false;
        // Takes the next argument by moving the loop's own index, so the loop does not see it as
        // an option. At the end of the line it sets "missing", which is tested once after the
        // whole chain.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                missing = true;
                return "";
            }
            return argv[++i];
        };
        if (a == "-n") {
            o.noPause = true;
        } else if (a == "--on-the-fly") {
            o.onTheFly = true;
        } else if (a == "--simulate") {
            o.simulate = true;
        } else if (a == "--multi") {
            o.multi = true;
        } else if (a == "--overburn") {
            o.overburn = true;
        } else if (a == "--eject") {
            o.eject = true;
        } else if (a == "--speed") {
            o.speed = std::atoi(value().c_str());
        } else if (a == "-v" || a == "--buffers" || a == "--paranoia-mode" || a == "--datafile" ||
                   a == "--read-subchan" || a == "--cddb-servers" ||
                   a == "--buffer-under-run-protection") {
            // The value is ignored but must be consumed: in "-v 2 --multi" the "2" would otherwise
            // be rejected as an illegal option.
            value();
        } else if (a == "--source-device") {
            o.sourceDevice = value();
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--source-driver") {
            o.sourceDriver = value();
        } else if (a == "--driver") {
            o.driver = value();
        } else if (a == "--fast-toc" || a == "--keepimage" || a == "--reload" || a == "--force" ||
                   a == "--with-cddb") {
            // Accepted; nothing to change on a virtual drive.
        } else {
            tell("ERROR: Illegal option: " + a + "\n");
            return 1;
        }
        if (missing) {
            tell("ERROR: Missing argument after: " + a + "\n");
            return 1;
        }
    }
    return copy(o);
}

}  // namespace

// Reports a std::exception that escapes run() as an "ERROR:" line with exit code 1, in the style
// of the program's other errors.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        tell(std::string("ERROR: ") + e.what() + "\n");
        return 1;
    }
}
