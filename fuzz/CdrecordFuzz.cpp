// The cdrecord output parser, one line after the other as a run would hand them over. The
// first byte chooses whether overburning was allowed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/Exception.h"
#include "config/Config.h"
#include "drivers/Cdrecord.h"
#include "fuzz/FuzzInput.h"
#include "scheduling/WriterSlot.h"

namespace {

// A configuration read once from the default files of the scratch tree.
Config& configuration() {
    static Config* config = [] {
        TempTree& tree = fuzzinput::scratch();
        static Config loaded;
        loaded.load(tree.sub("config/config").c_str());
        loaded.writers[0].writer = "0,0,0";
        loaded.writersFound = 1;
        return &loaded;
    }();
    return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Config& config = configuration();
    MediumInfo medium;
    Cdrecord cdrecord(0, &medium, config);
    cdrecord.setOverburnAllowed(size > 0 && (data[0] & 1));
    try {
        for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size)))
            cdrecord.parse(line.c_str());
    } catch (const Exception&) {
        // The lines that end a run.
    }
    cdrecord.firstError();
    cdrecord.lastError();
    cdrecord.testUnitReadyCompleted();
    cdrecord.becomingReady();
    cdrecord.noMedium();
    return 0;
}
