#include "protocol/ConfiguredWriters.h"

#include <algorithm>

#include "base/Exception.h"
#include "config/Config.h"
#include "config/Device.h"
#include "log/Log.h"
#include "process/Process.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"

namespace {

constexpr int kLoadSeconds = 60;

}  // namespace

std::vector<String> ConfiguredWriters::writerLabels() const {
    std::vector<String> labels;
    for (int i = 0; i < count(); i++) labels.push_back(WriterQueues::labelOf(config_.writers[i]));
    return labels;
}

bool ConfiguredWriters::someWriterCanReadCD() const {
    return config_.canReadCD;
}

// The DVD kinds of all writers, each once, in the order of the kinds.
String ConfiguredWriters::supportedMedia() const {
    static const int kinds[] = {Device::kDVDR,      Device::kDVDRW,  Device::kDVDplusR,
                                Device::kDVDplusRW, Device::kDVDRAM, Device::kDVDplusRDL};
    // Shared by all writers. The outer loop goes by writer, so a later writer only appends kinds
    // still missing: kDVDR and kDVDplusR on writer 0, then kDVDR and kDVDRW on writer 1, give
    // kDVDR, kDVDplusR, kDVDRW.
    bool listed[Device::kKindCount] = {};
    String media;
    for (int i = 0; i < count(); i++) {
        for (int kind : kinds) {
            if (config_.writers[i].speeds[kind] == 0 || listed[kind]) continue;
            listed[kind] = true;
            media += emptyString + Device::kKindNames[kind] + ", ";
        }
    }
    // Cuts the separator after the last kind; with no kinds the text stays empty.
    // DVDplusRW::checkFeature relies on a comma directly after each name but the last.
    if (media.length() > 2) media = media.substring(0, media.length() - 2);
    Log::the().log(5, emptyString + "getSupportedMedia(): <" + media + ">");
    return media;
}

WriterSlot::View ConfiguredWriters::slot(int index) const {
    return WriterSlot::at(index).view();
}

// The job looks at the medium again whether or not the tray moved, so a failed load is
// logged and the job goes on.
void ConfiguredWriters::loadTray(Server&, int index) {
    if (index < 0 || index >= count()) return;
    const String device = config_.writers[index].writer;
    try {
        Process cdrecord(config_.getToolPath("cdrecord"), config_.getActiveValue("logDir"));
        cdrecord.addArg(emptyString + "dev=" + device);
        cdrecord.addArg(String("-load"));
        cdrecord.setWaitLimit(kLoadSeconds);
        cdrecord.logCommandLine();
        const int result = cdrecord.run(kLoadSeconds);
        if (result != 0)
            Log::the().log(3, emptyString + "cdrecord dev=" + device + " -load: result " + result);
    } catch (const Exception& e) {
        Log::the().log(1, emptyString + "cdrecord dev=" + device + " -load: " + e.getMessage());
    }
}

void ConfiguredWriters::prepareDevice(int index, Server&) {
    // Unlike loadTray, which ignores a bad index, this throws, so the caller cannot go on with an
    // unprepared device.
    if (index < 0 || index >= count())
        throw Exception(emptyString + "Internal error: no writer " + index);
    config_.prepareDevice(config_.writers[index].writerRawDevice);
}

// A negative writersFound counts as no writers, one above kMaxWriters as kMaxWriters.
int ConfiguredWriters::count() const {
    return std::clamp(config_.writersFound, 0, Config::kMaxWriters);
}
