// cdrecord-dummy: wodim's command line and output on the virtual drives.
//
// Every run that touches a drive locks it, lets the disc robot of a self-feeding
// drive act (and closes an open tray, as wodim loads the medium), and answers from
// the drive's state. Writes store the tracks on the virtual medium; see README.md
// for the table of argument forms and the lines the service matches.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

// The command line is parsed completely before a drive is touched, then one operation is picked
// from it and run to an exit status of 0 or 255. Operations that need a drive work on one Drive
// object: its state is read under the lock, a matching injected fault is taken from it, and the
// chosen function prints from that state. Blanking and writing mark the drive busy, drop the lock
// while simulated time passes and data moves, then lock again to record the result. Track sources
// must be opened and measured before writing starts, because the writing code relies on the sizes
// stored in the shared options.
constexpr int kFailure = 255;  // wodim's exit status for every failure

const char* kHelp =
    "Usage: wodim [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\ttimeout=#\tset the default SCSI command timeout to #.\n"
    "\tdebug=#,-d\tSet to # or increment misc debug level\n"
    "\tkdebug=#,kd=#\tdo Kernel debugging\n"
    "\t-verbose,-v\tincrement general verbose level by one\n"
    "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
    "\t-silent,-s\tdo not print status of failed SCSI commands\n"
    "\tdriver=name\tuser supplied driver name, use with extreme care\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\t-setdropts\tset driver specific options and exit\n"
    "\t-checkdrive\tcheck if a driver for the drive is present\n"
    "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
    "\t-reset\t\treset the SCSI bus with the cdrecorder (if possible)\n"
    "\t-abort\t\tsend an abort sequence to the drive (may help if hung)\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\t-ignsize\tignore the known size of a medium (may cause problems)\n"
    "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\t-format\t\tformat a CD-RW/DVD-RW/DVD+RW disc\n"
    "\tformattype=#\tselect the format method for DVD+RW disc\n"
    "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)\n"
    "\tts=#\t\tset maximum transfer size for a single SCSI command\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-lock\t\tload and lock the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
    "\t-msifile=path\trun -msinfo and copy output to file\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-atip\t\tretrieve and print ATIP data\n"
    "\t-multi\t\tgenerate a TOC that allows multi session\n"
    "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes\n"
    "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
    "\t-nofix\t\tdo not fixate disk after writing tracks\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-immed\t\tTry to use the SCSI IMMED flag with certain long lasting commands\n"
    "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\t-sao\t\tWrite disk in SAO mode.\n"
    "\t-raw\t\tWrite disk in RAW mode.\n"
    "\t-raw96r\t\tWrite disk in RAW/RAW96R mode.\n"
    "\t-raw96p\t\tWrite disk in RAW/RAW96P mode.\n"
    "\t-raw16\t\tWrite disk in RAW/RAW16 mode.\n"
    "\t-clone\t\tWrite disk in clone write mode.\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\tpregap=#\tAmount of pre-gap sectors before next track\n"
    "\tdefpregap=#\tAmount of pre-gap sectors for all but track #1\n"
    "\tmcn=text\tSet the media catalog number for this CD to 'text'\n"
    "\tisrc=text\tSet the ISRC number for the next track to 'text'\n"
    "\tindex=list\tSet the index list for the next track to 'list'\n"
    "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
    "\ttextfile=name\tSet the file with CD-Text data to 'name'\n"
    "\tcuefile=name\tSet the file with CDRWIN CUE data to 'name'\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
    "\t-mode2\t\tSubsequent tracks are CD-ROM data mode 2 - 2336 bytes\n"
    "\t-xa\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2048 bytes\n"
    "\t-xa1\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2056 bytes\n"
    "\t-xa2\t\tSubsequent tracks are CD-ROM XA mode 2 form 2 - 2324 bytes\n"
    "\t-xamix\t\tSubsequent tracks are CD-ROM XA mode 2 form 1/2 - 2332 bytes\n"
    "\t-cdi\t\tSubsequent tracks are CDI tracks\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n"
    "\t-preemp\t\tAudio tracks are mastered with 50/15 microseconds preemphasis\n"
    "\t-nopreemp\tAudio tracks are mastered with no preemphasis (default)\n"
    "\t-copy\t\tAudio tracks have unlimited copy permission\n"
    "\t-nocopy\t\tAudio tracks may only be copied once for personal use (default)\n"
    "\t-scms\t\tAudio tracks will not have any copy permission at all\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
    "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
    "\t-nopad\t\tDo not pad data tracks (default)\n"
    "\t-shorttrack\tSubsequent tracks may be non Red Book < 4 seconds if in SAO or RAW mode\n"
    "\t-noshorttrack\tSubsequent tracks must be >= 4 seconds\n"
    "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)\n"
    "The type of the first track is used for the toc type.\n"
    "Currently only form 1 tracks are supported.\n";

// Serves two cases: blank=help prints it alone, and an unknown blanking type prints it after the
// error line. Both end with the failure status. The words listed here must stay in step with the
// kModes table in blank(), which decides what is accepted.
const char* kBlankHelp =
    "Blanking options:\n"
    "\tall\t\tblank the entire disk\n"
    "\tdisc\t\tblank the entire disk\n"
    "\tdisk\t\tblank the entire disk\n"
    "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\ttrack\t\tblank a track\n"
    "\tunreserve\tunreserve a track\n"
    "\ttrtail\t\tblank a track tail\n"
    "\tunclose\t\tunclose last session\n"
    "\tsession\t\tblank last session\n";

// Printed both when the bus scan finds no drives and when the device argument is absent or names
// no drive, so a reader sees the same text in either case.
const char* kOpenFailure =
    "wodim: No such file or directory. \n"
    "Cannot open SCSI driver!\n"
    "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
    "For possible transport specifiers try 'wodim dev=help'.\n"
    "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
    "the wodim documentation.\n";

// One track argument together with the options that were in force when it appeared. parseArgs
// fills the fields down to isosize; prepareTracks opens the source and fills the rest. For input
// of unknown length, writeTrack sets bytes and sectors once it has reached the end of the data.
struct TrackSpec {
    std::string source;
    bool audio = false;
    bool pad = false;
    // Counted in 2048-byte units when parsed, but added as whole sectors of the track's own kind,
    // so on an audio track each one adds 2352 bytes.
    int64_t padSectors = 0;
    int64_t tsize = -1;  // bytes, -1 when not given
    bool isosize = false;
    // Resolved before writing.
    FileDescriptor fd;
    bool stream = false;  // read in order (a pipe), not by position
    off_t offset = 0;     // where the data starts in the source
    int64_t bytes = -1;   // data bytes to take, -1 when unknown (standard input)
    // Zero also results from an empty source without padding, and the writing code then treats the
    // length as unknown and works it out again after reading.
    int64_t sectors = 0;  // track length including padding, 0 when unknown
};

// A fault injected with `simdrive fault` that this run met (see takeFault).
struct Fault {
    std::string kind;
    // The meaning depends on the kind: seconds for slow-start, a line count for ioctl, megabytes
    // for write-error, sectors for small-medium, and the number of operations still to strike for
    // becoming-ready, pca and bad-writes.
    int64_t number = -1;  // -1 when not given

    bool is(const char* name) const { return kind == name; }
    int64_t numberOr(int64_t fallback) const { return number >= 0 ? number : fallback; }
};

// The result of parsing, passed through the whole run. It is not constant: prepareTracks and
// writeTrack complete the entries in tracks, and run() stores the fault it took from the drive,
// which the operations then query through faultIs.
struct Options {
    std::string dev;
    int verbose = 0;
    // Counted apart from verbose because it switches on a different output: only the inquiry uses
    // it, to trace its commands on standard error.
    int scsiVerbose = 0;
    bool version = false, help = false, scanbus = false, inq = false, prcap = false;
    bool toc = false, atip = false, msinfo = false, load = false, eject = false;
    bool dummy = false, multi = false, dao = false, raw = false, overburn = false;
    bool waiti = false;
    std::string blank;
    int speed = 0;
    int gracetime = 9;
    std::vector<TrackSpec> tracks;
    std::optional<Fault> fault;

    bool faultIs(const char* name) const { return fault && fault->is(name); }
};

// Thrown for a bad option or value and caught in run(), which adds the program prefix and a usage
// line. It does not derive from std::exception, so the handler in main would not catch it.
struct ArgError {
    std::string message;
};

// Turns a number with an optional one-letter unit into bytes. Without a unit the number is bytes
// already; "s" counts data sectors and "f" audio sectors, so "10s" gives 20480 and "10f" gives
// 23520. Negative numbers, numbers strtoll cannot hold, and unknown or longer suffixes raise
// ArgError.
int64_t parseSize(const std::string& text, const std::string& option) {
    char* end = nullptr;
    // strtoll reports a number out of range only through errno and never resets it, so a value
    // left by an earlier call would make a good number look bad.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || value < 0 || errno != 0)
        throw ArgError{"Bad size for " + option + ": '" + text + "'."};
    std::string unit = end;
    int64_t factor = 1;
    if (unit == "s") {
        factor = kSectorSize;
    } else if (unit == "k" || unit == "K") {
        factor = 1024;
    } else if (unit == "m" || unit == "M") {
        factor = 1024 * 1024;
    } else if (unit == "g" || unit == "G") {
        factor = 1024LL * 1024 * 1024;
    } else if (unit == "f") {
        factor = kAudioSectorSize;
    } else if (!unit.empty()) {
        throw ArgError{"Bad size for " + option + ": '" + text + "'."};
    }
    return static_cast<int64_t>(value) * factor;
}

