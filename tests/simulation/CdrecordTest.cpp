// cdrecord-dummy against the service's cdrecord rules: detection, inquiry, TOC, ATIP,
// msinfo, writing, multisession, blanking, tray and self-feed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/simulation/SimTestSupport.h"

using namespace sim;
using simtest::CdrecordFacts;
using simtest::contains;
using simtest::Result;
using simtest::startsWith;

namespace {

// Tests here create their own virtual drives with makeDrive, run the dummy as a separate program
// and then judge it from two sides: the printed output as CdrecordFacts reads it, and the stored
// state that medium(), driveConfig() and image() read back. A change to the dummy's wording can
// therefore break a test even when the disc contents are right.
class CdrecordTest : public simtest::SimFixture {
  protected:
    Result cdrecord(const std::vector<std::string>& args, const std::string& stdinPath = "") {
        return run("cdrecord-dummy", args, stdinPath);
    }
    CdrecordFacts facts(const Result& r) { return CdrecordFacts::parse(r.lines()); }

    // The service's write of an ISO image file.
    Result writeImage(const std::string& dev, const std::string& iso, bool multi) {
        // The expectations elsewhere depend on this exact option set. The padding makes a track 64
        // sectors longer than its image, and leaving out -multi closes the disc, so that no
        // further session can follow.
        std::vector<std::string> args = {"dev=" + dev, "gracetime=2"};
        if (multi) args.push_back("-multi");
        args.insert(args.end(), {"speed=8", "-v", "-data", "padsize=64s", iso});
        return cdrecord(args);
    }
    // Length of a file in 2048-byte sectors, rounded up: 2048 bytes give 1, 2049 bytes give 2.
    // Padding is not included, so callers add the 64 sectors of writeImage themselves.
    int64_t sectors(const std::string& file) {
        struct stat st {};
        stat(file.c_str(), &st);
        return (st.st_size + 2047) / 2048;
    }
};

TEST_F(CdrecordTest, VersionAndHelpAsTheToolChecksReadThem) {
    Result version = cdrecord({"-version"});
    EXPECT_EQ(version.status, 0);
    std::string identified;
    for (const std::string& line : version.lines()) {
        std::string upper = line;
        // The upper-case copy serves the comparison alone; the name is cut from the untouched
        // line, which is why the expected text keeps its mixed case. The cast matters because
        // toupper is undefined for negative char values.
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (startsWith(upper, "CDRECORD") || startsWith(upper, "WODIM")) {
            // Takes the first two words of the line. For "Wodim 1.1.11 ..." the blanks are at 5
            // and 12, so the pieces are characters 0 to 4 and 6 to 11. Without a second blank, end
            // is npos and the second piece runs to the end of the line.
            size_t blank = line.find(' ', 1);
            size_t end = line.find(' ', blank + 1);
            identified = line.substr(0, blank) + " " + line.substr(blank + 1, end - blank - 1);
        }
    }
    EXPECT_EQ(identified, "Wodim 1.1.11");

    Result help = cdrecord({"-help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.has("gracetime=#"));
    EXPECT_TRUE(help.has("-tao"));
}

TEST_F(CdrecordTest, ScanbusListsTheDrivesInBusOrder) {
    // With no drive created yet, the scan has to fail instead of printing an empty list with
    // status 0.
    Result none = cdrecord({"-scanbus"});
    EXPECT_NE(none.status, 0);
    // The addresses are deliberately out of step with both the creation order (b, a, c) and the
    // names (a, b, c). The expected list corresponds to c, a, b, so it can't come from either of
    // those orders.
    makeDrive({"create", "b", "--kind", "dvd", "--bus", "1,2,0"});
    makeDrive({"create", "a", "--kind", "cdrw", "--bus", "0,4,0"});
    makeDrive({"create", "c", "--kind", "cdrom", "--bus", "0,1,0"});
    Result scan = cdrecord({"-scanbus"});
    EXPECT_EQ(scan.status, 0);
    std::vector<std::string> addresses;
    for (const std::string& line : scan.lines()) {
        ASSERT_FALSE(startsWith(line, "devname: ") && contains(line, "ATA"));
        if (!contains(line, "CD-ROM") && !contains(line, "WORM")) continue;
        // Skips leading blanks and tabs, then takes the longest run of digits and commas. A line
        // starting with a tab and "0,4,0" yields "0,4,0".
        size_t p = 0;
        while (p < line.size() && static_cast<unsigned char>(line[p]) <= ' ') ++p;
        size_t e = line.find_first_not_of("0123456789,", p);
        std::string run = line.substr(p, e - p);
        // Two commas mark a complete bus,target,lun address; a lone number at the start of a line
        // has none and is dropped.
        if (std::count(run.begin(), run.end(), ',') == 2) addresses.push_back(run);
    }
    EXPECT_EQ(addresses, (std::vector<std::string>{"0,1,0", "0,4,0", "1,2,0"}));
    // The k-th listed drive is /dev/scdK for every dummy.
    EXPECT_TRUE(contains(cdrecord({"dev=/dev/scd1", "-inq"}).output, "CD-RW CW-5232"));
}

TEST_F(CdrecordTest, InquiryAndCapabilitiesPerDriveKind) {
    struct Case {
        const char* kind;
        const char* identification;
        // Write and read abilities the parsed output must yield. The sets are compared for
        // equality, so an ability too many fails the test just like a missing one.
        std::set<std::string> detected;
    };
    std::vector<Case> cases = {
        {"cdrom", "VIZSIM CD-ROM CR-4800 1.00", {}},
        {"cdrw", "VIZSIM CD-RW CW-5232 1.00", {"CD-R", "CD-RW"}},
        {"dvd",
         "VIZSIM DVD+-RW DW-1680 1.00",
         {"CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM"}},
    };
    // The drives of earlier rounds stay in place. Addressing the drive by its name instead of a
    // device number keeps the rounds independent of how many exist by then.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        makeDrive({"create", c.kind, "--kind", c.kind});
        Result inq = cdrecord({"dev=" + std::string(c.kind), "-inq"});
        EXPECT_EQ(inq.status, 0);
        EXPECT_EQ(facts(inq).inquiry, c.identification);
        Result prcap = cdrecord({"dev=" + std::string(c.kind), "-prcap"});
        EXPECT_EQ(prcap.status, 0);
        std::set<std::string> detected;
        for (const std::string& line : prcap.lines()) {
            // The trailing blank is part of the match: without it, a line about CD-RW would count
            // as CD-R as well. The DVD-R and DVD-RAM checks below use the same means.
            if (contains(line, "Does write CD-R ")) detected.insert("CD-R");
            if (contains(line, "Does write CD-RW")) detected.insert("CD-RW");
            if (contains(line, "Does read DVD")) detected.insert("DVD");
            if (contains(line, "Does write DVD-R ")) {
                // One DVD-R line stands for both minus formats. The plus formats have no line of
                // their own here and are derived from the drive's identification, where "DVD+-RW"
                // contains "DVD+".
                detected.insert({"DVD-R", "DVD-RW"});
                if (contains(c.identification, "DVD+")) detected.insert({"DVD+R", "DVD+RW"});
            }
            if (contains(line, "Does write DVD-RAM ")) detected.insert("DVD-RAM");
        }
        EXPECT_EQ(detected, c.detected);
    }
}

TEST_F(CdrecordTest, DriveInquiryTellsMediumTrayAndRobot) {
    makeDrive({"create", "w", "--kind", "cdrw"});
    // Closed and empty.
    CdrecordFacts empty = facts(cdrecord({"dev=w", "-inq", "-V"}));
    // The three states are told apart by two values: an empty closed drive gives tray 0, an open
    // one gives tray 1, and a drive that is ready gives -1 because no tray state was reported.
    EXPECT_FALSE(empty.turCompleted());
    EXPECT_TRUE(empty.mediumAbsent);
    EXPECT_EQ(empty.tray, 0);
    EXPECT_EQ(empty.commands[0].text, "medium not present - tray closed");
    // Open: the inquiry leaves the tray open so that the user can insert a disc.
    EXPECT_EQ(cdrecord({"dev=w", "-eject"}).status, 0);
    CdrecordFacts open = facts(cdrecord({"dev=w", "-inq", "-V"}));
    EXPECT_TRUE(open.mediumAbsent);
    EXPECT_EQ(open.tray, 1);
    // The configuration is checked as well as the output, since an inquiry that closed the tray as
    // a side effect could still print that it had been open.
    EXPECT_TRUE(driveConfig("w").trayOpen);
    // Loaded.
    makeDrive({"insert", "w", "CD-R"});
    CdrecordFacts loaded = facts(cdrecord({"dev=w", "-inq", "-V"}));
    // The disc was inserted while the tray was open. The inquiry must now find the unit ready,
    // with no separate load command in between.
    EXPECT_TRUE(loaded.turCompleted());
    EXPECT_FALSE(loaded.mediumAbsent);
    EXPECT_EQ(loaded.tray, -1);
}

TEST_F(CdrecordTest, TocAtipAndMsinfoOfBlankWrittenAndClosedDiscs) {
    // The feed supplies the blank: no disc is inserted by hand, yet the first command already
    // finds one.
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    CdrecordFacts blankToc = facts(cdrecord({"dev=w", "-toc"}));
    EXPECT_TRUE(blankToc.tocTracks.empty());
    // -1 means that no session was found. It has to differ from 0, which is the real start of a
    // first session, as the check after the first write shows.
    EXPECT_EQ(blankToc.sessionStart, -1);
    EXPECT_TRUE(blankToc.burnFree);
    Result blankMsinfo = cdrecord({"dev=w", "-msinfo"});
    EXPECT_EQ(facts(blankMsinfo).msinfo, (std::pair<long, long>{0, 0}));

    CdrecordFacts atip = facts(cdrecord({"dev=w", "-atip"}));
    EXPECT_EQ(atip.erasable, false);
    EXPECT_EQ(atip.manufacturer, 3);

    std::string iso = makeIso("one", {{"a.txt", "alpha\n"}});
    // Written with -multi so that the disc stays appendable; otherwise -msinfo could not name a
    // next address.
    ASSERT_EQ(writeImage("w", iso, true).status, 0);
    CdrecordFacts toc = facts(cdrecord({"dev=w", "-toc"}));
    EXPECT_EQ(toc.tocTracks.size(), 2u);  // track 1 and the lead-out
    EXPECT_EQ(toc.sessionStart, 0);
    Result msinfo = cdrecord({"dev=w", "-msinfo"});
    EXPECT_EQ(msinfo.status, 0);
    // The second number is where the next session will begin: image, padding, then 11400 sectors
    // between the sessions. An image of 180 sectors gives 180 + 64 + 11400 = 11644.
    EXPECT_EQ(facts(msinfo).msinfo, (std::pair<long, long>{0, sectors(iso) + 64 + 11400}));

    ASSERT_EQ(writeImage("w", iso, false).status, 0);  // second session, closing the disc
    Result closed = cdrecord({"dev=w", "-msinfo"});
    // A closed disc has no next writable address, so -msinfo must fail here, while -toc below
    // still works and reports the start of the last session. That start equals the address
    // announced before the second write.
    EXPECT_NE(closed.status, 0);
    EXPECT_TRUE(facts(closed).firstWritableError);
    EXPECT_EQ(facts(cdrecord({"dev=w", "-toc"})).sessionStart, sectors(iso) + 64 + 11400);

    makeDrive({"create", "rw", "--kind", "cdrw", "--feed", "CD-RW"});
    CdrecordFacts rw = facts(cdrecord({"dev=rw", "-atip"}));
    EXPECT_EQ(rw.erasable, true);
    EXPECT_EQ(rw.manufacturer, 11);
}

TEST_F(CdrecordTest, WritingAnImageStoresItWithTheParsedProgress) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::map<std::string, std::string> files;
    // The 77 extra bytes keep the file from ending on a sector boundary: 3145805 bytes need 1537
    // sectors, the last one partly filled.
    std::string big(3 * 1024 * 1024 + 77, 'x');
    // Puts a varying letter at the start of each 4096-byte piece, for example 'a' at 0, 'o' at
    // 4096 and 'c' at 8192. In a file of nothing but 'x', pieces written in the wrong order would
    // go unnoticed.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
    files["big.bin"] = big;
    files["small.txt"] = "small\n";
    std::string iso = makeIso("data", files);
    Result r = writeImage("/dev/scd0", iso, true);
    ASSERT_EQ(r.status, 0) << r.output;
    CdrecordFacts f = facts(r);
    // The track as it should lie on the disc, padding included. The remaining blocks, the track
    // length and the size of the stored image are all checked against this one value.
    int64_t size = sectors(iso) + 64;
    EXPECT_EQ(f.blocksTotal, 359849);
    // On a blank disc the current capacity equals the total. It becomes smaller once a session
    // exists, as the multisession test shows.
    EXPECT_EQ(f.blocksCurrent, 359849);
    EXPECT_EQ(f.blocksRemaining, 359849 - size);
    EXPECT_EQ(f.secsize, 2048);
    EXPECT_EQ(f.speed, 8);
    EXPECT_EQ(f.singleSession, false);
    EXPECT_TRUE(f.lastChance);
    EXPECT_EQ(f.tracksMB, 3);
    EXPECT_EQ(f.finishedMB, 3);  // the finishing line came exactly once
    EXPECT_EQ(f.currentMB, 0);
    EXPECT_GE(f.progressLines, 2);
    EXPECT_TRUE(f.fixating);
    EXPECT_TRUE(f.fixatingTime);
    // -1 means that the parser met no failing command in the whole output.
    EXPECT_EQ(f.firstFailing, -1);

    Medium m = medium("w");
    EXPECT_EQ(m.status, DiscStatus::Appendable);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(m.tracks[0].length, size);
    std::string stored = simtest::readAll(image("w"));
    std::string original = simtest::readAll(iso);
    // This size check comes first and is an assertion because the comparisons after it cut the
    // stored data at the image's length.
    ASSERT_EQ(stored.size(), static_cast<size_t>(size * 2048));
    EXPECT_EQ(stored.substr(0, original.size()), original);
    // Looks for a non-zero byte behind the image; npos means there is none, so the padding
    // consists of zeros alone.
    EXPECT_EQ(stored.find_first_not_of('\0', original.size()), std::string::npos);
    EXPECT_EQ(isoExtract(image("w"), "/big.bin"), big);
}

TEST_F(CdrecordTest, OnTheFlyWriteReadsStandardInput) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string iso = makeIso("fly", {{"f.txt", "on the fly\n"}});
    int64_t n = sectors(iso);
    // The padding below is 512 - n sectors, so n has to stay under 512 or the option would get a
    // negative number. With n = 180 the command announces 180 sectors and pads with 332.
    ASSERT_LT(n, 512);
    Result r = cdrecord({"dev=0,0,0", "-multi", "-v", "tsize=" + std::to_string(n) + "s", "-waiti",
                         "padsize=" + std::to_string(512 - n) + "s", "-data", "-"},
                        iso);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(facts(r).blocksRemaining, 359849 - 512);
    Medium m = medium("w");
    ASSERT_EQ(m.tracks.size(), 1u);
    // Announced size and padding add up to 512 whatever the size of the image.
    EXPECT_EQ(m.tracks[0].length, 512);
    EXPECT_TRUE(contains(isoFiles(image("w")), "/f.txt"));

