/*
 * Writes and blanks DVDs by running growisofs and interpreting what it prints. A run sets up the
 * writer slot, builds the argument list and starts the process, then readOutput() hands each line
 * to a GrowisofsOutput. That object has the line parsed into facts and applies them to the slot,
 * the client's hints and its own record of errors and lead-out. Fatal lines throw from there;
 * otherwise readOutput() judges the run by its exit status and by whether the lead-out had begun.
 * The argument builders and line parsers keep no state, while PercentScale and GrowisofsOutput do
 * and serve a single run.
 */
#include "drivers/Growisofs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "log/Log.h"
#include "scheduling/WriterSlot.h"

namespace {

bool isDirectory(const std::string& path) {
    std::error_code ignored;
    // The overload with an error code returns false for a missing or unreadable path instead of
    // throwing.
    return std::filesystem::is_directory(path, ignored);
}

bool dryRun(bool laserOff, const Config& config) {
    return laserOff || !config.laser;
}

// A block count for the medium information; what no disc holds is cut off.
int blocks(long long count) {
    // The callers compute in 64 bits and narrow only here. Negative results are kept, as when more
    // blocks are reported than the medium was thought to hold.
    return static_cast<int>(std::clamp<long long>(count, -INT32_MAX, INT32_MAX));
}

// Two times the blocks: what the capacity hint shows, in KB.
long long kb(int blocks) {
    // The 64-bit factor keeps a large block count from overflowing; 2295104 blocks give 4590208.
    return 2LL * blocks;
}

}  // namespace

String percentHint(double value) {
    char text[64];
    snprintf(text, sizeof text, "%s %f", "percentDone", value);
    return String(text);
}

// ---------------------------------------------------------------------------------------
// Arguments

std::vector<String> growisofsArgs(const GrowisofsWrite& request, const Device& writer,
                                  const MediumInfo& medium, const Config& config) {
    using Mode = GrowisofsWrite::Mode;
    std::vector<String> args;
    const bool newStart = request.blankTOC || request.format;
    // Only a data session can be appended, and only on a medium not known to be blank. Copies and
    // images always start at the beginning of the disc with -Z.
    const bool append = request.mode == Mode::kData && !newStart && medium.blankState != 1;
    args.emplace_back(append ? "-M" : "-Z");

    String target = writer.writerRawDevice;
    // growisofs takes source and target as one argument, such as "/dev/sr1=/dev/sr0". In data mode
    // the device stands alone and the content comes from the mkisofs arguments at the end.
    if (request.mode == Mode::kCopy) target = emptyString + target + "=" + request.sourceRawDevice;
    if (request.mode == Mode::kImage) target = emptyString + target + "=" + request.imageFile;
    args.push_back(target);

    // The choices are joined by commas into a single argument; a new start on a dual layer disc
    // gives "-use-the-force-luke=notray,tty,4gms".
    String force = "-use-the-force-luke=notray";
    if (newStart) force += ",tty";
    if (medium.mediumType().equals("DVD+R_DL")) force += ",4gms";
    args.push_back(force);

    if (dryRun(request.laserOff, config)) args.emplace_back("-dry-run");
    if (config.getActiveBoolean("overburnSupport")) args.emplace_back("-overburn");
    if (request.speed > 0) args.push_back(emptyString + "-speed=" + request.speed);
    if (request.dvdVideo) {
        // The request alone is not enough: the option is added only when the tree has a video
        // directory, in upper or lower case.
        const std::string tree = request.dataDirectory.str();
        if (isDirectory(tree + "/VIDEO_TS") || isDirectory(tree + "/video_ts"))
            args.emplace_back("-dvd-video");
    }
    if (request.mode == Mode::kData)
        args.insert(args.end(), request.mkisofsArgs.begin(), request.mkisofsArgs.end());
    return args;
}

std::vector<String> growisofsBlankArgs(const char* mode, const Device& writer,
                                       const String& emptyDirectory, bool laserOff, int speed,
                                       const Config& config) {
    std::vector<String> args;
    args.emplace_back("-Z");
    // For "all" the device and /dev/zero form one argument, so the zeros are written as an image.
    // Any other mode passes the device and the directory as two arguments, and a small file system
    // is built from the directory.
    if (strcmp(mode, "all") == 0) {
        args.push_back(emptyString + writer.writerRawDevice + "=/dev/zero");
    } else {
        args.push_back(writer.writerRawDevice);
        args.push_back(emptyDirectory);
    }
    args.emplace_back("-use-the-force-luke");
    if (dryRun(laserOff, config)) args.emplace_back("-dry-run");
    if (speed > 0) args.push_back(emptyString + "-speed=" + speed);
    return args;
}

