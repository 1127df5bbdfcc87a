// ISO 9660 images with mkisofs (or genisoimage): the argument list, the image file run
// with its progress, the size query and the pieces of an image download.
//
// ImageBuilder holds what one image is built from: the order's choices (MkisofsRequest,
// a plain copy of the burn options and the session data the job passes in), the writer
// slot of the calling job (null for a download, which reserves no writer: then no
// multisession options and no image file option are given and the image always goes to
// standard output), the configuration and the job's DriverEvents. It runs in the job's
// thread; the slot's medium information belongs to that thread.
//
// The argument list depends on the medium in the writer: for an appendable CD-R the
// multisession addresses are read first (MediaReader::msinfo) unless the slot knows them.
// Without an explicit boot image an isolinux setup in the data directory is made bootable:
// isolinux.bin must be a writable regular file there (mkisofs writes its boot information
// table into it), so a symbolic link or a missing file is replaced by a copy of the boot
// loader.
//
// Images are never held in memory: ImageStream hands the image on in blocks of whole
// 2048-byte sectors as mkisofs writes them, and ImageTransfer decides sector by sector
// what a download sends.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/String.h"
#include "process/Process.h"

class Config;
class DriverEvents;
class WriterSlot;

// The order's part of an image.
struct MkisofsRequest {
    String dataDirectory;  // the session's first track: the disc's contents
    String volumeID;       // empty: the current date and time
    String bootImage;      // relative to the data directory; empty: look for isolinux
    bool hfs = false;
    bool joliet = false;
    bool rockRidge = false;
    bool udf = false;
    bool blankTOC = false;
    bool hideContents = false;
    String manifestDirectory;  // non-empty: its files go to the root of the disc as well
    String mediumKey;          // the connection's medium key; decorates the preparer text
    String userName;
    time_t jobStart = 0;
};

// One line of mkisofs's output, as far as it is understood.
struct MkisofsLine {
    std::optional<int> extentsScheduled;  // "Total extents scheduled to be written = N"
    std::optional<int> extentsWritten;    // "N extents written"
    std::optional<long> kbytes;           // a count followed by a blank, in KB (count x 2)
    std::optional<double> percent;        // "12.34% done"
};
MkisofsLine parseMkisofsLine(const char* line);

// The fixed preparer text: server name, " Pro", the version.
extern const char* const kPreparerText;
// The boot loader copied into an isolinux setup that lacks a real isolinux.bin.
extern const char* const kIsolinuxLoader;

class ImageStream;

class ImageBuilder {
  public:
    // subprocessLog: the connection's sub-process log choice (may be empty: through the
    // log). slot may be null (download).
    ImageBuilder(Config& config, DriverEvents& events, const MkisofsRequest& request,
                 WriterSlot* slot, const String& subprocessLog);

    // A process for the configured mkisofs program, not started.
    std::unique_ptr<Process> newProcess() const;

    // The arguments after the program path, in their order; now gives the default volume
    // ID. Prepares an isolinux setup on the way; throws "no directory" when the data
    // directory is not one. Reads no medium: see prepareMultisession().
    std::vector<String> arguments(time_t now);

    // Reads the multisession addresses when the medium in the writer needs them.
    void prepareMultisession();

    // mkisofs writes the image to standard output (made on the fly for a CD-R, or a
    // download), so only its error stream is read as lines.
    bool imageToStdout() const;

    // Multisession preparation, the arguments, the command line in the log, and the
    // start in the data directory.
    void startMkisofs(Process& mkisofs);

    // The image file run (or, on the fly, the size measurement) with progress for the
    // client and the slot; throws "can't make CD-image" when mkisofs fails.
    void runMkisofs();

    // The image size in 2048-byte sectors ("-print-size"); "can't make CD-image" when
    // mkisofs fails or prints no size.
    int printSize();

    // Starts mkisofs writing the image to standard output, for a download.
    std::unique_ptr<ImageStream> startImageStream();

  private:
    // Throws when a link that mkisofs would follow in the data directory leads out of the
    // export directory.
    void refuseLinksOut(const std::string& data) const;

    Config& config_;
    DriverEvents& events_;
    MkisofsRequest request_;
    WriterSlot* slot_;
    String subprocessLog_;
};

// A running mkisofs whose standard output carries an image.
class ImageStream {
  public:
    static constexpr size_t kSectorSize = 2048;
    static constexpr int kDefaultSilenceSeconds = 120;

    // Takes the started process (error-only mode).
    ImageStream(std::unique_ptr<Process> mkisofs, DriverEvents& events,
                int silenceSeconds = kDefaultSilenceSeconds);

    // Waits for the next whole sectors and copies up to maxSectors of them into buffer;
    // 0 at the end of the image. mkisofs's messages are passed on meanwhile as "MKISOFS"
    // lines (a line that starts with a number also as a progress hint). After
    // silenceSeconds without any output mkisofs is terminated and "mkisofs timeout"
    // thrown. A last partial sector is filled with zeros.
    size_t read(char* buffer, size_t maxSectors);

    // Reaps mkisofs (after the end of the image).
    int result();
    Process& process() { return *mkisofs_; }

  private:
    void passMessages();

    std::unique_ptr<Process> mkisofs_;
    DriverEvents& events_;
    int silenceSeconds_;
    std::vector<char> pending_;  // bytes of an incomplete sector
    bool ended_ = false;
    bool messagesEnded_ = false;
};

// What a download does with each sector of the image, in order.
class ImageTransfer {
  public:
    enum class Kind { kSkip, kPlaceholder, kData };
    struct Step {
        Kind kind = Kind::kData;
        String placeholder;    // kPlaceholder: size, blank and name of the file the client holds
        int sectorNumber = 0;  // kData: 1-based position in the image
    };

    explicit ImageTransfer(int transferLimitMB);

    // The step for the next sector. Throws the transfer limit message when a data sector
    // would exceed the limit.
    Step next(const char* sector);
    int sectors() const { return sectors_; }

    // A placeholder sector: "///... " SIZE " " NAME " *"; gives "SIZE NAME" and the count
    // of sectors that follow it.
    static std::optional<std::pair<String, int>> placeholder(const char* sector);

  private:
    int limitMB_;
    long limitKB_;
    int skip_ = 0;
    int sectors_ = 0;
};
