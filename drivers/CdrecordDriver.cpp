/*
 * Builds cdrecord's command lines, runs them one at a time on one writer, and turns their output
 * into the writer slot's progress and hints for the client. A write goes from run_cdrecord(),
 * which picks retries by the exception's text, through run_cdrecord2() to write(), which starts
 * the child, polls its pipes and hands each non-empty line to onWriteLine(). The Cdrecord object
 * parses a line before it is returned, so the code here reads the parser's results and not the raw
 * numbers. Blanking, tray moves and inquiries are plainer runs on the same slot, whose state is
 * not set back here afterwards.
 */
#include "drivers/CdrecordDriver.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/Exception.h"
#include "base/StringTokenizer.h"
#include "base/Values.h"
#include "log/Log.h"

namespace {

constexpr int kRealTimePriority = 97;
constexpr const char* kToolKind = "CDRECORD";
constexpr int kFirstSessionLead = Cdrecord::kFirstSessionLead;
constexpr int kLaterSessionLead = Cdrecord::kLaterSessionLead;

// The match is exact, so only the one-second read timeout counts; the "cdrecord timeout" that
// write() throws does not pass for it.
bool isTimeout(const Exception& e) {
    return e.getMessage().equals("timeout");
}

// The gracetime item when it differs from its default; -1 otherwise.
int changedGracetime(const Config& config) {
    const ConfigItem& item = config.requireItem("gracetime");
    int value = config.getActiveInt("gracetime");
    const auto* fallback = dynamic_cast<const Integer*>(&item.defaultValue());
    // A default that is not an Integer gives a null fallback, and the value is then returned as it
    // is. Callers add the argument only for values of 0 and above.
    return fallback && fallback->intValue() == value ? -1 : value;
}

// Equal current and total block counts mean that nothing is written yet, so the larger
// first-session lead applies.
int lead(const MediumInfo& m) {
    return m.blocksCurrent == m.blocksTotal ? kFirstSessionLead : kLaterSessionLead;
}

bool mentions(const String& path, const char* text) {
    return path.indexOf(text) >= 0;
}

// The next line of a child whose output is readable: null at the end of both streams;
// empty when only part of a line came within a second (it stays buffered).
const char* nextLine(Process& process, bool& ended) {
    try {
        const char* line = process.readLine(1);
        if (!line) ended = true;
        return line;
    } catch (const Exception& e) {
        // Callers must keep the two results apart: "" means try again later, null means the child
        // has no more output.
        if (isTimeout(e)) return "";
        throw;
    }
}

}  // namespace

// The order matters to cdrecord: track options such as -data and -pad apply to the tracks named
// after them, so the track paths come last.
std::vector<String> cdrecordWriteArgs(const CdrecordWrite& request, bool driveBurnFree,
                                      const Config& config) {
    std::vector<String> args;
    // Configured extra arguments are split at blanks and tabs, as Process::addArgs does.
    auto words = [&](const String& text) {
        StringTokenizer tokens(text.cstr(), " \t");
        while (tokens.hasMoreTokens()) args.emplace_back(tokens.nextToken());
    };
    words(config.getActiveValue("cdrecordArgs"));
    const bool copy = request.source == CdrecordWrite::Source::kCopy;
    if (copy) {
        // A copy takes the master's track as it is.
    } else if (request.overburn) {
        // The overburn arguments take the place of -tao: with overburn chosen, cdrecordWantsTAO
        // has no effect.
        words(config.getActiveValue("overburnSupportArgs"));
    } else if (!request.dao && config.getActiveBoolean("cdrecordWantsTAO")) {
        args.emplace_back("-tao");
    }
    if (config.getActiveBoolean("useBurnFree") && driveBurnFree)
        args.emplace_back("driveropts=burnfree");
    // Switching the laser off in the configuration turns every write into a simulation, whatever
    // the request says.
    if (request.laserOff || !config.laser) args.emplace_back("-dummy");
    int gracetime = changedGracetime(config);
    if (gracetime >= 0) args.push_back(emptyString + "gracetime=" + gracetime);
    if (!request.closeDisc) args.emplace_back("-multi");
    if (request.speed > 0) args.push_back(emptyString + "speed=" + request.speed);
    args.emplace_back("-v");
    switch (request.source) {
        case CdrecordWrite::Source::kAudio:
            args.emplace_back("-pad");
            if (request.dao) args.emplace_back("-dao");
            if (request.trackInfo) {
                args.emplace_back("-text");
                args.emplace_back("-useinfo");
            }
            for (const String& track : request.tracks) args.push_back(track);
            break;
        case CdrecordWrite::Source::kImage:
            args.emplace_back("-data");
            args.emplace_back("padsize=64s");
            for (const String& track : request.tracks) args.push_back(track);
            break;
        case CdrecordWrite::Source::kSession:
            if (request.onTheFly) {
                // A pipe has no size that cdrecord could ask for, so the measured size must be
                // given. With 300 extents the arguments are tsize=300s and padsize=212s; from 512
                // extents on there is no padsize.
                args.push_back(emptyString + "tsize=" + request.imageExtents + "s");
                args.emplace_back("-waiti");
                // Images under 512 sectors are padded to 512.
                if (512 - request.imageExtents > 0)
                    args.push_back(emptyString + "padsize=" + (512 - request.imageExtents) + "s");
                args.emplace_back("-data");
                args.emplace_back("-");
            } else {
                args.emplace_back("-data");
                args.push_back(request.imageFile);
            }
            break;
        case CdrecordWrite::Source::kCopy:
            // The source is a device and not a file of known length, so the size is taken from the
            // ISO file system on it.
            args.emplace_back("-isosize");
            args.push_back(request.copySource);
            break;
    }
    return args;
}

