// Reading the medium: the parsers against recorded tool output, and the runs against the
// simulation kit's drives (cdrecord-dummy, RAReruzaz-dummy) and a recorded readcd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/Version.h"
#include "drivers/MediaReader.h"
#include "tests/drivers/DriverTestSupport.h"

using namespace drivertest;

namespace {

// ---- parsers

TEST(TocFactsTest, RecordedListings) {
    // A sessionStart of -1 stands for a listing in which no track line was found.
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        bool blank;
        int sessionStart;
        bool burnFree;
    };
    // The third case below holds the same two words in the opposite order and expects burnFree to
    // stay false, so finding BURNFREE somewhere in the line is not enough.
    const char* flags = "Driver flags   : MMC-3 SWABAUDIO BURNFREE ";
    // In the two-track listing the session start is 11640, the address of the last numbered track,
    // and not 12000, which belongs to the lead-out. The third listing has no table of contents
    // lines and still counts as blank, so blank holds until a line shows otherwise.
    const Case cases[] = {
        {"blank CD-R", {flags, "wodim: Cannot read TOC header"}, true, -1, true},
        {"two tracks and the lead-out",
         {"Driver flags   : MMC-3 SWABAUDIO ", "first: 1 last 2",
          "track:  1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1",
          "track:  2 lba:     11640 (    46560) 02:37:15 adr: 1 control: 4 mode: 1",
          "track:lout lba:     12000 (    48000) 02:42:00 adr: 1 control: 4 mode: -1"},
         false,
         11640,
         false},
        {"flag at the start only", {"BURNFREE Driver flags"}, true, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TocFacts toc;
        // The listing goes in line by line, as a tool prints it, and the facts are read after the
        // last line.
        for (const char* line : c.lines) toc.addLine(line);
        EXPECT_EQ(toc.blank, c.blank);
        EXPECT_EQ(toc.sessionStart, c.sessionStart);
        EXPECT_EQ(toc.burnFree, c.burnFree);
    }
}

TEST(MsinfoLineTest, Lines) {
    EXPECT_EQ(parseMsinfoLine("0,12345"), std::make_pair(0, 12345));
    // The parser accepts a second number below the first. Rejecting such a pair is left to
    // msinfo(), which reports "invalid session offset" for the same line.
    EXPECT_EQ(parseMsinfoLine("20000,100"), std::make_pair(20000, 100));
    EXPECT_FALSE(parseMsinfoLine("wodim: Cannot read first writable address"));
    // A single number without a comma is no pair.
    EXPECT_FALSE(parseMsinfoLine("12345"));
}

TEST(PrimaryVolumeTest, SizeAndLabel) {
    // A minimal ISO 9660 descriptor: the type in byte 0, the identifier in bytes 1 to 5, the label
    // in 32 bytes from 40, the size in sectors from 80 and the block size from 128. The numbers
    // are stored low byte first, so 1000 becomes 0xe8, 0x03.
    unsigned char sector[2048] = {};
    sector[0] = 1;
    memcpy(sector + 1, "CD001", 5);
    memcpy(sector + 40, "BACKUP_2004                     ", 32);  // blank-padded
    sector[80] = 1000 & 0xff;
    sector[81] = 1000 >> 8;
    sector[128] = 2048 & 0xff;
    sector[129] = 2048 >> 8;
    auto volume = parsePrimaryVolume(sector);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->sizeSectors, 1000);
    // The label keeps its padding; the parser does not trim the blanks.
    EXPECT_EQ(volume->volumeID.str(), "BACKUP_2004                     ");

    // Byte 45 is the sixth of the label, which starts at 40, so five characters remain.
    sector[45] = 0;  // a zero byte ends the label early
    EXPECT_EQ(parsePrimaryVolume(sector)->volumeID.str(), "BACKU");
    // Nothing but the type byte changes here, so the refusal can come from no other field.
    sector[0] = 2;  // a supplementary descriptor
    EXPECT_FALSE(parsePrimaryVolume(sector));
}

