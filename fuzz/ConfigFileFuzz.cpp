// The configuration file and its root companion, read by a fresh configuration each run.
// The input is the main file; a zero byte, when there is one, ends it and starts the root
// file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/Config.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TempTree& tree = fuzzinput::scratch();
    static const std::string mainFile = tree.sub("config/config");
    static const std::string rootFile = mainFile + "-root";

    std::string_view input = fuzzinput::bytes(data, size);
    size_t cut = input.find('\0');
    fuzzinput::writeFile(mainFile, input.substr(0, cut));
    if (cut == std::string_view::npos)
        unlink(rootFile.c_str());
    else
        fuzzinput::writeFile(rootFile, input.substr(cut + 1));

    // load() reports its problems as the first error and on standard output, never raises.
    auto config = std::make_unique<Config>();
    config->load(mainFile.c_str());
    config->firstError();
    config->listConfig();
    return 0;
}
