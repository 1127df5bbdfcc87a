// The matching rules for tool output, against output recorded from the real programs
// (data/) and against lines in the real programs' formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/Checks.h"

namespace {

const std::string kData = std::string(VZ_SOURCE_DIR) + "/tests/config/devices/data/";

// The lines of a recording as the service's line reader sees them (line feeds and
// carriage returns end lines).
std::vector<std::string> recordedLines(const char* name) {
    // Opened as binary so that carriage returns in the recording reach the loop below unchanged on
    // every platform.
    std::ifstream in(kData + name, std::ios::binary);
    // A recording that cannot be opened is reported here and the function goes on to return no
    // lines. Callers that only loop over the result would then check nothing, so this is where the
    // failure shows.
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    for (char c : ss.str()) {
        // Each of the two characters ends a line by itself, so "a\r\nb" gives "a", "" and "b". The
        // matchers under test therefore get empty lines as well.
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Keeps a last line that has no line end. After a final line end the buffer is empty, and no
    // extra line is added.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(ToolOutput, RecordedWodimVersionIsTheWodimLine) {
    std::string first, second, lastFirst, lastSecond;
    int matches = 0;
    for (const std::string& line : recordedLines("wodim-version.txt")) {
        // Other lines of the recording are skipped, so the words copied below come from matching
        // lines only.
        if (!toolOutput::cdrecordVersionLine(line.c_str(), first, second)) continue;
        matches++;
        if (matches == 1) {
            // The compatibility line alone would be taken for a patched build.
            EXPECT_EQ(first, "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version");
            EXPECT_EQ(second, "2.01.01a03-dvd");
            EXPECT_TRUE(toolOutput::isPatchedCdrecord(first, second));
        }
        // Overwritten on each match, so after the loop these hold the words of the last matching
        // line, which is the one that names the real program.
        lastFirst = first;
        lastSecond = second;
    }
    // The compatibility line and the line of wodim itself. With one match only, the comparison
    // below could not show that the later line wins.
    EXPECT_EQ(matches, 2);
    EXPECT_EQ(lastFirst + " " + lastSecond, "Wodim 1.1.11");
    EXPECT_FALSE(toolOutput::isPatchedCdrecord(lastFirst, lastSecond));
}

TEST(ToolOutput, CdrecordVersionLines) {
    struct Case {
        const char* line;
        bool matches;
        const char* first;
        const char* second;
        bool patched;
    };
    // A lower-case "-dvd" in either word marks a patched build: in the name for
    // "Cdrecord-Clone-dvd", in the version for "2.01a34-dvd". "ProDVD" does not count. The name
    // matches in any of the spellings here and may stand without a version, which leaves the
    // second word empty, but a blank in front of it prevents the match.
    const Case cases[] = {
        {"Cdrecord-Clone 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 J\xF6rg Schilling", true,
         "Cdrecord-Clone", "2.01", false},
        {"Cdrecord-ProDVD-Clone 2.01b31 (i686-pc-linux-gnu)", true, "Cdrecord-ProDVD-Clone",
         "2.01b31", false},
        {"Cdrecord-Clone-dvd 2.01", true, "Cdrecord-Clone-dvd", "2.01", true},
        {"cdrecord 2.01a34-dvd (i686)", true, "cdrecord", "2.01a34-dvd", true},
        {"wodim 1.1.11", true, "wodim", "1.1.11", false},
        {"WODIM", true, "WODIM", "", false},
        {" cdrecord 2.0", false, "", "", false},
        {"Copyright (C) 2006 Cdrkit suite contributors", false, "", "", false},
    };
    for (const Case& c : cases) {
        std::string first, second;
        EXPECT_EQ(toolOutput::cdrecordVersionLine(c.line, first, second), c.matches) << c.line;
        // The two words are compared only after a match; what a failed match leaves in them is not
        // part of the rule tested here.
        if (!c.matches) continue;
        EXPECT_EQ(first, c.first) << c.line;
        EXPECT_EQ(second, c.second) << c.line;
        EXPECT_EQ(toolOutput::isPatchedCdrecord(first, second), c.patched) << c.line;
    }
}

TEST(ToolOutput, RecordedWodimHelpOffersGracetimeAndTao) {
    // Each help line yields the bits of the options it describes, 0 for the rest, and the bits are
    // collected with OR over the whole text. The order of the lines and repeated options therefore
    // make no difference.
    int features = 0;
    for (const std::string& line : recordedLines("wodim-help.txt"))
        features |= toolOutput::cdrecordHelpLine(line.c_str());
    EXPECT_EQ(features, toolOutput::kGracetime | toolOutput::kTao);
    EXPECT_EQ(toolOutput::cdrecordHelpLine("\t-dao\t\tWrite disk in SAO mode."), 0);
}

TEST(ToolOutput, ScanbusLines) {
    struct Case {
        const char* line;
        toolOutput::ScanLine kind;
        const char* address;
    };
    using toolOutput::ScanLine;
    // A device line is one with a quoted identification after the number. Its address is handed
    // out only in the plain form of three numbers: "0,1" and "ATA:1,0,0" still count as devices
    // but give an empty address. A "*" marks a position without a device. Of the devname lines,
    // the one for 'ATA:' ends the scan and the one for '/dev/sg0' does not.
    const Case cases[] = {
        {"scsibus0:", ScanLine::kOther, ""},
        {"\t0,0,0\t  0) 'PLEXTOR ' 'DVDR   PX-708A  ' '1.04' Removable CD-ROM", ScanLine::kDevice,
         "0,0,0"},
        {"\t1,2,0\t102) 'YAMAHA  ' 'CRW2100S        ' '1.0H' Removable WORM", ScanLine::kDevice,
         "1,2,0"},
        {"\t0,1,0\t  1) *", ScanLine::kOther, ""},
        {"\t0,1\t  1) 'X' 'Y' 'Z' Removable CD-ROM", ScanLine::kDevice, ""},
        {"\tATA:1,0,0\t100) 'HL-DT-ST' 'DVDRAM' 'LG00' Removable CD-ROM", ScanLine::kDevice, ""},
        {"devname: 'ATA:'", ScanLine::kEnd, ""},
        {"devname: '/dev/sg0'", ScanLine::kOther, ""},
    };
    for (const Case& c : cases) {
        // A value that no line contains: the comparison with "" then proves that scanbusLine
        // clears the address itself, also for lines that are no device, so that a caller cannot
        // carry over the address of the line before.
        std::string address = "stale";
        EXPECT_EQ(toolOutput::scanbusLine(c.line, address), c.kind) << c.line;
        EXPECT_EQ(address, c.address) << c.line;
    }
    // Without a drive wodim names no device.
    for (const std::string& line : recordedLines("wodim-scanbus-nodrive.txt")) {
        std::string address;
        EXPECT_EQ(toolOutput::scanbusLine(line.c_str(), address), ScanLine::kOther) << line;
    }
}

TEST(ToolOutput, InquiryLinesGiveTheIdentification) {
    // Only the three lines with a quoted value contribute. "Version" and "Response Format" have
    // values too, but without quotes and under other names.
    const std::vector<std::string> lines = {
        "Device type    : Removable CD-ROM",
        "Version        : 0",
        "Response Format: 2",
        "Capabilities   : ",
        "Vendor_info    : 'PLEXTOR '",
        "Identification : 'DVDR   PX-708A  '",
        "Revision       : '1.04'",
        "Device seems to be: Generic mmc2 DVD-R/DVD-RW.",
    };
    std::string identification;
    for (const std::string& line : lines) {
        std::string part;
        if (!toolOutput::inquiryPart(line.c_str(), part)) continue;
        // The separator goes between parts only, so the joined text neither starts nor ends with a
        // blank.
        if (!identification.empty()) identification += ' ';
        identification += part;
    }
    // Blanks at the end of a quoted value are cut, as in 'PLEXTOR ', while the three blanks inside
    // "DVDR   PX-708A" stay. The base below turns each of them into an underscore of its own.
    EXPECT_EQ(identification, "PLEXTOR DVDR   PX-708A 1.04");
    EXPECT_EQ(toolOutput::identificationBase(identification), "PLEXTOR_DVDR___PX-708A");

    std::string part;
    // The right name alone is not enough: a value without quotes is not taken.
    EXPECT_FALSE(toolOutput::inquiryPart("Vendor_info    : none", part));
    for (const std::string& line : recordedLines("wodim-inq-nodrive.txt"))
        EXPECT_FALSE(toolOutput::inquiryPart(line.c_str(), part)) << line;
}

TEST(ToolOutput, IdentificationBaseDropsTheRevision) {
    // The last blank and the word after it are dropped, then the remaining blanks, tabs and "="
    // become underscores. In "ACME WRITER=X\t 2" the cut removes " 2", and the tab left at the end
    // gives the final underscore. A blank at the very start is not a place to cut, since nothing
    // would be left of " LEADING".
    const std::pair<const char*, const char*> cases[] = {
        {"VIZSIM CD-RW CW-5232 1.00", "VIZSIM_CD-RW_CW-5232"},
        {"ACME WRITER=X\t 2", "ACME_WRITER_X_"},
        {"SINGLEWORD", "SINGLEWORD"},
        {" LEADING", "_LEADING"},
    };
    for (const auto& [identification, base] : cases)
        EXPECT_EQ(toolOutput::identificationBase(identification), base) << identification;
}

TEST(ToolOutput, CapabilityLines) {
    using namespace toolOutput;
    // Reading DVD-ROM, DVD-R or DVD-RAM sets the same bit, while writing has a bit for each kind
    // of medium. The CD-RW line must not set the CD-R bit as well, although "CD-R" is the
    // beginning of its name, and "Does not" lines give 0.
    const std::pair<const char*, int> cases[] = {
        {"  Does write CD-R media", kWritesCDR},   {"  Does not write CD-R media", 0},
        {"  Does write CD-RW media", kWritesCDRW}, {"  Does read DVD-ROM media", kReadsDVD},
        {"  Does read DVD-R media", kReadsDVD},    {"  Does write DVD-R media", kWritesDVDR},
        {"  Does not write DVD-R media", 0},       {"  Does write DVD-RAM media", kWritesDVDRAM},
        {"  Does read DVD-RAM media", kReadsDVD},  {"  Does support test writing", 0},
    };
    for (const auto& [line, expected] : cases) EXPECT_EQ(capabilities(line), expected) << line;
    for (const std::string& line : recordedLines("wodim-prcap-nodrive.txt"))
        EXPECT_EQ(capabilities(line.c_str()), 0) << line;
}

TEST(ToolOutput, RecordedGenisoimageVersion) {
    std::vector<std::string> lines = recordedLines("genisoimage-version.txt");
    // An ASSERT, because lines[0] is read right after it and does not exist when the recording
    // could not be opened.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(toolOutput::mkisofsVersionLine(lines[0].c_str()), toolOutput::Mkisofs::kGenisoimage);
    std::string first, second;
    ASSERT_TRUE(toolOutput::firstTwoWords(lines[0].c_str(), first, second));
    EXPECT_EQ(first + " " + second, "genisoimage 1.1.11");

    EXPECT_EQ(toolOutput::mkisofsVersionLine("mkisofs 2.01 (i686-pc-linux-gnu)"),
              toolOutput::Mkisofs::kMkisofs);
    EXPECT_EQ(toolOutput::mkisofsVersionLine(" mkisofs 2.01"), toolOutput::Mkisofs::kNone);
    // Blanks after the first word do not make a second one, so this fails like a line of a single
    // word.
    EXPECT_FALSE(toolOutput::firstTwoWords("mkisofs \t ", first, second));
    // Any run of tabs and blanks separates the words; here it is one of each.
    ASSERT_TRUE(toolOutput::firstTwoWords("mkisofs\t 2.01a", first, second));
    EXPECT_EQ(second, "2.01a");
}

TEST(ToolOutput, RecordedGrowisofsVersion) {
    std::vector<std::string> lines = recordedLines("growisofs-version.txt");
    ASSERT_FALSE(lines.empty());
    std::string version = toolOutput::growisofsVersion(lines[0].c_str());
    // The version is the text as it stands in the line, with the comma. majorMinor reads the
    // numbers in front of it, and growisofsShortVersion cuts it off for display.
    EXPECT_EQ(version, "7.1,");
    int major = 0, minor = 0;
    ASSERT_TRUE(toolOutput::majorMinor(version, major, minor));
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 1);
    EXPECT_FALSE(toolOutput::growisofsTooOld(major, minor));
    EXPECT_EQ(toolOutput::growisofsShortVersion(version), "7.1");
}

TEST(ToolOutput, GrowisofsVersions) {
    struct Case {
        const char* line;
        const char* version;
        bool readable;
        bool tooOld;
    };
    // The limit lies between 5.9 and 5.10, which shows that the minor number is compared as a
    // whole number: read as decimals, 5.10 would be less than 5.9. A version without a point, such
    // as "7", is not readable, and a line without a version gives an empty text.
    const Case cases[] = {
        {"growisofs 5.21, front-ending to mkisofs", "5.21, front-ending to mkisofs", true, false},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.9,", "5.9,", true, true},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.10,", "5.10,", true, false},
        {"* growisofs by <appro@fy.chalmers.se>, version 6.0,", "6.0,", true, false},
        {"* growisofs by <appro@fy.chalmers.se>, version 4.99", "4.99", true, true},
        {"* growisofs by <appro@fy.chalmers.se>, version 7", "7", false, false},
        {"growisofs: unknown option", "", false, false},
    };
    for (const Case& c : cases) {
        std::string version = toolOutput::growisofsVersion(c.line);
        EXPECT_EQ(version, c.version) << c.line;
        int major = 0, minor = 0;
        EXPECT_EQ(toolOutput::majorMinor(version, major, minor), c.readable) << c.line;
        // major and minor are still the zeros from above when the version could not be read, so
        // asking about their age would mean nothing.
        if (c.readable) {
            EXPECT_EQ(toolOutput::growisofsTooOld(major, minor), c.tooOld) << c.line;
        }
    }
    // With nothing in front of the comma there is no short form, and the text is returned whole.
    EXPECT_EQ(toolOutput::growisofsShortVersion(",5"), ",5");
}