    // Less input than announced is an error and records nothing.
    makeDrive({"create", "v", "--kind", "cdrw", "--feed", "CD-R"});
    // The input ends after n sectors although n + 10 are announced. The status alone would not
    // show whether a partial track was left behind, so the medium is checked too.
    Result shortInput =
        cdrecord({"dev=v", "-v", "tsize=" + std::to_string(n + 10) + "s", "-data", "-"}, iso);
    EXPECT_NE(shortInput.status, 0);
    EXPECT_TRUE(shortInput.has("Premature EOF"));
    EXPECT_TRUE(medium("v").blank());
}

TEST_F(CdrecordTest, MultisessionDiscKeepsBothSessionsVisible) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string first = makeIso("s1", {{"a.txt", "first session\n"}}, "first");
    ASSERT_EQ(writeImage("0,0,0", first, true).status, 0);

    Result msinfo = cdrecord({"dev=0,0,0", "-msinfo"});
    auto addresses = facts(msinfo).msinfo;
    // An assertion, because the optional is dereferenced from here on.
    ASSERT_TRUE(addresses);
    // The second image holds b.txt alone. With -C and -M, mkisofs reads the first session's
    // directory, merges it, and numbers the new blocks from the second -C value, so the image is
    // valid at just that place on the disc.
    std::string dir2 = makeTree("s2", {{"b.txt", "second session\n"}});
    std::string second = root_ + "/s2.iso";
    // The service gives "-M" the writer's device argument, the bus address.
    Result mk = run("mkisofs-dummy",
                    {"-quiet", "-R", "-input-charset", "UTF-8", "-preparer", "second", "-C",
                     std::to_string(addresses->first) + "," + std::to_string(addresses->second),
                     "-M", "0,0,0", "-o", second, dir2});
    ASSERT_EQ(mk.status, 0) << mk.output;
    Result w2 = writeImage("0,0,0", second, false);
    ASSERT_EQ(w2.status, 0) << w2.output;
    CdrecordFacts f = facts(w2);
    // The capacity left is counted from the start of the new session. If that is 11644, then
    // 359849 - 11644 = 348205 blocks.
    EXPECT_EQ(f.blocksCurrent, 359849 - addresses->second);
    EXPECT_EQ(f.singleSession, true);

    Medium m = medium("w");
    EXPECT_EQ(m.status, DiscStatus::Closed);
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_EQ(m.tracks[1].start, addresses->second);
    // Reads the file system that starts at the second session. a.txt can appear there only through
    // the merged directory, which is what makes both sessions visible.
    std::string listing = isoFiles(image("w"), addresses->second);
    EXPECT_TRUE(contains(listing, "/a.txt")) << listing;
    EXPECT_TRUE(contains(listing, "/b.txt")) << listing;
    // The data of a.txt lies in the first session, before the offset given here, so this also
    // proves that the merged directory points back to the right absolute sectors.
    EXPECT_EQ(isoExtract(image("w"), "/a.txt", addresses->second), "first session\n");
    EXPECT_EQ(isoExtract(image("w"), "/b.txt", addresses->second), "second session\n");
    EXPECT_EQ(facts(cdrecord({"dev=0,0,0", "-toc"})).sessionStart, addresses->second);
}

