// JobServices: the jobs of the command set and the operations of the command session that
// belong to the burn workflow. The server-wide start-up chooses the implementation; tests of
// the command session put a fake in its place.
//
// Every operation gets the job's handle on its connection (protocol/JobConnection.h). Each
// job sends the command's final reply itself, or throws, which the command loop answers
// with "ERR " + the message. Every operation runs on the connection's thread (the parallel
// copies of a job start their own workers, which call the medium operations for their own
// writer slots).
#pragma once

#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"

class JobConnection;

class JobServices {
  public:
    virtual ~JobServices() = default;

    // "burnSession": the open session, options as the command left them.
    virtual void burnSession(JobConnection& connection) = 0;
    // "blank" with the words of the command line (the command word first).
    virtual void blank(JobConnection& connection, const std::vector<std::string>& words) = 0;
    virtual void burnCopy(JobConnection& connection) = 0;
    // "readImage": an "iso" track has just been started in the open session. Throws when no
    // image was read; the command then takes the track back.
    virtual void readImage(JobConnection& connection) = 0;
    // "checkDisc" (not of the original set): the disc in the chosen writer against its own
    // checksum manifest; a numbered line per file that differs or is missing, then the count.
    virtual void checkDisc(JobConnection& connection) {
        (void)connection;
        throw Exception("not supported");
    }
    // "createImage": the session object is already closed; its data is in directory.
    virtual void createImage(JobConnection& connection, const String& identifier,
                             const String& directory) = 0;

    // The medium operations of the command-session levels; each level says which it uses.
    // The refined medium check (medium type, write protection):
    virtual bool isMediumOK(JobConnection& connection) = 0;
    // The simple one, which only looks for a blank medium when the order waits for one:
    virtual bool isMediumBlankIfAsked(JobConnection& connection) = 0;
    virtual void readTOC(JobConnection& connection) = 0;
    // Blanks with cdrecord, after the hint "cdrecord started".
    virtual void blankMedium(JobConnection& connection, const String& mode) = 0;
    // Blanks a rewritable DVD with growisofs (which announces itself).
    virtual void blankDVD(JobConnection& connection, const String& mode) = 0;
    virtual void writeDVD(JobConnection& connection) = 0;
    virtual String decoratePreparer(JobConnection& connection, const String& userId) = 0;
};
