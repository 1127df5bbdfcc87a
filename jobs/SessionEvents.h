// SessionEvents: the tool drivers' reports (tools/drivers/DriverEvents.h) passed on to the
// command session of the job: hints become "HINT" lines, tool lines keep their kind word
// (the session drops "CDRECORD" and "MKISOFS" lines for clients that did not ask for
// them), progress becomes the "percentDone" hint, and the cancel check is the session's
// wasCancelled without waiting.
//
// Holds a reference to the session, which outlives the job; used by the job's thread.
#pragma once

#include "tools/drivers/DriverEvents.h"

class Server;

class SessionEvents final : public DriverEvents {
  public:
    explicit SessionEvents(Server& server) : server_(server) {}

    void hint(const String& text) override;
    void toolLine(const char* kind, const String& line) override;
    void progress(int percent) override;
    bool cancelled() override;

  private:
    Server& server_;
};