TEST(VerifyOutputTest, Lines) {
    // What one line of verifier output must give: its kind, the percentage, and the expected size
    // that holds after the line was added.
    struct Step {
        const char* line;
        VerifyOutput::Kind kind;
        int percent;
        long expectedKB;
    };
    struct Case {
        const char* name;
        long expectedKB;
        std::vector<Step> steps;
        int errors;
        const char* last;
    };
    using K = VerifyOutput::Kind;
    // Worked numbers: 358400 KB are 350 MB, so 175 MB give 50 percent, and 700 MB would give 200
    // but stop at 100. A total of 2 MB sets 2048 KB, and a total of 0 MB counts as 1 MB, which
    // keeps the divisor above zero. Without a known size 7 MB give 7, but 300 MB give 75. The
    // oversized total ends at the largest multiple of 1024 that a long holds, against which 1 MB
    // is 0 percent.
    const Case cases[] = {
        {"progress against the written size",
         358400,
         {{"700 MB, 1", K::kProgress, 100, 358400}, {"175 MB, 50% done", K::kProgress, 50, 358400}},
         0,
         ""},
        {"the total replaces the written size",
         0,
         {{"2 MB total", K::kTotal, 0, 2048},
          {"1 MB, 50% done", K::kProgress, 50, 2048},
          {"verify OK", K::kMessage, 0, 2048}},
         0,
         "verify OK"},
        {"a total of 0 MB",
         0,
         {{"0 MB total", K::kTotal, 0, 1024}, {"1 MB, 100% done", K::kProgress, 100, 1024}},
         0,
         ""},
        {"no size known: the MB number",
         0,
         {{"7 MB, 3", K::kProgress, 7, 0}, {"300 MB, 3", K::kProgress, 75, 0}},
         0,
         ""},
        {"errors",
         0,
         {{"error: sector 17 differs", K::kError, 0, 0},
          {"error: /a.txt: contents differ", K::kError, 0, 0},
          {"verify failed: 2 errors", K::kMessage, 0, 0}},
         2,
         "verify failed: 2 errors"},
        {"a total beyond the range stays at the largest size",
         0,
         {{"99999999999999999999 MB total", K::kTotal, 0, LONG_MAX / 1024 * 1024},
          {"1 MB, 3", K::kProgress, 0, LONG_MAX / 1024 * 1024}},
         0,
         ""},
        {"total at the start of a line is no total",
         0,
         {{" MB total", K::kMessage, 0, 0}},
         0,
         " MB total"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One object takes the steps of a case in order, because a total line changes how the
        // progress lines after it are computed.
        VerifyOutput output(c.expectedKB);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.line);
            VerifyOutput::Line line = output.add(s.line);
            EXPECT_EQ(line.kind, s.kind);
            // For the other kinds the table's percent is just a filler and is not compared.
            if (s.kind == K::kProgress) {
                EXPECT_EQ(line.percent, s.percent);
            }
            EXPECT_EQ(output.expectedKB(), s.expectedKB);
        }
        // The closing "verify failed: 2 errors" is a message and does not raise the count, which
        // comes from the two lines starting with "error:".
        EXPECT_EQ(output.errors(), c.errors);
        EXPECT_EQ(output.lastMessage().str(), c.last);
    }
}

