// Cdrdao: one run of cdrdao's disc-at-once copy from a source writer to a target writer,
// its output parsed as it passes.
//
// The program is the configuration's getToolPath("cdrdao") (the simulation dummy in
// simulation mode). Every line that readLine() returns has gone through parse(): a TOC line
// reporting track 1 as DATA sets the data-track flag of the target's medium information
// (when one was given); a progress line ("Wrote 350 of 700 MB (Buffer 97%).") stores the
// megabytes and the buffer level and marks the line as progress; "ERROR: " lines give the
// failure text of a run that ended with a non-zero status (the text in parentheses of the
// first sense code line, else the first error line's text).
//
// run_cdrdaoCopy runs the whole copy for a job and keeps both writer slots up to date.
//
// Ownership and threads: as Process. The medium information belongs to the target writer's
// slot and must outlive the run; only the job's thread touches it.
#pragma once

#include <vector>

#include "base/String.h"
#include "config/Config.h"
#include "drivers/DriverEvents.h"
#include "process/Process.h"
#include "scheduling/WriterSlot.h"

class Cdrdao : public Process {
  public:
    static constexpr int kOtherLine = 0;
    static constexpr int kProgress = 1;

    // medium: the target writer slot's medium information, or null.
    Cdrdao(MediumInfo* medium, const Config& config);

    const char* readLine(int timeoutSeconds) override;
    // Applies the parser to one line (readLine() calls it for every line).
    void parse(const char* line);

    int lineKind() const { return lineKind_; }
    int bufferPercent() const { return bufferPercent_; }
    int mbWritten() const { return mbWritten_; }
    int mbTotal() const { return mbTotal_; }
    // MB written in percent of MB total (100 when the total is 0), within 0 .. 100.
    int percentWritten() const;
    // What the error lines said; empty when there were none.
    String errorText() const { return senseText_.isEmpty() ? firstError_ : senseText_; }

  private:
    int lineKind_ = kOtherLine;
    MediumInfo* medium_;
    int bufferPercent_ = 100;
    int mbWritten_ = 0;
    int mbTotal_ = 0;
    String senseText_;
    String firstError_;
};

// What one copy needs: the writers (indexes into the configuration's writer table) and the
// order's options.
struct CdrdaoCopy {
    int sourceWriter = 0;
    int targetWriter = 1;
    int speed = 0;          // "setSpeed"; 0: the active defaultSpeed
    bool laserOff = false;  // "setLaserOff"
};

// The arguments after the program, in cdrdao's order: "copy", "-n"; the words of
// cdrdaoArgs with its first "${ID}" replaced by the target writer's index; "--simulate"
// when the laser is off (order or configuration); "--speed" N; "-v", "2"; the source and
// the target device.
std::vector<String> cdrdaoCopyArgs(const CdrdaoCopy& request, const Config& config);

// One copy: the target slot writes (state 4, percent 100, second percent 0), every output
// line goes to the client as a "CDRECORD" line, each progress line becomes the hint
// "Track 01: W of T", the target's second percent (mirrored in the source slot) and its
// percent (the buffer level). toolLog: where the output is copied (empty: the log). A run
// that ends with a non-zero status throws its error text, or "cdrdao failed".
void run_cdrdaoCopy(const CdrdaoCopy& request, DriverEvents& events, const String& toolLog,
                    const Config& config);
