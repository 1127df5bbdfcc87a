// The parsers of the DVD tools: growisofs' output as one write run sees it (with the slot
// arithmetic of its progress, addresses and counts) and as a blank sees it,
// dvd+rw-mediainfo's report and dvd+rw-format's progress, line by line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Exception.h"
#include "drivers/DVDplusRWTools.h"
#include "drivers/DriverEvents.h"
#include "drivers/Growisofs.h"
#include "fuzz/FuzzInput.h"
#include "scheduling/WriterSlot.h"

namespace {

class NoEvents final : public DriverEvents {
  public:
    void hint(const String&) override {}
    void toolLine(const char*, const String&) override {}
    void progress(int) override {}
    bool cancelled() override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NoEvents events;
    WriterSlot& slot = WriterSlot::at(0);
    slot.medium.reset();
    slot.medium.blocksTotal = kDefaultDVDBlocks;
    GrowisofsOutput write(events, slot, "/dev/scd0", true, &WriterSlot::at(1));
    GrowisofsOutput blank(events, slot, "/dev/scd0", false);
    MediumInfo medium;
    MediaInfoParser mediainfo(medium);
    bool writing = true;
    for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size))) {
        if (writing) {
            try {
                write.line(line.c_str());
            } catch (const Exception&) {
                writing = false;  // the run ends here
            }
        }
        blank.line(line.c_str());
        mediainfo.line(line.c_str());
        parseFormatLine(line.c_str());
    }
    write.end();
    mediainfo.finish();
    return 0;
}
