// The line reader of tool output over a descriptor that ends after the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/Exception.h"
#include "base/LineReader.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzinput::MemoryFile input(fuzzinput::bytes(data, size));
    LineReader reader(input.fd());
    try {
        reader.hasLine();
        while (const char* line = reader.readLine(0)) {
            if (strlen(line) > LineReader::kSize) __builtin_trap();
        }
    } catch (const Exception&) {
    }
    return 0;
}
