// Virtual CD/DVD drives of the simulation kit.
//
// A simulation directory (environment variable SIMDIR, default /var/VIZurarod/sim)
// holds one folder per virtual drive:
//
//   NAME/drive          the drive's state (kind, bus address, identification, tray,
//                       self-feed type, busy owner), "key value" lines
//   NAME/lock           flock(2) target that serialises every change of the drive
//   NAME/device         symbolic link to medium/data.img: the device path that
//                       programs such as genisoimage can read like a disc
//   NAME/medium/        the medium in the drive (absent when the drive is empty):
//       medium          its state (type, capacity, status, tracks)
//       data.img        the data sectors, 2048 bytes each, addressed by sector
//                       (sparse: unwritten sectors read as zeros)
//       trackNN.cdda    raw CD-DA samples of audio track NN
//   NAME/bin/NNNN/      written media that a self-feeding drive ejected (same layout
//                       as medium/)
//
// State files are replaced atomically (written beside and renamed), so readers
// without the lock always see a whole file. A `Drive` object holds the drive's lock
// from construction until `unlock()` or destruction; long operations (writing,
// blanking) mark the drive busy with their pid, drop the lock while they move data
// and take it again to record the result. Nothing here is shared between threads:
// each program of the kit is single-threaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr int64_t kSectorSize = 2048;
constexpr int64_t kAudioSectorSize = 2352;

// One kind of medium: "CD-R", "DVD+RW", ...
struct MediumKind {
    const char* name;
    bool dvd;
    bool writable;        // can be recorded at all (pressed discs cannot)
    bool rewritable;      // can be blanked or formatted and written again
    int64_t capacity;     // sectors
    const char* profile;  // the MMC profile as dvd+rw-mediainfo names it
};

const MediumKind* findMediumKind(std::string_view name);
const std::vector<MediumKind>& mediumKinds();

enum class DriveKind { CdRom, CdRw, Dvd };

std::optional<DriveKind> parseDriveKind(std::string_view text);
const char* driveKindName(DriveKind kind);

// Whether a drive of this kind takes (reads) or records a medium kind.
bool driveReads(DriveKind drive, const MediumKind& medium);
bool driveWrites(DriveKind drive, const MediumKind& medium);
// Highest write speed (read speed for drives that do not write the kind), in units of
// the medium's 1x (CD 150 KB/s, DVD 1385 KB/s); 0 when the drive cannot.
int maxSpeed(DriveKind drive, const MediumKind& medium);

struct BusAddress {
    int bus = 0;
    int target = 0;
    int lun = 0;

    std::string text() const;
    static std::optional<BusAddress> parse(std::string_view text);
    bool operator==(const BusAddress&) const = default;
    auto operator<=>(const BusAddress&) const = default;
};

enum class DiscStatus { Blank, Appendable, Closed };

const char* discStatusName(DiscStatus status);
std::optional<DiscStatus> parseDiscStatus(std::string_view text);

struct Track {
    int session = 1;
    bool audio = false;
    int64_t start = 0;   // sector
    int64_t length = 0;  // sectors (2048 bytes for data, 2352 for audio)
};

struct Medium {
    std::string type;
    int64_t capacity = 0;
    DiscStatus status = DiscStatus::Blank;
    bool formatted = false;  // DVD+RW, DVD-RW and DVD-RAM only
    std::vector<Track> tracks;

    const MediumKind& kind() const;
    bool blank() const { return tracks.empty(); }
    int sessions() const;
    // Start of the first track of the last session; -1 on a blank medium.
    int64_t lastSessionStart() const;
    // First sector after the last track; 0 on a blank medium.
    int64_t dataEnd() const;
    // Where the next session starts (after the lead-out and lead-in areas that a CD
    // session leaves); -1 when the medium is closed.
    int64_t nextWritable() const;
    int64_t freeBlocks() const;

    static Medium fresh(const MediumKind& kind);
    std::string serialize() const;
    static Medium parse(const std::string& text);  // throws Exception
};

struct DriveConfig {
    std::string name;
    DriveKind kind = DriveKind::CdRw;
    BusAddress bus;
    std::string vendor;
    std::string model;
    std::string revision;
    bool trayOpen = false;
    std::string feed;  // medium type that the drive feeds itself with, empty for none
    pid_t busy = 0;    // pid of the program that is writing, 0 when idle
    // A fault injected for the next operation that it applies to ("KIND [ARG]", see
    // faultKinds()); empty for none. The drive program that meets it clears it.
    std::string fault;

    static DriveConfig defaults(const std::string& name, DriveKind kind);
    std::string serialize() const;
    static DriveConfig parse(const std::string& name, const std::string& text);
};

