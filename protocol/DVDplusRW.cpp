#include "protocol/DVDplusRW.h"

#include "base/Exception.h"
#include "config/Config.h"

DVDplusRW::DVDplusRW(Socket& socket, const ServiceContext& services) : Server(socket, services) {}

DVDplusRW::~DVDplusRW() = default;

// A DVD session is limited only by the capacity of the medium.
void DVDplusRW::checkDVDSize() {}

void DVDplusRW::checkFeature(const String& kind) {
    if (!services().config.getActiveBoolean("DVDSupport"))
        throw Exception(emptyString + kind + " support disabled!");
    String media = services().writers.supportedMedia();
    String list = emptyString + media + ",";
    String entry = emptyString + kind + ",";
    if (!list.contains(entry.cstr()))
        throw Exception(emptyString + "No " + kind + " writer available!");
}

void DVDplusRW::run_cdrecordBlank(const String& mode) {
    services().jobs.blankMedium(*this, mode, true);
}

void DVDplusRW::writeDVD() {
    services().jobs.writeDVD(*this);
}