TEST(ToolOutput, RecordedAudioToolVersions) {
    struct Recording {
        const char* file;
        bool (*match)(const char*, std::string&);
        const char* version;  // of the last matching line, "" for none
    };
    const Recording recordings[] = {
        {"ogg123-version.txt", toolOutput::ogg123Version, "from vorbis-tools 1.4.2"},
        // SoX 14 writes "SoX v14.4.2", which the pattern does not take.
        {"sox-h.txt", toolOutput::soxVersion, ""},
        {"madplay-longhelp.txt", toolOutput::mpg123Version, ""},
        {"mpg123-longhelp.txt", toolOutput::mpg123Version, ""},
    };
    for (const Recording& r : recordings) {
        std::string found;
        for (const std::string& line : recordedLines(r.file)) {
            // A new string for each line, so that found takes only what a successful match has
            // stored.
            std::string v;
            if (r.match(line.c_str(), v)) found = v;
        }
        EXPECT_EQ(found, r.version) << r.file;
    }
}

TEST(ToolOutput, AudioVersionPatterns) {
    struct Case {
        bool (*match)(const char*, std::string&);
        const char* line;
        const char* version;  // nullptr: no match
    };
    // The mpg123 pattern wants "Version" at the very start. The ogg123 pattern takes a first word
    // and then everything up to a colon, so "ogg123 1.0: stable" gives "1.0" and "ogg123 :x" has
    // nothing to give. The sox pattern needs some text before the colon and "Version" as the next
    // word after it, with or without a blank between.
    const Case cases[] = {
        {toolOutput::mpg123Version, "Version 0.59r (1999/Jun/15).", "0.59r"},
        {toolOutput::mpg123Version, "Version", nullptr},
        {toolOutput::mpg123Version, " Version 1.0", nullptr},
        {toolOutput::ogg123Version, "ogg123 from vorbis-tools 1.0rc3", "from vorbis-tools 1.0rc3"},
        {toolOutput::ogg123Version, "ogg123 1.0: stable", "1.0"},
        {toolOutput::ogg123Version, "ogg123", nullptr},
        {toolOutput::ogg123Version, "ogg123 :x", nullptr},
        {toolOutput::soxVersion, "sox: Version 12.17.9", "12.17.9"},
        {toolOutput::soxVersion, "sox: SoX Version 12.18.1", nullptr},
        {toolOutput::soxVersion, "sox:Version 13", "13"},
        {toolOutput::soxVersion, ": Version 13", nullptr},
        {toolOutput::soxVersion, "sox: SoX v14.4.2", nullptr},
    };
    for (const Case& c : cases) {
        std::string version;
        bool matched = c.match(c.line, version);
        EXPECT_EQ(matched, c.version != nullptr) << c.line;
        // A version of nullptr stands for no match and must not reach the comparison, which would
        // read it as a string.
        if (c.version && matched) {
            EXPECT_EQ(version, c.version) << c.line;
        }
        // The C library's scan of the same pattern agrees.
        std::vector<char> a(strlen(c.line) + 1), b(strlen(c.line) + 1);
        bool scanned;
        // Two of the three patterns store the version with their second conversion. The mpg123
        // pattern has only one and points this to the first buffer instead.
        const char* expected = b.data();
        if (c.match == toolOutput::mpg123Version) {
            scanned = sscanf(c.line, "Version %s", a.data()) == 1;
            expected = a.data();
        } else if (c.match == toolOutput::ogg123Version) {
            // The count has to be compared with 2: for "ogg123" alone the first conversion
            // succeeds and sscanf returns 1, which is no match here.
            scanned = sscanf(c.line, "%s %[^:]", a.data(), b.data()) == 2;
        } else {
            // sscanf counts conversions, not literal text. "sox: SoX v14.4.2" fails at "Version"
            // after one conversion and returns 1, and ": Version 13" fails at once because %[^:]
            // needs at least one character.
            scanned = sscanf(c.line, "%[^:]: Version %s", a.data(), b.data()) == 2;
        }
        EXPECT_EQ(matched, scanned) << c.line;
        if (scanned && matched) {
            EXPECT_EQ(version, expected) << c.line;
        }
    }
}