// Accepts plain decimal numbers from 0 to 100000 with nothing behind them, so "8x" is rejected
// rather than read as 8. The upper bound also makes the narrowing to int lossless.
int parseInt(const std::string& text, const std::string& option) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0 || value < 0 || value > 100000)
        throw ArgError{"Bad value for " + option + ": '" + text + "'."};
    return static_cast<int>(value);
}

// Compares without regard to case, so "TRACK.WAV" counts as audio just like "track.wav". The
// length test comes first because the pointer arithmetic would otherwise start before the text.
bool endsWith(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Walks the arguments once from left to right, so order matters: a track option acts only on
// tracks named after it. The data type and -pad stay in force until changed, while padsize, tsize
// and -isosize apply to the next track alone. For example, "-pad tsize=2048 - b.iso" pads both
// tracks but limits only the first to 2048 bytes.
Options parseArgs(int argc, char** argv) {
    Options o;
    bool audio = false;
    bool pad = false;
    int64_t padSectors = 0;
    int64_t tsize = -1;
    bool isosize = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string key = a;
        std::string value;
        size_t eq = a.find('=');
        // An absolute path may contain an equals sign, and splitting it would be pointless, so it
        // stays whole. A relative path such as "a=b.iso" is split, but its key matches no option,
        // and the later tests use the unsplit argument, so it still ends up as a track.
        if (eq != std::string::npos && a[0] != '/') {
            key = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        // Drops one of two leading dashes from the key only. Of the names compared with key, just
        // "-msifile" begins with a dash, so this is what lets "--msifile=path" through; the flag
        // tests below compare the full argument and are not affected.
        if (key.size() > 2 && key[0] == '-' && key[1] == '-') key = key.substr(1);
        if (key == "dev") {
            o.dev = value;
        } else if (key == "speed") {
            o.speed = parseInt(value, "speed");
        } else if (key == "gracetime") {
            o.gracetime = parseInt(value, "gracetime");
        } else if (key == "blank") {
            o.blank = value;
        } else if (key == "padsize") {
            // Rounds up to whole sectors, so a padding of 3000 bytes becomes (3000 + 2047) / 2048
            // = 2 sectors, and "150s" stays exactly 150.
            padSectors = (parseSize(value, "padsize") + kSectorSize - 1) / kSectorSize;
        } else if (key == "tsize") {
            tsize = parseSize(value, "tsize");
        } else if (key == "driveropts" || key == "fs" || key == "ts" || key == "timeout" ||
                   key == "debug" || key == "kdebug" || key == "kd" || key == "driver" ||
                   key == "pregap" || key == "defpregap" || key == "mcn" || key == "isrc" ||
                   key == "index" || key == "textfile" || key == "cuefile" || key == "formattype" ||
                   key == "-msifile") {
            // Accepted; they change nothing on a virtual drive.
        } else if (a == "-version") {
            o.version = true;
        } else if (a == "-help" || a == "-h") {
            o.help = true;
        } else if (a == "-scanbus") {
            o.scanbus = true;
        } else if (a == "-inq") {
            o.inq = true;
        } else if (a == "-prcap") {
            o.prcap = true;
        } else if (a == "-toc") {
            o.toc = true;
        } else if (a == "-atip") {
            o.atip = true;
        } else if (a == "-msinfo") {
            o.msinfo = true;
        } else if (a == "-load" || a == "-lock") {
            o.load = true;
        } else if (a == "-eject") {
            o.eject = true;
        } else if (a == "-dummy") {
            o.dummy = true;
        } else if (a == "-multi") {
            o.multi = true;
        } else if (a == "-dao" || a == "-sao") {
            o.dao = true;
        } else if (a == "-tao") {
            o.dao = false;
        } else if (a == "-raw" || a == "-raw96r" || a == "-raw96p" || a == "-raw16" ||
                   a == "-clone") {
            o.raw = true;
        } else if (a == "-overburn") {
            o.overburn = true;
        } else if (a == "-waiti") {
            o.waiti = true;
        } else if (a == "-audio") {
            audio = true;
        } else if (a == "-data" || a == "-mode2" || a == "-xa" || a == "-xa1" || a == "-xa2" ||
                   a == "-xamix" || a == "-cdi") {
            audio = false;
        } else if (a == "-pad") {
            pad = true;
        } else if (a == "-nopad") {
            pad = false;
        } else if (a == "-isosize") {
            isosize = true;
        } else if (a == "-silent" || a == "-s" || a == "-force" || a == "-immed" ||
                   a == "-ignsize" || a == "-useinfo" || a == "-text" || a == "-fix" ||
                   a == "-nofix" || a == "-preemp" || a == "-nopreemp" || a == "-copy" ||
                   a == "-nocopy" || a == "-scms" || a == "-shorttrack" || a == "-noshorttrack" ||
                   a == "-swab" || a == "-checkdrive" || a == "-setdropts" || a == "-reset" ||
                   a == "-abort" || a == "-format" || a == "-d") {
            // Accepted without effect on a virtual drive.
        } else if (a.size() > 1 && a[0] == '-' &&
                   a.find_first_not_of('v', 1) == std::string::npos) {
            // A cluster counts once per letter, so "-vvv" adds 3. The word "-verbose" does not
            // match here, since its third character is not a "v", and reaches the next test.
            o.verbose += static_cast<int>(a.size() - 1);
        } else if (a == "-verbose") {
            ++o.verbose;
        } else if (a.size() > 1 && a[0] == '-' &&
                   a.find_first_not_of('V', 1) == std::string::npos) {
            o.scsiVerbose += static_cast<int>(a.size() - 1);
        } else if (a == "-Verbose") {
            ++o.scsiVerbose;
        } else if (a == "-" || a[0] != '-') {
            // A lone dash means standard input and every other word without a leading dash is a
            // source. A name ending in .wav or .au makes the track audio whatever data type is in
            // force, but does not change the type for later tracks.
            TrackSpec t;
            t.source = a;
            t.audio = audio || endsWith(a, ".wav") || endsWith(a, ".au");
            t.pad = pad;
            t.padSectors = padSectors;
            t.tsize = tsize;
            t.isosize = isosize;
            o.tracks.push_back(std::move(t));
            // These three belong to a single track; left in place, the size of one image would cut
            // or pad the next one too. The audio and pad settings are deliberately not among them,
            // as they hold for all following tracks.
            padSectors = 0;
            tsize = -1;
            isosize = false;
        } else {
            throw ArgError{"Bad Option: " + a + "."};
        }
    }
    return o;
}

// ---- output shapes

std::string quoted(const std::string& text, size_t width) {
    // Cuts or fills the text to exactly the given width inside the quotes, so "ABC" at width 8
    // gives three letters and five spaces. The fixed columns of the inquiry and bus scan output
    // depend on it.
    std::string padded = text.substr(0, width);
    padded.resize(width, ' ');
    return "'" + padded + "'";
}

const char* seemsToBe(DriveKind kind) {
    switch (kind) {
        case DriveKind::CdRom:
            return "Generic mmc CD-ROM.";
        case DriveKind::CdRw:
            return "Generic mmc CD-RW.";
        case DriveKind::Dvd:
            return "Generic mmc2 DVD-R/DVD-RW.";
    }
    return "";
}

// The widths 8, 16 and 4 are those of the vendor, product and revision fields in a SCSI inquiry
// answer. The text is gathered first and written by one call, so its lines stay together.
void printInquiry(const DriveConfig& c) {
    std::string text;
    text += "Device type    : Removable CD-ROM\n";
    text += "Version        : 5\n";
    text += "Response Format: 2\n";
    text += "Capabilities   : \n";
    text += "Vendor_info    : " + quoted(c.vendor, 8) + "\n";
    text += "Identification : " + quoted(c.model, 16) + "\n";
    text += "Revision       : " + quoted(c.revision, 4) + "\n";
    text += std::string("Device seems to be: ") + seemsToBe(c.kind) + "\n";
    say(text);
}

// Printed at the start of every operation that reports like a burning run; inquiry and
// capabilities print only the identification. It may be called with an empty drive, which is why
// the medium is looked at only after hasMedium().
void printHeader(const Drive& drive, const Options& o) {
    const DriveConfig& c = drive.config();
    if (o.verbose > 0) {
        say(
            fmt("TOC Type: 1 = CD-ROM\nscsidev: '%s'\nscsibus: %d target: %d lun: %d\n"
                "Linux sg driver version: 3.5.27\nWodim version: 1.1.11\n"
                "SCSI buffer size: 64512\n",
                o.dev.c_str(), c.bus.bus, c.bus.target, c.bus.lun));
    }
    printInquiry(c);
    // The driver lines depend on the medium as well as the drive: a DVD drive holding a CD, or
    // nothing, shows the CD-R driver. Only a read-only CD drive shows the same lines whatever it
    // holds.
    bool dvdMedium = drive.hasMedium() && drive.medium().kind().dvd;
    if (c.kind == DriveKind::CdRom) {
        say("Using generic SCSI-2 CD-ROM driver (scsi2_cd).\n"
            "Driver flags   : \n"
            "Supported modes: \n");
    } else if (dvdMedium) {
        say("Using generic SCSI-3/mmc-2 DVD-R/DVD-RW/DVD-RAM driver (mmc_mdvd).\n"
            "Driver flags   : SWABAUDIO BURNFREE \n"
            "Supported modes: PACKET SAO\n");
    } else {
        say("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n"
            "Driver flags   : MMC-3 SWABAUDIO BURNFREE \n"
            "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    }
}

// The reason a SCSI command failed: the general sense key, the additional code with its qualifier,
// and the text printed for that pair. The constants below must keep the text and the two numbers
// in agreement, because both appear in the same report.
struct Sense {
    int key;
    int code;
    int qual;
    const char* text;
};

const Sense kTrayClosed{0x2, 0x3A, 0x01, "medium not present - tray closed"};
const Sense kTrayOpen{0x2, 0x3A, 0x02, "medium not present - tray open"};
const Sense kIncompatible{0x5, 0x30, 0x05, "cannot write medium - incompatible format"};
const Sense kInvalidAddress{0x5, 0x21, 0x02, "invalid address for write"};
const Sense kOutOfRange{0x5, 0x21, 0x00, "lba out of range"};
const Sense kBecomingReady{0x2, 0x04, 0x01, "logical unit is in process of becoming ready"};
const Sense kPowerCalibration{0x3, 0x73, 0x03, "power calibration area error"};
const Sense kWriteError{0x3, 0x0C, 0x00, "write error"};

const char* senseKeyName(int key) {
    switch (key) {
        case 0x2:
            return "Not Ready";
        case 0x3:
            return "Medium Error";
        case 0x5:
            return "Illegal Request";
        case 0x6:
            return "Unit Attention";
    }
    return "No Additional Sense";
}

// The report wodim prints when a SCSI command ends with CHECK CONDITION.
void senseReport(const char* command, const char* cdb, const Sense& s) {
    // The numbers go in twice, once in the raw bytes and once decoded, which explains the repeated
    // arguments. In the raw line the key is byte 2, the code byte 12 and the qualifier byte 13,
    // counted from 0. For an empty closed drive that gives 02, 3A and 01.
    tell(fmt(
        "wodim: Input/output error. %s: scsi sendcmd: no error\n"
        "CDB:  %s\n"
        "status: 0x2 (CHECK CONDITION)\n"
        "Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n"
        "Sense Key: 0x%X %s, Segment 0\n"
        "Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n"
        "Sense flags: Blk 0 (not valid) \n"
        "cmd finished after 0.001s timeout 40s\n",
        command, cdb, s.key, s.code, s.qual, s.key, senseKeyName(s.key), s.code, s.qual, s.text));
}

const char* kTurCdb = "00 00 00 00 00 00";

// The SCSI transport trace of -V goes to standard error with the sense reports, so that
// a reader merging both streams sees each report after its command.
void traceCommand(const DriveConfig& c, const char* command, const char* cdb, const Sense* sense) {
    // A null sense means the command succeeded and leads to the plain finishing line. With a
    // sense, the report supplies its own finishing line, so exactly one of the two branches may
    // print it.
    tell(fmt("Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\nCDB:  %s\n", command,
             c.bus.bus, c.bus.target, c.bus.lun, cdb));
    if (sense != nullptr) {
        senseReport(command, cdb, *sense);
    } else {
        tell("cmd finished after 0.001s timeout 40s\n");
    }
}

// Reports a closed tray without looking at it, because its callers are dispatched after run() has
// let the drive load its tray. It returns the exit status, so a caller can end with it directly.
int noMedium() {
    senseReport("test unit ready", kTurCdb, kTrayClosed);
    tell("wodim: No disk / Wrong disk!\n");
    return kFailure;
}

// wodim asks the operator to put the medium in again and waits for the answer on its
// standard input; the answer does not make the drive work again.
int reloadDisk() {
    // The prompt goes out before the read, since the operator or controlling program answers only
    // after seeing it. Reading one byte at a time stops right at the newline and leaves later
    // input untouched; the end of the input or a read error also ends the wait.
    say("Re-load disk and hit <CR>\n");
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
    tell("wodim: Cannot load media with this drive!\n");
    return kFailure;
}

// Blanking and writing refuse DVDs through this function before anything changes. The plus sign in
// the type selects the message, so "DVD+RW" gets the first one, and "DVD-RW" or "DVD-RAM" the
// second.
int dvdMedium(const Medium& m) {
    if (m.type.find('+') != std::string::npos) {
        tell(
            "wodim: Found DVD+ media but DVD+R/DVD+RW support code is missing.\n"
            "wodim: If you need DVD+R/DVD+RW support, ask the Authors for cdrecord-ProDVD.\n");
    } else {
        tell("wodim: Found DVD media but DVD-R/DVD-RW support code is missing.\n");
    }
    return kFailure;
}

void printAtip(const Medium& m) {
    // Addresses on a CD start 150 sectors, or two seconds, before sector 0, so the time shown is
    // that much later than the sector number beside it. With 359849 sectors the time is that of
    // 359999, 79:59:74, and replacing the second colon gives "79:59/74". Types other than CD-R and
    // CD-RW print nothing.
    std::string leadOut = msf(m.capacity + 150);
    leadOut[5] = '/';
    if (m.type == "CD-RW") {
        say("ATIP info from disk:\n"
            "  Indicated writing power: 5\n"
            "  Reference speed: 2\n"
            "  Is not unrestricted\n"
            "  Is erasable\n"
            "  Disk sub type: High speed Rewritable (CAV) media (1)\n"
            "  ATIP start of lead in:  -11634 (97:26/66)\n" +
            fmt("  ATIP start of lead out: %lld (%s)\n", static_cast<long long>(m.capacity),
                leadOut.substr(0, 8).c_str()) +
            "  speed low: 4 speed high: 10\n"
            "  power mult factor: 1 5\n"
            "  recommended erase/write power: 5\n"
            "  A1 values: 02 4A 58\n"
            "  A2 values: 5C 54 50\n"
            "Disk type:    Phase change\n"
            "Manuf. index: 11\n"
            "Manufacturer: Mitsubishi Chemical Corporation\n");
    } else if (m.type == "CD-R") {
        say("ATIP info from disk:\n"
            "  Indicated writing power: 4\n"
            "  Is not unrestricted\n"
            "  Is not erasable\n"
            "  Disk sub type: Medium Type A, low Beta category (A-) (2)\n"
            "  ATIP start of lead in:  -11849 (97:24/01)\n" +
            fmt("  ATIP start of lead out: %lld (%s)\n", static_cast<long long>(m.capacity),
                leadOut.substr(0, 8).c_str()) +
            "Disk type:    Short strategy type (Phthalocyanine or similar)\n"
            "Manuf. index: 3\n"
            "Manufacturer: CMC Magnetics Corporation\n");
    }
}

// The requested speed is honoured only below the maximum for this drive and medium; no request, or
// one that is too high, gives the maximum. The result is at least 1, because callers divide by it
// to compute times. Callers check for a medium first, since its kind is needed here.
int speedFor(const Drive& drive, const Options& o) {
    int max = maxSpeed(drive.config().kind, drive.medium().kind());
    if (max < 1) max = 1;
    return o.speed > 0 && o.speed < max ? o.speed : max;
}

// ---- the drive operations

int scanbus(const SimDir& dir) {
    std::vector<DriveConfig> drives = dir.drives();
    // An empty simulation directory is reported like a missing driver and fails, rather than
    // printing an empty list.
    if (drives.empty()) {
        tell(kOpenFailure);
        return kFailure;
    }
    std::string text;
    int bus = -1;
    // The index moves only in the innermost loop and runs once through the whole list, which works
    // because drives() returns bus order. Each round of this outer loop prints one bus and uses up
    // its drives; a list in another order could leave drives unconsumed under the wrong heading.
    for (size_t i = 0; i < drives.size();) {
        bus = drives[i].bus.bus;
        // Every bus shows targets 0 to 7 at least, with a star for each free one. A drive at a
        // higher target extends the list, so a drive at target 9 makes it run to 9.
        int maxTarget = 7;
        for (const DriveConfig& d : drives) {
            if (d.bus.bus == bus) maxTarget = std::max(maxTarget, d.bus.target);
        }
        text += fmt("scsibus%d:\n", bus);
        for (int target = 0; target <= maxTarget; ++target) {
            bool found = false;
            // A loop rather than a test, because several units may share one target; each gets its
            // own line. They also share the number in the second column, which is 100 times the
            // bus plus the target: bus 1, target 2 gives 102.
            for (; i < drives.size() && drives[i].bus.bus == bus && drives[i].bus.target == target;
                 ++i) {
                const DriveConfig& d = drives[i];
                text += fmt("\t%s\t%3d) ", d.bus.text().c_str(), bus * 100 + target) +
                        quoted(d.vendor, 8) + " " + quoted(d.model, 16) + " " +
                        quoted(d.revision, 4) + " Removable CD-ROM\n";
                found = true;
            }
            if (!found) text += fmt("\t%d,%d,0\t%3d) *\n", bus, target, bus * 100 + target);
        }
    }
    say(text);
    return 0;
}

int inquiry(Drive& drive, const Options& o) {
    // A drive that another program is writing on must not have its disc moved, so the robot acts
    // only on an idle one. The tray is not closed for its own sake here: on a drive without
    // self-feeding an open tray stays open, and the trace below can report it.
    if (!drive.busyByOther()) {
        drive.robot();
        drive.save();
    }
    const DriveConfig& c = drive.config();
    if (o.scsiVerbose > 0) {
        traceCommand(c, "inquiry", "12 00 00 00 24 00", nullptr);
        // At most one reason is reported, and the order decides: the injected fault hides the real
        // state of the drive, and an open tray is named before the medium is considered. With none
        // of the three, the unit is ready and the pointer stays null.
        const Sense* sense = nullptr;
        if (o.faultIs("becoming-ready")) {
            sense = &kBecomingReady;
        } else if (c.trayOpen) {
            sense = &kTrayOpen;
        } else if (!drive.hasMedium()) {
            sense = &kTrayClosed;
        }
        traceCommand(c, "test unit ready", kTurCdb, sense);
    }
    printInquiry(c);
    return 0;
}

int capabilities(const Drive& drive) {
    printInquiry(drive.config());
    DriveKind k = drive.config().kind;
    bool cdWriter = k != DriveKind::CdRom;
    bool dvd = k == DriveKind::Dvd;
    // Builds one line from a yes or no, so the table below cannot drift in wording between the
    // positive and negative forms.
    auto does = [](bool yes, const char* what) {
        return std::string("  Does ") + (yes ? "" : "not ") + what + "\n";
    };
    std::string text = "\nDrive capabilities, per MMC-3 page 2A:\n\n";
    text += does(true, "read CD-R media");
    text += does(cdWriter, "write CD-R media");
    text += does(true, "read CD-RW media");
    text += does(cdWriter, "write CD-RW media");
    text += does(dvd, "read DVD-ROM media");
    text += does(dvd, "read DVD-R media");
    text += does(dvd, "write DVD-R media");
    text += does(dvd, "read DVD-RAM media");
    text += does(dvd, "write DVD-RAM media");
    text += does(cdWriter, "support test writing");
    text += "\n";
    text += does(true, "read Mode 2 Form 1 blocks");
    text += does(true, "read Mode 2 Form 2 blocks");
    text += does(true, "read digital audio blocks");
    text += does(true, "restart non-streamed digital audio reads accurately");
    text += does(cdWriter, "support Buffer-Underrun-Free recording");
    text += does(true, "read multi-session CDs");
    text += does(true, "read fixed-packet CD media using Method 2");
    text += does(true, "read CD bar code");
    text += does(true, "read R-W subcode information");
    text += does(true, "read raw P-W subcode data from lead in");
    text += does(true, "return CD media catalog number");
    text += does(true, "return CD ISRC information");
    text += does(true, "support C2 error pointers");
    text += does(false, "deliver composite A/V data");
    text += "\n";
    text += does(true, "play audio CDs");
    text += "  Number of volume control levels: 256\n";
    text += does(true, "support individual volume control setting for each channel");
    text += does(true, "support independent mute setting for each channel");
    text += does(false, "support digital output on port 1");
    text += does(false, "support digital output on port 2");
    text += "\n";
    text += does(true, "support ejection of CD via START/STOP command");
    text += does(true, "lock media on power up via prevent jumper");
    text += does(true, "allow media to be locked in the drive via PREVENT/ALLOW command");
    text += "  Is not currently in a media-locked state\n";
    text += does(false, "support changing side of disk");
    text += does(false, "have load-empty-slot-in-changer feature");
    text += does(false, "support Individual Disk Present feature");
    text += "\n";
    const int read = 48;
    // A drive that cannot record reports a write speed of 0. The speeds in kB/s are the CD factor
    // times 176, so 48x shows as 8448 kB/s.
    int write = cdWriter ? 48 : 0;
    text += fmt("  Maximum read  speed:  %d kB/s (CD  %dx, DVD %2dx)\n", read * 176, read,
                dvd ? 16 : 0);
    text += fmt("  Current read  speed:  %d kB/s (CD  %dx, DVD %2dx)\n", read * 176, read,
                dvd ? 16 : 0);
    text += fmt("  Maximum write speed:  %d kB/s (CD  %dx, DVD %2dx)\n", write * 176, write,
                dvd ? 16 : 0);
    text += fmt("  Current write speed:  %d kB/s (CD  %dx, DVD %2dx)\n", write * 176, write,
                dvd ? 16 : 0);
    text += "  Rotational control selected: CLV/PCAV\n";
    text += "  Buffer size in KB: 2048\n";
    text += "  Copy management revision supported: 1\n";
    say(text);
    return 0;
}

// The checks run from the drive inwards: no medium, then an injected read failure, then a blank
// disc, each with its own message. Past them there is at least one track, which the lead-out line
// needs when it asks for the last one.
int toc(Drive& drive, const Options& o) {
    printHeader(drive, o);
    if (!drive.hasMedium()) return noMedium();
    if (o.faultIs("toc-pma")) {
        tell("wodim: Cannot read TOC/PMA\n");
        return kFailure;
    }
    const Medium& m = drive.medium();
    if (m.blank()) {
        tell("wodim: Cannot read TOC header\n");
        return kFailure;
    }
    std::string text = fmt("first: 1 last %zu\n", m.tracks.size());
    // Formats one entry for a track or the lead-out. The value in parentheses is the address in
    // 512-byte blocks, four to a data sector, and the time includes the two seconds before sector
    // 0: address 0 appears as 00:02:00, and address 1000 shows 4000 in parentheses.
    auto line = [](const char* number, int64_t lba, int control, int mode) {
        std::string time = msf(lba + 150);
        return fmt("track:%s lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d\n", number,
                   static_cast<long long>(lba), static_cast<long long>(lba * 4), time.c_str(),
                   control, mode);
    };
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        const Track& t = m.tracks[i];
        text += line(fmt("%3zu", i + 1).c_str(), t.start, t.audio ? 0 : 4, t.audio ? 0 : 1);
    }
    // The lead-out starts right after the last track and takes over its control value, 4 after
    // data and 0 after audio. It has no data mode of its own, which the -1 expresses.
    text += line("lout", m.dataEnd(), m.tracks.back().audio ? 0 : 4, -1);
    say(text);
    return 0;
}

int atip(Drive& drive, const Options& o) {
    printHeader(drive, o);
    if (!drive.hasMedium()) return noMedium();
    const Medium& m = drive.medium();
    // DVDs are answered before the writable test because they have no ATIP; the reader learns the
    // disc class and whether it can be erased. A CD that cannot be recorded gets an error line
    // further down, but the status stays 0 there as well.
    if (m.kind().dvd) {
        say(std::string("Mounted media class: DVD (") + m.type + ")\n" +
            (m.kind().rewritable ? "  Is erasable\n" : "  Is not erasable\n"));
        return 0;
    }
    if (!m.kind().writable) {
        tell("wodim: Cannot read ATIP\n");
        return 0;
    }
    printAtip(m);
    return 0;
}

// Prints the pair of numbers that genisoimage takes for a further session: the start of the last
// session and the sector where the next one begins. The output is that one line without the usual
// header, so that it can be passed on as it is.
int msinfo(Drive& drive, const Options& o) {
    if (!drive.hasMedium()) return noMedium();
    if (o.faultIs("session-offset")) {
        tell("wodim: Cannot read session offset\n");
        return kFailure;
    }
    const Medium& m = drive.medium();
    // A blank disc must be handled before the status and the addresses, since it has no last
    // session and lastSessionStart would give -1. It is answered with "0,0" and success, while a
    // closed disc fails because no further address can be written.
    if (m.blank()) {
        say("0,0\n");
        return 0;
    }
    if (m.status == DiscStatus::Closed) {
        tell("wodim: Cannot read first writable address\n");
        return kFailure;
    }
    say(fmt("%lld,%lld\n", static_cast<long long>(m.lastSessionStart()),
            static_cast<long long>(m.nextWritable())));
    return 0;
}

int blank(Drive& drive, const Options& o) {
    static const std::vector<std::pair<std::string, const char*>> kModes = {
        {"all", "entire disk"},
        {"disc", "entire disk"},
        {"disk", "entire disk"},
        {"fast", "PMA, TOC, pregap"},
        {"minimal", "PMA, TOC, pregap"},
        {"track", "a track"},
        {"unreserve", "reserved track"},
        {"trtail", "a track tail"},
        {"unclose", "unclose last session"},
        {"session", "last session"},
    };
    // The type is checked before the drive is asked anything, so a misspelt one fails the same way
    // with or without a disc. A pointer still null after the loop means the word was not in the
    // table.
    const char* what = nullptr;
    for (const auto& [mode, text] : kModes) {
        if (mode == o.blank) what = text;
    }
    if (what == nullptr) {
        tell("wodim: Bad blanking type '" + o.blank + "'.\n" + kBlankHelp);
        return kFailure;
    }
    printHeader(drive, o);
    if (!drive.hasMedium()) return noMedium();
    Medium& m = drive.medium();
    if (m.kind().dvd) return dvdMedium(m);
    // The order of these refusals decides which message a reader sees: an empty drive, then a DVD,
    // then the injected reload prompt, and last a disc that can be written only once.
    if (o.faultIs("reload")) return reloadDisk();
    if (!m.kind().rewritable) {
        senseReport("blank unit", "A1 01 00 00 00 00 00 00 00 00 00 00", kIncompatible);
        tell("wodim: Cannot blank disk, aborting.\n");
        return kFailure;
    }
    int speed = speedFor(drive, o);
    if (o.verbose > 0) printAtip(m);
    const char* mode = o.dummy ? "dummy" : "real";
    Pace pace;
    say(fmt("Starting to write CD/DVD at speed %5.1f in %s BLANK mode for single session.\n",
            static_cast<double>(speed), mode));
    say(fmt("Last chance to quit, starting %s write in %4d seconds. Operation starts.\n", mode, 0));
    pace.advance(o.gracetime);
    // The mark must be saved before the lock is released; otherwise another program could lock the
    // drive in between, find it idle and start its own work on the disc. From here until the lock
    // is taken again, nothing may be changed in the drive's state.
    drive.setBusy(true);
    drive.save();
    drive.unlock();

    double seconds = 5;
    // Estimates the drive time, with 75 sectors to the second at 1x and 5 seconds on top. At 10x,
    // a full blank of 360000 sectors takes 5 + 480 seconds and a fast one 5 + 18. A last session
    // of 7500 sectors takes 5 + (7500 + 6750) / 750 = 24. The remaining types take just the 5
    // seconds.
    std::string b = o.blank;
    if (b == "all" || b == "disc" || b == "disk") {
        seconds += static_cast<double>(m.capacity) / 75 / speed;
    } else if (b == "fast" || b == "minimal") {
        seconds += 180.0 / speed;
    } else if (b == "session" || b == "track") {
        int64_t start =
            b == "session" ? m.lastSessionStart() : (m.tracks.empty() ? 0 : m.tracks.back().start);
        seconds +=
            static_cast<double>(std::max<int64_t>(0, m.dataEnd() - start) + 6750) / 75 / speed;
    }
    double started = pace.elapsed();
    say(std::string("Blanking ") + what + "\n");
    pace.advance(seconds);

    drive.lock();
    drive.setBusy(false);
    // Taking the lock rereads the state, and the disc may have been removed meanwhile, so its
    // presence is checked again and a new reference is fetched instead of using the one from
    // before. A dummy run skips the change but has taken the same time and printed the same lines.
    if (!o.dummy && drive.hasMedium()) {
        Medium& now = drive.medium();
        if (b == "all" || b == "disc" || b == "disk" || b == "fast" || b == "minimal") {
            drive.clearData();
        } else if (b == "session" || b == "track") {
            if (!now.tracks.empty()) {
                // Starts at the last track and, for a session, walks back while the preceding
                // track has the same session number. With tracks in sessions 1, 1, 2, 2 the index
                // goes from 3 to 2, and two tracks are dropped; "track" would drop only the last.
                // The test on first keeps the index from passing below 0.
                size_t first = now.tracks.size() - 1;
                if (b == "session") {
                    while (first > 0 && now.tracks[first - 1].session == now.tracks.back().session)
                        --first;
                }
                drive.dropTracks(first);
            }
            // Removing the end of the disc opens it again even if it was closed. If no track is
            // left the disc is blank, so the status agrees with the track list.
            now.status = now.tracks.empty() ? DiscStatus::Blank : DiscStatus::Appendable;
        } else if (b == "unclose") {
            // Only a closed disc changes; the tracks stay. A blank one must not become appendable
            // without holding a track.
            if (now.status == DiscStatus::Closed) now.status = DiscStatus::Appendable;
        }
    }
    if (o.eject) drive.openTray();
    drive.save();
    say(fmt("Blanking time: %8.3fs\n", pace.elapsed() - started));
    return 0;
}

// The drive's FIFO (wodim's default of 4 MB) between a reader of standard input and
// the drive. It is full when writing starts (wodim waits for the reader to fill it);
// while the reader waits for its input longer than a short hiccup, the drive goes on
// writing from the FIFO at its nominal speed in real time (also when simulated time
// runs instantly), and what the reader brings fills it again. So a feeder slower than
// the drive shows a falling level, a fast one stays at 100%.
class Fifo {
  public:
    // Called after each read from a stream with the time that read took and the drive's speed. At
    // 10x data speed, 1536000 bytes per second, a wait of 1.1 seconds drains 1536000 of the
    // 4194304 bytes; the chunk of 1048576 then raises the level to 3706880, shown as 88%. A wait
    // within the hiccup counts as full.
    void waited(double seconds, double bytesPerSecond) {
        constexpr double kHiccup = 0.1;
        if (seconds > kHiccup) {
            level_ = std::max(0.0, level_ - (seconds - kHiccup) * bytesPerSecond);
            // Counts each wait that drained everything, for the summary at the end of the run. The
            // refill follows at once, so the level recorded after such a wait is one chunk, or
            // 25%.
            if (level_ == 0) ++empty_;
        } else {
            level_ = kCapacity;
        }
        // The chunk just read fills it again, up to what the drive has not yet taken.
        if (level_ < kCapacity) level_ = std::min(kCapacity, level_ + kChunk);
        minPercent_ = std::min(minPercent_, percent());
    }
    int percent() const { return static_cast<int>(level_ * 100 / kCapacity); }
    int minPercent() const { return minPercent_; }
    int emptyCount() const { return empty_; }

  private:
    static constexpr double kCapacity = 4.0 * 1024 * 1024;
    static constexpr double kChunk = 1024.0 * 1024;  // what one read brings at most
    double level_ = kCapacity;
    int minPercent_ = 100;
    int empty_ = 0;
};

// Opens the sources of the tracks and works out their sizes; returns an exit status
// when a track is unusable.
std::optional<int> prepareTracks(const SimDir& dir, Options& o) {
    // Works through the tracks in order and stops at the first unusable one, returning its status;
    // no value means all are ready. The caller must not hold the drive's lock, because a source
    // may itself be a virtual drive that is locked here. Were it the target drive, the program
    // would wait for its own lock.
    for (size_t i = 0; i < o.tracks.size(); ++i) {
        TrackSpec& t = o.tracks[i];
        if (t.source == "-") {
            // A duplicate is taken so that closing the track's descriptor later leaves standard
            // input itself open. The length is whatever tsize gave, or -1, since nothing can be
            // learnt from the input in advance.
            t.fd.reset(dup(0));
            t.stream = true;
            t.bytes = t.tsize;
        } else {
            std::optional<std::string> drive;
            // Only paths under /dev/ or inside the simulation directory are looked up as drives. A
            // plain file that happens to share its name with a drive is therefore read as a file.
            if (t.source.rfind("/dev/", 0) == 0 || t.source.rfind(dir.root() + "/", 0) == 0)
                drive = dir.resolve(t.source);
            if (drive) {
                // Reading a disc in another virtual drive through its device path.
                Drive source(dir, *drive);
                source.robotAndLoad();
                source.save();
                // The robot and the tray have acted by now, so this judges the disc that would
                // really be read. A fresh blank has no data end to copy up to and is refused like
                // an empty drive.
                if (!source.hasMedium() || source.medium().blank()) {
                    tell("wodim: No medium found. Cannot open '" + t.source + "'.\n");
                    return kFailure;
                }
                t.fd.reset(open(source.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
                // The image is read up to the end of the last track, taken from the disc's state
                // and not from the file size. The source drive's lock ends with this block, but
                // the open descriptor stays usable for the writing that follows.
                t.bytes = source.medium().dataEnd() * kSectorSize;
            } else if (t.source.rfind("/dev/", 0) == 0 && t.source != "/dev/zero" &&
                       t.source != "/dev/null" && t.source != "/dev/stdin" &&
                       t.source.rfind("/dev/fd/", 0) != 0) {
                // Real drives and disks are never read by the simulation.
                tell("wodim: No such file or directory. Cannot open '" + t.source + "'.\n");
                return kFailure;
            } else {
                t.fd.reset(open(t.source.c_str(), O_RDONLY | O_CLOEXEC));
                if (t.fd.isOpen()) {
                    struct stat st {};
                    fstat(t.fd.get(), &st);
                    // The size of a regular file is a true length; for a pipe or device the
                    // reported size means nothing, so the length comes from tsize or stays
                    // unknown. Pipes and sockets are marked as streams because they cannot be read
                    // by position.
                    t.bytes = S_ISREG(st.st_mode) ? st.st_size : t.tsize;
                    t.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
                }
            }
            if (!t.fd.isOpen()) {
                tell("wodim: " + std::string(std::strerror(errno)) + ". Cannot open '" + t.source +
                     "'.\n");
                return kFailure;
            }
            // A given size can shorten a source or supply a missing length, but cannot stretch a
            // file: with tsize=4096 a file of 10000 bytes gives 4096, while one of 1000 bytes
            // stays at 1000.
            if (t.tsize >= 0 && (t.bytes < 0 || t.tsize < t.bytes)) t.bytes = t.tsize;
        }
        if (t.isosize) {
            // The primary volume descriptor lies in sector 16, at byte 32768. The size it states
            // replaces the file's size and any tsize, so trailing data behind the file system is
            // not written: 1000 blocks of 2048 bytes give 2048000 bytes.
            auto vd = readPrimaryVolumeDescriptor(t.fd.get(), 16 * kSectorSize);
            if (!vd) {
                tell("wodim: Cannot get ISO-9660 size for '" + t.source + "'.\n");
                return kFailure;
            }
            t.bytes = vd->volumeSpaceSize * vd->blockSize;
        }
        // A stream is not searched for a header, because its first bytes could not be put back for
        // the writing. A file without a WAV header is accepted too and taken as raw samples from
        // its start.
        if (t.audio && !t.stream) {
            auto wav = readWavHeader(t.fd.get());
            if (wav) {
                if (!wav->cdFormat) {
                    tell("wodim: Inappropriate audio coding in '" + t.source + "'.\n");
                    return kFailure;
                }
                t.offset = wav->offset;
                // The smaller of the length in the header and what the file holds behind the
                // header wins. A truncated file, or a header with an exaggerated length, then does
                // not make the write expect samples that are not there.
                t.bytes = std::min<int64_t>(wav->length, t.bytes - wav->offset);
            }
        }
        if (t.bytes >= 0) {
            if (t.audio) {
                // Samples must fill whole sectors of 2352 bytes unless -pad allows the last one to
                // be filled with zeros. A track of 5000 bytes fails here without -pad and takes 3
                // sectors with it.
                if (!t.pad && t.bytes % kAudioSectorSize != 0) {
                    tell(fmt("wodim: Bad audio track size %lld for track %02zu.\n",
                             static_cast<long long>(t.bytes), i + 1));
                    tell(
                        "wodim: Audio tracks must be at least 705600 bytes and a multiple "
                        "of 2352.\n");
                    return kFailure;
                }
                t.sectors = (t.bytes + kAudioSectorSize - 1) / kAudioSectorSize + t.padSectors;
            } else {
                // Rounds up to full sectors and adds both kinds of padding: 5000 bytes with -pad
                // become 3 + 15 = 18 sectors, and padsize sectors would come on top.
                t.sectors =
                    (t.bytes + kSectorSize - 1) / kSectorSize + t.padSectors + (t.pad ? 15 : 0);
            }
        } else if (o.dao || o.raw) {
            tell(fmt("wodim: Track %zu has unknown length.\n", i + 1));
            return kFailure;
        }
    }
    return std::nullopt;
}

// Moves up to size bytes from the pipe in to the file out at offset without a copy
// through this process; returns the count (less at the end of the data), -1 on error.
ssize_t spliceFull(int in, int out, off_t offset, size_t size) {
    // A pipe hands over only what it currently holds, so one call may move less than asked and the
    // loop continues until the size is reached or the writers have closed. An interrupted call is
    // repeated, as it moved nothing.
    size_t done = 0;
    while (done < size) {
        // The kernel advances this variable, so it is rebuilt from the running count for each call
        // and both always agree. The output file's own position is neither used nor moved.
        loff_t at = offset + static_cast<off_t>(done);
        ssize_t n = splice(in, nullptr, out, &at, size - done, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Moves one track from its source onto the medium with progress lines; false when the
// run must stop.
bool writeTrack(Drive& drive, const Options& o, TrackSpec& t, size_t number, int64_t start,
                int64_t limit, int speed, Pace& pace, Fifo& fifo, int64_t* written) {
    // In a dummy run this stays closed: the source is still read, checked and timed, but nothing
    // is stored. On success the track's length in sectors is handed back through written; after a
    // failure the caller must not use that value, and no track is recorded.
    FileDescriptor target;
    if (!o.dummy) {
        std::string path = t.audio ? drive.audioPath(static_cast<int>(number)) : drive.imagePath();
        // Each audio track has a file of its own, which is emptied first so that samples of a
        // longer, earlier track cannot remain behind the new end. The data image is shared by all
        // data tracks and must not be truncated, or the earlier sessions would be lost.
        target.reset(
            open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (t.audio ? O_TRUNC : 0), 0644));
        if (!target.isOpen()) {
            tell("wodim: Cannot open the medium: " + std::string(std::strerror(errno)) + "\n");
            return false;
        }
    }
    const int64_t sectorSize = t.audio ? kAudioSectorSize : kSectorSize;
    // Data goes into the image at its place on the disc, so sector 1000 begins at byte 2048000.
    // Audio files begin at 0, because their place on the disc is kept only in the track list.
    const off_t base = t.audio ? 0 : static_cast<off_t>(start) * kSectorSize;
    const int64_t totalMB = t.sectors > 0 ? t.sectors * sectorSize / (1024 * 1024) : -1;
    // An injected write error strikes the first track after its MB (half of it).
    const bool badWrite = o.faultIs("write-error") || o.faultIs("bad-writes");
    // The track number equals the recorded tracks plus one only for the first track of this run,
    // as new tracks are not recorded until the end. For 600 MB the error comes after 300, or after
    // the fault's own number for write-error; the number of bad-writes counts runs instead. With
    // an unknown length it comes before the first byte.
    const int64_t failAt =
        badWrite && number == drive.medium().tracks.size() + 1
            ? (o.faultIs("write-error") ? o.fault->numberOr(std::max<int64_t>(0, totalMB / 2))
                                        : std::max<int64_t>(0, totalMB / 2))
            : -1;
    const double bytesPerSecond = 75.0 * speed * static_cast<double>(sectorSize);
    // A feeder's pipe of known length that fits on the medium goes straight into the
    // image (nothing to check on its way), and a larger pipe lets the feeder work ahead
    // while the image is written.
    struct stat source {};
    bool direct = t.stream && fstat(t.fd.get(), &source) == 0 && S_ISFIFO(source.st_mode);
    if (direct) fcntl(t.fd.get(), F_SETPIPE_SZ, 1 << 20);
    // The direct path puts data into the image before it can be inspected, so it is taken only if
    // the whole track, padding included, is known to end within the limit. Otherwise the buffered
    // path checks each chunk before storing it.
    direct = direct && target.isOpen() && t.bytes >= 0 && start + t.sectors <= limit;
    std::vector<char> buffer(1 << 20);
    int64_t done = 0;
    int64_t lastMB = -1;
    off_t readPos = t.offset;
    // The line with written equal to the track size marks the track finished for the
    // reader, so it appears exactly once, at the end.
    auto progress = [&](bool last) {
        int64_t mb = done / (1024 * 1024);
        if (!last && (mb == lastMB || (totalMB >= 0 && mb >= totalMB))) return;
        lastMB = mb;
        if (totalMB >= 0) {
            say(fmt("Track %02zu: %4lld of %4lld MB written (fifo %3d%%) [buf  99%%] %5.1fx.\r",
                    number, static_cast<long long>(mb), static_cast<long long>(totalMB),
                    fifo.percent(), static_cast<double>(speed)));
        } else {
            say(fmt("Track %02zu: %4lld MB written (fifo %3d%%) [buf  99%%] %5.1fx.\r", number,
                    static_cast<long long>(mb), fifo.percent(), static_cast<double>(speed)));
        }
    };
    for (;;) {
        size_t want = buffer.size();
        // With a known length the last request is cut to what remains, so bytes behind it stay
        // unread in the source; reaching 0 is the normal end. With an unknown length the loop ends
        // when a read brings nothing.
        if (t.bytes >= 0) want = static_cast<size_t>(std::min<int64_t>(want, t.bytes - done));
        if (want == 0) break;
        if (failAt >= 0 && done >= failAt * 1024 * 1024) {
            say("\n");
            senseReport("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kWriteError);
            tell("wodim: A write error occured.\n");
            return false;
        }
        auto asked = std::chrono::steady_clock::now();
        ssize_t n = direct     ? spliceFull(t.fd.get(), target.get(), base + done, want)
                    : t.stream ? readFull(t.fd.get(), buffer.data(), want)
                               : preadFull(t.fd.get(), buffer.data(), want, readPos);
        // Falling back is possible only while no byte has been counted, since the next round
        // starts again at the same position with the buffer. The test must stand before the
        // general error branch, which would end the run.
        if (n < 0 && direct && done == 0 && errno == EINVAL) {
            // A file system that takes no splice gets the data through the buffer.
            direct = false;
            continue;
        }
        if (t.stream) {
            // The time spent waiting for the feeder is real time, even when the drive's own time
            // is simulated. Files are left out, so a run without streams reports a full FIFO
            // throughout.
            std::chrono::duration<double> waited = std::chrono::steady_clock::now() - asked;
            fifo.waited(waited.count(), bytesPerSecond);
        }
        if (n < 0) {
            tell("wodim: Input/output error. Cannot read '" + t.source + "'.\n");
            return false;
        }
        if (n == 0) {
            // The end of the data is expected only when no length was given. A source that ends
            // before its announced length fails the track, as the padding would otherwise hide the
            // loss behind zeros.
            if (t.bytes < 0) break;
            say("\n");
            tell(fmt("wodim: Premature EOF on input of track %02zu (%lld of %lld bytes).\n", number,
                     static_cast<long long>(done), static_cast<long long>(t.bytes)));
            tell("wodim: A write error occured.\n");
            return false;
        }
        readPos += n;
        // A partly filled sector counts as a whole one. The check comes before the buffered write,
        // so a chunk that would cross the limit is not stored at all, not even the part that fits.
        int64_t sectorsAfter = (done + n + sectorSize - 1) / sectorSize;
        if (start + sectorsAfter > limit) {
            say("\n");
            senseReport("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kOutOfRange);
            tell("wodim: A write error occured.\n");
            return false;
        }
        if (target.isOpen() && !direct &&
            !pwriteAll(target.get(), buffer.data(), static_cast<size_t>(n), base + done)) {
            tell("wodim: Cannot write the medium: " + std::string(std::strerror(errno)) + "\n");
            return false;
        }
        done += n;
        // Each chunk costs the time a drive would need for it: 1 MB of data is 512 sectors, and at
        // 10x, with 750 sectors per second, that is 0.68 seconds.
        pace.advance(static_cast<double>(n) / sectorSize / (75.0 * speed));
        progress(false);
    }
    if (t.sectors == 0) {
        // Length known only now (standard input without tsize).
        t.bytes = done;
        // Without this the padding below would be computed from a length of 0. The same rounding
        // as in prepareTracks is used, so a stream and a file with equal content give equal
        // tracks.
        t.sectors = (done + sectorSize - 1) / sectorSize + t.padSectors + (t.pad ? 15 : 0);
    }
    // Covers both the rest of the last sector and the padding sectors: 5000 bytes in 3 data
    // sectors leave 1144 bytes. They are written as real zeros, because a failed run may have left
    // data at this place in the image without recording a track.
    int64_t pad = t.sectors * sectorSize - done;
    if (pad > 0 && target.isOpen()) {
        std::vector<char> zeros(static_cast<size_t>(std::min<int64_t>(pad, 1 << 20)), 0);
        for (int64_t off = 0; off < pad;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(pad - off, zeros.size()));
            if (!pwriteAll(target.get(), zeros.data(), n, base + done + off)) return false;
            off += static_cast<int64_t>(n);
        }
    }
    // The final progress line must show the full track size, so the count is raised to the padded
    // length first. The summary line then gives the bytes taken from the source and the bytes
    // written as separate numbers.
    done = t.sectors * sectorSize;
    pace.advance(static_cast<double>(pad > 0 ? pad : 0) / sectorSize / (75.0 * speed));
    progress(true);
    say("\n");
    say(fmt("Track %02zu: Total bytes read/written: %lld/%lld (%lld sectors).\n", number,
            static_cast<long long>(t.bytes), static_cast<long long>(done),
            static_cast<long long>(t.sectors)));
    *written = t.sectors;
    return true;
}

// Refusals come first, then the size check and the start messages, and only then is the drive
// marked busy and the data moved. Tracks are collected on the side and added to the disc together
// at the end, so a run that fails halfway leaves the track list and status as they were.
int writeTracks(Drive& drive, Options& o) {
    printHeader(drive, o);
    if (!drive.hasMedium()) return noMedium();
    Medium& m = drive.medium();
    if (m.kind().dvd) return dvdMedium(m);
    if (o.faultIs("reload")) return reloadDisk();
    if (!m.kind().writable || drive.config().kind == DriveKind::CdRom) {
        senseReport("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kIncompatible);
        tell("wodim: A write error occured.\n");
        return kFailure;
    }
    if (m.status == DiscStatus::Closed) {
        senseReport("write_g1", "2A 00 00 00 00 00 00 00 1F 00", kInvalidAddress);
        tell("wodim: A write error occured.\n");
        return kFailure;
    }
    int speed = speedFor(drive, o);
    int64_t next = m.nextWritable();
    bool firstSession = m.blank();
    int64_t total = o.faultIs("small-medium") ? o.fault->numberOr(m.capacity) : m.capacity;
    // What is left from the next writable sector to the end of the disc. The small-medium fault
    // replaces the capacity by its number, which may lie below the next address, so the result is
    // held at 0.
    int64_t current = std::max<int64_t>(0, total - next);
    int64_t size = 0;
    bool sizeKnown = true;
    for (size_t i = 0; i < o.tracks.size(); ++i) {
        if (o.tracks[i].sectors == 0) sizeKnown = false;
        // Outside -dao, 150 sectors lie between two tracks of a run, and the positions below
        // advance by the same amount. Tracks of 1000 and 2000 sectors need 3150 that way and 3000
        // with -dao. One track of unknown length makes the sum useless, which sizeKnown records.
        size += o.tracks[i].sectors + (i > 0 && !o.dao ? 150 : 0);
    }
    // Overburning reaches a little beyond the official capacity, as real media allow.
    int64_t limit = o.overburn ? total + total / 25 : total;
    if (o.verbose > 0) {
        for (size_t i = 0; i < o.tracks.size(); ++i) {
            const TrackSpec& t = o.tracks[i];
            int64_t bytes = t.sectors * (t.audio ? kAudioSectorSize : kSectorSize);
            if (t.audio) {
                std::string time = msf(t.sectors);
                time[5] = '.';
                say(fmt("Track %02zu: audio %4lld MB (%s) %s\n", i + 1,
                        static_cast<long long>(bytes / (1024 * 1024)), time.c_str(),
                        t.pad ? "no preemp pad" : "no preemp"));
            } else if (t.sectors > 0) {
                say(fmt("Track %02zu: data  %4lld MB        \n", i + 1,
                        static_cast<long long>(bytes / (1024 * 1024))));
            } else {
                say(fmt("Track %02zu: data  unknown length\n", i + 1));
            }
        }
        if (sizeKnown) {
            std::string time = msf(size);
            time[5] = '.';
            std::string lout = msf(size + 150);
            lout[5] = '/';
            say(fmt("Total size:     %4lld MB (%s) = %lld sectors\n",
                    static_cast<long long>(size * kSectorSize / (1024 * 1024)), time.c_str(),
                    static_cast<long long>(size)));
            say(fmt("Lout start:     %4lld MB (%s) = %lld sectors\n",
                    static_cast<long long>((size + 150) * kSectorSize / (1024 * 1024)),
                    lout.c_str(), static_cast<long long>(size)));
        }
        say("Current Secsize: 2048\n");
        printAtip(m);
        say(fmt("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
                static_cast<long long>(total), static_cast<long long>(current),
                static_cast<long long>(current - (sizeKnown ? size : 0))));
    }
    if (sizeKnown && size > current) {
        tell("wodim: WARNING: Data may not fit on current disk.\n");
        // Overburning is allowed only if the whole run ends within the extended limit; otherwise
        // it fails here. Nothing has been marked or written at this point, so there is no state to
        // restore.
        if (!o.overburn || next + size > limit) {
            tell(
                "wodim: Notice: Most recorders cannot write CD's >= 90 minutes.\n"
                "wodim: Notice: Use -overburn option to write more than the official disk "
                "capacity.\n");
            return kFailure;
        }
        tell(
            "wodim: Notice: Overburning active. Trying to write more than the official disk "
            "capacity.\n");
    }
    const char* kind = o.dummy ? "dummy" : "real";
    const char* mode = o.raw ? "RAW/RAW96R" : (o.dao ? "SAO" : "TAO");
    Pace pace;
    if (o.verbose > 0) say("Forcespeed is OFF.\n");
    say(fmt("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n",
            static_cast<double>(speed), kind, mode, o.multi ? "multi" : "single"));
    say(fmt("Last chance to quit, starting %s write in %4d seconds. Operation starts.\n", kind, 0));
    pace.advance(std::max(0, o.gracetime));
    // What would remain on the disc after this run. It counts only when all lengths are known,
    // which the condition below tests as well.
    int64_t remaining = current - size;
    if (pace.instant() && o.multi && sizeKnown && remaining > 0 && remaining < 11250) {
        // A reader stops such a run during the grace time (the session would leave no
        // room for a further one) and writes it again closed; it gets that time even
        // when simulated time runs instantly.
        std::this_thread::sleep_for(std::chrono::seconds(std::max(1, o.gracetime)));
    }
    // From here every way out of this function has to lock the drive, clear the mark and save: the
    // failed calibration, a failed track and the normal end each do so. The grace time lies before
    // this point, so a run stopped during it leaves no busy mark behind.
    drive.setBusy(true);
    drive.save();
    drive.unlock();
    if (o.verbose > 0)
        say("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    say("Performing OPC...\n");
    if (o.faultIs("pca")) {
        senseReport("send opc", "54 01 00 00 00 00 00 00 00 00", kPowerCalibration);
        tell("wodim: OPC failed.\n");
        drive.lock();
        drive.setBusy(false);
        drive.save();
        return kFailure;
    }
    Fifo fifo;
    double writeStart = pace.elapsed();
    std::vector<Track> written;
    // Session, position and track numbers continue from the state read before the lock was
    // dropped. That state stays unchanged in memory while the tracks are written, so numbering by
    // the recorded tracks plus the loop index gives each track its own number.
    int session = m.sessions() + 1;
    int64_t position = next;
    int64_t sectorsWritten = 0;
    for (size_t i = 0; i < o.tracks.size(); ++i) {
        // The gap belongs to neither track: it moves the start of the next one but is not part of
        // a recorded length or of the sectors counted for the average speed.
        if (i > 0 && !o.dao) position += 150;
        say(fmt("Starting new track at sector: %lld\n", static_cast<long long>(position)));
        int64_t length = 0;
        size_t number = m.tracks.size() + i + 1;
        if (!writeTrack(drive, o, o.tracks[i], number, position, limit, speed, pace, fifo,
                        &length)) {
            // Tracks that were already finished in this run are given up too, since they were not
            // yet added to the disc. Locking rereads the state, and saving it writes back only the
            // cleared mark.
            drive.lock();
            drive.setBusy(false);
            drive.save();
            return kFailure;
        }
        written.push_back(Track{session, o.tracks[i].audio, position, length});
        position += length;
        sectorsWritten += length;
    }
    // The lower bound avoids dividing by zero when the tracks took no drive time, as with empty
    // input.
    double writeTime = std::max(0.001, pace.elapsed() - writeStart);
    say(fmt("Writing  time: %8.3fs\n", writeTime));
    say(fmt("Average write speed %5.1fx.\n",
            static_cast<double>(sectorsWritten) / 75.0 / writeTime));
    say("Min drive buffer fill was 99%\n");
    say("Fixating...\n");
    if (o.dummy) say("WARNING: Some drives don't like fixation in dummy mode.\n");
    double fixStart = pace.elapsed();
    // Closing the first session takes longer than closing a later one. At 10x on a CD-R this is
    // 11250 / 75 / 10 * 1.4 = 21 seconds, and 12.6 for a further session; rewritable discs use the
    // larger factor and need 33 for the first.
    double lead = firstSession ? 11250 : 6750;
    pace.advance(lead / 75 / speed * (m.kind().rewritable ? 2.2 : 1.4));

    drive.lock();
    drive.setBusy(false);
    if (!o.dummy && drive.hasMedium()) {
        // The state was read again with the lock, so the reference from the start must not be used
        // for the update. The status follows -multi alone: appendable with it, closed without it,
        // whatever the disc was before.
        Medium& now = drive.medium();
        for (const Track& t : written) now.tracks.push_back(t);
        now.status = o.multi ? DiscStatus::Appendable : DiscStatus::Closed;
    }
    if (o.eject) drive.openTray();
    drive.save();
    say(fmt("Fixating time: %8.3fs\n", pace.elapsed() - fixStart));
    if (o.verbose > 0) {
        // Counts one transfer for every 31 sectors, since 63488 / 2048 = 31, with at least one for
        // a very short run. The same figure serves for both directions, as everything put in has
        // also been taken out.
        int64_t puts = std::max<int64_t>(1, sectorsWritten * kSectorSize / 63488);
        tell(fmt("wodim: fifo had %lld puts and %lld gets.\n", static_cast<long long>(puts),
                 static_cast<long long>(puts)));
        tell(fmt("wodim: fifo was %d times empty and 0 times full, min fill was %d%%.\n",
                 fifo.emptyCount(), fifo.minPercent()));
    }
    return 0;
}

// The drive operation of a run, as the faults name their targets.
const char* operationOf(const Options& o) {
    // The order must match the order in which run() chooses its operation. If several options are
    // given, the first match here has to be the one carried out, or a fault would be taken for an
    // operation that does not run.
    if (o.inq) return "inq";
    if (o.prcap) return "prcap";
    if (o.load) return "load";
    if (o.eject && o.tracks.empty() && o.blank.empty() && !o.toc && !o.atip && !o.msinfo)
        return "eject";
    if (o.msinfo) return "msinfo";
    if (o.atip) return "atip";
    if (o.toc) return "toc";
    if (!o.blank.empty()) return "blank";
    if (!o.tracks.empty()) return "write";
    return "";
}

// Takes the drive's injected fault when it applies to this operation: slow-start and
// ioctl to any, becoming-ready to inquiries, toc-pma to
// -toc, session-offset to -msinfo, reload to writing and blanking, the others to
// writing. A fault meant for another operation stays for it.
std::optional<Fault> takeFault(Drive& drive, const char* operation) {
    // Expects the drive to be locked by the caller: reading, reducing and saving the fault then
    // happen as one step, and two programs cannot both take the same one.
    std::string text = drive.config().fault;
    if (text.empty()) return std::nullopt;
    Fault fault;
    // The text is a kind with an optional number behind a space. Without a space the search gives
    // npos, the whole text becomes the kind and the number keeps its -1, for which each user
    // supplies its own default.
    size_t blank = text.find(' ');
    fault.kind = text.substr(0, blank);
    if (blank != std::string::npos) fault.number = std::atoll(text.c_str() + blank + 1);
    std::string op = operation;
    bool applies = fault.is("slow-start") || fault.is("ioctl");
    applies = applies || (fault.is("becoming-ready") && op == "inq");
    applies = applies || (fault.is("toc-pma") && op == "toc");
    applies = applies || (fault.is("session-offset") && op == "msinfo");
    applies = applies || (fault.is("reload") && (op == "write" || op == "blank"));
    applies = applies || ((fault.is("pca") || fault.is("write-error") || fault.is("bad-writes") ||
                           fault.is("small-medium")) &&
                          op == "write");
    if (!applies) return std::nullopt;
    drive.config().fault.clear();
    // These strike as many operations as their number says.
    if ((fault.is("becoming-ready") || fault.is("pca") || fault.is("bad-writes")) &&
        fault.numberOr(1) > 1)
        drive.config().fault = fault.kind + " " + std::to_string(fault.numberOr(1) - 1);
    drive.save();
    return fault;
}

// Goes from what needs nothing to what needs most: arguments, fixed texts, the bus scan, then one
// locked drive. Each step may end the run, so a later one can rely on the earlier checks.
int run(int argc, char** argv) {
    Options o;
    try {
        o = parseArgs(argc, argv);
    } catch (const ArgError& e) {
        tell("wodim: " + e.message + "\nUsage: wodim [options] track1...trackn\n");
        return kFailure;
    }
    if (o.version) {
        tell(
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
            "Wodim 1.1.11\n"
            "Copyright (C) 2006 Cdrkit suite contributors\n"
            "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
        return 0;
    }
    if (o.help) {
        tell(kHelp);
        return 0;
    }
    SimDir dir;
    if (o.scanbus) return scanbus(dir);
    if (o.blank == "help") {
        tell(kBlankHelp);
        return kFailure;
    }
    // The wait stands before the drive is locked. A feeder that has to use the same drive before
    // it sends data could otherwise never begin, because this program would hold the lock while
    // waiting for it.
    if (o.waiti) {
        // Wait for the first data (or its end) before touching the drive.
        pollfd p{0, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::optional<std::string> name = o.dev.empty() ? std::nullopt : dir.resolve(o.dev);
    if (!name) {
        // The warning belongs to the address form "B,T,L" and appears only when no drive was
        // found; a path or name that does not resolve gets the general error alone.
        if (!o.dev.empty() && BusAddress::parse(o.dev)) {
            tell(
                "WARNING: the deprecated pseudo SCSI syntax was found as the device argument.\n"
                "Support for that may cease in the future versions of wodim. For now,\n"
                "the device will be mapped to a block device file where possible.\n"
                "Run \"wodim --devices\" for details.\n");
        }
        tell(kOpenFailure);
        return kFailure;
    }
    Drive drive(dir, *name);
    // Taken before the operation is dispatched and before the busy check, so even a run that then
    // finds the drive busy uses up a fault meant for its operation.
    o.fault = takeFault(drive, operationOf(o));
    if (o.faultIs("slow-start")) {
        // Other programs can use the drive during the delay. Locking afterwards rereads the state,
        // so the rest of the run works with what they left; the fault itself is already held in
        // the options.
        drive.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(o.fault->numberOr(5)));
        drive.lock();
    }
    if (o.faultIs("ioctl")) {
        // The bus is wedged: every command fails in the kernel.
        for (int64_t i = 0; i < o.fault->numberOr(12); ++i)
            tell("wodim: No such device or address. Cannot send SCSI cmd via ioctl\n");
        return kFailure;
    }
    // A drive answers inquiries while it writes; everything else waits for it.
    if (o.inq) return inquiry(drive, o);
    if (o.prcap) return capabilities(drive);
    if (drive.busyByOther()) {
        tell("wodim: Device or resource busy. Cannot open '" + o.dev +
             "'. Cannot open SCSI driver!\n");
        return kFailure;
    }
    if (o.load) {
        // Loading and ejecting by themselves leave the robot out. closeTray puts a blank into an
        // empty tray of a self-feeding drive, but a written disc in an open tray is simply taken
        // in again.
        printHeader(drive, o);
        drive.closeTray();
        drive.save();
        return 0;
    }
    if (o.eject && o.tracks.empty() && o.blank.empty() && !o.toc && !o.atip && !o.msinfo) {
        printHeader(drive, o);
        drive.openTray();
        drive.save();
        return 0;
    }
    drive.robotAndLoad();
    // The robot may have exchanged the disc and the tray may have closed, and this has to be on
    // record even if the operation itself then fails.
    drive.save();
    int status = 0;
    if (o.msinfo) {
        status = msinfo(drive, o);
    } else if (o.atip) {
        status = atip(drive, o);
    } else if (o.toc) {
        status = toc(drive, o);
    } else if (!o.blank.empty()) {
        // Blanking and writing return directly because they open the tray themselves, in the same
        // locked step that records their result. The reading operations share the eject step at
        // the end, which also runs when they failed.
        return blank(drive, o);
    } else if (!o.tracks.empty()) {
        // The lock is dropped because opening a source may lock a drive. Another program may start
        // writing in that gap, so after locking again the busy check has to be repeated before
        // this run relies on the drive.
        drive.unlock();
        if (auto failed = prepareTracks(dir, o)) return *failed;
        drive.lock();
        if (drive.busyByOther()) {
            tell("wodim: Device or resource busy. Cannot open '" + o.dev + "'.\n");
            return kFailure;
        }
        return writeTracks(drive, o);
    } else {
        tell("wodim: No tracks specified. Need at least one.\n");
        return kFailure;
    }
    if (o.eject) {
        drive.openTray();
        drive.save();
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Errors thrown further down, such as a drive whose state cannot be read, end here as one
        // message line and the usual failure status. Leaving through the exception destroys the
        // Drive object, which releases its lock.
        return run(argc, argv);
    } catch (const std::exception& e) {
        tell(std::string("wodim: ") + e.what() + "\n");
        return kFailure;
    }
}