TEST(VerifyOutputTest, ExpectedSizeFromBlockCounts) {
    // The difference of the two counts is 358000 blocks, at 2 KB each 716000 KB.
    EXPECT_EQ(expectedVerifyKB(359849, 1849, 2048), 358000 * 2);
    EXPECT_EQ(expectedVerifyKB(100, 100, 2048), 0);
    EXPECT_EQ(expectedVerifyKB(0, 0, 2048), 0);
    // A sector size of 2352 also counts as 2 KB per block: 1000 blocks give 2000 KB, not the 2296
    // that the full sectors would fill.
    EXPECT_EQ(expectedVerifyKB(1000, 0, 2352), 4 * 1000 / 2);
    // The difference of counts far apart does not wrap.
    EXPECT_EQ(expectedVerifyKB(0, INT_MIN, 2048), 4L * 2147483648L / 2);
    // The difference is 2147484647, which is above INT_MAX, so it has to be formed in a wider type
    // than int.
    EXPECT_EQ(expectedVerifyKB(INT_MAX, -1000, 2048), 4L * (2147483647L + 1000) / 2);
}

// ---- runs on the virtual drives

class MediaReaderTest : public DriverFixture {
  protected:
    // The base class goes first: it builds the tree and the environment in which simdrive then
    // creates the drive. The drive starts without a medium, and a test inserts the one it needs.
    void SetUp() override {
        DriverFixture::SetUp();
        kit("simdrive", {"create", "cd", "--kind", "cdrw", "--feed", "none"});
    }
    // Tests can take a new reader for each call, because what they check is in slot().medium and
    // events_, which outlive it.
    MediaReader reader() { return MediaReader(config(), events_, slot(), ""); }

    // A written, appendable disc holding an image of a small tree.
    std::string insertWrittenDisc(const char* preparer = "driver test") {
        // The image is written beside the directory as disc.iso. Its path is returned so that a
        // verify can compare the disc with the very image it was made from.
        std::string iso = makeIso(makeTree("disc", {{"a.txt", "alpha\n"}}), "DISC", preparer);
        kit("simdrive", {"insert", "cd", "CD-R", "--image", iso.c_str(), "--appendable"});
        return iso;
    }
};

TEST_F(MediaReaderTest, TocOfABlankAndAWrittenDisc) {
    kit("simdrive", {"insert", "cd", "CD-R"});
    reader().readTOC();
    EXPECT_EQ(slot().medium.blankState, 1);
    EXPECT_EQ(slot().medium.sessionStart, -1);
    EXPECT_TRUE(slot().medium.burnFree);

    // The old medium leaves the drive before the next one goes in. slot().medium is not reset in
    // between, so the second readTOC() has to overwrite the values of the blank disc.
    kit("simdrive", {"remove", "cd"});
    insertWrittenDisc();
    reader().readTOC();
    EXPECT_EQ(slot().medium.blankState, 0);
    EXPECT_EQ(slot().medium.sessionStart, 0);
}

TEST_F(MediaReaderTest, TocLeavesTheBlankStateOfDvds) {
    kit("simdrive", {"insert", "cd", "CD-R"});
    // The disc in the drive is a blank CD-R, which would give a blankState of 1 as in the test
    // above. The type set here, before the read, is what makes readTOC() leave the state at -1,
    // unknown.
    slot().medium.setMediumType("DVD+R");
    reader().readTOC();
    EXPECT_EQ(slot().medium.blankState, -1);
}

TEST_F(MediaReaderTest, AtipOfARewritable) {
    kit("simdrive", {"insert", "cd", "CD-RW"});
    reader().readATIP();
    EXPECT_TRUE(slot().medium.erasable);
    EXPECT_GE(slot().medium.manufacturerIndex, 0);

    kit("simdrive", {"remove", "cd"});
    kit("simdrive", {"insert", "cd", "CD-R"});
    // The medium facts still hold the CD-RW's values at this point, so readATIP() must clear
    // erasable and not merely set it.
    reader().readATIP();
    EXPECT_FALSE(slot().medium.erasable);
}

