// The command session object of every connection: DVD writing (DVDplusRW), and over it the
// refined medium check and preparer text, the local-upload shortcut (putFileStart with the
// server-side path of the file, for a client on the server machine itself: matching bytes are
// linked instead of copied, see SpoolSession), its own feature hints and the writer status report.
// Up to 10 writers may serve one job.
//
// Same ownership and threading rules as Server.
#pragma once

#include "protocol/DVDplusRW.h"

class VedaveRez : public DVDplusRW {
  public:
    static constexpr int kWriterLimit = 10;

    VedaveRez(Socket& socket, const ServiceContext& services);
    ~VedaveRez() override;

    String decoratePreparer(const String& userId) override;
    bool isMediumOK() override;
    void putFileContinue(InputStream& in, int64_t size) override;
    void putFileEnd(int mode, time_t mtime) override;
    void putFileStart(const String& path, const String& localSource) override;
    void sendFeatures() override;
    void sendStatus() override;

  private:
    // The open spool session; "no open session" without one.
    SpoolSession& spoolSession();
};

// Serves one command session on socket (plain or TLS) to its end with services: the
// connection's thread calls this after the first word of the connection named the command
// protocol. An Exception from a failed write to the client reaches the caller.
void serveCommandSession(Socket& socket, const ServiceContext& services);
