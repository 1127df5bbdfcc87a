// The command line splitting and the argument decoding of every protocol level.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/CommandCodec.h"
#include "fuzz/FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line = fuzzinput::bytes(data, size);
    // The first byte picks a word limit from 0 to 7 and still stays part of the line: "a" (97)
    // gives 1. Empty input has no byte to read, so it takes kMaxWords.
    size_t maxWords = size > 0 ? data[0] % 8 : CommandCodec::kMaxWords;
    for (const std::string& word : CommandCodec::splitWords(line, maxWords)) {
        for (int level : {3, 4}) {
            for (bool utf8 : {false, true}) {
                std::string decoded = CommandCodec::decodeArgument(word, level, utf8);
                CommandCodec::encodeName(decoded);
                CommandCodec::hasParentComponent(decoded);
            }
        }
        long long value = 0;
        CommandCodec::parseDecimal(word, value);
        CommandCodec::parseDecimal(word, value, true);
        CommandCodec::parseOctal(word, value);
    }
    // The whole input is encoded too, neither split nor decoded; results are dropped here as
    // above, since only a crash matters.
    CommandCodec::encodeName(line);
    return 0;
}
