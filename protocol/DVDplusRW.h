// The command session with DVD writing: the feature check accepts the DVD kinds that the
// configured writers support, blanking and writing go to the DVD tools.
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
