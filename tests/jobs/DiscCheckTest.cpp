// The manifest's lines as sha256sum writes and reads them.
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "jobs/DiscCheck.h"

namespace {

const std::string kHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(DiscCheckTest, ManifestLinesInEverySha256sumForm) {
    struct Case {
        std::string line;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // The digest of one case is given in upper case, while its expected entry holds the lower-case
    // kHex: the parser must bring digests to one case.
    std::string upper = kHex;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {kHex + "  docs/a b.txt\n", {{"docs/a b.txt", kHex}}},
        {kHex + " *binary.bin\n", {{"binary.bin", kHex}}},
        {kHex + "  ./lead/dot\n", {{"lead/dot", kHex}}},
        {"\\" + kHex + "  back\\\\slash\\nline\n", {{"back\\slash\nline", kHex}}},
        {upper + "  upper\r\n", {{"upper", kHex}}},
        {"no digest here\n" + kHex.substr(1) + "  short\n", {}},
        {kHex + "  last without newline", {{"last without newline", kHex}}},
    };
    // Each entry is a name and then its digest. A backslash before the digest marks an escaped
    // name, so the two characters \n in it become a line break and a doubled backslash becomes
    // one.
    for (const Case& c : cases) EXPECT_EQ(parseManifest(c.line), c.entries) << c.line;
}

// An image that is no ISO 9660 file system is an error, never an empty manifest.
TEST(DiscCheckTest, AnImageWithoutAFileSystemIsRefused) {
    DiscImageCheck check("SHA256SUMS");
    // 40 sectors of 2048 bytes reach past sector 16, where ISO 9660 volume descriptors begin, so
    // the check sees that place and finds no descriptor there.
    const std::string zeros(2048, '\0');
    for (int i = 0; i < 40; i++) check.sector(zeros.data());
    try {
        check.finish();
        FAIL() << "no error";
    } catch (const Exception& e) {
        // Only the start of the message is compared; the cause that follows it is free to change.
        EXPECT_EQ(e.getMessage().str().rfind("cannot read the disc's file system: ", 0), 0u)
            << e.getMessage().str();
    }
}

}  // namespace
