// DVDplusRWTools: the media information of dvd+rw-mediainfo and the formatting of
// rewritable DVDs with dvd+rw-format, for the writer slot of a job.
//
// MediaInfoParser reads dvd+rw-mediainfo's report line by line into the slot's medium
// information (medium type, disc status, free blocks, track size); parseFormatLine() reads
// dvd+rw-format's progress. DVDplusRWTools runs both programs through the process runner
// with the writer's raw device; in simulation mode the media information comes from the
// kit's dummy (its own configuration item), so the DVD rules of the medium check apply to
// virtual media as well.
//
// A failing dvd+rw-mediainfo is only logged: the caller goes on with what it has. A
// dvd+rw-format that ends with a status other than 0 fails with "dvd+rw-format [" + its
// last error line + "]" (or "dvd+rw-format failed" without one), a silent one with
// "run_DVDplusRW_format timeout".
//
// Threads: the job's thread, which owns the slot.
#pragma once

#include <optional>

#include "base/String.h"

class Config;
class DriverEvents;
class MediumInfo;

class MediaInfoParser {
  public:
    // Medium type and track size go into medium as their lines pass; the disc status and
    // the block count at finish(), unless the medium is no DVD.
    explicit MediaInfoParser(MediumInfo& medium) : medium_(medium) {}

    void line(const char* text);
    void finish();

  private:
    MediumInfo& medium_;
    bool blank_ = false;
    int freeBlocks_ = 0;
    int trackStates_ = 0;
    bool notDVD_ = false;
};

// The percentage of a "* formatting N.N%" line.
std::optional<double> parseFormatLine(const char* line);

class DVDplusRWTools {
  public:
    struct Limits {
        int silence = 120;  // seconds without output
    };

    DVDplusRWTools(DriverEvents& events, int writer, const Config& config);

    void setLimits(const Limits& limits) { limits_ = limits; }
    void setToolLog(const String& path) { toolLog_ = path; }

    // Fills the slot's medium information from dvd+rw-mediainfo.
    void run_DVDplusRW_mediainfo();
    // Formats the medium; force formats a formatted medium again. Throws on failure.
    void run_DVDplusRW_format(bool force);

  private:
    DriverEvents& events_;
    int writer_;
    const Config& config_;
    Limits limits_;
    String toolLog_;
};
