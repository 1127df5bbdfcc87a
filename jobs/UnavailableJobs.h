// UnavailableJobs: the job services of a server that has no burn workflow yet. Every job
// and every medium operation that needs a writer is refused with an Exception "<job> not
// available", which the command loop answers as "ERR <job> not available"; the preparer
// text stays the user ID. The image download needs no writer and runs (ImageDownload.h).
//
// Stateless; safe from any thread.
#pragma once

#include "protocol/JobServices.h"

class UnavailableJobs final : public JobServices {
  public:
    void burnSession(Server& server) override;
    void blank(Server& server, const std::vector<std::string>& words) override;
    void burnCopy(Server& server) override;
    void readImage(Server& server) override;
    void createImage(Server& server, const String& identifier, const String& directory) override;
    bool isMediumOK(Server& server, bool full) override;
    void readTOC(Server& server, bool full) override;
    void blankMedium(Server& server, const String& mode, bool dvd) override;
    void writeDVD(Server& server) override;
    String decoratePreparer(Server& server, const String& userId) override;
};
