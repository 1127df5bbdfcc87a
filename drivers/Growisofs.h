// Growisofs: DVD writing and blanking with growisofs.
//
// growisofsArgs() builds growisofs' argument list in its order from a plain GrowisofsWrite
// (the job's choices) and the writer's medium information; parseGrowisofsLine() turns one
// output line into typed facts, and is the one place where growisofs' texts are matched.
// GrowisofsDriver runs the program for a job: it starts it through the process runner
// (the configured mkisofs in GENISOIMAGE and MKISOFS, the simulation directory in SIMDIR
// in simulation mode), passes every line to the client as a "MKISOFS" line, reports
// progress through DriverEvents and keeps the writer slot up to date.
//
// Design notes, the slot during a DVD write:
//   kReserved -> kWriting   growisofs starts (percent 100, second percent 0; blocks total
//                           defaults to a 4.7 GB medium, blocks current = blocks total);
//   kWriting  -> kFixating  at "writing lead-out" or "closing session" (second percent 0,
//                           hint "fixating"); from then on growisofs may stay silent for
//                           the longer lead-out limit, after which the run counts as
//                           ended rather than failed;
//   back to the caller      who sets kReserved. DVD blanking runs in kBlanking.
//
// Errors are thrown as Exception: "unable to open " + raw device, an aborting line, the
// line with the "-Z" advice, "growisofs [" + last error + "]" or "growisofs failed" for
// any exit status but 0 (a write or a blank), "growisofs timeout". A failed write leaves
// the blocks growisofs reported written in the medium information, nothing more.
//
// Threads: a driver belongs to the job's thread; it owns nothing but its runs.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/String.h"
#include "drivers/Mkisofs.h"
#include "process/Process.h"

class Config;
struct Device;
class DriverEvents;
class MediumInfo;
class WriterSlot;

// Blocks of 2048 bytes assumed for a DVD whose capacity is unknown (4.7 GB).
constexpr int kDefaultDVDBlocks = 2295104;

// What one DVD write puts on the medium and how.
struct GrowisofsWrite {
    enum class Mode {
        kCopy = 0,   // the disc in the source writer
        kData = 1,   // a data session that growisofs builds with mkisofs
        kImage = 2,  // an image file written as it is
    };
    Mode mode = Mode::kData;
    String sourceRawDevice;            // kCopy
    String imageFile;                  // kImage
    String dataDirectory;              // kData: the session's tree, where mkisofs runs
    std::vector<String> mkisofsArgs;   // kData: the image builder's arguments
    WriterSlot* sourceSlot = nullptr;  // kCopy: shows the progress too

    bool blankTOC = false;  // "setBlankTOC"
    bool format = false;    // "setFormat"
    bool dvdVideo = false;  // "setDVDVideo"
    bool laserOff = false;  // "setLaserOff"
    int speed = 0;          // "setSpeed"; 0 = the drive's choice
};

// The arguments after the program path, in growisofs' order: -M or -Z with the target,
// the force option, "-dry-run" (also with the configuration's laser off), "-overburn",
// "-speed=", "-dvd-video", the mkisofs arguments.
std::vector<String> growisofsArgs(const GrowisofsWrite& request, const Device& writer,
                                  const MediumInfo& medium, const Config& config);

// The arguments of a DVD blank: "all" overwrites the medium with zeros, any other mode
// writes the empty file system of emptyDirectory.
std::vector<String> growisofsBlankArgs(const char* mode, const Device& writer,
                                       const String& emptyDirectory, bool laserOff, int speed,
                                       const Config& config);

// The error text of a line of the DVD tools (":-( " or ":-[ " and what follows), without
// its first four characters; nullopt for other lines.
std::optional<String> dvdToolError(const char* line);

