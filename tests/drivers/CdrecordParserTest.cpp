// The cdrecord line parser against recorded output: each case feeds lines as wodim prints
// them and checks what the parser made of them.
#include <functional>

#include "drivers/Cdrecord.h"
#include "tests/drivers/CdrecordTestSupport.h"

using namespace cdrecordtest;

namespace {

struct ParserCase {
    const char* name;
    // Fed in order to one parser. Later lines depend on earlier ones: a sense line belongs to the
    // command whose CDB line came before it.
    std::vector<const char*> lines;
    // Gets both the parser and the medium it filled in, since some facts are kept in one and some
    // in the other.
    std::function<void(const Cdrecord&, const MediumInfo&)> check;
    // Has a default, so the cases that do not care can leave it out.
    bool overburn = false;
};

const ParserCase kCases[] = {
    {"SenseReportRecordsTheTextOfItsCommand",
     {"Executing 'read toc' command on Bus 0 Target 0, Lun 0 timeout 40s",
      "CDB:  43 02 00 00 00 00 00 00 04 00", "status: 0x2 (CHECK CONDITION)",
      "Sense Bytes: 70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00",
      "Sense Key: 0x5 Illegal Request, Segment 0",
      "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0",
      "Sense flags: Blk 0 (not valid) ", "cmd finished after 0.001s timeout 40s"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The first byte of the CDB line is the command code, read as hexadecimal. What the sense
         // lines say is filed under that code, here 0x43 for reading the table of contents.
         EXPECT_EQ(c.firstFailing(), 0x43);
         EXPECT_EQ(c.lastFailing(), 0x43);
         EXPECT_EQ(c.command(0x43).senseKey, 5);
         EXPECT_EQ(c.command(0x43).senseCode, 0x24);
         EXPECT_EQ(c.command(0x43).qualifier, 0);
         // The "cmd finished" line alone does not count as completion: the command had a sense
         // report before it, so it ended in failure.
         EXPECT_EQ(c.command(0x43).completed, 0);
         EXPECT_EQ(c.firstError().str(), "invalid field in cdb");
         // Test unit ready is command 0x00, which did not occur in these lines.
         EXPECT_FALSE(c.testUnitReadyCompleted());
     }},
    {"FirstAndLastFailingCommandsKeepTheirOwnTexts",
     {"CDB:  54 01 00 00 00 00 00 00 00 00", "Sense Key: 0x3 Medium Error, Segment 0",
      "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0",
      "cmd finished after 0.001s timeout 40s", "CDB:  2A 00 00 00 00 00 00 00 1F 00",
      "Sense Key: 0x3 Medium Error, Segment 0", "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The first error is kept while later ones arrive, and the last one moves along. The
         // first usually names the cause and the last what became of it, so both have to be
         // available.
         EXPECT_EQ(c.firstError().str(), "power calibration area error");
         EXPECT_EQ(c.lastError().str(), "write error");
         EXPECT_EQ(c.firstFailing(), 0x54);
         EXPECT_EQ(c.lastFailing(), 0x2A);
     }},
    {"ErrorTextIsCutAt44Characters",
     {"CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
      "Sense Code: 0x11 Qual 0x05 (l-ec uncorrectable error while reading the lead-out area) "
      "Fru 0x0"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The text is cut in the middle of "lead-out", after its first letter; the 44 characters
         // include the blanks.
         EXPECT_EQ(c.firstError().str(), "l-ec uncorrectable error while reading the l");
     }},
    {"ACommandAfterAnAnswerStartsClean",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
      "cmd finished after 0.001s timeout 40s", "CDB:  00 00 00 00 00 00",
      "cmd finished after 0.001s timeout 40s"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The second CDB line with the same code clears what the first attempt left, so the old
         // "becoming ready" answer no longer counts. Without that, a drive that has become ready
         // would look busy for ever.
         EXPECT_TRUE(c.testUnitReadyCompleted());
         EXPECT_FALSE(c.becomingReady());
         EXPECT_EQ(c.command(0).errorText.str(), "");
         EXPECT_EQ(c.firstFailing(), 0);  // still the first that failed
     }},
    {"BecomingReady",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
      "cmd finished after 0.001s timeout 40s"},
     [](const Cdrecord& c, const MediumInfo&) {
         // Taken from sense key 2 with code 0x04 and qualifier 0x01 of test unit ready. It must
         // stay distinct from a missing medium, which has the same key but code 0x3A.
         EXPECT_TRUE(c.becomingReady());
         EXPECT_FALSE(c.noMedium());
         EXPECT_FALSE(c.testUnitReadyCompleted());
     }},
    {"NoMediumWithTheTrayClosed",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0",
      "cmd finished after 0.001s timeout 40s"},
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.noMedium());
         // Code 0x3A means that there is no medium; the qualifier tells the tray's position, 0x01
         // for closed and 0x02 for open.
         EXPECT_TRUE(c.trayClosedEmpty());
         EXPECT_FALSE(c.trayOpen());
     }},
    {"NoMediumWithTheTrayOpen",
     {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.noMedium());
         EXPECT_TRUE(c.trayOpen());
         // 1 stands for an open tray and -1 for a state not known.
         EXPECT_EQ(c.trayState(), 1);
     }},
    {"MediumAbsentOfAnotherCommandSaysNothingAboutTheTray",
     {"CDB:  43 02 00 00 00 00 00 00 04 00", "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The sense data are those of the case above, but the command is 0x43. Both the tray and
         // the medium are judged by the answer to test unit ready alone, so nothing is learned
         // here.
         EXPECT_FALSE(c.trayOpen());
         EXPECT_EQ(c.trayState(), -1);
         EXPECT_FALSE(c.noMedium());
     }},
    {"ModeSenseGivesTheTrayOnlyOnce",
     {"Mode Sense Data 00 00 00", "Mode Sense Data 00 00 03", "Mode Sense Data 00 00 02"},
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_EQ(c.trayState(), 1); }},
    {"CommandCodeAbove255IsNoCommand",
     {"CDB: 1FF", "Sense Key: 0x5 Illegal Request, Segment 0",
      "Sense Code: 0x24 Qual 0x00 (invalid field in cdb) Fru 0x0"},
     [](const Cdrecord& c, const MediumInfo&) {
         // Hexadecimal 1FF is 511, too large for a one-byte code. With no current command the
         // sense lines after it have no place to be recorded, so there is no failing command and
         // no error text either. -1 is needed for "none" because 0 is a valid code.
         EXPECT_EQ(c.currentCommand(), -1);
         EXPECT_EQ(c.firstFailing(), -1);
         EXPECT_EQ(c.firstError().str(), "");
     }},
    {"AtipBlockFillsTheMediumInformation",
     {"ATIP info from disk:", "  Is erasable", "Manuf. index: 11", "Current Secsize: 2352",
      "Blocks total: 359849 Blocks current: 300000 Blocks remaining: 250000"},
     [](const Cdrecord& c, const MediumInfo& m) {
         // The disc's properties go to the medium information, one line at a time and without
         // needing the heading line.
         EXPECT_TRUE(m.erasable);
         EXPECT_EQ(m.manufacturerIndex, 11);
         EXPECT_EQ(m.sectorSize, 2352);
         EXPECT_EQ(m.blocksTotal, 359849);
         EXPECT_EQ(m.blocksCurrent, 300000);
         EXPECT_EQ(m.blocksRemaining, 250000);
         // The line kind describes the last line parsed and not the case as a whole.
         EXPECT_EQ(c.lineKind(), Cdrecord::kBlockCounts);
     }},
    {"NotErasableClearsTheFlag",
     {"  Is erasable", "  Is not erasable", "Disk type:    Short strategy type"},
     [](const Cdrecord& c, const MediumInfo& m) {
         // "Is not erasable" must be told apart from "Is erasable" and takes back what the earlier
         // line set.
         EXPECT_FALSE(m.erasable);
         EXPECT_EQ(c.lineKind(), Cdrecord::kOtherLine);
     }},
    {"UnreadableTocAndSessionOffset",
     {"wodim: Cannot read TOC/PMA", "wodim: Cannot read session offset"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The two findings are independent flags: the second line sets its own and leaves the
         // first one standing.
         EXPECT_TRUE(c.tocUnreadable());
         EXPECT_TRUE(c.sessionOffsetUnreadable());
     }},
    {"UnreadableTocHeader",
     {"wodim: Cannot read TOC header"},
     [](const Cdrecord& c, const MediumInfo&) {
         // The other wording, "TOC header", sets the same flag as "TOC/PMA" above.
         EXPECT_TRUE(c.tocUnreadable());
         EXPECT_FALSE(c.sessionOffsetUnreadable());
     }},
    {"LostDevice",
     {"wodim: No such device or address. Cannot send SCSI cmd via ioctl"},
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_TRUE(c.noSuchDevice()); }},
    {"MayNotFit",
     {"wodim: WARNING: Data may not fit on current disk."},
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_TRUE(c.mayNotFit());
         // The warning comes without any sense data, so the parser supplies the error text itself.
         // It does not end the run yet; that happens at the last-chance line, as the throwing
         // cases show.
         EXPECT_EQ(c.firstError().str(), "may not fit");
     }},
    {"MayNotFitIsNoErrorWhenOverburning",
     {"wodim: WARNING: Data may not fit on current disk."},
     [](const Cdrecord& c, const MediumInfo&) {
         // When overburning is allowed the same line leaves no trace, so a later last-chance line
         // finds no reason to stop.
         EXPECT_FALSE(c.mayNotFit());
         EXPECT_EQ(c.firstError().str(), "");
     },
     true},
    {"TrackSizesAndProgress",
     {"Track 01: data   190 MB        ", "Track 02: audio   10 MB (01:02.00) no preemp pad",
      "Track 01:   10 of  190 MB written (fifo  97%) [buf  99%]  48.0x."},
     [](const Cdrecord& c, const MediumInfo&) {
         // The size lines of data and audio tracks are added up: 190 + 10 = 200.
         EXPECT_EQ(c.mbTotal(), 200);
         // A progress line starts with "Track 01:" like a size line but must not be added to the
         // total.
         EXPECT_EQ(c.mbWritten(), 10);
         EXPECT_EQ(c.fifoPercent(), 97);
         EXPECT_EQ(c.lineKind(), Cdrecord::kWriteProgress);
     }},
    {"AFinishedTrackCountsWhole",
     {"Track 01: data   190 MB        ", "Track 02: data   10 MB        ",
      "Track 01:  190 of  190 MB written (fifo 100%) [buf  99%]  48.0x.",
      "Track 02:    4 of   10 MB written (fifo  55%) [buf  99%]  48.0x."},
     [](const Cdrecord& c, const MediumInfo&) {
         // Progress lines count from 0 for each track. The 190 MB of the finished first track are
         // carried over and the 4 of the second added, so the sum does not fall back when a new
         // track starts.
         EXPECT_EQ(c.mbWritten(), 194);
         EXPECT_EQ(c.fifoPercent(), 55);
     }},
    {"ProgressWithoutTheFifoKeepsTheLastLevel",
     {"Track 01:   10 of  190 MB written (fifo  80%) [buf  99%]  48.0x.",
      "Track 01:   20 of  190 MB written"},
     [](const Cdrecord& c, const MediumInfo&) {
         EXPECT_EQ(c.mbWritten(), 20);
         // The second line has no fifo part, so the level of the first one stays.
         EXPECT_EQ(c.fifoPercent(), 80);
     }},
    {"FirstSessionStartEstimatesTheFixation",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 300000",
      "Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session."},
     [](const Cdrecord& c, const MediumInfo& m) {
         // The line gives the speed as 48.0; it is kept as a whole number.
         EXPECT_EQ(m.writeSpeed, 48);
         EXPECT_FALSE(m.singleSession);
         // 11250 / 75 / 48 = 3 seconds, times 35/25 on a medium that is not erasable.
         EXPECT_EQ(c.fixationEstimate(), 4);
         // 359849 - 300000 leaves 59849 blocks to write. With the lead of 11250 that makes 71099;
         // divided by 75 and by 48 in whole numbers it gives 19 seconds, and with the 9 added the
         // end is expected 28 seconds after the start.
         EXPECT_EQ(c.estimatedEnd() - c.writeStartTime(), (59849 + 11250) / 75 / 48 + 9);
     }},
    {"LaterSessionOnAnErasableMedium",
     {"  Is erasable", "Blocks total: 359849 Blocks current: 200000 Blocks remaining: 100000",
      "Starting to write CD/DVD at speed   4.0 in real SAO mode for single session."},
     [](const Cdrecord& c, const MediumInfo& m) {
         // Fewer blocks are current than in total, so this is not the first session and the
         // shorter lead of 6750 is used instead of 11250. The divisions again drop the remainder:
         // 90 / 4 is 22, and 22 * 55 / 25 is 48.
         EXPECT_EQ(m.writeSpeed, 4);
         EXPECT_TRUE(m.singleSession);
         // 6750 / 75 / 4 = 22 seconds, times 55/25.
         EXPECT_EQ(c.fixationEstimate(), 48);
     }},
    {"SpeedZeroCountsAsOne",
     {"Starting to write CD/DVD at speed   0.0 in real TAO mode for single session."},
     [](const Cdrecord&, const MediumInfo& m) { EXPECT_EQ(m.writeSpeed, 1); }},
    {"FixatingIsSeen",
     {"Fixating...", "Fixating time:    4.375s"},
     [](const Cdrecord& c, const MediumInfo&) { EXPECT_TRUE(c.fixating()); }},
};