TEST_F(MediaReaderTest, MsinfoOfTheVirtualDisc) {
    kit("simdrive", {"insert", "cd", "CD-R"});
    reader().msinfo();
    EXPECT_EQ(slot().medium.sessionStart, 0);
    EXPECT_EQ(slot().medium.nextWritableAddress, 0);
    EXPECT_TRUE(events_.hasHint("msinfo 0 0"));

    kit("simdrive", {"remove", "cd"});
    insertWrittenDisc();
    reader().msinfo();
    EXPECT_EQ(slot().medium.sessionStart, 0);
    // A lower bound is enough, since the exact address depends on how large genisoimage makes the
    // image.
    EXPECT_GT(slot().medium.nextWritableAddress, 11400);
    // The hint gives the address in KB, two for each sector of 2048 bytes.
    EXPECT_TRUE(
        events_.hasHint("msinfo 0 " + std::to_string(2 * slot().medium.nextWritableAddress)));
}

TEST_F(MediaReaderTest, MsinfoRecordedOutputs) {
    struct Case {
        const char* output;
        int start, next;
        const char* hint;
        const char* error;
    };
    // The pair "20000,100" is stored in the medium before the check fails, so start and next hold
    // it despite the exception. "No disk" is no error and yields 0 and 0, whereas output without
    // usable numbers leaves both at -1. In the first case 12345 sectors become 24690 KB in the
    // hint.
    const Case cases[] = {
        {"0,12345", 0, 12345, "msinfo 0 24690", "<no exception>"},
        {"wodim: No disk / Wrong disk!", 0, 0, "msinfo 0 0", "<no exception>"},
        {"20000,100", 20000, 100, nullptr, "invalid session offset"},
        {"wodim: Cannot read first writable address", -1, -1, nullptr,
         "can't read first writable address"},
        // The queries read cdrecord's output with the writer's parser.
        {"Re-load disk and hit <CR>", -1, -1, nullptr, "Hardware error. Try again!"},
        {"Trying to use high speed medium on low speed writer.", -1, -1, nullptr,
         "Trying to use high speed medium on low speed writer."},
    };
    std::string cdrecord = sub("bin/cdrecord");
    // The fixture's configuration has simulation on, so the path to replace is the simulation's
    // cdrecord.
    setActive("cdrecordSimulationPath", String(cdrecord));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // The script exits with 255 even for good output, so the outcome must come from the
        // printed line and not from the exit status. The single quotes keep the shell from taking
        // <CR> as a redirection.
        script(cdrecord, std::string("echo '") + c.output + "'\nexit 255\n");
        // Without the reset and the cleared hints, values from the previous case could pass for
        // results of this one.
        slot().medium.reset();
        events_.hints.clear();
        EXPECT_EQ(messageOf([&] { reader().msinfo(); }), c.error);
        EXPECT_EQ(slot().medium.sessionStart, c.start);
        EXPECT_EQ(slot().medium.nextWritableAddress, c.next);
        EXPECT_EQ(events_.hints.size(), c.hint ? 1u : 0u);
        if (c.hint) {
            EXPECT_TRUE(events_.hasHint(c.hint));
        }
    }
}

TEST_F(MediaReaderTest, PreparerOfTheLastSession) {
    insertWrittenDisc("Key: k1, " VZ_PRODUCT_LINE);
    // Set by hand here, as readTOC() or msinfo() would have done: readISOHeader() needs to know
    // where the session begins.
    slot().medium.sessionStart = 0;
    reader().readISOHeader();
    // rfind with position 0 tests for a prefix, since the preparer field of the descriptor is
    // longer than the text and may carry padding.
    EXPECT_EQ(slot().medium.preparer.str().rfind("Key: k1, " VZ_PRODUCT_LINE, 0), 0u)
        << slot().medium.preparer.str();

    kit("simdrive", {"remove", "cd"});
    slot().medium.reset();
    reader().readISOHeader();  // no medium: nothing learnt, no failure
    EXPECT_TRUE(slot().medium.preparer.isEmpty());
}

// ---- readcd, recorded: a script that writes an image on its standard output

