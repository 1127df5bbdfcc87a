// cdrdao's copy: the parser against recorded output lines, the argument list from the
// order and the configuration, and runs of the simulation kit's cdrdao between two virtual
// drives, with injected faults.
#include <string>
#include <vector>

#include "drivers/Cdrdao.h"
#include "tests/drivers/CdrecordTestSupport.h"

using namespace cdrecordtest;

namespace {

// What the parser made of one line: the line kind, the numbers of the last progress line,
// the data-track flag and the error text so far.
struct LineCase {
    const char* line;
    // In the table 1 marks a progress line with both written and total megabytes and 0 the other
    // lines; "Wrote 1 MB" has no total, so it is not taken as progress.
    int kind;
    // These carry over from line to line: after "Wrote 1 MB" the parser still reports 351 of 700.
    // The buffer level is 100 before any progress and goes back to 100 when a progress line gives
    // no level, as after "Wrote 351 of 700 MB".
    int written, total, buffer;
    // Set by the row of track 1 when its mode is DATA. A DATA row of track 2 leaves it false, and
    // once set it stays through the leadout row and the write.
    bool dataTrack;
    // The text of an ERROR line is kept until a sense code brings a more exact one in parentheses.
    // After that the first sense text stays, so neither the later calibration error nor "Writing
    // failed." replaces "write error".
    const char* error;
};

// Lines as cdrdao 1.2.4 prints them during "copy", in the order of one run.
const LineCase kLines[] = {
    {"Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>", 0, 0, 0, 100, false, ""},
    {"Track   Mode    Flags  Start                Length", 0, 0, 0, 100, false, ""},
    {" 2      DATA    4      00:10:00(   750)     00:02:26(   176)", 0, 0, 0, 100, false, ""},
    {" 1      AUDIO   0      00:00:00(     0)     00:10:00(   750)", 0, 0, 0, 100, false, ""},
    {" 1      DATA    4      00:00:00(     0)     00:02:26(   176)", 0, 0, 0, 100, true, ""},
    {"Leadout DATA    4      00:02:26(   176)", 0, 0, 0, 100, true, ""},
    {"Starting write at speed 4...", 0, 0, 0, 100, true, ""},
    {"Wrote 350 of 700 MB (Buffer 97%).", 1, 350, 700, 97, true, ""},
    {"Wrote 351 of 700 MB", 1, 351, 700, 100, true, ""},
    {"Wrote 1 MB", 0, 351, 700, 100, true, ""},
    {"ERROR: Write data failed.", 0, 351, 700, 100, true, "Write data failed."},
    {"ERROR: Sense Key: 0x3 Medium Error", 0, 351, 700, 100, true, "Write data failed."},
    {"ERROR: Sense Code: 0x0C Qual 0x00 (write error)", 0, 351, 700, 100, true, "write error"},
    {"ERROR: Sense Code: 0x73 Qual 0x03 (power calibration area error)", 0, 351, 700, 100, true,
     "write error"},
    {"ERROR: Writing failed.", 0, 351, 700, 100, true, "write error"},
};

class CdrdaoParserTest : public DriverFixture {};

TEST_F(CdrdaoParserTest, RecordedLinesOfACopy) {
    MediumInfo medium;
    // One parser and one medium serve the whole table, so each row expects the state left by the
    // rows above it. Moving or inserting a row can change what the later ones must expect.
    Cdrdao cdrdao(&medium, *config);
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        cdrdao.parse(c.line);
        EXPECT_EQ(cdrdao.lineKind(), c.kind);
        EXPECT_EQ(cdrdao.mbWritten(), c.written);
        EXPECT_EQ(cdrdao.mbTotal(), c.total);
        EXPECT_EQ(cdrdao.bufferPercent(), c.buffer);
        EXPECT_EQ(medium.dataTrack, c.dataTrack);
        EXPECT_EQ(cdrdao.errorText().str(), c.error);
    }
}

