// The command session with DVD writing, over the base Server: the feature check accepts the
// DVD kinds that the configured writers support (when DVDSupport is on), a DVD order is
// written with growisofs, a rewritable DVD (DVD-RW, DVD+RW) is blanked with growisofs and
// every other medium with cdrecord. Everything else is the base class's.
//
// Same ownership and threading rules as Server.
#pragma once

#include "protocol/Server.h"

class DVDplusRW : public Server {
  public:
    DVDplusRW(Socket& socket, const ServiceContext& services);
    ~DVDplusRW() override;

    void checkDVDSize() override;
    void checkFeature(const String& kind) override;
    void run_cdrecordBlank(const String& mode) override;
    void writeDVD() override;
};
