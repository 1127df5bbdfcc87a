#include "drivers/Cdrecord.h"

#include <cstdio>
#include <cstring>

#include "base/Exception.h"

namespace {

const Device& writerOf(const Config& config, int writer) {
    if (writer < 0 || writer >= Config::kMaxWriters)
        throw Exception(emptyString + "Internal error: no writer " + writer);
    return config.writers[writer];
}

// The fields of a scan pattern, all decimal or all hexadecimal; the count converted.
int scan(const char* line, const char* pattern, bool hex, int* v) {
    if (!hex) return sscanf(line, pattern, &v[0], &v[1], &v[2], &v[3]);
    unsigned u[4] = {0, 0, 0, 0};
    int n = sscanf(line, pattern, &u[0], &u[1], &u[2], &u[3]);
    for (int i = 0; i < 4; i++) v[i] = u[i] > 0x7fffffffU ? 0x7fffffff : static_cast<int>(u[i]);
    return n;
}

}  // namespace

// One rule of the parser: how the line is matched, the text or scan pattern, for scans the
// number of fields that must convert and whether they are hexadecimal, and the effect.
struct Cdrecord::Rule {
    enum class How { kScan, kContains, kBegins };
    How how;
    const char* text;
    int fields;
    bool hex;
    void (Cdrecord::*apply)(const char* line, const int* v, int n);
};

// The first rule that matches a line decides; the order matters ("Track %d: audio %d"
// before the progress line, "No such device" before the sense reports).
const Cdrecord::Rule Cdrecord::kRules[] = {
    {Rule::How::kScan, "Blocks total: %d Blocks current: %d Blocks remaining: %d", 3, false,
     &Cdrecord::onBlocks},
    {Rule::How::kContains, "Cannot read first writable address", 0, false,
     &Cdrecord::onFirstWritableAddress},
    {Rule::How::kContains, "Cannot read session offset", 0, false, &Cdrecord::onSessionOffset},
    {Rule::How::kContains, "Cannot read TOC header", 0, false, &Cdrecord::onToc},
    {Rule::How::kContains, "Cannot read TOC/PMA", 0, false, &Cdrecord::onToc},
    {Rule::How::kScan, "CDB: %x", 1, true, &Cdrecord::onCdb},
    {Rule::How::kBegins, "cmd finished", 0, false, &Cdrecord::onCmdFinished},
    {Rule::How::kScan, "Current Secsize: %d", 1, false, &Cdrecord::onSecsize},
    {Rule::How::kBegins, "Fixating...", 0, false, &Cdrecord::onFixating},
    {Rule::How::kContains, "Is erasable", 0, false, &Cdrecord::onErasable},
    {Rule::How::kContains, "Is not erasable", 0, false, &Cdrecord::onNotErasable},
    {Rule::How::kContains, "Last chance to quit", 0, false, &Cdrecord::onLastChance},
    {Rule::How::kScan, "Manuf. index: %d", 1, false, &Cdrecord::onManufacturer},
    {Rule::How::kContains, "may not fit on current disk", 0, false, &Cdrecord::onMayNotFit},
    {Rule::How::kScan, "Mode Sense Data %x %x %x", 3, true, &Cdrecord::onModeSense},
    {Rule::How::kContains, "No such device", 0, false, &Cdrecord::onNoSuchDevice},
    {Rule::How::kContains, "Re-load disk and hit <CR>", 0, false, &Cdrecord::onReload},
    {Rule::How::kScan, "Sense Code: %x Qual %x", 2, true, &Cdrecord::onSenseCode},
    {Rule::How::kScan, "Sense Key: %x", 1, true, &Cdrecord::onSenseKey},
    {Rule::How::kScan, "Starting to write CD/DVD at speed %d", 1, false, &Cdrecord::onStartWrite},
    {Rule::How::kScan, "Track %d: audio %d", 2, false, &Cdrecord::onTrackSize},
    {Rule::How::kScan, "Track %d: data %d", 2, false, &Cdrecord::onTrackSize},
    {Rule::How::kScan, "Track %d: %d of %d MB written (fifo %d", 3, false, &Cdrecord::onProgress},
    {Rule::How::kContains, "Trying to use high speed medium on low speed writer.", 0, false,
     &Cdrecord::onLowSpeedWriter},
};