class CdrecordParserTest : public DriverFixture,
                           public ::testing::WithParamInterface<ParserCase> {};

TEST_P(CdrecordParserTest, Lines) {
    const ParserCase& c = GetParam();
    MediumInfo medium;
    // The parser and its medium are new for each case, so no case depends on another.
    Cdrecord cdrecord(0, &medium, *config);
    // Must come before the lines, because the warning is judged at the moment it is parsed.
    cdrecord.setOverburnAllowed(c.overburn);
    for (const char* line : c.lines) cdrecord.parse(line);
    c.check(cdrecord, medium);
}

// The case names become test names and must therefore be unique and free of blanks and punctuation
// other than underscores.
INSTANTIATE_TEST_SUITE_P(Recorded, CdrecordParserTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lines that end the run, with the state before them.
struct ThrowCase {
    const char* name;
    // These only build up the state and must not throw themselves: they are parsed outside the
    // guarded call, so an exception there fails the test.
    std::vector<const char*> before;
    const char* line;
    const char* error;  // nullptr: the line does not end the run
};

// The last-chance cases mark out when a multi-session write is broken off. 5000 blocks remaining
// are too few for the 11250 of a lead and end the run; exactly 11250 are enough. A single-session
// write goes on with 5000 too, and so does a multi-session one with 0 remaining.
const ThrowCase kThrowCases[] = {
    {"FirstWritableAddress",
     {},
     "wodim: Cannot read first writable address",
     "can't read first writable address"},
    {"Reload", {}, "Re-load disk and hit <CR>", "Hardware error. Try again!"},
    {"LowSpeedWriter",
     {},
     "wodim: Trying to use high speed medium on low speed writer.",
     "Trying to use high speed medium on low speed writer."},
    {"LastChanceAfterMayNotFit",
     {"wodim: WARNING: Data may not fit on current disk."},
     "Last chance to quit, starting real write in    0 seconds. Operation starts.",
     "may not fit"},
    {"LastChanceLeavingNoRoomForASession",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 5000",
      "Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session."},
     "Last chance to quit, starting real write in    0 seconds. Operation starts.",
     "restartWithoutMulti"},
    {"LastChanceWithRoomEnough",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 11250",
      "Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session."},
     "Last chance to quit, starting real write in    0 seconds. Operation starts.",
     nullptr},
    {"LastChanceOfAClosingWrite",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 5000",
      "Starting to write CD/DVD at speed  48.0 in real TAO mode for single session."},
     "Last chance to quit, starting real write in    0 seconds. Operation starts.",
     nullptr},
    {"LastChanceOfAFullMedium",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 0",
      "Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session."},
     "Last chance to quit, starting real write in    0 seconds. Operation starts.",
     nullptr},
};