TEST_F(CdrecordTest, WriteErrorsReportTheFailingCommand) {
    // Created without a feed, so that w is empty until a case inserts something. The first case
    // needs just that.
    makeDrive({"create", "w", "--kind", "cdrw"});
    makeDrive({"create", "d", "--kind", "dvd", "--feed", "DVD+R"});
    std::string iso = makeIso("e", {{"e.txt", "e\n"}});
    struct Case {
        // An empty string means no disc. "CD-ROM" and "closed" both load the image as finished
        // content, on a medium type that can't be written and on a CD-R that takes no more data.
        std::string setup;  // medium for drive w
        std::string dev;
        std::string text;  // the service's error text
    };
    std::vector<Case> cases = {
        {"", "w", "medium not present - tray closed"},
        {"CD-ROM", "w", "cannot write medium - incompatible format"},
        {"closed", "w", "invalid address for write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Takes out the disc of the previous case, so the error belongs to the setup of this one.
        // The first round finds nothing to remove.
        if (hasMedium("w")) {
            ASSERT_EQ(simdrive({"remove", "w"}).status, 0);
        }
        if (c.setup == "CD-ROM") makeDrive({"insert", "w", "CD-ROM", "--image", iso});
        if (c.setup == "closed") makeDrive({"insert", "w", "CD-R", "--image", iso});
        Result r = writeImage(c.dev, iso, true);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(facts(r).firstFailingText(), c.text) << r.output;
        // A refused write must not add a second track to the one that came with the image. With an
        // empty setup there is no medium to look at.
        if (!c.setup.empty()) {
            EXPECT_EQ(medium("w").tracks.size(), 1u);
        }
    }
    Result dvd = writeImage("d", iso, true);
    EXPECT_EQ(dvd.status, 255);
    EXPECT_TRUE(dvd.has("Found DVD+ media"));
    EXPECT_TRUE(medium("d").blank());

    // The source names a device outside the simulation. The dummy must refuse it instead of
    // reading a real disk.
    Result realDevice = cdrecord({"dev=d", "-v", "-isosize", "/dev/sda"});
    EXPECT_EQ(realDevice.status, 255);
    EXPECT_TRUE(realDevice.has("Cannot open '/dev/sda'"));

    Result unknown = writeImage("3,3,3", iso, true);
    EXPECT_EQ(unknown.status, 255);
    EXPECT_TRUE(unknown.has("Cannot open SCSI driver"));
}

TEST_F(CdrecordTest, TooLargeForTheDiscMayNotFit) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    // 360000 sectors are 151 more than the 359849 a blank holds. Since /dev/zero never ends, the
    // refusal has to come from the announced size and not from the input running out.
    Result r = cdrecord({"dev=w", "-v", "tsize=360000s", "-data", "-"}, "/dev/zero");
    EXPECT_EQ(r.status, 255);
    CdrecordFacts f = facts(r);
    EXPECT_TRUE(f.mayNotFit);
    EXPECT_EQ(f.firstFailingText(), "may not fit");
    EXPECT_TRUE(medium("w").blank());
}