CdrecordDriver::CdrecordDriver(DriverEvents& events, int writer, const Config& config)
    : events_(events), writer_(writer), config_(config) {}

std::unique_ptr<Cdrecord> CdrecordDriver::newRun(MediumInfo* medium) const {
    auto run = std::make_unique<Cdrecord>(writer_, medium, config_);
    run->setWaitLimit(limits_.writeTimeout);
    return run;
}

// The text thrown here is what run_cdrecord() compares, so a sense text must pass through
// unchanged for the power calibration retry to work.
void CdrecordDriver::failed(const Cdrecord& cdrecord) const {
    String text = cdrecord.firstError();
    if (text.isEmpty()) throw Exception("unknown cdrecord error");
    throw Exception(text);
}

void CdrecordDriver::giveRealTimePriority(const Process& feeder) const {
    struct sched_param parameter {};
    parameter.sched_priority = kRealTimePriority;
    // Setting a real-time policy usually needs privileges. When the direct call is refused, the
    // root helper is asked to do it; if that fails too, the write goes on at normal priority with
    // only a log entry.
    if (sched_setscheduler(feeder.getPid(), SCHED_RR, &parameter) == 0) return;
    Process gate(config_.getActiveValue("rootGatePath"), config_.getActiveValue("logDir"));
    gate.addArg("setScheduler");
    gate.addArg("%d", static_cast<int>(feeder.getPid()));
    gate.addArg("RR");
    gate.addArg("%d", kRealTimePriority);
    if (gate.run(60) != 0)
        Log::the().log(2, emptyString + "Cannot set mkisofs scheduler to RR " + kRealTimePriority);
}

// Each attempt calls the feeder again, so it must start a fresh process every time. An exception
// from eject() or load() leaves the loop and replaces the write's own error.
void CdrecordDriver::run_cdrecord(CdrecordWrite& request, const FeederStart& feeder) {
    constexpr int kAttempts = 3;
    for (int attempt = 1;; attempt++) {
        try {
            run_cdrecord2(request, feeder);
            return;
        } catch (const Exception& e) {
            const String& text = e.getMessage();
            // With three attempts, the first and second failure lead to a retry and the third is
            // thrown to the caller.
            if (text.contains("power calibration area error") && attempt < kAttempts) {
                eject();
                // "restartWithoutMulti" is handled on the first attempt only; after a power
                // calibration retry it goes to the caller.
                load();
            } else if (text.equals("restartWithoutMulti") && attempt == 1) {
                request.closeDisc = true;
            } else {
                throw;
            }
            Log::the().log(3, emptyString + "Server::run_cdrecord() retry " + attempt);
        }
    }
}

void CdrecordDriver::run_cdrecord2(const CdrecordWrite& request, const FeederStart& feeder) {
    write(request, feeder, "Server::run_cdrecord2");
}

void CdrecordDriver::run_cdrecordCopy(const CdrecordWrite& request, WriterSlot& source) {
    if (request.source != CdrecordWrite::Source::kCopy)
        throw Exception("Internal error: not a copy");
    // The pointer is valid only for this call, so it is cleared on both ways out; otherwise the
    // next write would show its progress in a slot that has nothing to do with it.
    mirror_ = &source;
    try {
        write(request, {}, "Server::run_cdrecordCopy");
    } catch (...) {
        mirror_ = nullptr;
        throw;
    }
    mirror_ = nullptr;
}