// ---------------------------------------------------------------------------------------
// Output

std::optional<String> dvdToolError(const char* line) {
    if (!strstr(line, ":-( ") && !strstr(line, ":-[ ")) return std::nullopt;
    // Both markers are four characters long, so ":-( write failed" gives "write failed". A line
    // holding nothing but the marker gives an empty text, which still counts as an error.
    return String(strlen(line) > 4 ? line + 4 : "");
}

GrowisofsLine parseGrowisofsLine(const char* line) {
    // The checks are independent, so one line can set several facts, for example an error and
    // aborting together.
    GrowisofsLine result;
    const size_t length = strlen(line);
    const char* sad = strstr(line, ":-(");
    result.unableToOpen = strstr(line, ":-( unable to open64(") != nullptr;
    // The word is searched from the marker onwards, so "aborting..." ahead of it does not count.
    result.aborting = sad != nullptr && strstr(sad, "aborting...") != nullptr;
    result.error = dvdToolError(line);
    if (strstr(line, "FATAL: ")) {
        // Cuts the seven characters of "FATAL: " and replaces an error text found above.
        result.error = String(length > 7 ? line + 7 : "");
        result.useZ = strstr(line, "you most likely want to use -Z option") != nullptr;
    }
    result.reloadingTray = strstr(line, "reloading tray") != nullptr;
    result.leadOut = strstr(line, "writing lead-out") || strstr(line, "closing session");
    if (const char* c = strstr(line, " -C ")) {
        int start = 0, next = 0;
        // Both numbers are required; " -C 0,512000" gives the pair 0 and 512000.
        if (sscanf(c, " -C %d,%d", &start, &next) == 2) result.sessionAddresses = {start, next};
    }
    long long done = 0, total = 0;
    // The line must begin with the two numbers. A total of 0 is dropped, so a progress fact always
    // has something to divide by.
    if (sscanf(line, "%lld/%lld", &done, &total) == 2 && total > 0) result.bytes = {done, total};
    // Output of the mkisofs that growisofs runs arrives in the same stream, so every line is tried
    // for it too.
    result.mkisofs = parseMkisofsLine(line);
    return result;
}

long long bytesPercent(long long done, long long total) {
    // Going down to KB first leaves room for the factor 100. With 2350186496 of 4700372992 bytes
    // this is 2295104 * 100 / 4590208 = 50. The result may exceed 100; GrowisofsOutput::line()
    // limits it for the slot.
    const long long totalKB = total / 1024;
    if (totalKB <= 0) return 0;
    const long long doneKB = done / 1024;
    // A done count beyond any disc cannot overflow the product.
    if (doneKB > INT64_MAX / 100) return INT64_MAX / totalKB;
    return doneKB * 100 / totalKB;
}

double PercentScale::next(double p) {
    double value = p;
    // A negative first_ means that no percentage has been seen since the start or the last reset.
    // If the first is 20, it shows as 0, a following 60 as 40 * 100 / 80 = 50, and 100 as 100.
    // When the first is already 100 or more, values pass unscaled, which avoids dividing by zero.
    if (first_ < 0) {
        first_ = p;
        value = 0;
    } else if (first_ < 100) {
        value = ((p - first_) * 100) / (100 - first_);
    }
    // Garbage in a percentage line must not reach the integer fields.
    if (!(value >= 0)) return 0;
    return std::min(value, 100.0);
}

// ---------------------------------------------------------------------------------------
// Runs

void addSimulationEnvironment(Process& process, const Config& config) {
    if (!config.getActiveBoolean("simulation")) return;
    process.addEnv(emptyString + "SIMDIR=" + config.getActiveValue("simulationDir"));
    // The demo's pace of the virtual drives.
    if (const char* pace = getenv("SIM_SPEED"); pace && *pace)
        process.addEnv(emptyString + "SIM_SPEED=" + pace);
}

GrowisofsDriver::GrowisofsDriver(DriverEvents& events, int writer, const Config& config)
    : events_(events), writer_(writer), config_(config) {}

std::unique_ptr<Process> GrowisofsDriver::newRun(bool withMkisofs) const {
    auto growisofs = std::make_unique<Process>(config_.getToolPath("growisofs"),
                                               config_.getActiveValue("logDir"));
    if (withMkisofs) {
        const String mkisofs = config_.getToolPath("mkisofs");
        // Both variables name the same program, so the configured mkisofs is used whichever of
        // them growisofs looks at.
        growisofs->addEnv(emptyString + "GENISOIMAGE=" + mkisofs);
        growisofs->addEnv(emptyString + "MKISOFS=" + mkisofs);
    }
    addSimulationEnvironment(*growisofs, config_);
    if (!toolLog_.isEmpty()) growisofs->setLogFile(toolLog_);
    return growisofs;
}

