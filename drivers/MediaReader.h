// MediaReader: what is on the medium in a reserved writer, and whether what was written
// reads back.
//
// The cdrecord queries (TOC, ATIP, multisession addresses; their output read by the
// writer's own parser, Cdrecord) and the verifier's ISO header call fill the medium
// information of the writer slot; readcd reads a data disc sector by
// sector; verify compares the written medium with its source. Each operation runs its own
// Process in the calling job's thread, which owns the slot (the job passes the slot it
// found with mySlot(), so a thread that holds no writer never gets this far). Program
// paths come from the configuration's getToolPath ("cdrecord", "readcd", "verify"), so
// simulation mode runs the dummy programs; every run copies its output to the
// connection's sub-process log.
//
// The parsers are plain functions over one line (or one sector) so that recorded tool
// output can be checked against them.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/String.h"

class Config;
class DriverEvents;
class WriterSlot;

// What a TOC listing ("cdrecord -toc") tells.
struct TocFacts {
    bool blank = true;      // no "track:" line
    int sessionStart = -1;  // lba of the last numbered track
    bool burnFree = false;  // the driver flags list BURNFREE
    void addLine(const char* line);
};

// "LAST,NEXT" of "cdrecord -msinfo".
std::optional<std::pair<int, int>> parseMsinfoLine(const char* line);

// The primary volume descriptor of an ISO 9660 file system (a 2048-byte sector).
struct PrimaryVolume {
    int sizeSectors = 0;  // volume space size x logical block size / 2048
    String volumeID;
};
std::optional<PrimaryVolume> parsePrimaryVolume(const unsigned char* sector);

// The verifier's output, line by line.
class VerifyOutput {
  public:
    enum class Kind { kTotal, kProgress, kError, kMessage };
    struct Line {
        Kind kind = Kind::kMessage;
        int percent = 0;  // kProgress
    };

    explicit VerifyOutput(long expectedKB) : expectedKB_(expectedKB) {}
    Line add(const char* line);

    long expectedKB() const { return expectedKB_; }
    int errors() const { return errors_; }
    const String& lastMessage() const { return lastMessage_; }

  private:
    long expectedKB_;
    int errors_ = 0;
    String lastMessage_;
};

// The medium's data size in KB as the block counts of a write give it: sectors written
// (blocks current minus blocks remaining) in units of the sector size; 0 when unknown.
long expectedVerifyKB(int blocksCurrent, int blocksRemaining, int sectorSize);

// The tray of the writer, as the cdrecord driver moves it.
class TrayControl {
  public:
    virtual ~TrayControl() = default;
    virtual void eject() = 0;
    virtual void load() = 0;
};

// What verify compares the medium with.
struct VerifyRequest {
    bool laserOff = false;  // the order chose "setLaserOff": nothing was written
    // With a session: its first track (a directory built by mkisofs, or an image file);
    // other tracks (audio) are not verified. Without one (a disc copy): the source
    // writer's raw device.
    bool fromSession = true;
    String source;
};

class MediaReader {
  public:
    static constexpr int kDefaultReadcdSilenceSeconds = 120;

    // Receives each sector of the read form of readcd (2048 bytes).
    using SectorSink = std::function<void(const char* sector)>;

    MediaReader(Config& config, DriverEvents& events, WriterSlot& slot,
                const String& subprocessLog);

    // Blank state (not for DVD media), session start and BURN-Free support.
    void readTOC();
    // Erasable flag, manufacturer index, block counts and sector size.
    void readATIP();
    // Session start and next writable address; "invalid session offset".
    void msinfo();
    // The preparer text of the last session.
    void readISOHeader();
    // count 0: the probe, returning the size in 2048-byte sectors of the file system
    // found (0 when none); otherwise reads count sectors from first into sink and returns
    // 0 (simulation mode reads the virtual medium with its readcd). "readcd timeout",
    // "readcd failed".
    int readcd(int first, int count, const SectorSink& sink = nullptr);
    // Compares the medium with its source; reloadBeforeVerify is the connection's flag.
    // Throws the verifier's last message (also "No medium found"), the count of errors +
    // " verify errors", or "verify cancelled" when the user cancelled (the verifier is
    // stopped then).
    void verify(const VerifyRequest& request, TrayControl& tray, bool& reloadBeforeVerify);

    // How long readcd may stay silent.
    void setReadcdSilenceLimit(int seconds) { readcdSilenceSeconds_ = seconds; }

  private:
    // The writer's speed for the kind of the medium in it (CD or DVD).
    int writerSpeed();

    Config& config_;
    DriverEvents& events_;
    WriterSlot& slot_;
    String subprocessLog_;
    int readcdSilenceSeconds_ = kDefaultReadcdSilenceSeconds;
};