void CdrecordDriver::write(const CdrecordWrite& request, const FeederStart& feeder,
                           const char* logText) {
    WriterSlot& s = slot();
    s.startTime = time(nullptr);
    s.percent = 100;
    s.secondPercent = 0;
    s.state = SlotState::kWriting;
    Log::the().log(4, logText);

    std::unique_ptr<Cdrecord> cdrecord = newRun(&s.medium);
    for (const String& arg : cdrecordWriteArgs(request, s.medium.burnFree, config_))
        cdrecord->addArg(arg);
    cdrecord->setOverburnAllowed(request.overburn);

    std::unique_ptr<Process> mkisofs;
    if (request.source == CdrecordWrite::Source::kSession && request.onTheFly) {
        if (!feeder) throw Exception("Internal error: no image on the fly");
        mkisofs = feeder();
        // The duplicate gives cdrecord's standard input a descriptor of its own, so that closing
        // it leaves the one held by the mkisofs process object untouched.
        int fd = dup(mkisofs->getOutFd());
        if (fd < 0) throw Exception("dup failed");
        cdrecord->setStdin(fd);
    }

    cdrecord->logCommandLine();
    cdrecord->setLogFile(toolLog_.isEmpty() ? nullptr : toolLog_.cstr());
    cdrecord->start();
    // Raised only once the writer runs: before, the feeder would pre-empt this thread
    // until the pipe is full and delay the writer's start.
    if (mkisofs) giveRealTimePriority(*mkisofs);

    // The count covers one run, so each attempt has its full tolerance and its own single reset.
    ioctlLines_ = 0;
    int silent = 0;  // seconds without output while fixating
    // errDone and outDone mean that a pipe hung up, ended that readLine() returned null, and
    // stopped that onWriteLine() gave up on the run.
    bool errDone = false, outDone = false, ended = false, stopped = false;
    bool feederDone = !mkisofs;
    auto handle = [&](const char* line) {
        if (!line) return;
        // An empty string may only stand for a read timeout, when lineKind() still describes the
        // line before; passing it on would handle that line twice.
        if (*line && !onWriteLine(*cdrecord, line)) stopped = true;
    };
    // Lines already buffered are used up before each poll, because poll() sees only what is still
    // in the pipes and could wait for an hour beside a complete line.
    while (!ended && !stopped) {
        while (!ended && !stopped && cdrecord->hasLine()) handle(nextLine(*cdrecord, ended));
        if (ended || stopped) break;
        if (errDone && outDone) {
            // Both pipes are closed: what is left is buffered.
            handle(nextLine(*cdrecord, ended));
            continue;
        }
        const bool fixating = s.state == SlotState::kFixating;
        const bool counting = fixating && s.secondPercent < 100;
        // While the fixation estimate is running, the wait is one second so that the percent can
        // move; afterwards it is what is left of the timeout. With an estimate of 150 and a
        // timeout of 600, 150 short waits are followed by one of 450 seconds.
        const int wait = counting   ? 1
                         : fixating ? std::max(1, limits_.fixationTimeout - silent)
                                    : limits_.writeTimeout;
        // During the one-second waits the feeder is left out, since its messages would end poll()
        // early and that second would not be counted as silent. poll() skips entries whose
        // descriptor is -1.
        const bool watchFeeder = !feederDone && !counting;
        struct pollfd fds[3] = {
            {errDone ? -1 : cdrecord->getErrFd(), POLLIN, 0},
            {outDone ? -1 : cdrecord->getOutFd(), POLLIN, 0},
            {watchFeeder ? mkisofs->getErrFd() : -1, POLLIN, 0},
        };
        int ready = poll(fds, 3, wait * 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Exception(emptyString + "cdrecord poll failed: " + strerror(errno));
        }
        if (ready == 0) {
            if (!fixating) throw Exception("cdrecord timeout");
            // The seconds add up over the whole fixation; a line of output does not set them back
            // to 0.
            silent += wait;
            if (silent >= limits_.fixationTimeout) throw Exception("cdrecord timeout");
            if (counting) onFixationSilence(*cdrecord, silent);
            continue;
        }
        if (fds[2].revents) {
            // mkisofs's messages are only logged (by its own output log).
            bool done = false;
            nextLine(*mkisofs, done);
            while (!done && mkisofs->hasLine()) nextLine(*mkisofs, done);
            feederDone = done;
        }
        // A closed pipe can still hold data and then reports POLLIN along with the hang-up.
        // Reading goes first, and a pipe counts as done only when it reports an event without
        // POLLIN.
        for (int i = 0; i < 2 && !ended && !stopped; i++) {
            if (fds[i].revents & POLLIN) {
                handle(nextLine(*cdrecord, ended));
            } else if (fds[i].revents) {
                (i == 0 ? errDone : outDone) = true;
            }
        }
    }

    // After a stop the child may still be running and has to be terminated; otherwise its output
    // has ended and only the result is collected. Either way a non-zero result becomes an
    // exception.
    int result = stopped ? cdrecord->terminate() : cdrecord->getResult();
    if (result != 0) failed(*cdrecord);
    if (s.medium.singleSession) events_.hint("CD was closed");
}

