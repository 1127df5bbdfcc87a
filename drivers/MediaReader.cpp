/*
 * Runs cdrecord, readcd and the verify program against the medium in one writer slot and turns
 * their lines and sectors into medium facts, progress events and exceptions. The parsers at the
 * top start no process; the reader methods feed them line by line, or sector by sector, and store
 * what they find in the slot's medium. Later calls build on that state: readISOHeader passes on
 * the session start that readTOC or msinfo stored, and verify derives the expected size from the
 * block counts already there. Both readcd and verify keep reading after a cancel until the killed
 * program's output ends.
 */
#include "drivers/MediaReader.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/Cdrecord.h"
#include "drivers/DriverEvents.h"
#include "log/Log.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

namespace {

constexpr size_t kSector = 2048;

bool startsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

String traceDir(const Config& config) {
    return config.getActiveValue("logDir");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Parsers

void TocFacts::addLine(const char* line) {
    // Any track line clears blank, the lead-out's too. Each numbered track overwrites
    // sessionStart, so the last one listed remains.
    if (startsWith(line, "track:")) {
        blank = false;
        int track = 0, lba = 0;
        // The lead-out's track field is no number and leaves the start alone.
        if (sscanf(line, "track: %d lba: %d", &track, &lba) == 2) sessionStart = lba;
    } else if (startsWith(line, "Driver flags")) {
        const char* at = strstr(line, "BURNFREE");
        burnFree = at && at > line;
    }
}

// Both numbers must be there: "11702,16702" gives the pair, while a message text or "11702," gives
// nothing. Text after the second number is ignored.
std::optional<std::pair<int, int>> parseMsinfoLine(const char* line) {
    int last = 0, next = 0;
    if (sscanf(line, "%d,%d", &last, &next) != 2) return std::nullopt;
    return std::make_pair(last, next);
}

// Reads up to byte 129, so the caller must pass at least that much of the sector. Byte 0 is the
// descriptor type, and 1 stands for the primary volume descriptor.
std::optional<PrimaryVolume> parsePrimaryVolume(const unsigned char* s) {
    if (s[0] != 1) return std::nullopt;
    // ISO 9660 stores these numbers in both byte orders; the little-endian copy is put together
    // byte by byte, so the host's own order does not matter.
    uint32_t blocks = static_cast<uint32_t>(s[80]) | static_cast<uint32_t>(s[81]) << 8 |
                      static_cast<uint32_t>(s[82]) << 16 | static_cast<uint32_t>(s[83]) << 24;
    uint32_t blockSize = static_cast<uint32_t>(s[128]) | static_cast<uint32_t>(s[129]) << 8;
    PrimaryVolume volume;
    // The product needs 64 bits: 2300000 blocks of 2048 bytes are 4710400000 bytes, more than a
    // uint32_t holds.
    volume.sizeSectors = static_cast<int>(static_cast<uint64_t>(blocks) * blockSize / kSector);
    // The name field has 32 bytes and need not end in a zero, hence the bound. Padding blanks stay
    // part of the name.
    size_t length = 0;
    while (length < 32 && s[40 + length] != 0) length++;
    volume.volumeID = String(std::string_view(reinterpret_cast<const char*>(s + 40), length));
    return volume;
}

// Sectors are counted in 512-byte units and halved to KB: with 2048-byte sectors, 300000 current
// and 100000 remaining blocks give 4 * 200000 / 2 = 400000 KB. The result 0 makes VerifyOutput
// treat the size as unknown until a total line arrives.
long expectedVerifyKB(int blocksCurrent, int blocksRemaining, int sectorSize) {
    if (blocksCurrent <= blocksRemaining) return 0;
    // In long: a remaining count below zero (an overburnt medium) widens the difference.
    return static_cast<long>(sectorSize / 512) *
           (static_cast<long>(blocksCurrent) - blocksRemaining) / 2;
}

// Lines depend on their order: a total line replaces the expected size from the constructor, and
// the percentages of later progress lines are computed from it.
VerifyOutput::Line VerifyOutput::add(const char* line) {
    Line result;
    const char* total = strstr(line, " MB total");
    int mb = 0, second = 0;
    if (total && total > line) {
        result.kind = Kind::kTotal;
        char* end = nullptr;
        long number = strtol(line, &end, 10);
        // A total beyond any medium stays at the largest size the field holds.
        if (end != line) expectedKB_ = std::clamp(number, LONG_MIN / 1024, LONG_MAX / 1024) * 1024;
        // Zero would mean an unknown size to the next progress line, so a total of 0 MB counts as
        // 1 MB.
        if (expectedKB_ == 0) expectedKB_ = 1024;
    } else if (sscanf(line, "%d MB, %d", &mb, &second) == 2) {
        result.kind = Kind::kProgress;
        // With 716800 KB expected, 350 MB give 350 * 102400 / 716800 = 50 percent. Without a size
        // the MB count itself is taken, and the halving below brings it into range: 350 becomes
        // 175, then 87.
        long percent = expectedKB_ > 0 ? mb * 102400L / expectedKB_ : mb;
        while (percent > 100) percent /= 2;
        result.percent = static_cast<int>(percent);
    } else if (startsWith(line, "error:")) {
        result.kind = Kind::kError;
        errors_++;
        lastMessage_ = line;
    } else {
        // Progress and total lines leave the last message alone, so verify never throws one of
        // them as its reason.
        lastMessage_ = line;
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Runs

MediaReader::MediaReader(Config& config, DriverEvents& events, WriterSlot& slot,
                         const String& subprocessLog)
    : config_(config), events_(events), slot_(slot), subprocessLog_(subprocessLog) {}

// A medium type without "DVD" in it, an empty one included, gets the CD speed.
int MediaReader::writerSpeed() {
    const char* kind = slot_.medium.mediumType().contains("DVD") ? "DVD" : "CD";
    return config_.deviceSpeed(slot_.index(), kind);
}

// The facts are collected in a local TocFacts and stored after the run has ended, so an exception
// while reading leaves these three fields as they were. The medium type is asked only then,
// because Cdrecord works on the same medium during the run.
void MediaReader::readTOC() {
    Log& log = Log::the();
    log.log(5, "VedaveRez::readTOC() start");
    MediumInfo& medium = slot_.medium;
    Cdrecord cdrecord(slot_.index(), &medium, config_);
    cdrecord.addArg("-toc");
    cdrecord.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    cdrecord.start();
    TocFacts toc;
    while (const char* line = cdrecord.readLine(0)) toc.addLine(line);
    cdrecord.getResult();
    medium.sessionStart = toc.sessionStart;
    medium.burnFree = toc.burnFree;
    // The DVD media information sets the blank state of DVDs.
    if (!medium.mediumType().startsWith("DVD")) medium.blankState = toc.blank ? 1 : 0;
    log.log(5, emptyString + "VedaveRez::readTOC() isBlank = " + (medium.blankState == 1 ? 1 : 0));
}

// Parses nothing itself: what is learned reaches the slot through the medium pointer given to
// Cdrecord.
void MediaReader::readATIP() {
    Log::the().log(5, "Server::readATIP()");
    Cdrecord cdrecord(slot_.index(), &slot_.medium, config_);
    cdrecord.addArg("-atip");
    cdrecord.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    cdrecord.run(0);
}

// Cdrecord gets no medium here; the two addresses are parsed and stored by this method alone.
void MediaReader::msinfo() {
    Cdrecord cdrecord(slot_.index(), nullptr, config_);
    cdrecord.addArg("-msinfo");
    cdrecord.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    cdrecord.start();
    std::optional<std::pair<int, int>> addresses;
    while (const char* line = cdrecord.readLine(0)) {
        addresses = parseMsinfoLine(line);
        // The first line that holds a pair wins.
        if (addresses) break;
    }
    cdrecord.getResult();
    MediumInfo& medium = slot_.medium;
    // Without a pair both addresses become 0. That passes the order check below, and ImageBuilder,
    // which wants a next writable address above 0, then adds no multisession options.
    if (!addresses) addresses = std::make_pair(0, 0);
    medium.sessionStart = addresses->first;
    medium.nextWritableAddress = addresses->second;
    if (addresses->first > addresses->second) throw Exception("invalid session offset");
    // Addresses count 2048-byte sectors and the hint gives KB: "11702,16702" is sent as "msinfo
    // 23404 33404".
    events_.hint(emptyString + "msinfo " + 2 * addresses->first + " " + 2 * addresses->second);
}

// The session start goes to the program as an argument, so readTOC or msinfo has to run first. If
// several lines carry the preparer prefix, the last one stays.
void MediaReader::readISOHeader() {
    Log& log = Log::the();
    log.log(5, "Server::readISOHeader() start");
    Process verifier(config_.getToolPath("verify"), traceDir(config_));
    verifier.addArg("readISOHeader");
    verifier.addArg(config_.writers[slot_.index()].writerRawDevice);
    verifier.addArg("%d", slot_.medium.sessionStart);
    verifier.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    verifier.start();
    static constexpr const char* kPreparer = "preparer ID = ";
    while (const char* line = verifier.readLine(0))
        if (startsWith(line, kPreparer)) slot_.medium.preparer = line + strlen(kPreparer);
    verifier.getResult();
    log.log(5, "Server::readISOHeader() end");
}

// One loop polls two pipes, sectors on standard output and messages on the error output, so that
// readcd does not block on a full pipe while the other is being read.
int MediaReader::readcd(int first, int count, const SectorSink& sink) {
    Log& log = Log::the();
    log.log(2, emptyString + "Server::run_readcd(" + first + ", " + count + ")");
    // The probe asks for 32 sectors from first on; ISO 9660 puts the primary volume descriptor at
    // sector 16, so a probe from 0 reaches it.
    const int end = first + (count == 0 ? 32 : count);
    const Device& writer = config_.writers[slot_.index()];

    Process readcd(config_.getToolPath("readcd"), traceDir(config_));
    readcd.addArg(emptyString + "dev=" + writer.writerRawDevice);
    readcd.addArg("speed=%d", writerSpeed());
    readcd.addArg("sectors=0-%d", end);
    readcd.addArg("f=-");
    readcd.logCommandLine();
    for (int i = 1; i < readcd.argCount() && i < 30; i++)
        events_.toolLine("READCD", emptyString + "arg " + i + ": \"" + readcd.arg(i) + "\"");
    readcd.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    readcd.start(nullptr, true);

    unsigned char sector[kSector];
    // Bytes of the current sector so far. It is below kSector whenever the loop reads, since a
    // full sector is handled and reset in the same pass; a read of length 0 would look like the
    // end of the data.
    size_t filled = 0;
    int size = 0;
    bool sizeKnown = false;
    int done = 0;
    int lastPercent = 0;
    time_t lastProgressLine = 0;
    bool cancelled = false;
    bool dataEnded = false;
    bool messagesEnded = false;

    // Address lines come in quick succession, so at most one per clock second goes to the events;
    // other lines all pass.
    auto passLine = [&](const char* line) {
        if (startsWith(line, "addr:")) {
            time_t now = time(nullptr);
            if (now == lastProgressLine) return;
            lastProgressLine = now;
        }
        events_.toolLine("READCD", line);
    };
    // Complete lines only: a partial one waits for the next call.
    auto readMessages = [&](bool toEnd) {
        // Counts the timeouts of the whole call. With the default limit of 120, the final reading
        // gives up after the 120th.
        int silent = 0;
        while (!messagesEnded) {
            const char* line = nullptr;
            try {
                // Lines already buffered by Process are invisible to poll, so hasLine is asked
                // first. The poll without waiting keeps readLine from holding up the sector data.
                if (!toEnd && !readcd.hasLine()) {
                    pollfd p = {readcd.getErrFd(), POLLIN, 0};
                    if (poll(&p, 1, 0) <= 0) return;
                }
                line = readcd.readLine(1);
            } catch (const Exception& e) {
                if (!e.getMessage().equals("timeout")) throw;
                if (!toEnd || ++silent >= readcdSilenceSeconds_) return;
                continue;
            }
            if (!line) {
                messagesEnded = true;
                return;
            }
            passLine(line);
            if (!toEnd && !readcd.hasLine()) return;
        }
    };

    while (!dataEnded) {
        // poll ignores a negative descriptor. A message pipe that has ended would otherwise report
        // its hang-up in every pass and keep the loop spinning.
        pollfd fds[2] = {{readcd.getOutFd(), POLLIN, 0},
                         {messagesEnded ? -1 : readcd.getErrFd(), POLLIN, 0}};
        int ready = poll(fds, 2, readcdSilenceSeconds_ * 1000);
        if (ready < 0 && errno == EINTR) continue;
        // The limit starts anew with each poll, so it measures silence on both pipes together, not
        // the length of the run.
        if (ready <= 0 && !readcd.hasLine()) {
            readcd.terminate();
            throw Exception("readcd timeout");
        }
        if (fds[0].revents) {
            ssize_t n = readcd.readStdout(sector + filled, kSector - filled);
            // EAGAIN only means no data yet; 0 or another error ends the data.
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) dataEnded = true;
            if (n > 0) filled += static_cast<size_t>(n);
            if (filled == kSector) {
                // In the probe no sector reaches the sink. The first one that parsePrimaryVolume
                // accepts gives size and name, and the rest are read and dropped.
                if (count == 0) {
                    if (!sizeKnown) {
                        if (auto volume = parsePrimaryVolume(sector)) {
                            sizeKnown = true;
                            size = volume->sizeSectors;
                            events_.hint(emptyString + "size/KB " + 2 * size);
                            log.log(3, emptyString + "size = " + 2 * size + " KB");
                            events_.hint(emptyString + "volumeID " + volume->volumeID);
                            log.log(3, emptyString + "volume ID = " + volume->volumeID);
                        }
                    }
                } else {
                    if (sink) sink(reinterpret_cast<const char*>(sector));
                    done++;
                    int percent = static_cast<int>(static_cast<long>(done) * 100 / count);
                    // Reported only when the whole number grows: of 330000 sectors, the first
                    // event comes at sector 3300.
                    if (percent > lastPercent) {
                        lastPercent = percent;
                        slot_.secondPercent = percent;
                        events_.progress(percent);
                    }
                }
                filled = 0;
            }
        }
        if (fds[1].revents || dataEnded) readMessages(dataEnded);
        // The flag keeps kill to one call. The loop then runs on until the pipe closes, and
        // getResult decides how the call ends.
        if (!cancelled && events_.cancelled()) {
            log.log(5, "cancelling readcd...");
            readcd.kill();
            cancelled = true;
        }
    }
    if (readcd.getResult() != 0) throw Exception("readcd failed");
    return count == 0 ? size : 0;
}

void MediaReader::verify(const VerifyRequest& request, TrayControl& tray,
                         bool& reloadBeforeVerify) {
    Log& log = Log::the();
    log.log(3, "Server::verify()");
    // Nothing was burnt, so there is nothing to compare. Leaving here keeps the slot's state and
    // the reload flag untouched.
    if (request.laserOff || !config_.laser) return;
    bool directory = false;
    if (request.fromSession) {
        struct stat st;
        directory = stat(request.source.cstr(), &st) == 0 && S_ISDIR(st.st_mode);
        // A session source that is neither a directory nor has ".iso" in its path is skipped
        // without an error. A failed stat counts as no directory.
        if (!directory && !request.source.contains(".iso")) return;
    }

    slot_.state = SlotState::kVerifying;
    slot_.secondPercent = 0;
    events_.hint("verifying");
    if (reloadBeforeVerify) {
        events_.hint("reload medium");
        try {
            tray.eject();
        } catch (const Exception&) {
            // A tray that does not open is noticed by the verifier.
        }
        // Outside the try block: a failure to load goes to the caller, unlike one to eject. For a
        // directory source the tray is not loaded here.
        if (!directory) tray.load();
        events_.hint("reload medium done");
    } else {
        // A false flag skips the reload for one call only; the next verify with the same flag
        // reloads.
        reloadBeforeVerify = true;
    }

    const Device& writer = config_.writers[slot_.index()];
    Process verifier(config_.getToolPath("verify"), traceDir(config_));
    int speed = writerSpeed();
    if (speed > 0) verifier.addArg("maxSpeed=%d", speed);
    verifier.addArg(request.source);
    verifier.addArg(writer.writerRawDevice);
    verifier.logCommandLine();
    verifier.setLogFile(subprocessLog_.isEmpty() ? nullptr : subprocessLog_.cstr());
    verifier.start();

    const MediumInfo& medium = slot_.medium;
    VerifyOutput output(
        expectedVerifyKB(medium.blocksCurrent, medium.blocksRemaining, medium.sectorSize));
    bool cancelled = false;
    while (const char* line = verifier.readLine(0)) {
        // Empty lines are not shown but still reach the parser.
        if (*line) events_.toolLine("RAReruzaz", line);
        VerifyOutput::Line parsed = output.add(line);
        if (parsed.kind == VerifyOutput::Kind::kProgress) {
            events_.progress(parsed.percent);
            slot_.secondPercent = parsed.percent;
        } else if (parsed.kind == VerifyOutput::Kind::kError && log.logLevel() <= 4) {
            log.log(2, line);
        }
        if (!cancelled && events_.cancelled()) {
            log.log(5, "cancelling RAReruzaz...");
            verifier.kill();
            cancelled = true;
        }
    }
    // A stopped verifier proves nothing, and neither does one that found no medium: the
    // order must not end as if the disc had been checked.
    if (cancelled) throw Exception("verify cancelled");
    // Counted errors decide only for a directory source; an image or a disc copy is judged by the
    // message and the exit status below.
    if (output.errors() > 0 && request.fromSession && directory)
        throw Exception(emptyString + output.errors() + " verify errors");
    // Asked before the exit status, so a missing medium fails the order even if the program ends
    // with 0.
    if (output.lastMessage().contains("No medium found")) throw Exception(output.lastMessage());
    if (verifier.getResult() != 0) throw Exception(output.lastMessage());
}
