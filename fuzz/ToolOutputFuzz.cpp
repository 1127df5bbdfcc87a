// The matchers of the tool checks, each over every line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/Checks.h"
#include "fuzz/FuzzInput.h"

// Runs each line through all the matchers, passing what one extracts to the helper that takes it,
// such as a version string to the age check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (const std::string& line : fuzzinput::lines(fuzzinput::bytes(data, size))) {
        const char* text = line.c_str();
        // Shared by the matchers of one line, so a later one may be handed strings an earlier one
        // filled.
        std::string a, b;
        toolOutput::scanbusLine(text, a);
        if (toolOutput::inquiryPart(text, a)) toolOutput::identificationBase(a);
        toolOutput::capabilities(text);
        // Gets the whole line, including what follows a zero byte, where the matchers taking text
        // stop.
        toolOutput::identificationBase(line);
        toolOutput::mkisofsVersionLine(text);
        toolOutput::firstTwoWords(text, a, b);
        if (toolOutput::cdrecordVersionLine(text, a, b)) toolOutput::isPatchedCdrecord(a, b);
        toolOutput::cdrecordHelpLine(text);
        std::string version = toolOutput::growisofsVersion(text);
        int major = 0, minor = 0;
        if (toolOutput::majorMinor(version, major, minor))
            toolOutput::growisofsTooOld(major, minor);
        toolOutput::growisofsShortVersion(version);
        toolOutput::mpg123Version(text, a);
        toolOutput::ogg123Version(text, a);
        toolOutput::soxVersion(text, a);
    }
    return 0;
}