Cdrecord::Cdrecord(int writer, MediumInfo* medium, const Config& config)
    : Process(config.getToolPath("cdrecord"), config.getActiveValue("logDir")),
      medium_(medium),
      startTime_(time(nullptr)) {
    addArg(emptyString + "dev=" + writerOf(config, writer).writer);
}

const char* Cdrecord::readLine(int timeoutSeconds) {
    const char* line = Process::readLine(timeoutSeconds);
    if (line) parse(line);
    return line;
}

void Cdrecord::parse(const char* line) {
    lineKind_ = kOtherLine;
    for (const Rule& rule : kRules) {
        int v[4] = {0, 0, 0, 0};
        int n = 0;
        bool matched = false;
        switch (rule.how) {
            case Rule::How::kScan:
                n = scan(line, rule.text, rule.hex, v);
                matched = n >= rule.fields;
                break;
            case Rule::How::kContains:
                matched = strstr(line, rule.text) != nullptr;
                break;
            case Rule::How::kBegins:
                matched = strncmp(line, rule.text, strlen(rule.text)) == 0;
                break;
        }
        if (matched) {
            (this->*rule.apply)(line, v, n);
            return;
        }
    }
}

String Cdrecord::firstError() const {
    if (firstFailing_ >= 0) return command(firstFailing_).errorText;
    return mayNotFit_ ? String("may not fit") : String();
}

String Cdrecord::lastError() const {
    return lastFailing_ >= 0 ? command(lastFailing_).errorText : String();
}

bool Cdrecord::testUnitReadyCompleted() const {
    return command(kTestUnitReady).completed > 0;
}

bool Cdrecord::becomingReady() const {
    const Command& c = command(kTestUnitReady);
    return c.senseCode == 0x04 && c.qualifier == 0x01;
}

bool Cdrecord::noMedium() const {
    return command(kTestUnitReady).senseCode == 0x3A;
}

// ---- the effects of the rules

void Cdrecord::onBlocks(const char*, const int* v, int) {
    if (medium_) {
        medium_->blocksTotal = v[0];
        medium_->blocksCurrent = v[1];
        medium_->blocksRemaining = v[2];
    }
    lineKind_ = kBlockCounts;
}

void Cdrecord::onFirstWritableAddress(const char*, const int*, int) {
    throw Exception("can't read first writable address");
}

void Cdrecord::onSessionOffset(const char*, const int*, int) {
    sessionOffsetUnreadable_ = true;
}

void Cdrecord::onToc(const char*, const int*, int) {
    tocUnreadable_ = true;
}

void Cdrecord::onCdb(const char*, const int* v, int) {
    if (v[0] < 0 || v[0] > 255) {
        current_ = -1;
        return;
    }
    current_ = v[0];
    Command& c = commands_[static_cast<size_t>(current_)];
    c.senseKey = 0;
    c.senseCode = 0;
    c.qualifier = 0;
    c.errorText = String();
}

void Cdrecord::onCmdFinished(const char*, const int*, int) {
    if (current_ < 0) return;
    Command& c = commands_[static_cast<size_t>(current_)];
    if (c.senseKey == 0 && c.senseCode == 0 && c.qualifier == 0) c.completed++;
}

void Cdrecord::onSecsize(const char*, const int* v, int) {
    if (medium_) medium_->sectorSize = v[0];
}

void Cdrecord::onFixating(const char*, const int*, int) {
    fixating_ = true;
}

