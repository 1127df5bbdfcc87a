// The parsers of the medium queries: TOC listings, multisession addresses, the verifier's
// output line by line, and the input's first 2048 bytes (zero-filled) as an ISO 9660
// primary volume descriptor.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "drivers/MediaReader.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    unsigned char sector[2048] = {};
    memcpy(sector, data, std::min(size, sizeof sector));
    parsePrimaryVolume(sector);

    long expectedKB = 0;
    memcpy(&expectedKB, sector, sizeof expectedKB);
    TocFacts toc;
    VerifyOutput verify(expectedKB);
    for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size))) {
        toc.addLine(line.c_str());
        parseMsinfoLine(line.c_str());
        verify.add(line.c_str());
    }
    int counts[3] = {};
    memcpy(counts, sector, sizeof counts);
    expectedVerifyKB(counts[0], counts[1], counts[2]);
    return 0;
}
