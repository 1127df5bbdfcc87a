// Cdrecord: one run of cdrecord (or wodim) whose output is parsed as it passes.
//
// The program is the configuration's getToolPath("cdrecord") (the simulation dummy in
// simulation mode) and its first argument is "dev=" + the writer's device argument. Every
// line that readLine() returns has gone through parse(), which applies the first rule of
// one table (Cdrecord.cpp) that matches the line: block counts, sector size, erasable and
// manufacturer facts go into the writer slot's medium information (when one was given),
// the SCSI sense reports into a table of 256 entries indexed by operation code, and the
// rest into the fields below. Some lines end the run by throwing Exception: "can't read
// first writable address", "Hardware error. Try again!", "Trying to use high speed medium
// on low speed writer.", and at "Last chance to quit" "may not fit" or
// "restartWithoutMulti" (cdrecord is terminated first). A thrown run's child is stopped by
// the destructor.
//
// Ownership and threads: as Process. The medium information belongs to the writer slot
// of the job and must outlive the run; only the job's thread touches it.
#pragma once

#include <array>
#include <ctime>

#include "base/String.h"
#include "config/Config.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

class Cdrecord : public Process {
  public:
    // What the sense reports said about one SCSI operation code.
    struct Command {
        int senseKey = -1;
        int senseCode = 0;
        int qualifier = 0;
        String errorText;   // the text in parentheses of the sense code line
        int completed = 0;  // "cmd finished" without sense data
    };

    // Line kinds of the last parsed line.
    static constexpr int kOtherLine = 0;
    static constexpr int kBlockCounts = 1;
    static constexpr int kWriteProgress = 2;

    static constexpr int kTestUnitReady = 0x00;
    // Room a further session needs after this one (lead-out and lead-in, in sectors).
    static constexpr int kFirstSessionLead = 11250;
    static constexpr int kLaterSessionLead = 6750;

    // writer: index into the configuration's writer table; medium: the writer slot's
    // medium information, or null for runs that learn nothing about the medium.
    Cdrecord(int writer, MediumInfo* medium, const Config& config);

    const char* readLine(int timeoutSeconds) override;
    // Applies the parser to one line (readLine() calls it for every line).
    void parse(const char* line);

    // The error text of the first failing command; with none, "may not fit" when that
    // was seen, else empty.
    String firstError() const;
    // The error text of the last failing command; empty with none.
    String lastError() const;
    int mbWritten() const { return mbFinished_ + mbCurrent_; }
    int mbTotal() const { return mbAll_; }
    // TEST UNIT READY completed at least once without sense data: a medium is in.
    bool testUnitReadyCompleted() const;
    // TEST UNIT READY reported sense 0x04 qualifier 0x01.
    bool becomingReady() const;
    // TEST UNIT READY reported sense 0x3A (medium not present).
    bool noMedium() const;
    bool trayClosedEmpty() const { return trayState_ == 0; }
    bool trayOpen() const { return mediumAbsentSeen_ && trayState_ == 1; }
    bool noSuchDevice() const { return noSuchDevice_; }

    const Command& command(int code) const { return commands_.at(static_cast<size_t>(code)); }
    int firstFailing() const { return firstFailing_; }
    int lastFailing() const { return lastFailing_; }
    int currentCommand() const { return current_; }
    bool tocUnreadable() const { return tocUnreadable_; }
    bool sessionOffsetUnreadable() const { return sessionOffsetUnreadable_; }
    bool fixating() const { return fixating_; }
    bool mayNotFit() const { return mayNotFit_; }
    int trayState() const { return trayState_; }
    int lineKind() const { return lineKind_; }
    int fifoPercent() const { return fifoPercent_; }
    time_t startTime() const { return startTime_; }
    time_t writeStartTime() const { return writeStartTime_; }
    time_t estimatedEnd() const { return estimatedEnd_; }
    // Seconds the fixation is expected to take; 150 until the write starts.
    int fixationEstimate() const { return fixationEstimate_; }
    MediumInfo* medium() const { return medium_; }

    // "may not fit on current disk" is no error when overburning was chosen.
    void setOverburnAllowed(bool allowed) { overburnAllowed_ = allowed; }

  private:
    struct Rule;
    static const Rule kRules[];

    void onBlocks(const char* line, const int* v, int n);
    void onFirstWritableAddress(const char* line, const int* v, int n);
    void onSessionOffset(const char* line, const int* v, int n);
    void onToc(const char* line, const int* v, int n);
    void onCdb(const char* line, const int* v, int n);
    void onCmdFinished(const char* line, const int* v, int n);
    void onSecsize(const char* line, const int* v, int n);
    void onFixating(const char* line, const int* v, int n);
    void onErasable(const char* line, const int* v, int n);
    void onNotErasable(const char* line, const int* v, int n);
    void onLastChance(const char* line, const int* v, int n);
    void onManufacturer(const char* line, const int* v, int n);
    void onMayNotFit(const char* line, const int* v, int n);
    void onModeSense(const char* line, const int* v, int n);
    void onNoSuchDevice(const char* line, const int* v, int n);
    void onReload(const char* line, const int* v, int n);
    void onSenseCode(const char* line, const int* v, int n);
    void onSenseKey(const char* line, const int* v, int n);
    void onStartWrite(const char* line, const int* v, int n);
    void onTrackSize(const char* line, const int* v, int n);
    void onProgress(const char* line, const int* v, int n);
    void onLowSpeedWriter(const char* line, const int* v, int n);

    std::array<Command, 256> commands_;
    int firstFailing_ = -1;
    int current_ = -1;
    int lastFailing_ = -1;
    int senseKey_ = 0;
    int senseCode_ = 0;
    int qualifier_ = 0;
    bool tocUnreadable_ = false;
    bool sessionOffsetUnreadable_ = false;
    bool fixating_ = false;
    bool mayNotFit_ = false;
    bool mediumAbsentSeen_ = false;
    int trayState_ = -1;  // -1 not reported, 0 closed without medium, 1 open
    int lineKind_ = kOtherLine;
    MediumInfo* medium_;
    int fifoPercent_ = 100;
    int mbFinished_ = 0;
    int mbCurrent_ = 0;
    int mbAll_ = 0;
    time_t startTime_;
    time_t writeStartTime_ = 0;
    time_t estimatedEnd_ = 0;
    bool overburnAllowed_ = false;
    int fixationEstimate_ = 150;
    bool noSuchDevice_ = false;
};
