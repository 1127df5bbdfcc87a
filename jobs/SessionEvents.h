// SessionEvents: the tool drivers' reports (drivers/DriverEvents.h) passed on to the
// command session of the job: hints become "HINT" lines, tool lines keep their kind word
// (the session drops "CDRECORD" and "MKISOFS" lines for clients that did not ask for
// them), progress becomes the "percentDone" hint, and the cancel check is the session's
// wasCancelled without waiting.
//
// Holds a reference to the session, which outlives the job; used by the job's thread.
#pragma once

#include <ctime>

#include "drivers/DriverEvents.h"
#include "drivers/Mkisofs.h"

class Config;
class JobConnection;

// The image request of the session's options for the data tree in dataDirectory: the
// burn and the image download build the same image. The preparer's key is the
// write-protection key, or else the accept key. With checksums chosen the session writes
// the manifest (named by the item checksumsFile) for the image's root first; a file of
// that name in the session refuses the image.
MkisofsRequest mkisofsRequestFor(JobConnection& connection, Config& config,
                                 const String& dataDirectory, time_t jobStart);

class SessionEvents final : public DriverEvents {
  public:
    explicit SessionEvents(JobConnection& connection) : connection_(connection) {}

    void hint(const String& text) override;
    void toolLine(const char* kind, const String& line) override;
    void progress(int percent) override;
    bool cancelled() override;

  private:
    JobConnection& connection_;
};