TEST_F(CdrecordTest, StoppedAtTheLastChanceTheDiscStaysUntouched) {
    // A multi-session write that leaves less than 11250 blocks: the service terminates
    // cdrecord at "Last chance to quit" and writes again without -multi.
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Built before the fork, so that the child has little left to do before it is replaced by the
    // dummy.
    std::string program = bin("cdrecord-dummy");
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets endless zeros as input, and both output streams go into the pipe, so the
        // text is found whichever stream it is printed on.
        int in = open("/dev/zero", O_RDONLY);
        dup2(in, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        // This child is started without run(), so its environment is set here. SIMDIR leads it to
        // the drives of this test.
        setenv("SIMDIR", simdir_.c_str(), 1);
        setenv("SIM_SPEED", "0", 1);
        // 359849 - 354849 leaves 5000 blocks, which is below the limit of 11250 named above.
        execl(program.c_str(), program.c_str(), "dev=w", "gracetime=2", "-multi", "-v",
              "tsize=354849s", "-data", "-", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child at once, without running the test
        // program's own exit handling a second time.
        _exit(127);
    }
    // The parent has to give up its copy of the write end. Otherwise read would never see the end
    // of the output, and the loop would hang if the dummy quit early.
    close(fds[1]);
    std::string output;
    char c;
    // Reads single bytes so that the loop stops right behind the awaited text. Waiting for a full
    // line or buffer could use up the grace time in which the signal has to arrive.
    while (output.find("Last chance to quit") == std::string::npos && read(fds[0], &c, 1) == 1)
        output += c;
    CdrecordFacts f = CdrecordFacts::parse(Result{0, output}.lines());
    EXPECT_EQ(f.singleSession, false);
    EXPECT_EQ(f.blocksRemaining, 5000);
    kill(pid, SIGTERM);
    int status = 0;
    // Waits until the child is gone before the medium is examined, so nothing can still be
    // changing it.
    waitpid(pid, &status, 0);
    close(fds[0]);
    // The dummy must die from the signal itself, as opposed to catching it and exiting with a
    // status.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(medium("w").blank());
    EXPECT_EQ(simtest::readAll(image("w")), "");
    // The run's busy mark, if any, belongs to a dead process: the retry may go on.
    EXPECT_EQ(cdrecord({"dev=w", "-toc"}).status, 255);
    // Status 255 is also what a busy drive returns, so the text has to show that the refusal above
    // had another reason.
    EXPECT_FALSE(cdrecord({"dev=w", "-toc"}).has("busy"));
}

TEST_F(CdrecordTest, DummyWriteLeavesTheDiscBlank) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string iso = makeIso("d", {{"d.txt", "d\n"}});
    // A simulated write runs through and reports success, so the state of the medium is the real
    // check here.
    Result r = cdrecord({"dev=w", "-dummy", "-multi", "-v", "-data", iso});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("in dummy TAO mode"));
    EXPECT_TRUE(medium("w").blank());
}

