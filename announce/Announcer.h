// Announcer: keeps the service announced through the Avahi daemon as long as it lives.
//
// It runs Avahi's threaded poll (one thread of its own) with a client made with
// AVAHI_CLIENT_NO_FAIL, so a missing daemon is no error: the service runs unannounced, one
// log line at level 4 says so, and the client registers the service as soon as a daemon
// appears (and again after a daemon restart). A name taken by another service on the network
// makes it take Avahi's alternative name ("NAME #2").
//
// Every refreshMs the source is asked for the announcement again; a changed TXT (writers found
// by a reload) updates the record, a changed name or port registers the service anew. The
// source runs on the poll thread (and once in the constructor) and must be safe to call from
// there; when it throws, the last announcement stays (a line at level 2).
//
// Threads: construct and destroy on one thread; the destructor stops the poll thread and
// withdraws the announcement.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "announce/Announcement.h"

class Announcer {
  public:
    using Source = std::function<Announcement()>;

    explicit Announcer(Source source, int refreshMs = 5000);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // False when Avahi's poll thread could not be started (logged at level 1).
    bool running() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