TEST(ToolOutput, HelpTexts) {
    // The number of the device is carried into the mount point: sr1 becomes cdrom1.
    EXPECT_EQ(checks::fstabLine("/dev/sr1"), "/dev/sr1 /media/cdrom1 udf,iso9660 noauto,utf8 0 0");
    EXPECT_EQ(checks::commandBlock("a\nb"),
              "<table class=\"commands\" width=\"100%\"><tr><td><pre>\na\nb\n"
              "</pre></td></tr></table>\n");
    const std::string install =
        "Install a CD- or DVD-writer or try the <a href=\"/config/general.html#simulation\">"
        "simulation mode</h3></a>!";
    // The advice on boot parameters needs both parameters to offer and a 2.4 kernel. Here the
    // parameters are missing, in the next call the kernel is 6.1, and both end with the advice to
    // install a writer. The last call has both and quotes the parameters unchanged.
    EXPECT_EQ(checks::noWriterHelp("", "Linux version 2.4.21"), install);
    EXPECT_EQ(checks::noWriterHelp("hdc=ide-scsi", "Linux version 6.1.0 (gcc)"), install);
    EXPECT_EQ(checks::noWriterHelp("hdc=ide-scsi hdd=ide-scsi", "Linux version 2.4.21-4 (gcc)"),
              "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");
}

}  // namespace