TEST_F(CdrecordTest, AudioTracksFromWavFiles) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string one = root_ + "/one.wav", two = root_ + "/two.wav", mono = root_ + "/mono.wav";
    // Creates two seconds of stereo sound with 16 bits at 44100 Hz, the format of an audio CD. The
    // second file lasts one second.
    ASSERT_EQ(run("/usr/bin/sox",
                  {"-n", "-r", "44100", "-c", "2", "-b", "16", one, "synth", "2", "sine", "440"})
                  .status,
              0);
    ASSERT_EQ(run("/usr/bin/sox",
                  {"-n", "-r", "44100", "-c", "2", "-b", "16", two, "synth", "1", "sine", "880"})
                  .status,
              0);
    Result r = cdrecord({"dev=w", "gracetime=2", "speed=4", "-v", "-pad", "-dao", one, two});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(facts(r).singleSession, true);
    Medium m = medium("w");
    ASSERT_EQ(m.tracks.size(), 2u);
    EXPECT_TRUE(m.tracks[0].audio);
    // 44100 samples of 4 bytes are 176400 bytes a second, and divided by 2352 bytes per sector
    // this gives 75.
    EXPECT_EQ(m.tracks[0].length, 150);  // 2 seconds of 75 sectors
    EXPECT_EQ(m.tracks[1].start, 150);
    EXPECT_EQ(m.status, DiscStatus::Closed);
    std::string wav = simtest::readAll(one);
    std::string cdda = simtest::readAll(simdir_ + "/w/medium/track01.cdda");
    ASSERT_EQ(cdda.size(), 150u * 2352);
    // Comparing the tail of the file skips the WAV header without parsing it: the last 352800
    // bytes are the samples, and they must reach the disc unchanged.
    EXPECT_EQ(wav.substr(wav.size() - cdda.size()), cdda);
    CdrecordFacts toc = facts(cdrecord({"dev=w", "-toc"}));
    // Two tracks and the lead-out.
    EXPECT_EQ(toc.tocTracks.size(), 3u);

    ASSERT_EQ(run("/usr/bin/sox",
                  {"-n", "-r", "22050", "-c", "1", "-b", "16", mono, "synth", "1", "sine", "440"})
                  .status,
              0);
    makeDrive({"create", "v", "--kind", "cdrw", "--feed", "CD-R"});
    // Mono at half the sampling rate does not fit an audio CD. -pad fills up sectors but converts
    // nothing, so the file must be refused.
    Result bad = cdrecord({"dev=v", "-v", "-pad", mono});
    EXPECT_EQ(bad.status, 255);
    EXPECT_TRUE(bad.has("Inappropriate audio coding"));
}

