// Follows one job on the server ("burnSession", "blank", "burnCopy", "readImage") from its
// command to its final reply, turning the lines in between into events: the place in line,
// the stage of each writer ("writer reserved", "making image", "cdrecord started",
// "fixating", "verifying", ...), its percentage, the insert-medium texts, the copies done
// and failed. A Ctrl-C sends "cancel" once and goes on reading until the server has
// cleaned up and answered; after a SIGTERM it sends "cancel" and leaves with Interrupted
// (the client's stop check). The end of the connection raises Exception (CommandClient).
#pragma once

#include <string>

#include "client/CommandClient.h"
#include "client/Events.h"

struct JobOutcome {
    bool ok = false;
    bool cancelled = false;  // the user cancelled it
    std::string text;        // the final reply's text
    int copiesDone = 0;
    int copiesFailed = 0;
};

class JobFollower {
  public:
    JobFollower(CommandClient& client, EventSink& events, bool verbose)
        : client_(client), events_(events), verbose_(verbose) {}
    // Reads up to the final reply of the command sent before.
    JobOutcome follow();
    // One line of the job as an event (public for the tests); false for the final line.
    bool line(const std::string& line, JobOutcome& outcome);

  private:
    CommandClient& client_;
    EventSink& events_;
    bool verbose_;
};
