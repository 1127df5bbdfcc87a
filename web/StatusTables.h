// StatusTables: the texts of the status page and of the about page, built by the
// process-wide status object from the writers, queues, spool store and history. The page
// server puts them in place of the markers of "/status.html" ("<!-- connects -->",
// "<!-- sessions -->", "<!-- statistics -->", "<!-- store -->", "<!-- writers -->") and
// serves the about text as "/about.html"; statusJson is the machine-readable form served
// as "/status.json", metrics the counters and gauges served as "/metrics".
//
// Every builder returns a new text; they may run on any number of connection threads at
// once and read a state that is a moment old. A builder throws Exception when an item it
// reads is missing or mistyped; the page request then fails.
#pragma once

#include "base/String.h"

class StatusTables {
  public:
    virtual ~StatusTables() = default;

    virtual String connects() = 0;
    virtual String sessions() = 0;
    virtual String statistics() = 0;
    virtual String store() = 0;
    virtual String writers() = 0;
    // The whole about page, before translation.
    virtual String about() = 0;
    // One JSON object: writers, queues, sessions, connections, spool usage, history.
    virtual String statusJson() = 0;
    // The Prometheus text exposition (format 0.0.4) of the service's counters and gauges.
    virtual String metrics() = 0;
};