TEST_F(CdrecordTest, BlankingModes) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-RW"});
    std::string iso = makeIso("b", {{"b.txt", "b\n"}});
    // Both writes use -multi so that the disc remains open. A failed ASSERT in here leaves just
    // the lambda, and the test itself goes on.
    auto twoSessions = [&] {
        ASSERT_EQ(writeImage("w", iso, true).status, 0);
        ASSERT_EQ(writeImage("w", iso, true).status, 0);
        ASSERT_EQ(medium("w").sessions(), 2);
    };
    twoSessions();
    Result session = cdrecord({"dev=w", "blank=session", "speed=4", "-v"});
    ASSERT_EQ(session.status, 0) << session.output;
    CdrecordFacts f = facts(session);
    EXPECT_EQ(f.singleSession, true);
    EXPECT_TRUE(f.lastChance);
    // Only the last session is erased: of two, the first remains and the disc can still be
    // appended to.
    EXPECT_EQ(medium("w").sessions(), 1);
    EXPECT_EQ(medium("w").status, DiscStatus::Appendable);

    for (const char* mode : {"fast", "all"}) {
        SCOPED_TRACE(mode);
        // In the "fast" round the disc still holds the session left over from above, so nothing is
        // written. That round leaves it blank, and the "all" round therefore starts with two new
        // sessions.
        if (medium("w").blank()) twoSessions();
        Result r = cdrecord({"dev=w", std::string("blank=") + mode, "-v"});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(medium("w").blank());
        EXPECT_EQ(simtest::readAll(image("w")), "");
        EXPECT_TRUE(facts(cdrecord({"dev=w", "-toc"})).tocTracks.empty());
    }

    Result help = cdrecord({"dev=w", "blank=help"});
    // Printing the list of modes counts as a failure even though the text is complete, so callers
    // can't go by the status.
    EXPECT_NE(help.status, 0);
    EXPECT_TRUE(help.has("minimally blank the entire disk"));

    makeDrive({"create", "r", "--kind", "cdrw", "--feed", "CD-R"});
    // A CD-R can't be erased, and the error is the same one that writing to an unsuitable medium
    // gives.
    Result cdr = cdrecord({"dev=r", "blank=fast", "-v"});
    EXPECT_EQ(cdr.status, 255);
    EXPECT_EQ(facts(cdr).firstFailingText(), "cannot write medium - incompatible format");
}

