// The writers behind the command session's writer seam (protocol/SessionHooks.h).
//
// installWriterServices() makes the configuration's writer table (Config::writers,
// config/Device.h) and the writer slot table (scheduling/WriterSlot.h) the
// WriterServices of every command session:
//   - labels, the CD-reading flag and the supported DVD media come from the writer
//     table (labels as WriterQueues::labelOf makes them, so they are the ones the
//     queues match "setWriter" against);
//   - slot views are copies of the real slots (WriterSlot::view);
//   - loading a tray runs cdrecord "dev=" + writer "-load" (getToolPath, so simulation
//     mode runs the dummy), waiting at most 60 seconds;
//   - preparing a device hands the writer's raw device to the service's user
//     (Config::prepareDevice; nothing in simulation mode).
// The writer queues themselves are not behind the seam: sessions wait and reserve
// through scheduling/Reservation.h, and the server-wide start-up makes them with
// WriterQueues::rebuild().
//
// The services hold nothing but the configuration reference and read the writer table
// without a lock: the table changes only during a reload, which runs while no command
// session is open. Their operations may be called from any connection or worker thread
// at once. Installing is not synchronised with running sessions: call it during the
// server-wide start-up, before the first connection is accepted.
#pragma once

#include <memory>

#include "protocol/SessionHooks.h"

class Config;

// The services over config's writer table; the caller owns them and keeps config alive
// as long (the process-wide Config lives for the whole process).
std::unique_ptr<WriterServices> makeWriterServices(Config& config);

// Installs services over Config::the() for the rest of the process; call it once.
void installWriterServices();
