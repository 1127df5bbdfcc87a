// The cdrdao output parser, one line after the other as a copy would hand them over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/Config.h"
#include "drivers/Cdrdao.h"
#include "fuzz/FuzzInput.h"
#include "scheduling/WriterSlot.h"

namespace {

// A configuration read once from the default files of the scratch tree.
Config& configuration() {
    static Config* config = [] {
        TempTree& tree = fuzzinput::scratch();
        static Config loaded;
        loaded.load(tree.sub("config/config").c_str());
        return &loaded;
    }();
    return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MediumInfo medium;
    Cdrdao cdrdao(&medium, configuration());
    for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size))) {
        cdrdao.parse(line.c_str());
        const int percent = cdrdao.percentWritten();
        if (percent < 0 || percent > 100) __builtin_trap();
    }
    cdrdao.errorText();
    return 0;
}
