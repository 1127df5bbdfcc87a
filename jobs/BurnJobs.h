// BurnJobs: the jobs of the command set ("burnSession", "blank", "readImage") and the
// medium operations of the command session, on the writers of the configuration.
//
// A job runs in the connection's thread inside the command that ordered it: it joins the
// writer queues, reserves a writer (JobConnection::reserveDevice), waits for an acceptable
// medium, runs the tool drivers of drivers/, ejects and releases the writer, and
// sends the command's final reply ("OK cdrecord success", "OK readcd success") or throws,
// which the command loop answers with "ERR " + the message. However a job ends, it leaves
// the queues, frees its writer slot and restores the writer's device mode; no tool it
// started outlives it (every run is a Process, whose destructor stops its child).
//
// The image download ("createImage") is jobs/ImageDownload's, the medium check and the
// preparer text jobs/MediumAcceptance's, the records of every finished or failed copy go to
// the history (spool/History.h); DVD media are written and blanked by jobs/DVDJobs. Copies of
// discs ("burnCopy") are jobs/CopyJob's; an order for several copies that more than one writer
// can serve runs them at once on jobs/ParallelCopies' workers.
//
// The object holds only the configuration; the state of a job lives on the stack of the
// job's thread and in its writer slot. Safe for any number of connections at once: the
// copies counter and the history records of all jobs are ordered by process-wide locks.
// config must outlive the object.
#pragma once

#include "jobs/MediumAcceptance.h"
#include "protocol/JobServices.h"

class Config;
class History;

class BurnJobs final : public JobServices {
  public:
    // config and history must outlive the object.
    BurnJobs(Config& config, History& history);

    void burnSession(JobConnection& connection) override;
    void blank(JobConnection& connection, const std::vector<std::string>& words) override;
    void burnCopy(JobConnection& connection) override;
    void readImage(JobConnection& connection) override;
    void checkDisc(JobConnection& connection) override;
    void createImage(JobConnection& connection, const String& identifier,
                     const String& directory) override;
    bool isMediumOK(JobConnection& connection) override;
    bool isMediumBlankIfAsked(JobConnection& connection) override;
    void readTOC(JobConnection& connection) override;
    void blankMedium(JobConnection& connection, const String& mode) override;
    void blankDVD(JobConnection& connection, const String& mode) override;
    void writeDVD(JobConnection& connection) override;
    String decoratePreparer(JobConnection& connection, const String& userId) override;

  private:
    Config& config_;
    History& history_;
    MediumAcceptance acceptance_;
};