// Must be called right after the line was read, because lineKind() and the counters belong to the
// last parsed line.
bool CdrecordDriver::onWriteLine(Cdrecord& cdrecord, const char* line) {
    WriterSlot& s = slot();
    MediumInfo& m = s.medium;
    events_.toolLine(kToolKind, String(line));
    if (cdrecord.lineKind() == Cdrecord::kBlockCounts) {
        // The result is in KiB: 360000 blocks of 2048 bytes give 720000. The 64-bit product is
        // needed because an int would overflow from 1048576 such blocks on.
        auto kb = [&](int blocks) { return static_cast<int64_t>(blocks) * m.sectorSize / 512 / 2; };
        // On an empty medium with 360000 blocks remaining, 348750 are left after the lead of
        // 11250, shown as 697500 KiB. A remainder smaller than the lead shows as 0.
        int remaining = std::max(0, m.blocksRemaining - lead(m));
        events_.hint(emptyString + "capacity " + kb(m.blocksTotal) + " " + kb(m.blocksCurrent) +
                     " " + kb(remaining));
    } else if (cdrecord.lineKind() == Cdrecord::kWriteProgress) {
        int written = cdrecord.mbWritten();
        int total = cdrecord.mbTotal();
        events_.hint(emptyString + "Track 01: " + written + " of " + total);
        // A total of 0 would divide by zero and counts as finished; 325 of 650 gives 50.
        s.secondPercent = total == 0 ? 100 : written * 100 / total;
        s.percent = cdrecord.fifoPercent();
        if (mirror_) mirror_->secondPercent = s.secondPercent.load();
    } else if (strncmp(line, "Fixating...", 11) == 0) {
        s.percent = 100;
        s.secondPercent = 0;
        // This state makes the loop in write() change from the write timeout to counting silent
        // seconds.
        s.state = SlotState::kFixating;
        events_.hint("fixating");
    } else if (strncmp(line, "Fixating time:", 14) == 0) {
        s.secondPercent = 100;
        events_.hint("percentDone 100");
        Log::the().log(5, emptyString + "Fixating speed = " + m.writeSpeed +
                              (m.erasable ? ", RW" : "") +
                              (m.blocksTotal == m.blocksCurrent ? ", first session" : "") +
                              ", estimated = " + cdrecord.fixationEstimate());
    } else if (strstr(line, "No such device or address.") &&
               strstr(line, "Cannot send SCSI cmd via ioctl")) {
        // A wedged bus: tolerated a while, then reset once; after that reading stops.
        ioctlLines_++;
        // With a tolerance of 10, the first ten such lines are only counted, the eleventh triggers
        // the reset and the twelfth ends the run. Other lines in between do not clear the count.
        if (ioctlLines_ == limits_.ioctlTolerated + 1) resetSCSI();
        if (ioctlLines_ > limits_.ioctlTolerated + 1) return false;
    }
    return true;
}

void CdrecordDriver::onFixationSilence(const Cdrecord& cdrecord, int silentSeconds) {
    // An estimate below 1 would divide by zero or give a negative percent, so 240 seconds are used
    // instead. With an estimate of 150, 30 silent seconds show as 20 percent.
    int estimate = cdrecord.fixationEstimate() < 1 ? 240 : cdrecord.fixationEstimate();
    int percent = std::min(100, silentSeconds * 100 / estimate);
    slot().secondPercent = percent;
    events_.hint(emptyString + "percentDone " + percent);
    if (percent < 100)
        Log::the().debugLog("fixating", "%d", percent);
    else
        Log::the().log(5, emptyString + "Fixating percent = " + percent);
}

