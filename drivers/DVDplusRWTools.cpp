/*
 * Runs two external DVD programs for one writer slot and turns their text output into slot state.
 * The media run feeds each line to a MediaInfoParser, and finish() settles blank state and
 * capacity once the lines end, even when the run broke off. The format run passes its lines on to
 * the client, follows the percentage and remembers the latest error line. A failed media run is
 * logged and the method returns, while a failed format throws.
 */
#include "drivers/DVDplusRWTools.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "drivers/Growisofs.h"
#include "log/Log.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

namespace {

// The number after a field's name ("Free Blocks:   1234*2KB").
std::optional<int> numberAfter(const char* line, const char* field) {
    const char* at = strstr(line, field);
    int value = 0;
    // "%d" skips the spaces after the field name and stops at the first character that is no
    // digit, so "Free Blocks:   1234*2KB" gives 1234. A field without a number gives nullopt, and
    // the parser then keeps the value it had.
    if (!at || sscanf(at + strlen(field), "%d", &value) != 1) return std::nullopt;
    return value;
}

// The DVD type of a "Mounted Media:" line, in the order of the checks.
const char* mountedType(const char* line) {
    // The order matters because the search is for a substring: "DVD-R" is also found in a DVD-RW
    // or DVD-RAM line, so it has to come last. The plus types include their code, which keeps
    // "1Bh, DVD+R" from matching a "1Ah, DVD+RW" line.
    static const struct {
        const char* text;
        const char* type;
    } kTypes[] = {
        {"1Ah, DVD+RW", "DVD+RW"}, {"1Bh, DVD+R", "DVD+R"}, {"2Bh, DVD+R D", "DVD+R_DL"},
        {"DVD-RAM", "DVD-RAM"},    {"DVD-RW", "DVD-RW"},    {"DVD-R", "DVD-R"},
    };
    for (const auto& entry : kTypes)
        if (strstr(line, entry.text)) return entry.type;
    return nullptr;
}

}  // namespace

void MediaInfoParser::line(const char* text) {
    if (strstr(text, "non-DVD media mounted")) {
        medium_.setMediumType("CD-R");
        notDVD_ = true;
    } else if (strstr(text, "Mounted Media:")) {
        if (const char* type = mountedType(text)) medium_.setMediumType(type);
    } else if (strstr(text, "Disc status:")) {
        if (strstr(text, "blank")) blank_ = true;
    } else if (strstr(text, "Track State:")) {
        // The counter goes up on each such line and only the first one decides: a blank second
        // track after a written first one does not make the disc blank.
        if (++trackStates_ == 1 && text[0] && strstr(text + 1, "blank")) blank_ = true;
    } else if (strstr(text, "Track Size:")) {
        // A positive size already in the medium is kept, so the first usable line wins.
        if (medium_.trackSize <= 0)
            if (std::optional<int> n = numberAfter(text, "Track Size:")) medium_.trackSize = *n;
    } else if (strstr(text, "Free Blocks:")) {
        // A count of 0 leaves the field open for a later line; the first other number stays.
        if (freeBlocks_ == 0)
            if (std::optional<int> n = numberAfter(text, "Free Blocks:")) freeBlocks_ = *n;
    }
}

void MediaInfoParser::finish() {
    // A CD keeps what the CD tools found out about it.
    if (notDVD_) return;
    // growisofsArgs() starts a data disc anew when this is 1 and otherwise appends, unless the
    // request asks for a new start.
    medium_.blankState = blank_ ? 1 : 0;
    // Stays 0 when no count was read; GrowisofsDriver::growisofs() then puts kDefaultDVDBlocks in
    // its place.
    medium_.blocksTotal = freeBlocks_;
}

std::optional<double> parseFormatLine(const char* line) {
    float percent = 0;
    if (sscanf(line, "* formatting %f", &percent) != 1) return std::nullopt;
    return percent;
}

DVDplusRWTools::DVDplusRWTools(DriverEvents& events, int writer, const Config& config)
    : events_(events), writer_(writer), config_(config) {}

void DVDplusRWTools::run_DVDplusRW_mediainfo() {
    MediumInfo& medium = WriterSlot::at(writer_).medium;
    Log& log = Log::the();
    log.log(3, "VedaveRez::run_DVDplusRW_mediainfo");
    Process mediainfo(config_.getToolPath("dvd+rw-mediainfo"), config_.getActiveValue("logDir"));
    mediainfo.addArg(config_.writers[writer_].writerRawDevice);
    addSimulationEnvironment(mediainfo, config_);
    if (!toolLog_.isEmpty()) mediainfo.setLogFile(toolLog_);
    mediainfo.logCommandLine();
    MediaInfoParser parser(medium);
    try {
        mediainfo.start();
        while (const char* line = mediainfo.readLine(limits_.silence)) parser.line(line);
    } catch (const Exception& e) {
        // What was read so far stands; the medium check goes on with it.
        log.log(1, emptyString + "VedaveRez::run_DVDplusRW_mediainfo: " + e.getMessage());
        mediainfo.terminate();
    }
    parser.finish();
    const int status = mediainfo.getResult();
    if (status != 0) log.log(1, emptyString + "result of dvd+rw-mediainfo = " + status);
}

void DVDplusRWTools::run_DVDplusRW_format(bool force) {
    WriterSlot& slot = WriterSlot::at(writer_);
    slot.secondPercent = 0;
    slot.state = SlotState::kWriting;
    events_.hint("dvd-format started");
    Log& log = Log::the();
    log.log(3, "VedaveRez::run_DVDplusRW_format");

    Process format(config_.getToolPath("dvd+rw-format"), config_.getActiveValue("logDir"));
    if (force) format.addArg("-force");
    format.addArg(config_.writers[writer_].writerRawDevice);
    addSimulationEnvironment(format, config_);
    if (!toolLog_.isEmpty()) format.setLogFile(toolLog_);
    format.logCommandLine();
    format.start();
    std::optional<String> lastError;
    for (;;) {
        const char* line = nullptr;
        try {
            line = format.readLine(limits_.silence);
        } catch (const Exception&) {
            format.terminate();
            throw Exception("run_DVDplusRW_format timeout");
        }
        if (!line) break;
        events_.toolLine("MKISOFS", String(line));
        // A later error line replaces an earlier one. It is used only when the exit status is not
        // 0.
        if (std::optional<String> error = dvdToolError(line)) lastError = error;
        if (std::optional<double> percent = parseFormatLine(line)) {
            events_.hint(percentHint(*percent));
            // The slot holds whole percents, so 37.5 becomes 37. A value outside 0 to 100, or one
            // that is no number, shows as 0, while the hint above carries it unchanged.
            slot.secondPercent = *percent >= 0 && *percent <= 100 ? static_cast<int>(*percent) : 0;
        }
    }
    const int status = format.getResult();
    if (status == 0) return;
    // A format that stopped half way leaves a medium that the write must not be tried on.
    log.log(1, emptyString + "result of dvd+rw-format = " + status);
    if (lastError) throw Exception(emptyString + "dvd+rw-format [" + *lastError + "]");
    throw Exception("dvd+rw-format failed");
}