bool GrowisofsDriver::growisofs(const GrowisofsWrite& request) {
    WriterSlot& slot = WriterSlot::at(writer_);
    MediumInfo& medium = slot.medium;
    const Device& writer = config_.writers[writer_];
    const bool data = request.mode == GrowisofsWrite::Mode::kData;
    const String name = request.mode == GrowisofsWrite::Mode::kCopy ? String("copy")
                        : data                                      ? request.dataDirectory
                                                                    : request.imageFile;

    slot.percent = 100;
    slot.secondPercent = 0;
    slot.state = SlotState::kWriting;
    // Must come before the output is read, because the remaining blocks are worked out from the
    // total. The current count starts equal to it and shrinks when growisofs reports an earlier
    // session.
    if (medium.blocksTotal == 0) medium.blocksTotal = kDefaultDVDBlocks;
    medium.blocksCurrent = medium.blocksTotal;
    slot.startTime = time(nullptr);
    events_.hint("growisofs started");
    Log::the().log(3, emptyString + "VedaveRez::growisofs " + name);

    std::unique_ptr<Process> growisofs = newRun(true);
    for (const String& arg : growisofsArgs(request, writer, medium, config_))
        growisofs->addArg(arg);
    growisofs->logCommandLine();
    // A data write starts in the session's tree, so relative paths in the mkisofs arguments are
    // resolved there.
    growisofs->start(data ? request.dataDirectory.cstr() : nullptr);
    return readOutput(*growisofs, true, request.sourceSlot);
}

void GrowisofsDriver::run_cdrecordBlank(const char* mode, int speed, bool laserOff) {
    WriterSlot& slot = WriterSlot::at(writer_);
    slot.secondPercent = 0;
    slot.state = SlotState::kBlanking;
    slot.medium.blocksCurrent = kDefaultDVDBlocks;
    slot.startTime = time(nullptr);
    events_.hint("growisofs started");
    Log::the().log(3, emptyString + "DVDplusRW::run_cdrecordBlank " + mode);

    const String empty(kBlankDirectory);
    std::error_code ignored;
    std::filesystem::create_directories(empty.str(), ignored);
    std::unique_ptr<Process> growisofs = newRun(false);
    for (const String& arg :
         growisofsBlankArgs(mode, config_.writers[writer_], empty, laserOff, speed, config_))
        growisofs->addArg(arg);
    growisofs->logCommandLine();
    growisofs->start();
    // With write false the output object handles only progress and error texts, so a failed blank
    // shows through the exit status or a timeout. The returned tray flag is not set in a blank and
    // is dropped.
    readOutput(*growisofs, false, nullptr);
}

GrowisofsOutput::GrowisofsOutput(DriverEvents& events, WriterSlot& slot, const String& rawDevice,
                                 bool write, WriterSlot* sourceSlot)
    : events_(events), slot_(slot), rawDevice_(rawDevice), write_(write), sourceSlot_(sourceSlot) {}