// One line of growisofs' output (or of the mkisofs it runs), as far as it is understood.
struct GrowisofsLine {
    bool unableToOpen = false;    // ":-( unable to open64("
    bool aborting = false;        // ":-(" and "aborting..."
    std::optional<String> error;  // an error line to remember, without its marker
    bool useZ = false;            // a "FATAL: " line with the "-Z" advice
    bool reloadingTray = false;   // growisofs reloads the tray itself
    bool leadOut = false;         // "writing lead-out", "closing session"
    std::optional<std::pair<int, int>> sessionAddresses;   // " -C start,next"
    std::optional<std::pair<long long, long long>> bytes;  // "done/total"
    MkisofsLine mkisofs;                                   // extents written, counts, percentages
};
GrowisofsLine parseGrowisofsLine(const char* line);

// The "percentDone" hint of a percentage, in the "%f" form of the DVD tools' progress.
String percentHint(double value);

// The whole percent of a byte progress line; 0 without a total.
long long bytesPercent(long long done, long long total);

// mkisofs' percentages scaled from the first one seen, so that the part mkisofs spent
// before growisofs wrote anything does not count.
class PercentScale {
  public:
    // The value to show for p (0 for the first one, the scaled rest later), within 0..100.
    double next(double p);
    void reset() { first_ = -1; }

  private:
    double first_ = -1;
};

// What growisofs' lines do to the writer slot and the client while one run goes on: the
// rules of its output table, in their order. A blank (write false) shows its lines and the
// byte progress only. The driver feeds it the lines of its run.
class GrowisofsOutput {
  public:
    // slot and sourceSlot (a copy's reader, may be null) must outlive the object.
    GrowisofsOutput(DriverEvents& events, WriterSlot& slot, const String& rawDevice, bool write,
                    WriterSlot* sourceSlot = nullptr);

    // One line; throws the failures that end a write at once.
    void line(const char* text);
    // A write that failed: the blocks remaining become what is left after the blocks that
    // growisofs reported written (none when it reported nothing), so that the history
    // records what reached the medium, not its capacity.
    void failed();
    // The capacity hint and its log line, at the end of a write's output.
    void end();

    bool leadOut() const { return leadOut_; }
    bool trayReloaded() const { return trayReloaded_; }
    const std::optional<String>& lastError() const { return lastError_; }

  private:
    DriverEvents& events_;
    WriterSlot& slot_;
    String rawDevice_;
    bool write_;
    WriterSlot* sourceSlot_;
    PercentScale scale_;
    std::optional<String> lastError_;
    bool leadOut_ = false;
    bool trayReloaded_ = false;
    long long writtenBlocks_ = 0;  // as far as the progress lines told
};

class GrowisofsDriver {
  public:
    // The limits of the runs; tests shorten them.
    struct Limits {
        int silence = 120;         // seconds without output while writing
        int leadOutSilence = 300;  // once the lead-out is written
    };

    GrowisofsDriver(DriverEvents& events, int writer, const Config& config);

    void setLimits(const Limits& limits) { limits_ = limits; }
    // Where the output lines are copied (the connection's tool output file); empty:
    // through the log.
    void setToolLog(const String& path) { toolLog_ = path; }

    // Writes the request to the medium in the writer. True when growisofs reloaded the
    // tray itself (a reload before a verify is then not needed).
    bool growisofs(const GrowisofsWrite& request);
    // Blanks a DVD-RW or DVD+RW with the mode ("all", "fast", ...).
    void run_cdrecordBlank(const char* mode, int speed, bool laserOff);

    // The empty directory written by a fast blank.
    static constexpr const char* kBlankDirectory = "/tmp/VIZurarod/blank";

  private:
    std::unique_ptr<Process> newRun(bool withMkisofs) const;
    // Reads the output to its end and applies the result rules; true when growisofs
    // reloaded the tray. sourceSlot: see GrowisofsWrite.
    bool readOutput(Process& growisofs, bool write, WriterSlot* sourceSlot);

    DriverEvents& events_;
    int writer_;
    const Config& config_;
    Limits limits_;
    String toolLog_;
};

// The simulation directory and pace for a DVD tool started with an environment of its
// own, in simulation mode (nothing otherwise).
void addSimulationEnvironment(Process& process, const Config& config);