TEST_F(CdrdaoParserTest, PercentWrittenStaysWithinItsRange) {
    struct Case {
        const char* line;
        // 350 * 100 / 700 gives 50. A total of 0 counts as complete instead of being divided by,
        // too large a count is held at 100 and a negative one at 0. The third case would overflow
        // a 32-bit int if it were multiplied by 100 without a wider type.
        int percent;
    } cases[] = {
        {"Wrote 350 of 700 MB (Buffer 97%).", 50},
        {"Wrote 0 of 0 MB (Buffer 100%).", 100},
        {"Wrote 2147483647 of 2 MB (Buffer 100%).", 100},
        {"Wrote -5 of 700 MB (Buffer 100%).", 0},
    };
    for (const Case& c : cases) {
        // A new parser for each case keeps the numbers of the previous line out of the result.
        // Null stands for no medium information, which progress lines do not need.
        Cdrdao cdrdao(nullptr, *config);
        cdrdao.parse(c.line);
        EXPECT_EQ(cdrdao.percentWritten(), c.percent) << c.line;
    }
}

// The arguments with the configuration's writers "0,0,0" (source) and "0,1,0" (target).
class CdrdaoArgsTest : public DriverFixture {
  protected:
    // Changes the shared configuration before building the list, and the changes stay for later
    // calls in the same test. With a null cdrdaoArgs the item is left as it is, which lets the
    // first call see the built-in options.
    std::string args(const CdrdaoCopy& copy, const char* cdrdaoArgs, int defaultSpeed = 0) {
        config->writers[1].writer = "0,1,0";
        config->writersFound = 2;
        if (cdrdaoArgs) setItem("cdrdaoArgs", cdrdaoArgs);
        setItem("defaultSpeed", std::to_string(defaultSpeed).c_str());
        std::string joined;
        // The words are joined with single spaces, so one comparison covers both their order and
        // their number.
        for (const String& arg : cdrdaoCopyArgs(copy, *config))
            joined += (joined.empty() ? "" : " ") + arg.str();
        return joined;
    }
    // Gives the item its configured text and then activates it, so that the code under test, which
    // reads the configuration, meets the new value.
    void setItem(const char* name, const char* value) {
        ConfigItem& item = config->requireItem(name);
        item.setConfiguredFromText(value);
        item.activate();
    }
};

TEST_F(CdrdaoArgsTest, TheWordsOfTheCopyInOrder) {
    CdrdaoCopy copy;
    copy.sourceWriter = 0;
    copy.targetWriter = 1;
    EXPECT_EQ(args(copy, nullptr),
              "copy -n --on-the-fly --source-driver generic-mmc-raw --driver generic-mmc --speed 0 "
              "-v 2 --source-device 0,0,0 --device 0,1,0");
    // The first ${ID} names the target writer's index; a later one stays.
    EXPECT_EQ(args(copy, "--driver generic-mmc:${ID} --buffers ${ID}", 24),
              "copy -n --driver generic-mmc:1 --buffers ${ID} --speed 24 -v 2 --source-device "
              "0,0,0 --device 0,1,0");
    // A speed in the order wins over the default: 8 is used although the default is 24. With no
    // speed in the order, the call above fell back to 24.
    copy.speed = 8;
    copy.laserOff = true;
    EXPECT_EQ(args(copy, "--on-the-fly", 24),
              "copy -n --on-the-fly --simulate --speed 8 -v 2 --source-device 0,0,0 --device "
              "0,1,0");
    copy.laserOff = false;
    // Switching the laser off in the configuration gives --simulate too, even though the order no
    // longer asks for it.
    config->laser = false;
    EXPECT_EQ(args(copy, "", 24),
              "copy -n --simulate --speed 8 -v 2 --source-device 0,0,0 --device 0,1,0");
}

