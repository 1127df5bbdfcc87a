// The DVD drivers: growisofs' argument list and its lines, dvd+rw-mediainfo's report and
// dvd+rw-format's progress as tables of recorded lines, and runs against the simulation
// kit's dummies and against scripts that stand in for a misbehaving growisofs.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/DVDplusRWTools.h"
#include "drivers/Growisofs.h"
#include "simulation/SimDrive.h"
#include "tests/drivers/DriverTestSupport.h"

using namespace drivertest;

namespace {

// Turns the drivers' String words into std::string, so an argument list can be compared with a
// plain brace list in one EXPECT_EQ, where order and length count as much as the words.
std::vector<std::string> strings(const std::vector<String>& words) {
    std::vector<std::string> out;
    for (const String& w : words) out.push_back(w.str());
    return out;
}

// ---------------------------------------------------------------------------------------
// Arguments

struct ArgsCase {
    const char* name;
    GrowisofsWrite::Mode mode;
    // 1 stands for a blank medium and 0 for a written one. In data mode this decides between -Z
    // and -M, unless blankTOC or format is set.
    int blankState;  // of the medium in the writer
    const char* mediumType;
    bool blankTOC, format, laserOff;
    int speed;
    // With speed 0 the list holds no -speed word. Image and copy modes leave the mkisofs arguments
    // out, because nothing is built from a directory there.
    std::vector<std::string> expected;  // the mkisofs arguments are "-R ."
};

class GrowisofsArgsTest : public DriverFixture {};

// The table pins how mode, medium and flags combine. A blank medium, blankTOC, format, an image or
// a copy gives -Z, and only data for a written medium gives -M. The word after luke= grows with
// the case: tty is added for blankTOC or format, 4gms for a double layer medium.
TEST_F(GrowisofsArgsTest, TheListInItsOrder) {
    const std::vector<ArgsCase> cases = {
        {"blank DVD+R gets -Z",
         GrowisofsWrite::Mode::kData,
         1,
         "DVD+R",
         false,
         false,
         false,
         0,
         {"-Z", "/dev/scd0", "-use-the-force-luke=notray", "-R", "."}},
        {"a written DVD+R is appended to",
         GrowisofsWrite::Mode::kData,
         0,
         "DVD+R",
         false,
         false,
         false,
         8,
         {"-M", "/dev/scd0", "-use-the-force-luke=notray", "-speed=8", "-R", "."}},
        {"blank-TOC starts anew",
         GrowisofsWrite::Mode::kData,
         0,
         "DVD+RW",
         true,
         false,
         false,
         0,
         {"-Z", "/dev/scd0", "-use-the-force-luke=notray,tty", "-R", "."}},
        {"format starts anew, laser off",
         GrowisofsWrite::Mode::kData,
         0,
         "DVD+RW",
         false,
         true,
         true,
         0,
         {"-Z", "/dev/scd0", "-use-the-force-luke=notray,tty", "-dry-run", "-R", "."}},
        {"double layer",
         GrowisofsWrite::Mode::kData,
         1,
         "DVD+R_DL",
         false,
         false,
         false,
         0,
         {"-Z", "/dev/scd0", "-use-the-force-luke=notray,4gms", "-R", "."}},
        {"an image on a written disc",
         GrowisofsWrite::Mode::kImage,
         0,
         "DVD-R",
         false,
         false,
         false,
         0,
         {"-Z", "/dev/scd0=/tmp/x.iso", "-use-the-force-luke=notray"}},
        {"a copy",
         GrowisofsWrite::Mode::kCopy,
         1,
         "DVD+R",
         false,
         false,
         false,
         4,
         {"-Z", "/dev/scd0=/dev/scd1", "-use-the-force-luke=notray", "-speed=4"}},
    };
    for (const ArgsCase& c : cases) {
        // Names the case in a failure message, since the cases share the same EXPECT line.
        SCOPED_TRACE(c.name);
        GrowisofsWrite w;
        w.mode = c.mode;
        // Image, source device, directory and mkisofs arguments are filled in whatever the mode
        // is. The expected lists therefore also show which of them a mode ignores: the image case
        // must not pick up /dev/scd1 or "-R .".
        w.imageFile = "/tmp/x.iso";
        w.sourceRawDevice = "/dev/scd1";
        w.dataDirectory = String(sub("data"));
        w.mkisofsArgs = {String("-R"), String(".")};
        w.blankTOC = c.blankTOC;
        w.format = c.format;
        w.laserOff = c.laserOff;
        w.speed = c.speed;
        // The slot outlives a single round of the loop, so both medium values are set anew for
        // each case. Otherwise a case would inherit the blank state or the double layer type of
        // the one before it.
        slot().medium.blankState = c.blankState;
        slot().medium.setMediumType(c.mediumType);
        EXPECT_EQ(strings(growisofsArgs(w, config().writers[0], slot().medium, config())),
                  c.expected);
    }
}

// Covers the words that come from the configuration and the directory rather than from the
// request's flags. The dry run is asked for by laser = false here while w.laserOff is left alone,
// and -dvd-video needs both dvdVideo and a video folder in the tree, which may be spelled in lower
// case.
TEST_F(GrowisofsArgsTest, ConfigurationAndTreeDecideTheOptionalArguments) {
    GrowisofsWrite w;
    w.dataDirectory = String(makeTree("video", {{"video_ts/VTS_01_0.VOB", "v"}}));
    w.dvdVideo = true;
    slot().medium.blankState = 1;
    config().laser = false;
    setActive("overburnSupport", Boolean(true));
    EXPECT_EQ(strings(growisofsArgs(w, config().writers[0], slot().medium, config())),
              (std::vector<std::string>{"-Z", "/dev/scd0", "-use-the-force-luke=notray", "-dry-run",
                                        "-overburn", "-dvd-video"}));
    // Without a video folder the option asks for nothing.
    w.dataDirectory = String(makeTree("plain", {{"a.txt", "a"}}));
    // Both settings go back, so the second list shows that -dry-run and -overburn vanish with
    // them. dvdVideo stays true, which leaves the missing folder as the only reason for -dvd-video
    // to be absent.
    config().laser = true;
    setActive("overburnSupport", Boolean(false));
    EXPECT_EQ(strings(growisofsArgs(w, config().writers[0], slot().medium, config())),
              (std::vector<std::string>{"-Z", "/dev/scd0", "-use-the-force-luke=notray"}));
}

// Mode "all" uses /dev/zero as its source and ignores the directory "/e", while "fast" writes that
// directory with -Z. The true in the second call yields -dry-run, and its speed of 0 yields no
// -speed word.
TEST_F(GrowisofsArgsTest, BlankingAllWritesZerosOtherModesTheEmptyTree) {
    EXPECT_EQ(
        strings(growisofsBlankArgs("all", config().writers[0], "/e", false, 4, config())),
        (std::vector<std::string>{"-Z", "/dev/scd0=/dev/zero", "-use-the-force-luke", "-speed=4"}));
    EXPECT_EQ(
        strings(growisofsBlankArgs("fast", config().writers[0], "/e", true, 0, config())),
        (std::vector<std::string>{"-Z", "/dev/scd0", "/e", "-use-the-force-luke", "-dry-run"}));
}

// ---------------------------------------------------------------------------------------
// Lines

TEST(GrowisofsLineTest, RecordedLinesGiveTheirFacts) {
    // The flags are independent of the error text: a line may carry an error and set no flag, as
    // "no media mounted" does, or set a flag without being an error, as the tray and lead-out
    // lines do.
    struct Case {
        const char* line;
        bool unableToOpen, aborting, useZ, reload, leadOut;
        // The text after the marker ":-( ", ":-[ " or "FATAL: ", with the rest of the line kept as
        // it is, including the lone "]" in the WRITE line. It is nullopt for a line without such a
        // marker.
        std::optional<std::string> error;
    };
    // Near misses sit next to the hits. "exiting..." does not count as aborting, a FATAL line
    // without the -Z advice leaves useZ false, and closing the session counts as lead-out while
    // closing the track does not.
    const std::vector<Case> cases = {
        {":-( unable to open64(\"/dev/scd0\",O_RDONLY): No such file or directory", true, false,
         false, false, false,
         "unable to open64(\"/dev/scd0\",O_RDONLY): No such file or directory"},
        {":-( /dev/scd0: no media mounted, exiting...", false, false, false, false, false,
         "/dev/scd0: no media mounted, exiting..."},
        {":-( write failed, aborting...", false, true, false, false, false,
         "write failed, aborting..."},
        {":-[ WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error", false, false,
         false, false, false,
         "WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error"},
        {"FATAL: /dev/scd0 carries no previous session, you most likely want to use -Z option.",
         false, false, true, false, false,
         "/dev/scd0 carries no previous session, you most likely want to use -Z option."},
        {"FATAL: /dev/scd0 already carries isofs!", false, false, false, false, false,
         "/dev/scd0 already carries isofs!"},
        {"/dev/scd0: reloading tray", false, false, false, true, false, std::nullopt},
        {"/dev/scd0: writing lead-out", false, false, false, false, true, std::nullopt},
        {"/dev/scd0: closing session", false, false, false, false, true, std::nullopt},
        {"/dev/scd0: closing track", false, false, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        GrowisofsLine f = parseGrowisofsLine(c.line);
        EXPECT_EQ(f.unableToOpen, c.unableToOpen);
        EXPECT_EQ(f.aborting, c.aborting);
        EXPECT_EQ(f.useZ, c.useZ);
        EXPECT_EQ(f.reloadingTray, c.reload);
        EXPECT_EQ(f.leadOut, c.leadOut);
        // An ASSERT, because the comparison below dereferences both optionals. A mismatch has to
        // end the test before that.
        ASSERT_EQ(f.error.has_value(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(f.error->str(), *c.error);
        }
    }
}

// One line can match several patterns, so the test also checks what must stay unset. The 0.7% in a
// growisofs progress line must not be taken for a mkisofs percentage.
TEST(GrowisofsLineTest, ProgressAddressesAndMkisofsCounts) {
    GrowisofsLine p = parseGrowisofsLine(
        "  31424512/4481155072 ( 0.7%) @16.0x, remaining 9:29 RBU 100.0% UBU  99.2%");
    ASSERT_TRUE(p.bytes);
    EXPECT_EQ(p.bytes->first, 31424512);
    // The total of a DVD exceeds 32 bits, hence the LL constants and a wide type for the byte
    // pair.
    EXPECT_EQ(p.bytes->second, 4481155072LL);
    EXPECT_FALSE(p.mkisofs.kbytes);
    EXPECT_FALSE(p.mkisofs.percent);
    // 31424512 of 4481155072 bytes is about 0.7 percent, and the whole number drops the fraction.
    EXPECT_EQ(bytesPercent(31424512, 4481155072LL), 0);
    EXPECT_EQ(bytesPercent(4481155072LL / 2, 4481155072LL), 50);
    EXPECT_EQ(bytesPercent(5, 1000), 0) << "a total below 1 KB divides by nothing";
    EXPECT_FALSE(parseGrowisofsLine("0/0 ( 0.0%)").bytes) << "no total";

    // The two numbers after -C are found inside the quoted command that growisofs echoes. The
    // second one, 2304, is the block address where the new session begins.
    GrowisofsLine c = parseGrowisofsLine(
        "Executing 'genisoimage -C 16,2304 -M /dev/scd0 -R . | builtin_dd of=/dev/scd0'");
    ASSERT_TRUE(c.sessionAddresses);
    EXPECT_EQ(c.sessionAddresses->first, 16);
    EXPECT_EQ(c.sessionAddresses->second, 2304);

    GrowisofsLine e = parseGrowisofsLine("1234 extents written (2 MB)");
    EXPECT_EQ(e.mkisofs.extentsWritten, 1234);
    // The kilobytes are worked out from the extents at 2 KB each, 1234 * 2 = 2468, and not from
    // the rounded "2 MB" in the line.
    EXPECT_EQ(e.mkisofs.kbytes, 2468);
    EXPECT_EQ(parseGrowisofsLine(" 26.75% done, estimate finish").mkisofs.percent, 26.75);
}

// The first value after construction or reset() becomes the zero point, and later ones are
// stretched over what is left. With 1.5 first, 50.75 gives (50.75 - 1.5) * 100 / 98.5 = 50.
TEST(PercentScaleTest, ScaledFromTheFirstPercentage) {
    PercentScale scale;
    EXPECT_EQ(scale.next(1.5), 0);
    EXPECT_NEAR(scale.next(50.75), 50, 0.01);
    EXPECT_EQ(scale.next(100), 100);
    scale.reset();
    // A first value of 100 leaves a span of 100 - 100 = 0 to divide by, so it needs its own rule.
    EXPECT_EQ(scale.next(100), 0);
    EXPECT_EQ(scale.next(40), 40) << "a first value of 100 leaves the rest as they are";
    // Values a line cannot mean stay within 0 .. 100.
    PercentScale odd;
    // With 10 as the zero point, a later 0 works out to about -11 and is raised to 0, just as the
    // huge value is cut to 100.
    odd.next(10);
    EXPECT_EQ(odd.next(1e300), 100);
    EXPECT_EQ(odd.next(0), 0);
}

class GrowisofsOutputTest : public DriverFixture {};

// Feeds one appended session through GrowisofsOutput and checks the three places it reports to:
// the writer's slot, the slot of the source drive and the client's hints. The expected numbers all
// follow from 100000 blocks in total, a session start at 2048 and 1000 extents written.
TEST_F(GrowisofsOutputTest, AnAppendedSessionAsTheSlotAndTheClientSeeIt) {
    WriterSlot& source = WriterSlot::at(1);
    slot().medium.blocksTotal = 100000;
    GrowisofsOutput output(events_, slot(), "/dev/scd0", true, &source);
    for (const char* line :
         {"Executing 'mkisofs -C 16,2048 -M /dev/scd0 -R . | builtin_dd of=/dev/scd0'",
          " 10.00% done, estimate finish", " 55.00% done, estimate finish",
          "1000 extents written (2 MB)", "/dev/scd0: closing session"})
        output.line(line);
    output.end();
    // What lies before the new session's start address is in use, so the current capacity is
    // 100000 - 2048 = 97952 blocks.
    EXPECT_EQ(slot().medium.blocksCurrent, 100000 - 2048);
    EXPECT_EQ(slot().medium.kbWritten, 2000);
    // The 1000 extents come off the total of 100000, not off the 97952 blocks left for this
    // session.
    EXPECT_EQ(slot().medium.blocksRemaining, 99000);
    EXPECT_EQ(slot().state, SlotState::kFixating);
    EXPECT_EQ(slot().secondPercent, 0) << "the lead-out starts its own progress";
    EXPECT_EQ(source.secondPercent, 50) << "(55 - 10) * 100 / 90";
    // The order matters as well as the texts. The extents line sends the final 100 before the
    // KByte hint, and capacity comes last, in KB: total 2 * 100000, current 2 * 97952, remaining 2
    // * 99000.
    EXPECT_EQ(events_.hints, (std::vector<std::string>{
                                 "percentDone 0.000000", "percentDone 50.000000", "percentDone 100",
                                 "KByte 2000", "fixating", "capacity 200000 195904 198000"}));
    EXPECT_TRUE(events_.hasLine("MKISOFS /dev/scd0: closing session"));
    EXPECT_TRUE(output.leadOut());
    EXPECT_FALSE(output.lastError());
    // Slot 1 is reached through a static accessor and outlives this test, so its progress is put
    // back for whatever runs next.
    source.secondPercent = 0;
}

// Each line goes to two outputs that differ only in the fourth constructor argument. With true, a
// line that cannot lead to success raises at once; with false, the same line is merely remembered.
TEST_F(GrowisofsOutputTest, ImmediateFailuresAndTheRememberedError) {
    struct Case {
        const char* line;
        std::string message;
    };
    // An unopenable device gets a message of its own, while the aborting and -Z lines are raised
    // whole, marker included. The last line has an error marker but neither of these signs, so it
    // waits for the exit status.
    for (const Case& c : {Case{":-( unable to open64(\"/dev/scd0\",O_RDONLY): No such device",
                               "unable to open /dev/scd0"},
                          Case{":-( media is not appendable, aborting...",
                               ":-( media is not appendable, aborting..."},
                          Case{"FATAL: you most likely want to use -Z option.",
                               "FATAL: you most likely want to use -Z option."},
                          Case{":-( write failed: No space left on device", "<no exception>"}}) {
        SCOPED_TRACE(c.line);
        GrowisofsOutput output(events_, slot(), "/dev/scd0", true);
        EXPECT_EQ(messageOf([&] { output.line(c.line); }), c.message);
        // A blank only shows the line, and keeps its error text for a failed end.
        GrowisofsOutput blank(events_, slot(), "/dev/scd0", false);
        EXPECT_EQ(messageOf([&] { blank.line(c.line); }), "<no exception>");
        ASSERT_TRUE(blank.lastError());
        // This holds even when line() has just thrown, so the error must be stored before the
        // exception is raised.
        ASSERT_TRUE(output.lastError());
        // Both outputs have to remember the same text, whichever way they treat the line.
        EXPECT_EQ(blank.lastError()->str(), output.lastError()->str());
    }
}

TEST(MediaInfoParserTest, RecordedReports) {
    // blocksTotal comes from the Free Blocks line and trackSize from the Track Size line, each 0
    // when the report has none. A blankState of -1 means that the report said nothing about it.
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        const char* type;
        int blankState;
        int blocksTotal;
        int trackSize;
    };
    // The expected types are the program's own short names, so "DVD-RW Sequential" becomes DVD-RW
    // and "DVD+R Double Layer" becomes DVD+R_DL. In the third case the first track state wins,
    // while the free blocks still end at 77 after an initial 0. The DVD+RW case shows that a blank
    // disc status is enough without a track state.
    const std::vector<Case> cases = {
        {"an empty DVD+R",
         {" Mounted Media:         1Bh, DVD+R", " Disc status:           blank",
          " Track State:           blank", " Free Blocks:           2295104*2KB",
          " Track Size:            2295104*2KB"},
         "DVD+R",
         1,
         2295104,
         2295104},
        {"a DVD-RW in sequential mode",
         {" Mounted Media:         14h, DVD-RW Sequential", " Disc status:           appendable",
          " Track State:           invisible incremental", " Free Blocks:           100*2KB"},
         "DVD-RW",
         0,
         100,
         0},
        {"only the first track state counts",
         {" Mounted Media:         2Bh, DVD+R Double Layer", " Disc status:           complete",
          " Track State:           complete", " Track State:           blank",
          " Free Blocks:           0*2KB", " Free Blocks:           77*2KB"},
         "DVD+R_DL",
         0,
         77,
         0},
        {"a DVD+RW and a DVD-RAM line: the first rule that matches",
         {" Mounted Media:         1Ah, DVD+RW", " Disc status:           blank"},
         "DVD+RW",
         1,
         0,
         0},
        {"a CD keeps the rest of its medium information",
         {" Mounted Media:         9h, CD-R", ":-( non-DVD media mounted, exiting..."},
         "CD-R",
         -1,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediumInfo medium;
        medium.reset();
        // A type that none of the reports names, so a report whose Mounted Media line was not
        // understood shows up as DVD-ROM instead of passing by chance.
        medium.setMediumType("DVD-ROM");
        MediaInfoParser parser(medium);
        for (const char* line : c.lines) parser.line(line);
        parser.finish();
        EXPECT_EQ(medium.mediumType().str(), c.type);
        EXPECT_EQ(medium.blankState, c.blankState);
        EXPECT_EQ(medium.blocksTotal, c.blocksTotal);
        EXPECT_EQ(medium.trackSize, c.trackSize);
    }
}

TEST(FormatLineTest, ProgressLines) {
    EXPECT_EQ(parseFormatLine("* formatting 42.5%"), 42.5);
    // 0.0 is a real reading and must arrive as a value, distinct from the empty result of a line
    // without progress.
    EXPECT_EQ(parseFormatLine("* formatting 0.0%"), 0.0);
    EXPECT_FALSE(parseFormatLine("* 4.7GB DVD+RW media detected."));
}

// ---------------------------------------------------------------------------------------
// Runs

class DVDRunTest : public DriverFixture {
  public:
    void SetUp() override {
        DriverFixture::SetUp();
        config().writers[0].description = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW";
        // The drive starts out empty, and each test inserts the medium it needs.
        kit("simdrive", {"create", "dvd", "--kind", "dvd", "--feed", "none"});
    }
    void insert(const char* type) { kit("simdrive", {"insert", "dvd", type}); }
    // Opens the virtual drive anew on each call, so a test sees the state that the tools, which
    // run as separate programs, have stored.
    sim::Medium medium() {
        sim::Drive d(sim::SimDir(sub("sim")), "dvd");
        return d.medium();
    }
    // Created on first use and then kept, so limits set through setLimits() hold for the later
    // runs of the same test. The driver reports into events_ itself, which is why a test may clear
    // its record by assigning a new RecordingEvents.
    GrowisofsDriver& driver() {
        if (!driver_) driver_ = std::make_unique<GrowisofsDriver>(events_, 0, config());
        return *driver_;
    }
    void mediainfo() { DVDplusRWTools(events_, 0, config()).run_DVDplusRW_mediainfo(); }
    // Leaves mode at its default, the data mode, so the slot's blank state decides between -Z and
    // -M.
    GrowisofsWrite dataWrite(const std::string& tree) {
        GrowisofsWrite w;
        w.dataDirectory = String(tree);
        w.mkisofsArgs = {String("-R"), String("-gui"), String(".")};
        return w;
    }
    // A DVD+RW holding one written session with one file.
    void insertWrittenRewritable(const char* name) {
        insert("DVD+RW");
        GrowisofsWrite w;
        w.mode = GrowisofsWrite::Mode::kImage;
        w.imageFile = String(makeIso(makeTree(name, {{std::string(name) + ".txt", name}}), name));
        // No mediainfo run precedes this write, so the blank state is set by hand.
        slot().medium.blankState = 1;
        driver().growisofs(w);
        // A failing ASSERT in a helper leaves only the helper; the calling test goes on.
        ASSERT_EQ(medium().sessions(), 1);
    }
    // growisofs replaced by a script that prints body's lines.
    void scriptedGrowisofs(const std::string& body) {
        // The path is set in the active configuration and takes effect even for a driver that
        // already exists. Each call writes the same file, so the latest body counts.
        setActive("growisofsSimulationPath", String(script(sub("growisofs.sh"), body)));
    }
    std::unique_ptr<GrowisofsDriver> driver_;
};

TEST_F(DVDRunTest, DataSessionsWithZThenMFindTheDriveWithoutAnInheritedSimdir) {
    // The tools get the simulation directory from the configuration, not from the
    // service's own environment.
    insert("DVD+R");
    setenv("SIMDIR", "/nonexistent", 1);
    mediainfo();
    EXPECT_EQ(slot().medium.mediumType().str(), "DVD+R");
    EXPECT_EQ(slot().medium.blankState, 1);
    EXPECT_EQ(slot().medium.blocksTotal, 2295104);

    driver().growisofs(dataWrite(makeTree("one", {{"one.txt", "one\n"}})));
    EXPECT_TRUE(events_.hasHint("growisofs started"));
    EXPECT_TRUE(events_.hasHint("fixating"));
    EXPECT_EQ(slot().state, SlotState::kFixating);
    EXPECT_EQ(medium().sessions(), 1);

    // Forgets the first reading, so the blank state of 0 below can only come from the second
    // report. That 0 is what makes the next write append.
    slot().medium.reset();
    mediainfo();
    EXPECT_EQ(slot().medium.blankState, 0);
    // Drops the first session's hints, so that hints.back() belongs to the second run.
    events_ = RecordingEvents();
    driver().growisofs(dataWrite(makeTree("two", {{"two.txt", "two\n"}})));
    EXPECT_EQ(medium().sessions(), 2);
    // The second session starts after the first: the capacity hint shows what is in use.
    const std::string capacity = events_.hints.back();
    EXPECT_EQ(capacity.rfind("capacity ", 0), 0u) << capacity;
    // Compares the first number, the total, with the second, the current capacity. Position 9 is
    // the first character after "capacity ", and the blanks after it bound the numbers: "capacity
    // 200000 195904 198000" would give "200000" and "195904". Equal numbers would mean that the
    // first session was not counted.
    EXPECT_NE(
        capacity.substr(9, capacity.find(' ', 9) - 9),
        capacity.substr(capacity.find(' ', 9) + 1, capacity.rfind(' ') - capacity.find(' ', 9) - 1))
        << capacity;
    unsetenv("SIMDIR");
}

TEST_F(DVDRunTest, AppendingToABlankDiscGivesTheZAdvice) {
    insert("DVD+R");
    slot().medium.blankState = 0;  // the medium check was wrong about it
    try {
        // The wrong blank state makes the driver append with -M, which growisofs refuses on a
        // blank disc.
        driver().growisofs(dataWrite(makeTree("d", {{"d.txt", "d"}})));
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(e.getMessage().str().find("you most likely want to use -Z option"),
                  std::string::npos)
            << e.getMessage().str();
        // The marker is still there because this line is raised the moment it is read. Errors
        // reported after a failed end lose it and stand in brackets instead.
        EXPECT_EQ(e.getMessage().str().rfind("FATAL: ", 0), 0u) << e.getMessage().str();
    }
}

TEST_F(DVDRunTest, InjectedFaultsEndWithGrowisofsText) {
    // 3 MB are 1536 blocks of 2 KB, well above the 100 blocks that the small-medium case leaves
    // free.
    const std::string iso =
        makeIso(makeTree("big", {{"big.bin", std::string(3 << 20, 'b')}}), "BIG");
    struct Case {
        const char* fault;
        // Empty when the fault is injected without a number; the kit call below then leaves the
        // argument out.
        const char* number;
        const char* message;
    };
    for (const Case& c :
         {Case{"write-error", "1", "growisofs [write failed: Input/output error]"},
          Case{"ioctl", "", "unable to open /dev/scd0"},
          Case{"small-medium", "100", "growisofs [/dev/scd0: 100 blocks are free, "}}) {
        SCOPED_TRACE(c.fault);
        insert("DVD+R");
        if (*c.number)
            kit("simdrive", {"fault", "dvd", c.fault, c.number});
        else
            kit("simdrive", {"fault", "dvd", c.fault});
        GrowisofsWrite w;
        w.mode = GrowisofsWrite::Mode::kImage;
        w.imageFile = String(iso);
        slot().medium.blankState = 1;
        // Only the start is compared, because the small-medium text goes on with details that the
        // case does not fix.
        EXPECT_EQ(messageOf([&] { driver().growisofs(w); }).rfind(c.message, 0), 0u);
        EXPECT_EQ(medium().sessions(), 0);
        // Takes the disc out again, so the next case starts with a fresh blank.
        kit("simdrive", {"remove", "dvd"});
    }
}

// A status other than 0 fails the run, with the last error text in brackets if a line gave one.
// Silence is a timeout while data is being written, but after the lead-out has begun it ends the
// run as a success.
TEST_F(DVDRunTest, TheResultRulesAndTheSilenceLimits) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"status 5 without an error line", "echo '1024/2048 (50%)'\nexit 5\n", "growisofs failed"},
        {"status 133 with an error line", "echo ':-( write failed: Input/output error'\nexit 133\n",
         "growisofs [write failed: Input/output error]"},
        {"status 1 without an error line", "exit 1\n", "growisofs failed"},
        {"status 1 with an error line", "echo ':-( no space'\nexit 1\n", "growisofs [no space]"},
        {"an aborting line", "echo ':-( write failed, aborting...'\nsleep 5\n",
         ":-( write failed, aborting..."},
        {"silent while writing", "echo '1024/2048 (50%)'\nsleep 5\n", "growisofs timeout"},
        {"silent after the lead-out", "echo '/dev/scd0: writing lead-out'\nsleep 5\n",
         "<no exception>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedGrowisofs(c.body);
        // One limit is for silence while writing and one for silence after the lead-out. Both are
        // short enough for the scripts' sleep 5 to outlast them.
        driver().setLimits({1, 1});
        GrowisofsWrite w;
        w.mode = GrowisofsWrite::Mode::kImage;
        w.imageFile = "/tmp/x.iso";
        EXPECT_EQ(messageOf([&] { driver().growisofs(w); }), c.message);
    }
    // The events are not cleared between the cases, so this looks at the whole loop: 1024 of 2048
    // bytes is 50 percent.
    EXPECT_TRUE(events_.hasHint("percentDone 50.000000"));
}

// What a write that ends early leaves in the medium information, which the history and
// the capacity hint read: the blocks growisofs reported written, never the whole medium.
TEST_F(DVDRunTest, AFailedWriteCountsOnlyTheReportedBlocks) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
        // In blocks of 2 KB: the 1048576 bytes reported by oneMB are 1048576 / 2048 = 512 blocks.
        int written;  // blocks current - blocks remaining afterwards
    };
    const std::string oneMB = "echo '1048576/3145728 (33.3%)'\n";
    const std::vector<Case> cases = {
        {"an error before any progress", "echo ':-( /dev/scd0: 9 blocks are free'\nexit 156\n",
         "growisofs [/dev/scd0: 9 blocks are free]", 0},
        {"a failing status without any line", "exit 2\n", "growisofs failed", 0},
        {"a write error after a megabyte",
         oneMB + "echo ':-( write failed: Input/output error'\nexit 133\n",
         "growisofs [write failed: Input/output error]", 512},
        {"an aborting line after a megabyte",
         oneMB + "echo ':-( write failed, aborting...'\nsleep 5\n", ":-( write failed, aborting...",
         512},
        {"silent after a megabyte", oneMB + "sleep 5\n", "growisofs timeout", 512},
        {"an unopenable device", "echo ':-( unable to open64(\"/dev/scd0\",O_RDONLY)'\nexit 130\n",
         "unable to open /dev/scd0", 0},
        {"success", oneMB + "exit 0\n", "<no exception>", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scriptedGrowisofs(c.body);
        driver().setLimits({1, 1});
        // What the medium wait leaves before the write; the medium information tells
        // 1000 free blocks.
        slot().medium.blocksTotal = 1000;
        // Both counters start at 0. If a failing run set only the current value to 1000, the
        // difference would read as 1000 blocks written although nothing was.
        slot().medium.blocksCurrent = 0;
        slot().medium.blocksRemaining = 0;
        events_ = RecordingEvents();
        GrowisofsWrite w;
        w.mode = GrowisofsWrite::Mode::kImage;
        w.imageFile = "/tmp/x.iso";
        EXPECT_EQ(messageOf([&] { driver().growisofs(w); }), c.message);
        const MediumInfo& medium = slot().medium;
        // The run takes the current capacity from blocksTotal, also when it fails before any
        // progress.
        EXPECT_EQ(medium.blocksCurrent, 1000);
        EXPECT_EQ(medium.blocksCurrent - medium.blocksRemaining, c.written);
        // Not each ending sends a capacity hint last, so it is checked only where it is. After 512
        // written blocks it reads 2000 2000 976, the last being 2 * (1000 - 512).
        if (events_.hints.back().rfind("capacity ", 0) == 0) {
            EXPECT_EQ(events_.hints.back(),
                      "capacity 2000 2000 " + std::to_string(2 * (1000 - c.written)));
        }
    }
}