void GrowisofsOutput::line(const char* text) {
    MediumInfo& medium = slot_.medium;
    Log& log = Log::the();
    // Sent before anything is interpreted, so the client also sees the line that makes this method
    // throw.
    events_.toolLine("MKISOFS", String(text));
    const GrowisofsLine facts = parseGrowisofsLine(text);
    if (facts.bytes) {
        const long long percent = bytesPercent(facts.bytes->first, facts.bytes->second);
        events_.hint(percentHint(static_cast<double>(percent)));
        slot_.secondPercent = static_cast<int>(std::clamp(percent, 0LL, 100LL));
        // Bytes become blocks of 2048: with a total of 2295104 and 2350186496 bytes done, 1147552
        // blocks are written and 1147552 remain.
        medium.blocksRemaining = blocks(medium.blocksTotal - facts.bytes->first / 2048);
        writtenBlocks_ = facts.bytes->first / 2048;
    }
    // A blank that fails says why as a write does.
    if (facts.error) lastError_ = facts.error;
    if (!write_) return;

    // These three end the write without waiting for the exit status. The exception passes through
    // readOutput(), which calls failed() before letting it go on.
    if (facts.unableToOpen) throw Exception(emptyString + "unable to open " + rawDevice_);
    if (facts.aborting) throw Exception(text);
    if (facts.useZ) throw Exception(text);
    if (facts.reloadingTray) trayReloaded_ = true;
    // Both lead-out texts can occur in one run; only the first changes the state and sends the
    // hint. From then on readOutput() also waits longer for the next line.
    if (facts.leadOut && !leadOut_) {
        leadOut_ = true;
        slot_.secondPercent = 0;
        slot_.state = SlotState::kFixating;
        events_.hint("fixating");
    }
    if (facts.sessionAddresses) {
        const int next = facts.sessionAddresses->second;
        // The second address is where the new session starts, so the blocks before it are taken.
        // With a total of 2295104 and an address of 512000, 1783104 blocks are left, and 512000 /
        // 512 logs 1000 MB in use.
        medium.blocksCurrent = blocks(static_cast<long long>(medium.blocksTotal) - next);
        // The next percentage counts as the first one again and shows as 0.
        scale_.reset();
        log.log(2, emptyString + next / 512 + " MB already in use");
    }
    const MkisofsLine& mkisofs = facts.mkisofs;
    if (mkisofs.extentsWritten) {
        const int extents = *mkisofs.extentsWritten;
        events_.hint("percentDone 100");
        // An extent is 2 KB: 350000 extents are 700000 KB, logged as 683 MB.
        medium.kbWritten = blocks(2LL * extents);
        medium.blocksRemaining = blocks(static_cast<long long>(medium.blocksTotal) - extents);
        writtenBlocks_ = extents;
        log.log(2, emptyString + "mkisofs extentsWritten = " + medium.kbWritten / 1024 + " MB");
    }
    if (mkisofs.kbytes) {
        char hint[48];
        snprintf(hint, sizeof hint, "KByte %ld", *mkisofs.kbytes);
        events_.hint(String(hint));
    }
    if (mkisofs.percent) {
        const double value = scale_.next(*mkisofs.percent);
        events_.hint(percentHint(value));
        // The scaled value lies within 0 to 100, so the cast only cuts the fraction. In a copy the
        // reading slot shows the same progress.
        slot_.secondPercent = static_cast<int>(value);
        if (sourceSlot_) sourceSlot_->secondPercent = static_cast<int>(value);
    }
}

void GrowisofsOutput::failed() {
    // Only what growisofs reported as written counts, never the medium's whole capacity.
    MediumInfo& medium = slot_.medium;
    // Starts from the current blocks, not the total, so an earlier session is not counted as free:
    // 1783104 less 100000 written leaves 1683104. The value is set afresh, so it does not depend
    // on what line() left there.
    medium.blocksRemaining = blocks(static_cast<long long>(medium.blocksCurrent) - writtenBlocks_);
}

void GrowisofsOutput::end() {
    const MediumInfo& medium = slot_.medium;
    events_.hint(emptyString + "capacity " + kb(medium.blocksTotal) + " " +
                 kb(medium.blocksCurrent) + " " + kb(medium.blocksRemaining));
    Log::the().log(4, emptyString + "blocks0 = " + medium.blocksTotal + ", blocks1 = " +
                          medium.blocksCurrent + ", blocks2 = " + medium.blocksRemaining);
}

bool GrowisofsDriver::readOutput(Process& growisofs, bool write, WriterSlot* sourceSlot) {
    GrowisofsOutput output(events_, WriterSlot::at(writer_),
                           config_.writers[writer_].writerRawDevice, write, sourceSlot);
    bool stoppedInLeadOut = false;
    try {
        for (;;) {
            const char* line = nullptr;
            try {
                // The limit is chosen anew for each line. A blank never reports a lead-out, so the
                // shorter one holds for its whole run.
                line =
                    growisofs.readLine(output.leadOut() ? limits_.leadOutSilence : limits_.silence);
            } catch (const Exception&) {
                growisofs.terminate();
                // Thrown inside the outer try, so a timed out write also passes through failed()
                // below. After the lead-out has begun, the loop ends instead and the status is
                // judged further down.
                if (!output.leadOut()) throw Exception("growisofs timeout");
                stoppedInLeadOut = true;
                break;
            }
            if (!line) break;
            output.line(line);
        }
    } catch (const Exception&) {
        if (write) output.failed();
        throw;
    }

    // Any status but 0 is a failure: growisofs ends with many (133 for a write error). A
    // run stopped while it closed the disc without an error line had written everything:
    // its status is only that of the signal.
    int status = growisofs.getResult();
    // An error line from any point of the run, even before the lead-out, keeps the failing status.
    if (stoppedInLeadOut && !output.lastError()) status = 0;
    // Comes before end(), so that the capacity hint carries the corrected remaining blocks. A run
    // that ended by an exception does not get here and sends no such hint.
    if (status != 0 && write) output.failed();
    if (write) output.end();
    // Error lines seen on the way do not matter once the status is 0.
    if (status == 0) return output.trayReloaded();
    Log::the().log(1, emptyString + "result of growisofs = " + status);
    if (output.lastError())
        throw Exception(emptyString + "growisofs [" + *output.lastError() + "]");
    throw Exception("growisofs failed");
}