TEST_F(CdrecordTest, EjectedWrittenDiscReachesTheOutputBin) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string iso = makeIso("bin", {{"x.txt", "x\n"}});
    ASSERT_EQ(writeImage("w", iso, false).status, 0);
    ASSERT_EQ(cdrecord({"dev=w", "-eject"}).status, 0);
    // The disc lies in the open tray: a reload before verifying finds it again.
    EXPECT_TRUE(driveConfig("w").trayOpen);
    // Loading brings back the same disc. Ejecting alone must not hand it to the robot, or there
    // would be nothing left to verify.
    ASSERT_EQ(cdrecord({"dev=w", "-load"}).status, 0);
    EXPECT_EQ(medium("w").tracks.size(), 1u);

    ASSERT_EQ(cdrecord({"dev=w", "-eject"}).status, 0);
    // The next job's inquiry: the robot takes the disc and loads a fresh blank.
    CdrecordFacts f = facts(cdrecord({"dev=w", "-inq", "-V"}));
    // An inquiry on an open, empty drive without a feed leaves the tray open. Here a written disc
    // lies in the tray and a feed exists, so the drive ends up ready with a new blank.
    EXPECT_TRUE(f.turCompleted());
    EXPECT_EQ(f.tray, -1);
    EXPECT_TRUE(medium("w").blank());
    Result bin = simdrive({"bin", "w"});
    EXPECT_TRUE(startsWith(bin.output, "0001 CD-R closed 1 ")) << bin.output;
    EXPECT_TRUE(contains(isoFiles(simdir_ + "/w/bin/0001/data.img"), "/x.txt"));
}

