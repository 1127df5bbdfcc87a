// Follows one job on the server ("burnSession", "blank", "burnCopy", "readImage") from its
// command to its final reply, turning the lines in between into events: the place in line,
// the stage of each writer ("writer reserved", "making image", "cdrecord started",
// "fixating", "verifying", ...), its percentage (the write's from the "Track 01: N of M"
// hints, with the recorder's buffer fill where a tool line reports it), the insert-medium
// texts, the copies done and failed. A Ctrl-C sends "cancel" once and goes on reading until
// the server has cleaned up and answered; but once a writer writes or fixates the server
// cannot stop it, so a Ctrl-C then sends nothing, says so and waits for the end (a second
// one leaves, the server finishing the disc). After a SIGTERM it sends "cancel" and leaves
// with Interrupted (the client's stop check). The end of the connection raises Exception
// (CommandClient).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "client/CommandClient.h"
#include "client/Events.h"

struct JobOutcome {
    bool ok = false;
    bool cancelled = false;    // the user cancelled it
    bool unstoppable = false;  // the user pressed Ctrl-C while the disc was being written
    std::string text;          // the final reply's text
    int copiesDone = 0;
    int copiesFailed = 0;
    // From the server's "copies N of M" before the final reply (a server that moves a
    // failed copy to another writer): the discs made and ordered; -1 when not told.
    int copiesMade = -1;
    int copiesOrdered = -1;
};

class JobFollower {
  public:
    JobFollower(CommandClient& client, EventSink& events, bool verbose)
        : client_(client), events_(events), verbose_(verbose) {}
    // Reads up to the final reply of the command sent before.
    JobOutcome follow();
    // Told what came of a Ctrl-C: the server's answer to the cancel, or that the write
    // cannot be stopped (for "quillburn cancel", FollowerRecord).
    void onAnswer(std::function<void(const std::string& text, bool ok)> answer) {
        answer_ = std::move(answer);
    }
    // One line of the job as an event (public for the tests); false for the final line.
    bool line(const std::string& line, JobOutcome& outcome);
    // Whether a writer of the job writes or fixates now (what a cancel cannot stop).
    bool writing() const;
    // A Ctrl-C arrived: sends the cancel, or, while writing, says why it does not.
    void interrupted(JobOutcome& outcome);
    // The text shown for a Ctrl-C during the write.
    static const char* const kUnstoppable;

  private:
    void stage(int writer, const std::string& stage);
    [[noreturn]] void leaveWhileWriting();

    CommandClient& client_;
    EventSink& events_;
    bool verbose_;
    std::map<int, std::string> stages_;  // by writer
    std::map<int, int> fifo_;            // the buffer fill last reported, by writer
    std::function<void(const std::string&, bool)> answer_;
};
