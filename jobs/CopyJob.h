// CopyJob: the job of "burnCopy", copies of a master disc in one writer (the source) onto
// blank media in another (the target).
//
// The job runs in the connection's thread and holds two writer slots: the source, queued
// under the negated single-writer identifier of the connection and reserved for reading,
// whose slot keeps no owner thread (so every lookup of the thread's slot finds the target),
// and the target, queued under the single-writer identifier. Each copy waits for a blank
// medium in the target and copies with cdrdao (a disc-at-once copy of the whole disc, when
// the cdrdao item is on) or cdrecord (the master's data track read from the source device),
// is verified against the master when the order asks for it and is recorded in the
// history. A DVD waiting in the target is written by growisofs, which reads the master
// straight from the source device; its history line records the kind "CD".
//
// Threads: the connection's thread only. config and history must outlive the call.
#pragma once

class Config;
class History;
class JobConnection;

// The whole order; the final reply "OK cdrecord success", or an Exception with the failure
// after both trays were opened and both writers freed.
void copyDisc(JobConnection& connection, Config& config, History& history);
