// JobServices: the jobs of the command set and the operations of the command session that
// belong to the burn workflow. The server-wide start-up chooses the implementation; tests of
// the command session put a fake in its place.
//
// Each job sends the command's final reply itself, or throws, which the command loop answers
// with "ERR " + the message. Every operation runs on the connection's thread (the parallel
// copies of a job start their own workers).
#pragma once

#include <string>
#include <vector>

#include "base/String.h"

class Server;

class JobServices {
  public:
    virtual ~JobServices() = default;

    // "burnSession": the open session, options as the command left them.
    virtual void burnSession(Server& server) = 0;
    // "blank" with the words of the command line (the command word first).
    virtual void blank(Server& server, const std::vector<std::string>& words) = 0;
    virtual void burnCopy(Server& server) = 0;
    // "readImage": an "iso" track has just been started in the open session. Throws when no
    // image was read; the command then takes the track back.
    virtual void readImage(Server& server) = 0;
    // "createImage": the session object is already closed; its data is in directory.
    virtual void createImage(Server& server, const String& identifier, const String& directory) = 0;

    // Operations of the command session. full is true for the refined forms of the most
    // derived session class, false for the simple forms of the base class.
    virtual bool isMediumOK(Server& server, bool full) = 0;
    virtual void readTOC(Server& server, bool full) = 0;
    // dvd is true for the session class that blanks DVDs itself. A blank with cdrecord
    // sends the hint "cdrecord started" first.
    virtual void blankMedium(Server& server, const String& mode, bool dvd) = 0;
    virtual void writeDVD(Server& server) = 0;
    virtual String decoratePreparer(Server& server, const String& userId) = 0;
};