class ReadcdTest : public DriverFixture {
  protected:
    void SetUp() override {
        DriverFixture::SetUp();
        // With simulation off the reader takes the readcd from readcdInternalPath, which is the
        // script a test writes, and addresses the raw device of the writer.
        setActive("simulation", Boolean(false));
        readcd_ = sub("bin/readcd");
        setActive("readcdInternalPath", String(readcd_));
    }
    // An image of `sectors` sectors with a primary volume descriptor at sector 16.
    std::string image(int sectors) {
        std::string bytes(static_cast<size_t>(sectors) * 2048, '\0');
        // Byte 7 is marked so that no sector is all zeros. It lies outside the descriptor fields
        // filled in below.
        for (int s = 0; s < sectors; s++) bytes[static_cast<size_t>(s) * 2048 + 7] = 'd';
        // Images of 16 sectors or fewer have no sector 16 and so get no descriptor.
        if (sectors > 16) {
            unsigned char* pvd = reinterpret_cast<unsigned char*>(bytes.data()) + 16 * 2048;
            pvd[0] = 1;
            memcpy(pvd + 1, "CD001", 5);
            // The zero fill after these seven bytes ends the label.
            memcpy(pvd + 40, "READ_ME", 7);
            // The descriptor says 1000 sectors whatever the real length of the image, so a test
            // can tell the recorded size from the amount of data delivered.
            pvd[80] = 1000 & 0xff;
            pvd[81] = 1000 >> 8;
            pvd[128] = 0;
            pvd[129] = 2048 >> 8;
        }
        std::string path = sub("disc.img");
        writeText(path, bytes);
        return path;
    }
    MediaReader reader() {
        MediaReader r(config(), events_, slot(), "");
        // A short limit lets the timeout test finish long before its silent script would end by
        // itself.
        r.setReadcdSilenceLimit(2);
        return r;
    }
    std::string readcd_;
};

TEST_F(ReadcdTest, ProbeFindsSizeAndLabel) {
    std::string disc = image(48);
    // Standard output carries the image data, so the script sends its arguments and messages to
    // standard error, where the reader picks them up as tool lines.
    script(readcd_, "echo \"$@\" >&2\necho 'addr:        0 cnt: 32' >&2\ncat '" + disc + "'\n");
    // A count of 0 asks for the probe form: it reads sectors 0 to 32, enough to include the
    // descriptor at 16, and returns the size found there. The image has 48 sectors, so 1000 can
    // only come from the descriptor.
    EXPECT_EQ(reader().readcd(0, 0), 1000);
    EXPECT_TRUE(events_.hasHint("size/KB 2000"));
    EXPECT_TRUE(events_.hasHint("volumeID READ_ME"));
    EXPECT_TRUE(events_.hasLine("READCD arg 1: \"dev=/dev/scd0\""));
    EXPECT_TRUE(events_.hasLine("READCD arg 2: \"speed=0\""));
    EXPECT_TRUE(events_.hasLine("READCD arg 3: \"sectors=0-32\""));
    EXPECT_TRUE(events_.hasLine("READCD arg 4: \"f=-\""));
    EXPECT_TRUE(events_.hasLine("READCD dev=/dev/scd0 speed=0 sectors=0-32 f=-"));
    EXPECT_TRUE(events_.hasLine("READCD addr:        0 cnt: 32"));
}

