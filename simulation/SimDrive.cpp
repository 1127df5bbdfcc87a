/*
 * Simulates optical drives as directories: a text file "drive" holds a drive's settings, a medium
 * directory holds the disc's state and its image, and a bin holds discs taken out. SimDir lists
 * the drives and turns device names into drive names; a Drive object then locks one of them, reads
 * its state into memory and works on that copy. Changes to settings and tracks reach the disk
 * through save(), while inserting, binning or discarding a disc moves or removes directories at
 * once. The state is text in "key value" lines, written by the serialize() methods and read back
 * by the parse() methods. A caller must hold the lock from reading the state to saving it, since
 * lock() replaces the copy in memory with what is on disk.
 */
#include "simulation/SimDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "simulation/SimTool.h"

namespace sim {

namespace {

// Must run before another library call can change errno; where a cleanup comes first, callers keep
// the text in a variable.
std::string errnoText() {
    return std::strerror(errno);
}

// The fields are the name, whether it is a DVD type, writable, rewritable, the capacity in sectors
// and the profile text. The names are also stored in state files as the medium's type, so renaming
// an entry makes existing discs unreadable.
const std::vector<MediumKind> kMediumKinds = {
    {"CD-ROM", false, false, false, 359849, "8h, CD-ROM"},
    {"CD-R", false, true, false, 359849, "9h, CD-R"},
    {"CD-RW", false, true, true, 359849, "Ah, CD-RW"},
    {"DVD-ROM", true, false, false, 2295104, "10h, DVD-ROM"},
    {"DVD-R", true, true, false, 2298496, "11h, DVD-R Sequential"},
    {"DVD-RAM", true, true, true, 2236704, "12h, DVD-RAM"},
    {"DVD-RW", true, true, true, 2297888, "14h, DVD-RW Sequential"},
    {"DVD+RW", true, true, true, 2295104, "1Ah, DVD+RW"},
    {"DVD+R", true, true, false, 2295104, "1Bh, DVD+R"},
    {"DVD+R_DL", true, true, false, 4173824, "2Bh, DVD+R Double Layer"},
};

// A carriage return is dropped at the end only, so state files with CRLF line ends parse like
// those with plain newlines.
std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Splits "key value" lines; the value is the rest of the line.
std::vector<std::pair<std::string, std::string>> keyValues(const std::string& text) {
    // A vector rather than a map, because keys may repeat and their order counts: a medium has one
    // "track" line per track.
    std::vector<std::pair<std::string, std::string>> result;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(pos, end - pos));
        // After a last line without a newline this lands one past the size, which ends the loop.
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // A space ends the key, so "track 1 data 0 500" gives the key "track" and the value "1
        // data 0 500". A tab inside the line would stay part of the key.
        size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            result.emplace_back(line, "");
        } else {
            result.emplace_back(line.substr(0, blank), trim(std::string_view(line).substr(blank)));
        }
    }
    return result;
}

// Accepts plain decimal digits, no sign or blanks. The limit of 18 digits keeps the multiplication
// below from overflowing, as int64_t holds any number of that length.
std::optional<int64_t> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Resolves links in the directory part but leaves the last component as it is. A drive's "device"
// entry is itself a link to the image and dangles while the drive is empty, so resolving the full
// path would fail or lose the name. When the directory cannot be resolved, the path comes back
// unchanged and is compared literally.
std::string canonicalParent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
    if (parent.empty()) parent = "/";
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) == nullptr) return path;
    return std::string(resolved) + "/" + base;
}

bool isDigits(std::string_view text) {
    // The test for empty text is needed because all_of is true for an empty range.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const std::vector<MediumKind>& mediumKinds() {
    return kMediumKinds;
}

