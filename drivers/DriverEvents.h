// DriverEvents: how a tool driver reports to whoever runs it.
//
// The drivers of this folder run one external program for a job and never talk to the
// client themselves. The job implements this interface, normally by forwarding to its
// command session: hint() becomes a reply line "HINT " + text, toolLine() a line of the
// given kind word ("CDRECORD", "MKISOFS", "READCD", "RAReruzaz", ...) that the session shows
// only to clients that asked for the tool's output. The progress that the status page shows
// does not pass here: the drivers keep it in the writer slot of the job (percent carries the
// FIFO level while writing, secondPercent the progress of the activity).
//
// Threads: a driver calls its events only from the thread that runs it, which is the job's
// thread.
#pragma once

#include "base/String.h"

class DriverEvents {
  public:
    virtual ~DriverEvents() = default;

    // A status or progress message for the client ("cdrecord started", "fixating").
    virtual void hint(const String& text) = 0;
    // One output line of the tool, with the kind word of its program.
    virtual void toolLine(const char* kind, const String& line) = 0;
    // The progress of the current activity in whole percent (the "percentDone" hint).
    virtual void progress(int percent) = 0;
    // Asked between the steps of long runs that may be stopped (reading, verifying): true
    // when the user cancelled the job; polls the client without waiting. A write is never
    // stopped half way.
    virtual bool cancelled() = 0;
};