// Copies between the virtual drives "m" (writer 1, the master) and "w" (writer 0, a blank).
class CdrdaoRunTest : public CdrdaoArgsTest {
  protected:
    // The base set-up comes first because the lines after it use the configuration and the
    // temporary tree. The writers are then renamed from bus addresses to the names of the virtual
    // drives.
    void SetUp() override {
        CdrdaoArgsTest::SetUp();
        setItem("cdrdaoSimulationPath", VZ_BIN_DIR "/cdrdao-dummy");
        config->writers[0].writer = "w";
        config->writers[1].writer = "m";
        config->writersFound = 2;
        createDrive("", "CD-R");
        sim::SimDir dir(tree.sub("sim"));
        sim::DriveConfig master = sim::DriveConfig::defaults("m", sim::DriveKind::CdRw);
        // The master gets a bus address of its own, so the two drives do not share one.
        master.bus = sim::BusAddress{0, 1, 0};
        dir.create(master);
        sim::Drive m(dir, "m");
        // The size of 3 MB is what the progress test later expects as "3 of 3".
        m.insertImage("CD-R", makeImage("master.img", 3 * 1024 * 1024), false);
        m.save();
    }

    // The roles are the reverse of those in the argument test: writer 1 is read and writer 0 is
    // written.
    CdrdaoCopy copy() const {
        CdrdaoCopy c;
        c.sourceWriter = 1;
        c.targetWriter = 0;
        return c;
    }
    RecordedEvents events;
};

TEST_F(CdrdaoRunTest, ACopyWritesTheMastersTrackAndShowsItsProgressInBothSlots) {
    // Slots outlive a single run, so the source's value is cleared first; the 100 checked below
    // can then only come from this copy.
    WriterSlot::at(1).secondPercent = 0;
    run_cdrdaoCopy(copy(), events, "", *config);
    EXPECT_EQ(events.hintsStartingWith("Track 01: ").back(), "Track 01: 3 of 3");
    // The slot ends in the writing state: unlike a cdrecord write, a copy does not move it on to
    // fixating.
    EXPECT_EQ(WriterSlot::at(0).state.load(), SlotState::kWriting);
    EXPECT_EQ(WriterSlot::at(0).secondPercent.load(), 100);
    EXPECT_EQ(WriterSlot::at(0).percent.load(), 100);
    EXPECT_EQ(WriterSlot::at(1).secondPercent.load(), 100);
    EXPECT_TRUE(WriterSlot::at(0).medium.dataTrack);
    // The tool's own output is passed on as event lines with the prefix "CDRECORD ", although here
    // the tool is cdrdao.
    bool toolLine = false;
    for (const std::string& line : events.lines)
        toolLine = toolLine || line == "CDRECORD Writing finished successfully.";
    EXPECT_TRUE(toolLine);
    sim::Medium written = mediumInDrive();
    ASSERT_EQ(written.tracks.size(), 1u);
    EXPECT_FALSE(written.blank());
}

TEST_F(CdrdaoRunTest, InjectedFaultsEndTheCopyWithTheirTexts) {
    struct Case {
        const char* fault;
        const char* error;
    } cases[] = {
        {"write-error 1", "write error"},
        {"pca", "power calibration area error"},
        {"small-medium 100", "Please use option '--overburn' to start writing anyway."},
    };
    // The cases share one target drive. That works because each fault is used up by its own run
    // and the disc is still blank afterwards, which the checks in the loop confirm before the next
    // fault is injected.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        injectFault(c.fault);
        EXPECT_EQ(messageOf([&] { run_cdrdaoCopy(copy(), events, "", *config); }), c.error);
        EXPECT_EQ(driveFault(), "") << "the fault was taken";
        EXPECT_TRUE(mediumInDrive().blank()) << "nothing was recorded";
    }
    // A master that is not there.
    config->writers[1].writer = "nowhere";
    EXPECT_EQ(messageOf([&] { run_cdrdaoCopy(copy(), events, "", *config); }),
              "Unable to open SCSI device nowhere: No such file or directory.");
    // Any failing status fails the copy, also one without an error line.
    const std::string failing = tree.sub("cdrdao.sh");
    // The script ignores its arguments, so the missing master set above does not matter. It prints
    // one valid progress line and exits with 2; with no ERROR line to quote, the copy must fail
    // with the general text.
    writeText(failing, "#!/bin/sh\necho 'Wrote 1 of 3 MB (Buffer 100%).'\nexit 2\n", 0755);
    setItem("cdrdaoSimulationPath", failing.c_str());
    EXPECT_EQ(messageOf([&] { run_cdrdaoCopy(copy(), events, "", *config); }), "cdrdao failed");
}

}  // namespace