void Cdrecord::onErasable(const char*, const int*, int) {
    if (medium_) medium_->erasable = true;
}

void Cdrecord::onNotErasable(const char*, const int*, int) {
    if (medium_) medium_->erasable = false;
}

void Cdrecord::onLastChance(const char*, const int*, int) {
    if (mayNotFit_) {
        terminate();
        throw Exception("may not fit");
    }
    // A session that leaves less room than a further session needs is written closed.
    if (medium_ && !medium_->singleSession && medium_->blocksRemaining > 0 &&
        medium_->blocksRemaining < kFirstSessionLead) {
        terminate();
        throw Exception("restartWithoutMulti");
    }
}

void Cdrecord::onManufacturer(const char*, const int* v, int) {
    if (medium_) medium_->manufacturerIndex = v[0];
}

void Cdrecord::onMayNotFit(const char*, const int*, int) {
    if (!overburnAllowed_) mayNotFit_ = true;
}

void Cdrecord::onModeSense(const char*, const int* v, int) {
    if (trayState_ == -1 && v[2] > 0) trayState_ = v[2] & 1;
}

void Cdrecord::onNoSuchDevice(const char*, const int*, int) {
    noSuchDevice_ = true;
}

void Cdrecord::onReload(const char*, const int*, int) {
    throw Exception("Hardware error. Try again!");
}

void Cdrecord::onSenseCode(const char* line, const int* v, int) {
    if (current_ >= 0) {
        if (firstFailing_ == -1) firstFailing_ = current_;
        lastFailing_ = current_;
        Command& c = commands_[static_cast<size_t>(current_)];
        c.senseKey = senseKey_;
        c.senseCode = v[0];
        c.qualifier = v[1];
        const char* open = strchr(line, '(');
        const char* close = open ? strchr(open + 1, ')') : nullptr;
        if (open && close) {
            size_t length = static_cast<size_t>(close - open - 1);
            c.errorText = String(std::string_view(open + 1, length < 44 ? length : 44));
        }
    }
    senseCode_ = v[0];
    qualifier_ = v[1];
    if (current_ == kTestUnitReady && senseCode_ == 0x3A) {
        mediumAbsentSeen_ = true;
        if (qualifier_ == 1) trayState_ = 0;
        if (qualifier_ == 2) trayState_ = 1;
    }
}

void Cdrecord::onSenseKey(const char*, const int* v, int) {
    senseKey_ = v[0];
}

void Cdrecord::onStartWrite(const char* line, const int* v, int) {
    if (!medium_) return;
    const int speed = v[0] > 0 ? v[0] : 1;
    medium_->writeSpeed = speed;
    if (strstr(line, "multi session")) medium_->singleSession = false;
    if (strstr(line, "single session")) medium_->singleSession = true;
    const time_t now = time(nullptr);
    writeStartTime_ = now;
    const int lead =
        medium_->blocksCurrent == medium_->blocksTotal ? kFirstSessionLead : kLaterSessionLead;
    estimatedEnd_ =
        now + (medium_->blocksCurrent - medium_->blocksRemaining + lead) / 75 / speed + 9;
    fixationEstimate_ = lead / 75 / speed;
    fixationEstimate_ =
        medium_->erasable ? fixationEstimate_ * 55 / 25 : fixationEstimate_ * 35 / 25;
}

void Cdrecord::onTrackSize(const char*, const int* v, int) {
    mbAll_ += v[1];
}

void Cdrecord::onProgress(const char*, const int* v, int n) {
    lineKind_ = kWriteProgress;
    if (v[1] == v[2]) {
        mbFinished_ += v[1];
        mbCurrent_ = 0;
    } else {
        mbCurrent_ = v[1];
    }
    if (n >= 4) fifoPercent_ = v[3];
}

void Cdrecord::onLowSpeedWriter(const char*, const int*, int) {
    throw Exception("Trying to use high speed medium on low speed writer.");
}