// The faults that `simdrive fault` can inject, with the operations of the drive
// programs that consume them (README.md lists what each prints).
struct FaultKind {
    const char* name;
    bool takesNumber;  // an optional decimal argument
    const char* meaning;
};
const std::vector<FaultKind>& faultKinds();
const FaultKind* findFaultKind(std::string_view name);

// A fault a drive program met: its kind and its number (-1 when none was given).
struct InjectedFault {
    std::string kind;
    int64_t number = -1;

    bool is(const char* name) const { return kind == name; }
    int64_t numberOr(int64_t fallback) const { return number >= 0 ? number : fallback; }
};
class Drive;
// Takes the drive's injected fault when applies() says it strikes the program's operation
// (and saves the drive without it); a fault meant for another operation stays.
std::optional<InjectedFault> takeInjectedFault(Drive& drive,
                                               bool (*applies)(const InjectedFault& fault));

// An injected slow-start: the program stays silent for its seconds (5), without the
// drive's lock. Nothing for other faults.
void sleepOutSlowStart(Drive& drive, const std::optional<InjectedFault>& fault);

// A drive name is a folder name: letters, digits, '.', '_', '-', not starting with '.'.
bool validDriveName(std::string_view name);

struct BinEntry {
    std::string id;
    std::string path;  // the folder
    Medium medium;
};

class SimDir {
  public:
    SimDir();  // SIMDIR or /var/VIZurarod/sim
    explicit SimDir(std::string root);

    const std::string& root() const { return root_; }
    std::string driveDir(const std::string& name) const { return root_ + "/" + name; }
    std::string devicePath(const std::string& name) const { return driveDir(name) + "/device"; }

    // All drives, in bus order (the order of the bus scan, which gives /dev/scdK).
    std::vector<DriveConfig> drives() const;
    // The drive that a device argument names, if any: a bus address "B,T,L" (with an
    // optional "PROTO:" prefix), "/dev/scdK" or "/dev/srK" (the K-th drive in bus
    // order), the drive's device path or image path, or the drive's name.
    std::optional<std::string> resolve(std::string_view device) const;
    // The alias /dev/scdK of a drive, empty when it is not listed.
    std::string alias(const std::string& name) const;

    void create(const DriveConfig& config) const;  // throws when it exists
    void destroy(const std::string& name) const;

  private:
    std::string root_;
};

class Drive {
  public:
    // Locks the drive and reads its state; throws Exception when it does not exist.
    Drive(const SimDir& dir, const std::string& name);
    ~Drive();
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    const std::string& name() const { return name_; }
    DriveConfig& config() { return config_; }
    const DriveConfig& config() const { return config_; }
    bool hasMedium() const { return medium_.has_value(); }
    Medium& medium();
    const Medium& medium() const;

    std::string dir() const { return dir_; }
    std::string devicePath() const { return dir_ + "/device"; }
    std::string mediumDir() const { return dir_ + "/medium"; }
    std::string imagePath() const { return dir_ + "/medium/data.img"; }
    std::string audioPath(int trackNumber) const;
    std::string binDir() const { return dir_ + "/bin"; }

    // Writes the drive file and the medium file.
    void save();
    // Releases the lock (the state stays as read); `lock` takes it again and rereads.
    void unlock();
    void lock();

    // Another live program is writing on this drive.
    bool busyByOther() const;
    void setBusy(bool busy);

    void openTray();
    // Closes the tray; a self-feeding drive first puts a fresh blank in an empty tray.
    void closeTray();
    // The disc robot of a self-feeding drive, run when a program uses the drive: from an
    // open tray it takes a written disc to the output bin and puts a fresh blank in its
    // place (an unused blank stays), then closes the tray. Nothing happens on drives
    // without a feed type or with a closed tray.
    void robot();
    // The robot, then the drive closes an open tray, as Linux does when a program opens
    // the device.
    void robotAndLoad();

    void insertBlank(const std::string& type);
    // A written disc: one closed (or appendable) data session holding the file's bytes.
    void insertImage(const std::string& type, const std::string& imageFile, bool appendable);
    void insertFromBin(const std::string& id);
    // Moves the medium to the output bin and returns its id.
    std::string moveToBin();
    void discardMedium();
    std::vector<BinEntry> bin() const;

    // Drops all data of the medium (blanking, formatting, overwriting at 0).
    void clearData();
    // Removes the data of the tracks from index `first` on.
    void dropTracks(size_t first);

  private:
    void read();
    void createMedium(const Medium& medium);

    std::string name_;
    std::string dir_;
    int lockFd_ = -1;
    DriveConfig config_;
    std::optional<Medium> medium_;
};

// ---- small helpers shared by the programs of the kit

std::string readFile(const std::string& path);  // throws Exception
// Writes path atomically (temporary file beside it, then rename); throws Exception.
void writeFileAtomic(const std::string& path, const std::string& content);
void removeTree(const std::string& path);
bool pathExists(const std::string& path);

}  // namespace sim
