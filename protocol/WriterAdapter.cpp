/*
 * Answers the command session's questions about writers from the configuration's writer table and
 * the slot table. Labels, media and device names are looked up by writer index, and count() sets
 * the range of valid indexes for the table. Loading a tray starts cdrecord and waits for it, while
 * preparing a device is left to the configuration. No results are cached, so each call reads the
 * tables afresh.
 */
#include "protocol/WriterAdapter.h"

#include <algorithm>

#include "base/Exception.h"
#include "config/Config.h"
#include "config/Device.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "service/Log.h"
#include "tools/Process.h"

namespace {

// Used both as the process's wait limit and as the argument of run(), so the two stay equal.
constexpr int kLoadSeconds = 60;

class ConfiguredWriters final : public WriterServices {
  public:
    explicit ConfiguredWriters(Config& config) : config_(config) {}

    std::vector<String> writerLabels() const override {
        std::vector<String> labels;
        // The position in the result is the writer's index, which callers also use to pick the
        // slot.
        for (int i = 0; i < count(); i++)
            labels.push_back(WriterQueues::labelOf(config_.writers[i]));
        return labels;
    }

    bool someWriterCanReadCD() const override { return config_.canReadCD; }

    // The DVD kinds of all writers, each once, in the order of the kinds.
    String supportedMedia() const override {
        static const int kinds[] = {Device::kDVDR,      Device::kDVDRW,  Device::kDVDplusR,
                                    Device::kDVDplusRW, Device::kDVDRAM, Device::kDVDplusRDL};
        // Shared by all writers, so a kind that a second writer also supports is skipped.
        bool listed[Device::kKindCount] = {};
        String media;
        for (int i = 0; i < count(); i++) {
            for (int kind : kinds) {
                // A speed of 0 means that this writer does not offer the kind.
                if (config_.writers[i].speeds[kind] == 0 || listed[kind]) continue;
                listed[kind] = true;
                media += emptyString + Device::kKindNames[kind] + ", ";
            }
        }
        // Every entry was added with a trailing ", ", so the last two characters go. The length
        // test keeps the end position from falling below zero when no kind was found.
        if (media.length() > 2) media = media.substring(0, media.length() - 2);
        Log::the().log(5, emptyString + "getSupportedMedia(): <" + media + ">");
        return media;
    }

    WriterSlotView slot(int index) const override {
        // All fields are copied from one view, not from repeated reads of the slot, whose contents
        // may change in between.
        const WriterSlot::View real = WriterSlot::at(index).view();
        WriterSlotView view;
        view.state = real.state;
        view.user = real.user;
        view.host = real.host;
        view.deadline = real.deadline;
        view.secondPercent = real.secondPercent;
        view.mediumType = real.mediumType;
        return view;
    }

    // The job looks at the medium again whether or not the tray moved, so a failed
    // load is logged and the job goes on.
    void loadTray(Server&, int index) override {
        // An unknown index is ignored here, whereas prepareDevice throws: a tray load may fail
        // without stopping the job, but a device must not go unprepared unnoticed.
        if (index < 0 || index >= count()) return;
        const String device = config_.writers[index].writer;
        try {
            Process cdrecord(config_.getToolPath("cdrecord"), config_.getActiveValue("logDir"));
            cdrecord.addArg(emptyString + "dev=" + device);
            cdrecord.addArg(String("-load"));
            cdrecord.setWaitLimit(kLoadSeconds);
            cdrecord.logCommandLine();
            const int result = cdrecord.run(kLoadSeconds);
            // A failing exit is logged at level 3; an Exception raised while setting up or running
            // the process is caught below and logged at level 1. Neither reaches the caller.
            if (result != 0)
                Log::the().log(3,
                               emptyString + "cdrecord dev=" + device + " -load: result " + result);
        } catch (const Exception& e) {
            Log::the().log(1, emptyString + "cdrecord dev=" + device + " -load: " + e.getMessage());
        }
    }

    void prepareDevice(int index, Server&) override {
        if (index < 0 || index >= count())
            throw Exception(emptyString + "Internal error: no writer " + index);
        config_.prepareDevice(config_.writers[index].writerRawDevice);
    }

  private:
    // Keeps loops and index checks inside the writers array even if writersFound is negative or
    // above kMaxWriters.
    int count() const { return std::clamp(config_.writersFound, 0, Config::kMaxWriters); }

    Config& config_;
};

}  // namespace

std::unique_ptr<WriterServices> makeWriterServices(Config& config) {
    return std::make_unique<ConfiguredWriters>(config);
}

void installWriterServices() {
    // Never destroyed: connection threads may still use the services while the process
    // ends.
    SessionHooks::installWriterServices(makeWriterServices(Config::the()).release());
}
