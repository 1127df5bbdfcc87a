// DVDJobs: the DVD work of a job on the writer slot its thread holds.
//
// writeDVDSession writes the open session to the DVD in the writer (a data session through
// growisofs' mkisofs, an image as it is), formatting the medium first when the order
// chose formatting or a blank rewritable DVD needs it; writeDVD does the same for any
// GrowisofsWrite (the copy of a disc names its source there). blankDVD blanks a DVD-RW or
// DVD+RW with growisofs, readDVDMediaInfo fills the slot's medium information for the
// medium check. Each throws the drivers' Exception texts (drivers/Growisofs.h).
//
// Every function runs on the job's thread; the session outlives the call.
#pragma once

#include "base/String.h"
#include "drivers/Growisofs.h"

class Config;
class DriverEvents;
class JobConnection;
class WriterSlot;

// Decides the write from the session's first track: a directory is a data session, a
// file an image.
void writeDVDSession(JobConnection& connection, Config& config);
void writeDVD(JobConnection& connection, Config& config, GrowisofsWrite request);
void blankDVD(JobConnection& connection, const Config& config, const String& mode);
void readDVDMediaInfo(DriverEvents& events, const Config& config, WriterSlot& slot);
