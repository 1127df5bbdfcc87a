// WriterServices: what the command session asks of the configured writers beyond the
// writer queues and the slot table, which it uses directly (scheduling/Reservation.h,
// scheduling/WriterSlot.h). ConfiguredWriters (protocol/ConfiguredWriters.h) is the
// service's implementation; tests of the command session put a fake in its place.
//
// Every operation may be called from the connection's thread and from the worker threads of
// parallel copies, so implementations do their own locking.
#pragma once

#include <vector>

#include "base/String.h"
#include "scheduling/WriterSlot.h"

class Server;

class WriterServices {
  public:
    virtual ~WriterServices() = default;

    // The label of every configured writer, in table order: its number, a blank and its
    // description, cut to 27 characters.
    virtual std::vector<String> writerLabels() const = 0;
    // True when some configured writer can read CDs (the copy feature needs one).
    virtual bool someWriterCanReadCD() const = 0;
    // The DVD kinds the configured writers support, joined by ", " ("DVD-R, DVD+RW").
    virtual String supportedMedia() const = 0;

    // A copy of what slot index shows (the status report of a waiting client).
    virtual WriterSlot::View slot(int index) const = 0;
    // Loads the tray of the slot's writer so that the waiting job looks at the medium again.
    virtual void loadTray(Server& server, int index) = 0;
    // Prepares the writer's device for the service's user (the last step of reserving it).
    virtual void prepareDevice(int index, Server& server) = 0;
};
