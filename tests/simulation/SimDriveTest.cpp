// The drive state library and simdrive.
#include <gtest/gtest.h>

#include "tests/simulation/SimTestSupport.h"

using namespace sim;
using simtest::Result;
using simtest::SimFixture;

namespace {

// Checks the simulation from the inside out. The Medium tests build discs in memory with this
// helper and check their addresses and their text form; the SimDir and Drive tests check how
// device arguments find a drive and how the robot changes discs; the simdrive tests run the
// program and compare its output, exit status and stored state. Drives are created by simdrive
// even where the library is under test, so the tests also depend on both agreeing about the files
// in the simulation directory.
Medium withTracks(const char* type, std::vector<Track> tracks, DiscStatus status) {
    Medium m = Medium::fresh(*findMediumKind(type));
    m.tracks = std::move(tracks);
    m.status = status;
    return m;
}

TEST(MediumTest, SessionAddressesFollowTheLeadOutAndLeadIn) {
    struct Case {
        Medium medium;
        // -1 when nothing has been written, as no session exists.
        int64_t lastStart;
        // -1 when the disc is closed and takes no further session.
        int64_t next;
        int64_t freeBlocks;
    };
    // On a CD the first session is followed by a gap of 11400 sectors (1000 + 11400 = 12400), a
    // later one by 6900 (12900 + 6900 = 19800). A DVD+R has no such gap here but rounds up to 16
    // sectors, so 1001 becomes 1008. Free blocks are the capacity less the next address, and 0 on
    // a closed disc. A track lists session, audio flag, start and length.
    std::vector<Case> cases = {
        {Medium::fresh(*findMediumKind("CD-R")), -1, 0, 359849},
        {withTracks("CD-R", {{1, false, 0, 1000}}, DiscStatus::Appendable), 0, 12400,
         359849 - 12400},
        {withTracks("CD-R", {{1, false, 0, 1000}, {2, false, 12400, 500}}, DiscStatus::Appendable),
         12400, 12900 + 6900, 359849 - 19800},
        {withTracks("CD-RW", {{1, false, 0, 1000}}, DiscStatus::Closed), 0, -1, 0},
        {withTracks("DVD+R", {{1, false, 0, 1001}}, DiscStatus::Appendable), 0, 1008,
         2295104 - 1008},
    };
    for (const Case& c : cases) {
        // The text form in the trace tells which disc failed, as the cases have no names.
        SCOPED_TRACE(c.medium.serialize());
        EXPECT_EQ(c.medium.lastSessionStart(), c.lastStart);
        EXPECT_EQ(c.medium.nextWritable(), c.next);
        EXPECT_EQ(c.medium.freeBlocks(), c.freeBlocks);
    }
}

TEST(MediumTest, StateSurvivesTheTextForm) {
    // The second track differs from the first in session, kind and start, so a value lost or mixed
    // up in the text would show.
    Medium m =
        withTracks("CD-R", {{1, false, 0, 1000}, {2, true, 12400, 300}}, DiscStatus::Appendable);
    Medium back = Medium::parse(m.serialize());
    EXPECT_EQ(back.type, "CD-R");
    EXPECT_EQ(back.status, DiscStatus::Appendable);
    ASSERT_EQ(back.tracks.size(), 2u);
    EXPECT_TRUE(back.tracks[1].audio);
    EXPECT_EQ(back.tracks[1].start, 12400);
    EXPECT_EQ(back.tracks[1].session, 2);
}

TEST(MediumTest, DamagedStateIsAnError) {
    // In turn: an unknown type, a track start that is not a number, an unknown status, and a state
    // without a type. Any exception derived from std::exception will do.
    for (const char* text : {"type CD-Q\n", "type CD-R\ntrack 1 data x 10\n",
                             "type CD-R\nstatus molten\n", "capacity 5\n"}) {
        EXPECT_THROW(Medium::parse(text), std::exception) << text;
    }
}

TEST(DriveNameTest, OnlyPlainFolderNames) {
    // The name becomes a folder below the simulation directory, so separators, blanks and a
    // leading dot or dash are refused, while dots and dashes inside a name are fine.
    for (const char* good : {"cdrw", "dvd-1", "Drive_2.a"}) EXPECT_TRUE(validDriveName(good));
    for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden", "-x", "a b"})
        EXPECT_FALSE(validDriveName(bad)) << bad;
}

class SimDirTest : public SimFixture {};

TEST_F(SimDirTest, DeviceArgumentsNameTheDrives) {
    // Created in a different order than their bus addresses sort, so that numbering by creation
    // would be noticed: writer comes first here but ends up as /dev/scd2.
    makeDrive({"create", "writer", "--kind", "cdrw", "--bus", "1,0,0"});
    makeDrive({"create", "reader", "--kind", "cdrom", "--bus", "0,3,0"});
    makeDrive({"create", "dvd", "--kind", "dvd", "--bus", "0,5,0"});
    SimDir dir(simdir_);
    struct Case {
        std::string argument;
        // nullopt means that the argument names no simulated drive.
        std::optional<std::string> drive;
    };
    // A drive is found by bus address, with or without a transport prefix, by its number as scd or
    // sr, by a path inside its folder, or by its name. The path with ".." has to be normalized
    // before the folder can be recognized.
    std::vector<Case> cases = {
        {"0,3,0", "reader"},
        {"ATA:0,5,0", "dvd"},
        {"1,0,0", "writer"},
        {"0,9,0", std::nullopt},
        // Bus order: reader, dvd, writer.
        {"/dev/scd0", "reader"},
        {"/dev/sr1", "dvd"},
        {"/dev/scd2", "writer"},
        {"/dev/scd3", std::nullopt},
        {"/dev/sda", std::nullopt},
        {simdir_ + "/dvd/device", "dvd"},
        {simdir_ + "/writer/medium/data.img", "writer"},
        {simdir_ + "/../sim/reader/device", "reader"},
        {"writer", "writer"},
        {"/etc/passwd", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dir.resolve(c.argument), c.drive) << c.argument;
    // The way back from name to device follows the same bus order.
    EXPECT_EQ(dir.alias("writer"), "/dev/scd2");
}

TEST_F(SimDirTest, RobotBinsWrittenDiscsAndKeepsUnusedBlanks) {
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    SimDir dir(simdir_);
    {
        // The inner blocks end one Drive before the next is built, so the second one works from
        // what save() stored.
        Drive d(dir, "w");
        ASSERT_TRUE(d.hasMedium());  // a self-feeding drive starts with a blank
        // Makes the disc a written one by hand, without running a writing tool.
        d.medium().tracks.push_back(Track{1, false, 0, 100});
        d.medium().status = DiscStatus::Closed;
        d.openTray();
        d.save();
    }
    {
        Drive d(dir, "w");
        // With the tray open and a feed set, the robot moves the written disc to the bin, loads a
        // new blank and closes the tray.
        d.robot();
        d.save();
        EXPECT_FALSE(d.config().trayOpen);
        ASSERT_TRUE(d.hasMedium());
        EXPECT_TRUE(d.medium().blank());
        ASSERT_EQ(d.bin().size(), 1u);
        EXPECT_EQ(d.bin()[0].medium.tracks.size(), 1u);
        EXPECT_EQ(d.bin()[0].medium.status, DiscStatus::Closed);
        // An unused blank in an open tray stays.
        d.openTray();
        d.robot();
        // Still the one disc from before: a blank is not thrown away just because the tray was
        // opened.
        EXPECT_EQ(d.bin().size(), 1u);
        EXPECT_TRUE(d.hasMedium());
    }
}

TEST_F(SimDirTest, DrivesWithoutFeedKeepTheirTrayOpenForInquiries) {
    makeDrive({"create", "w", "--kind", "cdrw"});
    SimDir dir(simdir_);
    Drive d(dir, "w");
    d.openTray();
    // Without a feed robot() has nothing to load and leaves the tray alone, whereas robotAndLoad()
    // closes it even when the drive stays empty.
    d.robot();
    EXPECT_TRUE(d.config().trayOpen);
    d.robotAndLoad();
    EXPECT_FALSE(d.config().trayOpen);
    EXPECT_FALSE(d.hasMedium());
}

class SimdriveTest : public SimFixture {};

TEST_F(SimdriveTest, CreateListShowAndDelete) {
    makeDrive({"create", "cdrw", "--kind", "cdrw", "--feed", "CD-R"});
    makeDrive({"create", "dvd", "--kind", "dvd", "--feed", "DVD+R"});
    Result list = simdrive({"list"});
    // Without --bus the drives get 0,0,0 and 0,1,0 in turn. The columns are name, kind, bus
    // address, device, tray, medium type and disc status.
    EXPECT_EQ(list.output,
              "cdrw cdrw 0,0,0 /dev/scd0 closed CD-R blank\n"
              "dvd dvd 0,1,0 /dev/scd1 closed DVD+R blank\n");
    Result show = simdrive({"show", "dvd"});
    EXPECT_TRUE(show.has("model DVD+-RW DW-1680\n")) << show.output;
    EXPECT_TRUE(show.has("feed DVD+R\n"));
    EXPECT_TRUE(show.has("capacity 2295104\n"));
    EXPECT_TRUE(show.has("image " + image("dvd") + "\n"));
    EXPECT_EQ(simdrive({"delete", "dvd"}).status, 0);
    EXPECT_EQ(simdrive({"list"}).output, "cdrw cdrw 0,0,0 /dev/scd0 closed CD-R blank\n");
}

TEST_F(SimdriveTest, RefusesWhatADriveCannotDo) {
    makeDrive({"create", "cd", "--kind", "cdrw"});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 marks a command that simdrive cannot interpret, 1 a request that it understands but
    // refuses. The second case collides because cd was given 0,0,0 by default. The drive stays
    // empty throughout, which the insertions after the loop need.
    std::vector<Case> cases = {
        {{"create", "cd", "--kind", "cdrw"}, 1, "drive cd exists"},
        {{"create", "other", "--kind", "dvd", "--bus", "0,0,0"}, 1, "is taken by drive cd"},
        {{"create", "x", "--kind", "bluray"}, 2, "unknown drive kind"},
        {{"create", "../evil", "--kind", "cdrw"}, 1, "invalid drive name"},
        {{"create", "y", "--kind", "cdrw", "--feed", "DVD+R"}, 1, "cannot be fed with"},
        {{"insert", "cd", "DVD+R"}, 1, "does not take DVD+R"},
        {{"insert", "cd", "CD-Q"}, 1, "unknown medium type"},
        {{"show", "nothing"}, 1, "no drive nothing"},
        {{"remove", "cd"}, 1, "holds no medium"},
        {{"insert", "cd", "--bin", "0007"}, 1, "no disc 0007"},
        {{"frobnicate"}, 2, "unknown command"},
    };
    for (const Case& c : cases) {
        Result r = simdrive(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(r.has(c.message)) << r.output;
    }
    EXPECT_EQ(simdrive({"insert", "cd", "CD-R"}).status, 0);
    // The first insertion succeeded, so the drive is full and even a suitable medium is refused.
    Result twice = simdrive({"insert", "cd", "CD-RW"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(twice.has("already holds a medium"));
}

TEST_F(SimdriveTest, WrittenDiscsGoToTheBinAndCanComeBack) {
    makeDrive({"create", "rom", "--kind", "cdrom"});
    std::string iso = makeIso("master", {{"a.txt", "alpha\n"}});
    makeDrive({"insert", "rom", "CD-ROM", "--image", iso});
    Medium m = medium("rom");
    // A disc made from an image counts as finished: closed, with the image as its one track.
    EXPECT_EQ(m.status, DiscStatus::Closed);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(simtest::readAll(image("rom")), simtest::readAll(iso));

    Result removed = simdrive({"remove", "rom"});
    // Bin entries are numbered from 0001, and this number is what --bin expects when the disc is
    // put back.
    EXPECT_EQ(removed.output, "moved to bin 0001\n");
    EXPECT_FALSE(hasMedium("rom"));
    EXPECT_TRUE(driveConfig("rom").trayOpen);
    Result bin = simdrive({"bin", "rom"});
    EXPECT_EQ(bin.output, "0001 CD-ROM closed 1 " + simdir_ + "/rom/bin/0001/data.img\n");

    makeDrive({"insert", "rom", "--bin", "0001"});
    EXPECT_TRUE(hasMedium("rom"));
    EXPECT_FALSE(driveConfig("rom").trayOpen);
    // The disc was moved and not copied, so the bin is empty again.
    EXPECT_EQ(simdrive({"bin", "rom"}).output, "");
    EXPECT_EQ(simtest::readAll(image("rom")), simtest::readAll(iso));
}

TEST_F(SimdriveTest, TrayAndSelfFeed) {
    makeDrive({"create", "w", "--kind", "cdrw"});
    makeDrive({"open", "w"});
    EXPECT_TRUE(driveConfig("w").trayOpen);
    makeDrive({"close", "w"});
    // Closing the tray does not conjure up a disc as long as no feed is set.
    EXPECT_FALSE(hasMedium("w"));
    makeDrive({"feed", "w", "CD-RW"});
    makeDrive({"open", "w"});
    // settle lets the robot act without running a drive tool: the tray closes with a blank from
    // the feed.
    makeDrive({"settle", "w"});
    EXPECT_FALSE(driveConfig("w").trayOpen);
    EXPECT_EQ(medium("w").type, "CD-RW");
    makeDrive({"feed", "w", "none"});
    EXPECT_EQ(driveConfig("w").feed, "");
}

}  // namespace
