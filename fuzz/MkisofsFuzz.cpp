// The mkisofs progress line parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/Mkisofs.h"
#include "fuzz/FuzzInput.h"

// The parsed values are dropped: the parser only has to survive each line, and empty input still
// yields one empty line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size)))
        parseMkisofsLine(line.c_str());
    return 0;
}