// The steps build on one disc: a written DVD+RW is blanked, then formatted, and the two failing
// formats that follow must leave the formatted mark in place.
TEST_F(DVDRunTest, BlankingAndFormatting) {
    insertWrittenRewritable("X");

    driver().run_cdrecordBlank("all", 0, false);
    EXPECT_EQ(slot().state, SlotState::kBlanking);
    EXPECT_TRUE(medium().blank());

    events_ = RecordingEvents();
    DVDplusRWTools(events_, 0, config()).run_DVDplusRW_format(true);
    EXPECT_TRUE(events_.hasHint("dvd-format started"));
    EXPECT_TRUE(events_.hasHint("percentDone 42.500000"));
    // The format tool's lines reach the client under the kind MKISOFS, as growisofs' lines do.
    EXPECT_TRUE(events_.hasLine("MKISOFS * formatting 42.5%"));
    EXPECT_TRUE(medium().formatted);

    // A format that falls silent.
    kit("simdrive", {"fault", "dvd", "slow-start", "3"});
    // A separate object, so the limit of 1 applies to this run alone; the delayed start of 3
    // outlasts it.
    DVDplusRWTools tools(events_, 0, config());
    tools.setLimits({1});
    EXPECT_EQ(messageOf([&] { tools.run_DVDplusRW_format(false); }),
              "run_DVDplusRW_format timeout");
    // A format failing half way fails with its error line; the medium stays as it was.
    kit("simdrive", {"fault", "dvd", "write-error"});
    // The error text has a bracket of its own after ACQ=00h, so the message holds two closing
    // brackets and only the last belongs to the driver's wrapping.
    EXPECT_EQ(messageOf([&] { DVDplusRWTools(events_, 0, config()).run_DVDplusRW_format(true); }),
              "dvd+rw-format [FORMAT UNIT failed with SK=3h/ASC=31h/ACQ=00h]: Input/output error]");
    EXPECT_TRUE(medium().formatted);
}

// growisofs ends a failed blank with a status other than 1 (133 for a write error): the
// blank fails with growisofs' error line and the medium keeps what it held.
TEST_F(DVDRunTest, AFailedBlankFailsWithItsErrorLine) {
    insertWrittenRewritable("KEPT");
    for (const char* mode : {"all", "fast"}) {
        SCOPED_TRACE(mode);
        // The fault is set again for each mode, so the second blank does not depend on what the
        // first one left behind.
        kit("simdrive", {"fault", "dvd", "write-error", "0"});
        EXPECT_EQ(messageOf([&] { driver().run_cdrecordBlank(mode, 0, false); }),
                  "growisofs [write failed: Input/output error]");
        EXPECT_EQ(medium().sessions(), 1);
    }
    scriptedGrowisofs("exit 5\n");
    // The same driver has just failed with a write error. The plain message shows that each run
    // starts without the error text of the one before.
    EXPECT_EQ(messageOf([&] { driver().run_cdrecordBlank("all", 0, false); }), "growisofs failed");
}

}  // namespace