TEST_F(ReadcdTest, ReadFormFillsTheSinkWithProgress) {
    std::string disc = image(1000);
    script(readcd_, "for i in 1 2 3; do echo \"addr: $i\" >&2; done\ncat '" + disc + "'\n");
    std::string copy;
    // With a count the sink receives the data in pieces of 2048 bytes, and the result is 0 instead
    // of a size.
    int result = reader().readcd(0, 1000, [&](const char* sector) { copy.append(sector, 2048); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(copy.size(), 1000u * 2048);
    // Compared as a plain condition, so that a failure does not print two strings of 2 MB.
    EXPECT_TRUE(copy == readAll(disc));
    std::vector<int> expected;
    // With 1000 sectors a percent is ten sectors, and each value from 1 to 100 must be reported
    // once, in order, without a leading 0.
    for (int p = 1; p <= 100; p++) expected.push_back(p);
    EXPECT_EQ(events_.percents, expected);
    EXPECT_EQ(slot().secondPercent.load(), 100);
    // Progress lines at most once a second.
    int progressLines = 0;
    for (const std::string& l : events_.lines) progressLines += l.rfind("READCD addr:", 0) == 0;
    EXPECT_GE(progressLines, 1);
    // The script prints its three lines at once. Two may still get through if they fall on both
    // sides of a second's change.
    EXPECT_LE(progressLines, 2);
}

TEST_F(ReadcdTest, Failures) {
    script(readcd_, "echo 'readcd: Input/output error.' >&2\nexit 255\n");
    EXPECT_EQ(messageOf([&] { reader().readcd(0, 0); }), "readcd failed");
    EXPECT_TRUE(events_.hasLine("READCD readcd: Input/output error."));

    // exec replaces the shell with sleep, so stopping the tool leaves no child process behind.
    script(readcd_, "exec sleep 30\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { reader().readcd(0, 0); }), "readcd timeout");
    // Less than the script's 30 seconds, which shows that the reader gave up and did not wait for
    // the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ReadcdTest, CancelEndsTheRead) {
    // A sector every 0.05 seconds keeps the script from ever being silent for the 2 second limit,
    // so the end comes from the cancel and not from the timeout.
    script(readcd_, "while :; do head -c 2048 /dev/zero; sleep 0.05; done\n");
    // The third question and those after it are answered with yes. The reader then reports the
    // same "readcd failed" as for a tool that fails.
    events_.cancelAtPoll = 3;
    EXPECT_EQ(messageOf([&] { reader().readcd(0, 100, [](const char*) {}); }), "readcd failed");
}

// Simulation mode reads the virtual medium with the simulation's readcd, never the drive's.
TEST_F(ReadcdTest, SimulationModeRunsTheSimulationsReadcd) {
    // The drive's script leaves a file as its trace; its absence at the end proves that it did not
    // run.
    script(readcd_, "touch '" + sub("ran") + "'\n");
    const std::string simulated = sub("bin/readcd-sim");
    script(simulated, "cat '" + image(48) + "'\n");
    setActive("simulation", Boolean(true));
    setActive("readcdSimulationPath", String(simulated));
    EXPECT_EQ(reader().readcd(0, 0), 1000);
    EXPECT_NE(access(sub("ran").c_str(), F_OK), 0);
}

// ---- verify

class VerifyTest : public MediaReaderTest {
  protected:
    // reload works both ways: true on entry asks for the tray to be cycled before the check, and a
    // verify that ran leaves it true for the next one.
    void verify(const VerifyRequest& request, bool& reload) {
        CdrecordTray tray(config(), "0,0,0");
        reader().verify(request, tray, reload);
        trayCalls_ = tray.calls;
    }
    std::vector<std::string> trayCalls_;
};

TEST_F(VerifyTest, ImageAgainstTheWrittenDisc) {
    std::string iso = insertWrittenDisc();
    bool reload = true;
    // The first field of the request switches the verify off, as the "laser off chosen" case
    // further down shows; the last is the image or directory to compare with.
    verify({false, true, String(iso)}, reload);
    EXPECT_TRUE(reload);
    EXPECT_EQ(trayCalls_, (std::vector<std::string>{"-eject", "-load"}));
    EXPECT_EQ(events_.hints.front(), "verifying");
    EXPECT_TRUE(events_.hasHint("reload medium"));
    EXPECT_TRUE(events_.hasHint("reload medium done"));
    EXPECT_TRUE(events_.hasLine("RAReruzaz verify OK")) << ::testing::PrintToString(events_.lines);
    EXPECT_EQ(slot().state.load(), SlotState::kVerifying);
    ASSERT_FALSE(events_.percents.empty());
    EXPECT_EQ(events_.percents.back(), 100);
}

TEST_F(VerifyTest, DirectoryWithDifferencesCountsErrors) {
    insertWrittenDisc();
    // Two differences on purpose: a.txt has the same length but other contents, and b.txt is not
    // on the disc.
    std::string changed = makeTree("changed", {{"a.txt", "ALPHA\n"}, {"b.txt", "new\n"}});
    bool reload = false;
    std::string message = messageOf([&] { verify({false, true, String(changed)}, reload); });
    EXPECT_NE(message.find(" verify errors"), std::string::npos) << message;
    // The message starts with the number of errors, which atoi reads up to the first blank.
    EXPECT_GE(std::atoi(message.c_str()), 2) << message;
    EXPECT_TRUE(reload);  // set for the next verify
    EXPECT_TRUE(trayCalls_.empty());
}

// A verifier that found no medium has checked nothing: the verify fails with its line.
TEST_F(VerifyTest, NoMediumIsAFailedVerify) {
    // The image exists, but nothing is inserted, so the drive is empty when the verifier looks.
    std::string iso = makeIso(makeTree("disc", {{"a.txt", "alpha\n"}}), "DISC");
    bool reload = false;
    EXPECT_EQ(messageOf([&] { verify({false, true, String(iso)}, reload); }), "No medium found");
    EXPECT_TRUE(events_.hasLine("RAReruzaz No medium found"));
}

TEST_F(VerifyTest, ImageThatDiffersFailsWithTheLastMessage) {
    insertWrittenDisc();
    std::string other = makeIso(makeTree("other", {{"z.txt", std::string(100000, 'z')}}), "OTHER");
    bool reload = false;
    std::string message = messageOf([&] { verify({false, true, String(other)}, reload); });
    // Here the exception carries the verifier's own closing line, not a count of errors as in the
    // directory test.
    EXPECT_EQ(message.rfind("verify failed", 0), 0u) << message;
}

TEST_F(VerifyTest, NothingToVerify) {
    // A readable disc is in the drive, so a skipped verify cannot be explained by a missing
    // medium.
    std::string iso = insertWrittenDisc();
    struct Case {
        const char* name;
        VerifyRequest request;
        bool laser;
    };
    const Case cases[] = {
        {"laser off chosen", {true, true, String(iso)}, true},
        {"laser off configured", {false, true, String(iso)}, false},
        {"audio track", {false, true, String(sub("track1.wav"))}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config().laser = c.laser;
        // Even a requested reload must not move the tray when there is nothing to verify. The
        // events are not cleared between the cases, as none of them may add any.
        bool reload = true;
        verify(c.request, reload);
        EXPECT_TRUE(events_.hints.empty());
        EXPECT_TRUE(events_.lines.empty());
        EXPECT_TRUE(trayCalls_.empty());
    }
}

TEST_F(VerifyTest, CancelStopsTheVerifier) {
    std::string verifier = sub("bin/verifier");
    // The first line gives the reader something to report before the script falls silent, and the
    // last check relies on it having arrived. exec makes sleep the process that gets stopped.
    script(verifier, "echo '1 MB total'\nexec sleep 30\n");
    setActive("verifySimulationPath", String(verifier));
    // The very first poll already answers yes.
    events_.cancelAtPoll = 1;
    bool reload = false;
    auto started = std::chrono::steady_clock::now();
    std::string iso = makeIso(makeTree("disc", {{"a.txt", "alpha\n"}}), "DISC");
    // The stopped verifier has not checked the disc: the job must not take it as verified.
    EXPECT_EQ(messageOf([&] { verify({false, true, String(iso)}, reload); }), "verify cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(events_.hasLine("RAReruzaz 1 MB total"));
}

}  // namespace