// The match is exact, including case. The pointer refers to the constant table, so callers may
// keep it; null means an unknown name.
const MediumKind* findMediumKind(std::string_view name) {
    for (const MediumKind& kind : kMediumKinds) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

// Takes the words that driveKindName() writes; the two must change together or stored drives no
// longer parse.
std::optional<DriveKind> parseDriveKind(std::string_view text) {
    if (text == "cdrom") return DriveKind::CdRom;
    if (text == "cdrw") return DriveKind::CdRw;
    if (text == "dvd") return DriveKind::Dvd;
    return std::nullopt;
}

const char* driveKindName(DriveKind kind) {
    switch (kind) {
        case DriveKind::CdRom:
            return "cdrom";
        case DriveKind::CdRw:
            return "cdrw";
        case DriveKind::Dvd:
            return "dvd";
    }
    // Reached only by a value outside the enum.
    return "cdrw";
}

bool driveReads(DriveKind drive, const MediumKind& medium) {
    // A DVD drive reads all kinds, the two CD drives just the kinds not marked as DVD.
    return drive == DriveKind::Dvd || !medium.dvd;
}

bool driveWrites(DriveKind drive, const MediumKind& medium) {
    // The call of driveReads() keeps a CD writer from writing to DVD media, which are writable in
    // the table too.
    return drive != DriveKind::CdRom && medium.writable && driveReads(drive, medium);
}

int maxSpeed(DriveKind drive, const MediumKind& medium) {
    // Zero stands for a medium the drive cannot read, so callers must not divide by the result
    // unchecked.
    if (!driveReads(drive, medium)) return 0;
    std::string_view name = medium.name;
    if (!medium.dvd) {
        if (drive == DriveKind::CdRom || name == "CD-ROM") return 48;
        if (name == "CD-R") return 48;
        // CD-RW is what remains here: 32 in a DVD drive, 24 in a CD writer.
        return drive == DriveKind::Dvd ? 32 : 24;
    }
    if (name == "DVD-RW") return 6;
    if (name == "DVD+RW" || name == "DVD+R_DL") return 8;
    if (name == "DVD-RAM") return 5;
    // Left for DVD-ROM, DVD-R and DVD+R.
    return 16;
}

std::string BusAddress::text() const {
    return std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
}

std::optional<BusAddress> BusAddress::parse(std::string_view text) {
    // Reads exactly three numbers. The first two need a comma after them and the third takes the
    // rest, so "1,0" fails for want of a comma and "1,0,0,5" fails because "0,5" is not all
    // digits.
    int values[3];
    for (int i = 0; i < 3; ++i) {
        size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return std::nullopt;
        std::string_view part = text.substr(0, comma);
        // Four digits at most, so a part is no larger than 9999 and the cast to int is exact.
        if (!isDigits(part) || part.size() > 4) return std::nullopt;
        values[i] = static_cast<int>(*parseNumber(part));
        text = i < 2 ? text.substr(comma + 1) : std::string_view();
    }
    return BusAddress{values[0], values[1], values[2]};
}

const char* discStatusName(DiscStatus status) {
    // These words go into the medium's state file and are read back by parseDiscStatus(), so both
    // lists must stay alike.
    switch (status) {
        case DiscStatus::Blank:
            return "blank";
        case DiscStatus::Appendable:
            return "appendable";
        case DiscStatus::Closed:
            return "closed";
    }
    return "blank";
}

std::optional<DiscStatus> parseDiscStatus(std::string_view text) {
    if (text == "blank") return DiscStatus::Blank;
    if (text == "appendable") return DiscStatus::Appendable;
    if (text == "closed") return DiscStatus::Closed;
    return std::nullopt;
}

// ---- Medium

const MediumKind& Medium::kind() const {
    // Looks the type up on each call. A medium without a type, as one built by hand may be, ends
    // in the failure below.
    const MediumKind* kind = findMediumKind(type);
    if (kind == nullptr) fail("unknown medium type " + type);
    return *kind;
}

int Medium::sessions() const {
    // The highest session number found on a track, not a count of distinct ones; 0 for a disc
    // without tracks.
    int count = 0;
    for (const Track& track : tracks) count = std::max(count, track.session);
    return count;
}

int64_t Medium::lastSessionStart() const {
    // Returns the start of the first track listed in the last session, which relies on tracks
    // being kept in the order they were written. Without tracks the loop does not run and the
    // result is -1.
    int last = sessions();
    for (const Track& track : tracks) {
        if (track.session == last) return track.start;
    }
    return -1;
}

int64_t Medium::dataEnd() const {
    // The end is exclusive: a track starting at 100 with length 50 gives 150, the first sector
    // behind it.
    int64_t end = 0;
    for (const Track& track : tracks) end = std::max(end, track.start + track.length);
    return end;
}

// The answer is -1 for a closed disc and 0 for an open one without tracks. For a CD whose data
// ends at 1000 it is 12400 after the first session (6750 + 4500 + 150 more) and 7900 after a later
// one (2250 + 4500 + 150 more).
int64_t Medium::nextWritable() const {
    if (status == DiscStatus::Closed) return -1;
    if (tracks.empty()) return 0;
    int64_t end = dataEnd();
    // A CD session ends with a lead-out (6750 sectors after the first session, 2250
    // later) and the next one starts after its lead-in (4500) and pregap (150).
    if (!kind().dvd) return end + (sessions() == 1 ? 11400 : 6900);
    // Rounds up to a multiple of 16 sectors, the size of a DVD error correction block: 1000
    // becomes 1008, and 1008 stays.
    return (end + 15) / 16 * 16;
}

int64_t Medium::freeBlocks() const {
    int64_t next = nextWritable();
    if (next < 0) return 0;
    // The gap between CD sessions can reach past the end of the disc: data ending at 359000 on a
    // CD-R puts the next start at 370400, beyond the capacity of 359849, so the result is held at
    // 0.
    return std::max<int64_t>(0, capacity - next);
}

Medium Medium::fresh(const MediumKind& kind) {
    Medium medium;
    medium.type = kind.name;
    medium.capacity = kind.capacity;
    // A read-only kind starts out closed, so nextWritable() and freeBlocks() report no room on it.
    medium.status = kind.writable ? DiscStatus::Blank : DiscStatus::Closed;
    return medium;
}

// Writes what parse() reads. The order of the track lines is kept, because a track's place in the
// list gives its number in audioPath().
std::string Medium::serialize() const {
    std::string text;
    text += "type " + type + "\n";
    text += "capacity " + std::to_string(capacity) + "\n";
    text += std::string("status ") + discStatusName(status) + "\n";
    text += std::string("formatted ") + (formatted ? "yes" : "no") + "\n";
    for (const Track& track : tracks) {
        text += "track " + std::to_string(track.session) + (track.audio ? " audio " : " data ") +
                std::to_string(track.start) + " " + std::to_string(track.length) + "\n";
    }
    return text;
}

Medium Medium::parse(const std::string& text) {
    Medium medium;
    // Unknown keys are passed over, and a missing key leaves the member at its initial value; only
    // the type is required.
    for (const auto& [key, value] : keyValues(text)) {
        if (key == "type") {
            if (findMediumKind(value) == nullptr) fail("unknown medium type " + value);
            medium.type = value;
        } else if (key == "capacity") {
            auto number = parseNumber(value);
            if (!number) fail("bad medium capacity " + value);
            medium.capacity = *number;
        } else if (key == "status") {
            auto status = parseDiscStatus(value);
            if (!status) fail("bad medium status " + value);
            medium.status = *status;
        } else if (key == "formatted") {
            // Any word other than "yes" reads as not formatted.
            medium.formatted = value == "yes";
        } else if (key == "track") {
            std::vector<std::string> words;
            size_t pos = 0;
            // The bound includes the size itself so that the last word is handled like the others;
            // runs of spaces yield no empty words because of the test on blank and pos.
            while (pos <= value.size()) {
                size_t blank = value.find(' ', pos);
                if (blank == std::string::npos) blank = value.size();
                if (blank > pos) words.push_back(value.substr(pos, blank - pos));
                pos = blank + 1;
            }
            // The words are session, "data" or "audio", start and length, as in "1 data 0 500";
            // start and length are in sectors.
            if (words.size() != 4) fail("bad track line: " + value);
            auto session = parseNumber(words[0]);
            auto start = parseNumber(words[2]);
            auto length = parseNumber(words[3]);
            if (!session || !start || !length || (words[1] != "data" && words[1] != "audio"))
                fail("bad track line: " + value);
            medium.tracks.push_back(
                Track{static_cast<int>(*session), words[1] == "audio", *start, *length});
        }
    }
    // Checked after the loop because the lines may come in any order. It also turns away an empty
    // file.
    if (medium.type.empty()) fail("medium without type");
    return medium;
}

// ---- DriveConfig

DriveConfig DriveConfig::defaults(const std::string& name, DriveKind kind) {
    // Sets the names and the kind; the bus address, tray, feed, busy mark and fault keep the
    // initial values of the struct.
    DriveConfig config;
    config.name = name;
    config.kind = kind;
    config.vendor = "VIZSIM";
    config.revision = "1.00";
    switch (kind) {
        case DriveKind::CdRom:
            config.model = "CD-ROM CR-4800";
            break;
        case DriveKind::CdRw:
            config.model = "CD-RW CW-5232";
            break;
        case DriveKind::Dvd:
            config.model = "DVD+-RW DW-1680";
            break;
    }
    return config;
}

std::string DriveConfig::serialize() const {
    std::string text;
    // The kind must be the first line, since reading it sets the model anew in parse().
    text += std::string("kind ") + driveKindName(kind) + "\n";
    text += "bus " + bus.text() + "\n";
    text += "vendor " + vendor + "\n";
    text += "model " + model + "\n";
    text += "revision " + revision + "\n";
    text += std::string("tray ") + (trayOpen ? "open" : "closed") + "\n";
    // An empty feed is written as the word "none", which parse() turns back into an empty string.
    text += "feed " + (feed.empty() ? std::string("none") : feed) + "\n";
    text += "busy " + std::to_string(busy) + "\n";
    if (!fault.empty()) text += "fault " + fault + "\n";
    return text;
}

DriveConfig DriveConfig::parse(const std::string& name, const std::string& text) {
    // The kind used here is a placeholder that supplies vendor and revision, which are equal for
    // all kinds; a file that never names a kind is refused at the end.
    DriveConfig config = defaults(name, DriveKind::CdRw);
    bool kindSeen = false;
    for (const auto& [key, value] : keyValues(text)) {
        if (key == "kind") {
            auto kind = parseDriveKind(value);
            if (!kind) fail("bad drive kind " + value);
            DriveConfig fresh = defaults(name, *kind);
            config.kind = *kind;
            // Replaces the model by the default of the kind just read. A "model" line must
            // therefore follow the "kind" line, or its value is lost.
            config.model = fresh.model;
            kindSeen = true;
        } else if (key == "bus") {
            auto bus = BusAddress::parse(value);
            if (!bus) fail("bad bus address " + value);
            config.bus = *bus;
        } else if (key == "vendor") {
            config.vendor = value;
        } else if (key == "model") {
            config.model = value;
        } else if (key == "revision") {
            config.revision = value;
        } else if (key == "tray") {
            config.trayOpen = value == "open";
        } else if (key == "feed") {
            config.feed = value == "none" ? "" : value;
        } else if (key == "busy") {
            auto pid = parseNumber(value);
            // A process number that cannot be read counts as 0, that is, as a drive nobody is
            // using.
            config.busy = pid ? static_cast<pid_t>(*pid) : 0;
        } else if (key == "fault") {
            config.fault = value;
        }
    }
    if (!kindSeen) fail("drive " + name + " has no kind");
    return config;
}

const std::vector<FaultKind>& faultKinds() {
    // The fields are the name, whether the fault takes a number N, and the help text, where the
    // value in brackets applies when no number is given.
    static const std::vector<FaultKind> kinds = {
        {"pca", true, "the next N writes fail their power calibration (1)"},
        {"toc-pma", false, "the next -toc cannot read the TOC/PMA"},
        {"session-offset", false, "the next -msinfo cannot read the session offset"},
        {"reload", false, "the next write or blank asks to re-load the disk"},
        {"becoming-ready", true, "the next N inquiries find the drive becoming ready (1)"},
        {"ioctl", true, "the next run loses the device: N ioctl failures (12)"},
        {"write-error", true, "the next write fails after N MB (half the first track)"},
        {"bad-writes", true, "the next N writes fail with a write error (1)"},
        {"small-medium", true, "the next write finds a medium of N sectors"},
        {"slow-start", true, "the next run is silent for N seconds first (5)"},
        {"altered", true,
         "the next verify finds the first N files of the last session altered (1)"},
        {"slow-verify", true,
         "the next verify reports no progress for N seconds before it starts (60)"},
    };
    return kinds;
}

const FaultKind* findFaultKind(std::string_view name) {
    for (const FaultKind& kind : faultKinds()) {
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

// Takes the pending fault if the caller's test accepts it, and otherwise leaves it for another
// program or a later step. The drive must be locked, as the changed settings are saved here.
std::optional<InjectedFault> takeInjectedFault(Drive& drive,
                                               bool (*applies)(const InjectedFault& fault)) {
    const std::string& text = drive.config().fault;
    if (text.empty()) return std::nullopt;
    InjectedFault fault;
    size_t blank = text.find(' ');
    // Without a blank the whole text is the kind, and the number stays unset so that numberOr()
    // supplies the default.
    fault.kind = text.substr(0, blank);
    if (blank != std::string::npos) fault.number = std::atoll(text.c_str() + blank + 1);
    if (!applies(fault)) return std::nullopt;
    // The variable text refers to this same string and is empty from here on; what is needed of it
    // was copied into fault before. "bad-writes 3" is then put back as "bad-writes 2", later as
    // "bad-writes 1", and after that nothing remains. Other kinds go after one take, and their
    // number is left to the caller.
    drive.config().fault.clear();
    // A bad writer keeps failing for as many writes as the number says.
    if (fault.is("bad-writes") && fault.numberOr(1) > 1)
        drive.config().fault = fault.kind + " " + std::to_string(fault.numberOr(1) - 1);
    // Saved before the fault takes effect, so a run that is killed half way does not meet it
    // again.
    drive.save();
    return fault;
}

void sleepOutSlowStart(Drive& drive, const std::optional<InjectedFault>& fault) {
    if (!fault || !fault->is("slow-start")) return;
    // The lock is given up during the sleep, so other programs can use the drive and do not run
    // into the time limit of lock(). Taking it again rereads the state: changes not saved before
    // this call are lost.
    drive.unlock();
    std::this_thread::sleep_for(std::chrono::seconds(fault->numberOr(5)));
    drive.lock();
}

bool validDriveName(std::string_view name) {
    // The name becomes a directory below the root. Ruling out a leading dot excludes "." and "..",
    // and no slash is accepted below, so a name cannot lead out of that directory.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// ---- SimDir

SimDir::SimDir() {
    const char* env = std::getenv("SIMDIR");
    // An empty SIMDIR counts as unset. Trailing slashes are then cut so that paths join with a
    // single one, but a root of "/" is kept.
    root_ = env != nullptr && *env != 0 ? env : "/var/VIZurarod/sim";
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

SimDir::SimDir(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

// No lock is taken. That works because a drive file is replaced by a rename, so a reader gets the
// old or the new text in full.
std::vector<DriveConfig> SimDir::drives() const {
    std::vector<DriveConfig> result;
    DIR* dir = opendir(root_.c_str());
    if (dir == nullptr) return result;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!validDriveName(name)) continue;
        std::string file = driveDir(name) + "/drive";
        // Passes over entries without a state file, including a drive that create() has not
        // finished yet.
        if (!pathExists(file)) continue;
        try {
            result.push_back(DriveConfig::parse(name, readFile(file)));
        } catch (const std::exception&) {
            // A drive whose state cannot be read is not on the bus.
        }
    }
    closedir(dir);
    // Sorts by bus address, then name, since readdir() gives no fixed order. The position in this
    // list is the number in /dev/scdN, which resolve() and alias() both rely on.
    std::sort(result.begin(), result.end(), [](const DriveConfig& a, const DriveConfig& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.name < b.name;
    });
    return result;
}

// Tries the forms of a device in turn: bus address, /dev/scdN or /dev/srN, absolute path, drive
// name. Once the form fits, a failed search ends with nullopt and the later forms are not tried.
std::optional<std::string> SimDir::resolve(std::string_view device) const {
    std::vector<DriveConfig> all = drives();
    std::string_view address = device;
    // Drops a prefix before a colon, so "dev:1,0,0" is looked up as "1,0,0". Text with a slash is
    // left alone, since a path may hold a colon.
    size_t colon = address.find(':');
    if (colon != std::string_view::npos && address.find('/') == std::string_view::npos)
        address = address.substr(colon + 1);
    if (auto bus = BusAddress::parse(address)) {
        for (const DriveConfig& config : all) {
            if (config.bus == *bus) return config.name;
        }
        return std::nullopt;
    }
    for (std::string_view prefix : {"/dev/scd", "/dev/sr"}) {
        if (device.substr(0, prefix.size()) == prefix && isDigits(device.substr(prefix.size()))) {
            auto index = parseNumber(device.substr(prefix.size()));
            // The number is a position in the sorted list: with two drives, /dev/sr1 is the second
            // and /dev/sr2 does not exist.
            if (index && *index < static_cast<int64_t>(all.size())) return all[*index].name;
            return std::nullopt;
        }
    }
    if (!device.empty() && device[0] == '/') {
        // Both sides go through canonicalParent(), so a path by way of a linked directory still
        // matches. The drive's device link and the image behind it are both accepted.
        std::string path = canonicalParent(std::string(device));
        for (const DriveConfig& config : all) {
            if (path == canonicalParent(devicePath(config.name)) ||
                path == canonicalParent(driveDir(config.name) + "/medium/data.img"))
                return config.name;
        }
        return std::nullopt;
    }
    for (const DriveConfig& config : all) {
        if (device == config.name) return config.name;
    }
    return std::nullopt;
}

// The reverse of the /dev/scdN case in resolve(). The result can shift when a drive is added or
// removed, so it should not be stored. It is empty for a drive that is not listed.
std::string SimDir::alias(const std::string& name) const {
    std::vector<DriveConfig> all = drives();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].name == name) return "/dev/scd" + std::to_string(i);
    }
    return "";
}

void SimDir::create(const DriveConfig& config) const {
    if (!validDriveName(config.name)) fail("invalid drive name " + config.name);
    // Names and bus addresses must be unique, since resolve() returns the first drive that
    // matches.
    for (const DriveConfig& other : drives()) {
        if (other.name == config.name) fail("drive " + config.name + " exists");
        if (other.bus == config.bus)
            fail("bus address " + config.bus.text() + " is taken by drive " + other.name);
    }
    if (!config.feed.empty()) {
        const MediumKind* kind = findMediumKind(config.feed);
        if (kind == nullptr || !kind->writable || !driveReads(config.kind, *kind))
            fail("drive kind " + std::string(driveKindName(config.kind)) + " cannot be fed with " +
                 config.feed);
    }
    // Parents of the simulation directory are created as needed.
    std::string partial;
    // Starts at 1 to skip the leading slash, then creates one level at each further slash and at
    // the end: for "/a/b" first "/a", then "/a/b". Levels that exist are accepted.
    for (size_t pos = 1; pos <= root_.size(); ++pos) {
        if (pos == root_.size() || root_[pos] == '/') {
            partial = root_.substr(0, pos);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
                fail("cannot create " + partial + ": " + errnoText());
        }
    }
    std::string dir = driveDir(config.name);
    // Unlike the parents, the drive's own directory must be new: an existing one is an error and
    // is not taken over.
    if (mkdir(dir.c_str(), 0755) != 0) fail("cannot create " + dir + ": " + errnoText());
    if (mkdir((dir + "/bin").c_str(), 0755) != 0)
        fail("cannot create " + dir + "/bin: " + errnoText());
    // The target is relative to the drive's directory, so the link survives a move of the whole
    // tree. It points nowhere until a medium is inserted.
    if (symlink("medium/data.img", (dir + "/device").c_str()) != 0)
        fail("cannot create " + dir + "/device: " + errnoText());
    // Written last, because this file is what makes the directory a drive for drives() and for the
    // Drive constructor.
    writeFileAtomic(dir + "/drive", config.serialize());
}

void SimDir::destroy(const std::string& name) const {
    // The name is tested before a path is built from it, as the directory is removed with all its
    // contents below.
    if (!validDriveName(name) || !pathExists(driveDir(name) + "/drive")) fail("no drive " + name);
    // Holds the lock while the busy mark is checked and the tree is removed. The lock file goes
    // with the tree; the open descriptor stays valid until the destructor closes it.
    Drive drive(*this, name);
    if (drive.busyByOther()) fail("drive " + name + " is busy");
    removeTree(driveDir(name));
}

// ---- Drive

Drive::Drive(const SimDir& dir, const std::string& name) : name_(name), dir_(dir.driveDir(name)) {
    if (!validDriveName(name) || !pathExists(dir_ + "/drive")) fail("no drive " + name);
    lock();
}

Drive::~Drive() {
    unlock();
}

// Takes the drive's lock unless this object has it, and in both cases reads the state again, so
// unsaved changes are dropped. The lock belongs to the open descriptor: a second Drive for the
// same drive in one process would wait for the first and fail after the time limit.
void Drive::lock() {
    if (lockFd_ < 0) {
        std::string path = dir_ + "/lock";
        // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the
        // lock.
        lockFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lockFd_ < 0) fail("cannot open " + path + ": " + errnoText());
        // Holders keep the lock for a moment only, so a minute means a stuck program.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls every 10 ms without blocking, because a blocking flock() could not watch the
        // deadline.
        while (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                close(lockFd_);
                lockFd_ = -1;
                fail("cannot lock " + path + ": " + errnoText());
            }
            if (std::chrono::steady_clock::now() > deadline) {
                close(lockFd_);
                lockFd_ = -1;
                fail("drive " + name_ + " stays locked by another program");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    read();
}

// May be called twice, as the destructor does after an explicit unlock. Nothing is saved here.
void Drive::unlock() {
    if (lockFd_ >= 0) {
        close(lockFd_);  // releases the flock
        lockFd_ = -1;
    }
}

void Drive::read() {
    config_ = DriveConfig::parse(name_, readFile(dir_ + "/drive"));
    std::string mediumFile = mediumDir() + "/medium";
    // The state file decides whether the drive holds a disc; without it a medium left over in
    // memory is cleared.
    if (pathExists(mediumFile)) {
        medium_ = Medium::parse(readFile(mediumFile));
    } else {
        medium_.reset();
    }
}

Medium& Drive::medium() {
    // Callers test hasMedium() first where an empty drive is a normal case. The reference ends
    // with the medium, so it must not be kept across moveToBin() or discardMedium().
    if (!medium_) fail("drive " + name_ + " holds no medium");
    return *medium_;
}

const Medium& Drive::medium() const {
    if (!medium_) fail("drive " + name_ + " holds no medium");
    return *medium_;
}

std::string Drive::audioPath(int trackNumber) const {
    char name[32];
    // Numbers count from 1 over all tracks of the disc, data tracks included: the third track
    // gives "/track03.cdda".
    std::snprintf(name, sizeof name, "/track%02d.cdda", trackNumber);
    return mediumDir() + name;
}

void Drive::save() {
    // Each file is replaced as a whole, but the two are separate steps; the lock keeps other Drive
    // objects from reading between them.
    writeFileAtomic(dir_ + "/drive", config_.serialize());
    if (medium_) writeFileAtomic(mediumDir() + "/medium", medium_->serialize());
}

bool Drive::busyByOther() const {
    if (config_.busy == 0 || config_.busy == getpid()) return false;
    // Signal 0 sends nothing and just tests whether the process exists. EPERM means that it does
    // but belongs to another user. A mark left by a program that has ended therefore does not
    // block the drive.
    return kill(config_.busy, 0) == 0 || errno == EPERM;
}

void Drive::setBusy(bool busy) {
    // Changes the copy in memory; other programs see the mark after save().
    config_.busy = busy ? getpid() : 0;
}

void Drive::openTray() {
    config_.trayOpen = true;
}

void Drive::closeTray() {
    // A drive with a feed gets a blank when it closes empty. This comes first so that the tray
    // still counts as open if the insertion fails.
    if (!config_.feed.empty() && !medium_) insertBlank(config_.feed);
    config_.trayOpen = false;
}

// Acts just on an open tray with a feed. A written disc goes to the bin and a new blank takes its
// place, while a disc that is still blank stays in and is loaded again.
void Drive::robot() {
    if (!config_.trayOpen || config_.feed.empty()) return;
    if (medium_ && !medium_->blank()) moveToBin();
    if (!medium_) insertBlank(config_.feed);
    config_.trayOpen = false;
}

void Drive::robotAndLoad() {
    robot();
    // Closes the tray also where robot() returned early for want of a feed.
    config_.trayOpen = false;
}

void Drive::createMedium(const Medium& medium) {
    // The directory is checked as well, because one without a state file reads as an empty drive
    // and would still be in the way.
    if (medium_ || pathExists(mediumDir())) fail("drive " + name_ + " already holds a medium");
    // The disc is built in a directory of its own and renamed into place, so that the medium
    // directory does not appear half filled. The process number keeps programs apart, and a
    // leftover of the same name is removed first.
    std::string temp = dir_ + "/medium.new." + std::to_string(getpid());
    removeTree(temp);
    if (mkdir(temp.c_str(), 0755) != 0) fail("cannot create " + temp + ": " + errnoText());
    writeFileAtomic(temp + "/medium", medium.serialize());
    FileDescriptor image(
        open((temp + "/data.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!image.isOpen()) fail("cannot create " + temp + "/data.img: " + errnoText());
    image.reset();
    if (rename(temp.c_str(), mediumDir().c_str()) != 0) {
        removeTree(temp);
        fail("cannot insert the medium: " + errnoText());
    }
    // Set after the rename has succeeded, so that memory does not show a disc the directory lacks.
    medium_ = medium;
}

void Drive::insertBlank(const std::string& type) {
    const MediumKind* kind = findMediumKind(type);
    if (kind == nullptr) fail("unknown medium type " + type);
    if (!driveReads(config_.kind, *kind))
        fail(std::string("a ") + driveKindName(config_.kind) + " drive does not take " + type);
    createMedium(Medium::fresh(*kind));
}

void Drive::insertImage(const std::string& type, const std::string& imageFile, bool appendable) {
    const MediumKind* kind = findMediumKind(type);
    if (kind == nullptr) fail("unknown medium type " + type);
    if (!driveReads(config_.kind, *kind))
        fail(std::string("a ") + driveKindName(config_.kind) + " drive does not take " + type);
    FileDescriptor in(open(imageFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.isOpen()) fail("cannot open " + imageFile + ": " + errnoText());
    struct stat st {};
    fstat(in.get(), &st);
    // Rounds up, so a last sector that is partly filled counts as whole: one byte more than 10
    // sectors gives 11.
    int64_t sectors = (st.st_size + kSectorSize - 1) / kSectorSize;
    if (!S_ISREG(st.st_mode) || sectors == 0 || sectors > kind->capacity)
        fail(imageFile + " does not fit on a " + type);
    Medium medium = Medium::fresh(*kind);
    // The image becomes one data track in session 1, starting at sector 0.
    medium.tracks.push_back(Track{1, false, 0, sectors});
    // A read-only kind is closed whatever the caller asks, as it cannot take a further session.
    medium.status = appendable && kind->writable ? DiscStatus::Appendable : DiscStatus::Closed;
    medium.formatted = kind->rewritable && kind->dvd;
    // Creates the directory and its empty data.img, which the copy below then fills. The state
    // file already lists the track, so a failed copy has to discard the whole medium.
    createMedium(medium);
    FileDescriptor out(open(imagePath().c_str(), O_WRONLY | O_CLOEXEC));
    std::vector<char> buffer(1 << 20);
    bool ok = out.isOpen();
    while (ok) {
        ssize_t n = readFull(in.get(), buffer.data(), buffer.size());
        if (n <= 0) {
            // Zero is the end of the file and leaves ok true; a negative count is a read error.
            ok = n == 0;
            break;
        }
        ok = writeAll(out.get(), buffer.data(), static_cast<size_t>(n));
    }
    if (!ok) {
        discardMedium();
        fail("cannot copy " + imageFile + " onto the medium");
    }
}

void Drive::insertFromBin(const std::string& id) {
    // Digits alone are accepted, so the id cannot carry a slash or ".." into the path.
    if (!isDigits(id)) fail("no disc " + id + " in the bin of " + name_);
    std::string from = binDir() + "/" + id;
    if (!pathExists(from + "/medium")) fail("no disc " + id + " in the bin of " + name_);
    Medium medium = Medium::parse(readFile(from + "/medium"));
    // Checked before the rename, so a disc this drive does not take stays in the bin.
    if (!driveReads(config_.kind, medium.kind()))
        fail(std::string("a ") + driveKindName(config_.kind) + " drive does not take " +
             medium.type);
    if (medium_ || pathExists(mediumDir())) fail("drive " + name_ + " already holds a medium");
    if (rename(from.c_str(), mediumDir().c_str()) != 0)
        fail("cannot take disc " + id + " from the bin: " + errnoText());
    medium_ = medium;
}

std::string Drive::moveToBin() {
    if (!medium_) fail("drive " + name_ + " holds no medium");
    // The result is not looked at: the directory usually exists, and if it could not be made, the
    // rename below fails and reports it.
    mkdir(binDir().c_str(), 0755);
    int next = 1;
    // One more than the highest number, not the number of discs: with 0001 and 0003 in the bin the
    // next is 0004, so no listed disc is overwritten.
    for (const BinEntry& entry : bin()) next = std::max(next, std::atoi(entry.id.c_str()) + 1);
    char id[16];
    std::snprintf(id, sizeof id, "%04d", next);
    // The state file must describe the disc as it leaves the drive.
    writeFileAtomic(mediumDir() + "/medium", medium_->serialize());
    std::string to = binDir() + "/" + id;
    if (rename(mediumDir().c_str(), to.c_str()) != 0)
        fail("cannot move the disc to the bin: " + errnoText());
    medium_.reset();
    return id;
}

void Drive::discardMedium() {
    removeTree(mediumDir());
    medium_.reset();
}

std::vector<BinEntry> Drive::bin() const {
    std::vector<BinEntry> entries;
    DIR* dir = opendir(binDir().c_str());
    // A bin that does not exist yet is an empty one.
    if (dir == nullptr) return entries;
    while (dirent* entry = readdir(dir)) {
        std::string id = entry->d_name;
        if (!isDigits(id)) continue;
        std::string path = binDir() + "/" + id;
        try {
            entries.push_back(BinEntry{id, path, Medium::parse(readFile(path + "/medium"))});
        } catch (const std::exception&) {
            // Not a disc folder.
        }
    }
    closedir(dir);
    // Compares the ids as text; the zeros in front, as in 0002 and 0010, make that the numerical
    // order.
    std::sort(entries.begin(), entries.end(),
              [](const BinEntry& a, const BinEntry& b) { return a.id < b.id; });
    return entries;
}

void Drive::clearData() {
    Medium& m = medium();
    // The audio files are removed before the list is cleared, since their names come from the
    // positions in it.
    for (size_t i = 0; i < m.tracks.size(); ++i) {
        if (m.tracks[i].audio) unlink(audioPath(static_cast<int>(i) + 1).c_str());
    }
    m.tracks.clear();
    m.status = DiscStatus::Blank;
    // A missing image is accepted, as there is nothing to clear then. The new state still has to
    // be saved by the caller.
    if (truncate(imagePath().c_str(), 0) != 0 && errno != ENOENT)
        fail("cannot clear " + imagePath() + ": " + errnoText());
}

// Keeps the first tracks up to the given index, which counts from 0, while audioPath() counts from
// 1. With first = 1 the first track stays and the rest goes.
void Drive::dropTracks(size_t first) {
    Medium& m = medium();
    for (size_t i = first; i < m.tracks.size(); ++i) {
        if (m.tracks[i].audio) unlink(audioPath(static_cast<int>(i) + 1).c_str());
    }
    if (first < m.tracks.size()) m.tracks.resize(first);
    // Must follow the resize, because dataEnd() is to cover the remaining tracks: if the one left
    // ends at sector 100, the image is cut to 100 sectors.
    if (truncate(imagePath().c_str(), m.dataEnd() * kSectorSize) != 0 && errno != ENOENT)
        fail("cannot shorten " + imagePath() + ": " + errnoText());
}

// ---- helpers

std::string readFile(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) fail("cannot open " + path + ": " + errnoText());
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came, so it is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + path + ": " + errnoText());
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // The limit is 1 MiB, tested after each block, so a wrong file is given up early and not
        // read into memory whole.
        if (content.size() > (1 << 20)) fail(path + " is too large for a state file");
    }
    return content;
}

void writeFileAtomic(const std::string& path, const std::string& content) {
    // The temporary file lies beside its target because rename() replaces a file in one step only
    // within a file system. The process number keeps two writers from sharing it.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    {
        FileDescriptor fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.isOpen()) fail("cannot create " + temp + ": " + errnoText());
        if (!writeAll(fd.get(), content.data(), content.size())) {
            // Kept before unlink(), which may change errno.
            std::string why = errnoText();
            unlink(temp.c_str());
            fail("cannot write " + temp + ": " + why);
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        std::string why = errnoText();
        unlink(temp.c_str());
        fail("cannot replace " + path + ": " + why);
    }
}

void removeTree(const std::string& path) {
    if (!pathExists(path)) return;
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS does not follow links, so the target of a link is not touched. Returning 0 goes on
    // after a failed removal, so callers are not told of leftovers.
    nftw(
        path.c_str(),
        [](const char* file, const struct stat*, int, struct FTW*) -> int {
            ::remove(file);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Uses lstat(), so a link counts as existing even when its target is gone. Any error, also a
// directory that may not be searched, gives false.
bool pathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace sim