class CdrecordParserThrowTest : public DriverFixture,
                                public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(CdrecordParserThrowTest, Line) {
    const ThrowCase& c = GetParam();
    MediumInfo medium;
    Cdrecord cdrecord(0, &medium, *config);
    // The earlier lines are remembered and take effect only when the last-chance line arrives, the
    // final moment at which cdrecord can be stopped before it writes.
    for (const char* line : c.before) cdrecord.parse(line);
    // The placeholder is the text messageOf gives when nothing was thrown, so cases with and
    // without an exception share one comparison.
    EXPECT_EQ(messageOf([&] { cdrecord.parse(c.line); }), c.error ? c.error : "<no exception>");
}

INSTANTIATE_TEST_SUITE_P(Recorded, CdrecordParserThrowTest, ::testing::ValuesIn(kThrowCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CdrecordParserBasics = DriverFixture;

TEST_F(CdrecordParserBasics, WithoutMediumInformationOnlyItsOwnFactsAreKept) {
    // With a null medium the parser has nowhere to store facts about the disc and must skip them
    // without touching the pointer.
    Cdrecord cdrecord(0, nullptr, *config);
    // The writer's address from the configuration is already in the arguments once the parser has
    // been made, before any are added.
    EXPECT_EQ(cdrecord.arg(1), std::string("dev=0,0,0"));
    EXPECT_EQ(cdrecord.getPath(), std::string(VZ_BIN_DIR "/cdrecord-dummy"));
    // The first three lines are those that end the run in LastChanceLeavingNoRoomForASession.
    // Without medium information the remaining blocks are not known, so the last-chance line must
    // pass without an exception.
    for (const char* line :
         {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 5000",
          "Starting to write CD/DVD at speed  48.0 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    0 seconds. Operation starts.",
          "Track 01: data   10 MB"})
        cdrecord.parse(line);
    EXPECT_EQ(cdrecord.mbTotal(), 10);
    // This equals 11250 / 75, the lead at single speed: the 48 in the start line belongs to the
    // medium information and is not applied here.
    EXPECT_EQ(cdrecord.fixationEstimate(), 150);
}

}  // namespace