TEST_F(CdrecordTest, CopyReadsTheMasterInAnotherDrive) {
    makeDrive({"create", "rom", "--kind", "cdrom"});
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string iso = makeIso("master", {{"m.txt", "master\n"}});
    makeDrive({"insert", "rom", "CD-ROM", "--image", iso});
    // rom is /dev/scd0, the writer /dev/scd1.
    Result r = cdrecord({"dev=0,1,0", "-multi", "-v", "-isosize", "/dev/scd0"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The length comes from the master's file system through -isosize. No padding is requested, so
    // the track matches the image exactly and the two can be compared byte for byte below.
    EXPECT_EQ(medium("w").tracks[0].length, sectors(iso));
    EXPECT_EQ(simtest::readAll(image("w")), simtest::readAll(iso));
}

TEST_F(CdrecordTest, ADriveInUseIsBusy) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    {
        // The braces end the life of this object before the dummy starts. save() is needed because
        // the dummy is another process and can see only what has been stored.
        Drive d(SimDir(simdir_), "w");
        d.config().busy = getpid();  // this test process: alive, and not the dummy
        d.save();
    }
    Result r = cdrecord({"dev=w", "-toc"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.has("Device or resource busy"));
    // The inquiry is still answered while the drive is busy, unlike -toc, which is refused.
    EXPECT_EQ(cdrecord({"dev=w", "-inq"}).status, 0);
}

}  // namespace