void CdrecordDriver::run_cdrecordBlank(const char* mode, int speed) {
    WriterSlot& s = slot();
    s.state = SlotState::kBlanking;
    s.secondPercent = 0;
    Log::the().log(4, "Server::run_cdrecordBlank");

    std::unique_ptr<Cdrecord> cdrecord = newRun(&s.medium);
    cdrecord->addArg("blank=%s", mode);
    int gracetime = changedGracetime(config_);
    if (gracetime >= 0) cdrecord->addArg("gracetime=%d", gracetime);
    if (speed > 0) cdrecord->addArg("speed=%d", speed);
    cdrecord->addArg("-v");
    cdrecord->logCommandLine();
    cdrecord->setLogFile(toolLog_.isEmpty() ? nullptr : toolLog_.cstr());
    cdrecord->start();

    const auto started = std::chrono::steady_clock::now();
    const bool fast = strstr(mode, "fast") != nullptr;
    // The loop ends when the output does. Each one-second timeout only updates the estimated
    // progress, and any other exception ends the blanking.
    for (;;) {
        const char* line = nullptr;
        try {
            line = cdrecord->readLine(1);
        } catch (const Exception& e) {
            if (!isTimeout(e)) throw;
            // No output for a second: the progress is estimated from the elapsed time.
            const int writeSpeed = std::max(1, s.medium.writeSpeed);
            int expected = 4800;
            if (fast) {
                // At speed 4 this is 240 / 4 + 9 = 69 seconds, and the margin of a fifth below
                // makes it 82.
                expected = 240 / writeSpeed + 9;
            } else if (s.medium.blocksTotal > 0) {
                // Single speed is 75 sectors a second, so 360000 blocks at speed 4 take 1200 + 9
                // seconds, or 1450 with the margin. Without a block count the 4800 set above
                // stays.
                expected = s.medium.blocksTotal / 75 / writeSpeed + 9;
            }
            expected = expected * 12 / 10;
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            double percent = elapsed.count() * 100 / expected;
            // The estimate stops at 99, since only a successful exit of cdrecord may show 100.
            if (percent >= 100) percent = 99;
            s.secondPercent = static_cast<int>(percent);
            char text[64];
            snprintf(text, sizeof text, "percentDone %f", percent);
            events_.hint(text);
            continue;
        }
        if (!line) break;
        events_.toolLine(kToolKind, String(line));
    }
    if (cdrecord->getResult() != 0) failed(*cdrecord);
    s.secondPercent = 100;
}

std::unique_ptr<Cdrecord> CdrecordDriver::inquiry() {
    std::unique_ptr<Cdrecord> cdrecord = newRun(&slot().medium);
    cdrecord->addArg("-inq");
    cdrecord->addArg("-V");
    cdrecord->setLogFile(toolLog_.isEmpty() ? nullptr : toolLog_.cstr());
    // The exit code is not looked at: callers take their answer from the returned object's
    // queries, which the parser has filled by now.
    cdrecord->run(limits_.writeTimeout);
    return cdrecord;
}

void CdrecordDriver::eject() {
    if (inquiry()->trayOpen()) return;
    std::unique_ptr<Cdrecord> cdrecord = newRun(&slot().medium);
    cdrecord->addArg("-eject");
    if (cdrecord->run(limits_.writeTimeout) != 0)
        throw Exception(emptyString + "Cannot open tray " + kTrayHelp);
}

void CdrecordDriver::ejectWithoutChecks() {
    try {
        std::unique_ptr<Cdrecord> cdrecord = newRun(&slot().medium);
        cdrecord->addArg("-eject");
        // Neither a non-zero exit code nor an Exception reaches the caller; only the latter is
        // logged.
        cdrecord->run(limits_.writeTimeout);
    } catch (const Exception& e) {
        Log::the().log(5, emptyString + "eject: " + e.getMessage());
    }
}

void CdrecordDriver::load() {
    std::unique_ptr<Cdrecord> cdrecord = newRun(&slot().medium);
    cdrecord->addArg("-load");
    // The exit code is dropped, but an Exception from the run still reaches the caller.
    cdrecord->run(limits_.writeTimeout);
}

void CdrecordDriver::resetSCSI() {
    const Device& device = config_.writers[writer_];
    if (!mentions(device.writer, "scd0") && !mentions(device.writerRawDevice, "scd0")) return;
    Log& log = Log::the();
    log.log(5, "running ZODavivUzez resetSCSI...");
    Process gate(config_.getActiveValue("rootGatePath"), config_.getActiveValue("logDir"));
    gate.addArg("resetSCSI");
    gate.run(120);
    // The loop sleeps only after an inquiry that still misses the device. When the device stays
    // away, it ends without an error after resetInquiries tries, and the calling thread is held up
    // for all that time.
    for (int i = 0; i < limits_.resetInquiries; i++) {
        if (!inquiry()->noSuchDevice()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    log.log(5, "running ZODavivUzez resetSCSI... done");
}
