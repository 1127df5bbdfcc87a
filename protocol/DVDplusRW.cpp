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

// Rewritable DVDs are blanked by growisofs, every other medium by cdrecord.
void DVDplusRW::run_cdrecordBlank(const String& mode) {
    if (blanksWithGrowisofs(optionsSnapshot().medium))
        services().jobs.blankDVD(*this, mode);
    else
        services().jobs.blankMedium(*this, mode);
}

void DVDplusRW::writeDVD() {
    services().jobs.writeDVD(*this);
}
