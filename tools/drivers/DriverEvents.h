// DriverEvents: how a tool driver reports to the job that runs it.
//
// The drivers run in the job's thread and never see the command session; the job hands
// them an implementation of this interface (the session's reply operations and its cancel
// check). Every call comes from the driver's thread.
#pragma once

#include "base/String.h"

class DriverEvents {
  public:
    virtual ~DriverEvents() = default;

    // A status or progress text for the client ("HINT" line).
    virtual void hint(const String& text) = 0;
    // One line of a tool's output, with the kind word of its reply line ("MKISOFS",
    // "READCD", "RAReruzaz", ...).
    virtual void toolLine(const char* kind, const String& line) = 0;
    // The progress of the current activity in whole percent ("percentDone" hint).
    virtual void progress(int percent) = 0;
    // The user cancelled the job; polls the client without waiting.
    virtual bool cancelled() = 0;
};
