// The image builder: its argument list, mkisofs's progress lines, real genisoimage runs
// (image file, size query, image on standard output) and the download's sector steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/Exception.h"
#include "base/Version.h"
#include "drivers/Mkisofs.h"
#include "tests/drivers/DriverTestSupport.h"
#include "tests/support/MessageOf.h"

using namespace drivertest;
using testsupport::errorOf;

namespace {

// 2004-01-31 12:00:05 local time.
time_t fixedTime() {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 104 is 2004 and month 0 is January.
    t.tm_year = 104;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 12;
    t.tm_min = 0;
    t.tm_sec = 5;
    // With -1 mktime works out daylight saving time itself, so formatting the result as local time
    // gives 12:00:05 again in whatever time zone the test runs.
    t.tm_isdst = -1;
    return mktime(&t);
}

std::vector<std::string> texts(const std::vector<String>& args) {
    std::vector<std::string> result;
    for (const String& a : args) result.push_back(a.str());
    return result;
}

// The words follow each other somewhere in args.
bool hasRun(const std::vector<std::string>& args, const std::vector<std::string>& run) {
    // The bound is written as a sum because args.size() - run.size() would wrap around for a run
    // longer than args; this way the loop body is not entered. With 18 arguments and a run of 3, i
    // goes from 0 to 15. An empty run matches at once.
    for (size_t i = 0; i + run.size() <= args.size(); i++)
        if (std::equal(run.begin(), run.end(), args.begin() + static_cast<long>(i))) return true;
    return false;
}

// Compares whole words, so a list with "-joliet" does not count as having "-joliet-long".
bool has(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// Holds one request that each test alters before it asks for the argument list. The members are
// public because the table's lambdas reach them through a MkisofsTest reference, which protected
// access would not allow.
class MkisofsTest : public DriverFixture {
  public:
    void SetUp() override {
        DriverFixture::SetUp();
        // The request is reset as a whole, since ArgumentTable calls SetUp again on the same
        // object and flags such as udf or hfs would otherwise carry over into the next case.
        request_ = MkisofsRequest();
        request_.dataDirectory = String(makeTree("data", {{"a.txt", "hello\n"}}));
        request_.joliet = true;
        request_.rockRidge = true;
        request_.volumeID = "MYDISC";
        request_.userName = "alice";
        request_.jobStart = fixedTime();
    }

    // Makes a new builder for each call, so changes to the configuration, the request or the slot
    // since the last call show in the list. A null slot means an image without a writer. The time
    // is the same fixed one as jobStart, which lets the tests compare dates as plain text.
    std::vector<std::string> arguments(WriterSlot* slot) {
        ImageBuilder builder(config(), events_, request_, slot, "");
        return texts(builder.arguments(fixedTime()));
    }

    MkisofsRequest request_;
};

TEST_F(MkisofsTest, DefaultArgumentsInOrder) {
    // The comparison covers the whole list, so an added, missing or moved word fails here, while
    // the table below checks just the parts that change. The data directory appears as "." in last
    // place.
    std::vector<std::string> expected = {"-iso-level",
                                         "3",
                                         "-disable-deep-relocation",
                                         "-joliet-long",
                                         "-follow-links",
                                         "-full-iso9660-filenames",
                                         "-rational-rock",
                                         "-input-charset",
                                         "UTF-8",
                                         "-verbose",
                                         "-gui",
                                         "-volid",
                                         "MYDISC",
                                         "-preparer",
                                         VZ_PRODUCT_LINE,
                                         "-publisher",
                                         "20040131 12:00:05, User: alice, Org: unknown",
                                         "."};
    EXPECT_EQ(arguments(&slot()), expected);
    // Without a slot the list is the same: a writer adds words once its medium holds a session to
    // append to, as the multisession cases show.
    EXPECT_EQ(arguments(nullptr), expected);
}

// One change of the order, the medium or the configuration, and what it does to the list.
TEST_F(MkisofsTest, ArgumentTable) {
    struct Case {
        const char* name;
        // Runs on a freshly set up fixture, before the arguments are built.
        std::function<void(MkisofsTest&)> setup;
        std::vector<std::vector<std::string>> present;  // runs of words
        std::vector<std::string> absent;
    };
    const std::vector<Case> cases = {
        {"own input charset",
         [](MkisofsTest& t) {
             // The configured words stand where the default list has -disable-deep-relocation.
             // Because they bring their own charset and Joliet option, neither the UTF-8 default
             // nor -joliet-long may be added to them.
             t.setActive("mkisofsArgs", String("-input-charset ISO-8859-1 -joliet"));
         },
         {{"-iso-level", "3", "-input-charset", "ISO-8859-1", "-joliet", "-follow-links"}},
         {"UTF-8", "-joliet-long"}},
        {"UDF with the tool's extra option",
         [](MkisofsTest& t) {
             t.request_.udf = true;
             // The extra option goes right after the ISO level, ahead of -disable-deep-relocation,
             // whereas -udf has its place further on, between -rational-rock and the charset.
             t.config().mkisofsExtraArgs = "-allow-limited-size";
         },
         {{"-iso-level", "3", "-allow-limited-size", "-disable-deep-relocation"},
          {"-rational-rock", "-udf", "-input-charset"}},
         {}},
        {"no Joliet, no Rock Ridge",
         [](MkisofsTest& t) {
             t.request_.joliet = false;
             t.request_.rockRidge = false;
         },
         {{"-disable-deep-relocation", "-follow-links"}},
         {"-joliet-long", "-rational-rock"}},
        {"HFS, empty volume ID",
         [](MkisofsTest& t) {
             // With HFS the volume ID made from the date has an underscore for the colon, 12_00,
             // where the next case without HFS keeps 12:00.
             t.request_.hfs = true;
             t.request_.volumeID = "";
         },
         {{"-disable-deep-relocation", "-hfs", "-joliet-long"}, {"-volid", "2004-01-31 12_00"}},
         {}},
        {"empty volume ID",
         [](MkisofsTest& t) { t.request_.volumeID = ""; },
         {{"-volid", "2004-01-31 12:00"}},
         {}},
        {"volume ID cut to 32",
         [](MkisofsTest& t) { t.request_.volumeID = String(std::string(40, 'V')); },
         {{"-volid", std::string(32, 'V'), "-preparer"}},
         {}},
        {"medium key",
         [](MkisofsTest& t) { t.request_.mediumKey = "k1"; },
         {{"-preparer", "Key: k1, " VZ_PRODUCT_LINE}},
         {}},
        {"long user name cut to 128",
         [](MkisofsTest& t) { t.request_.userName = String(std::string(200, 'u')); },
         {{"-publisher", ("20040131 12:00:05, User: " + std::string(200, 'u')).substr(0, 128),
           "."}},
         {}},
        {"multisession CD-R",
         [](MkisofsTest& t) {
             // Both addresses together describe a disc to append to. -C takes the start of the
             // last session and the start of the new one, here 0 and 12345, and -M names the drive
             // from which mkisofs reads the earlier session to merge its files.
             t.slot().medium.sessionStart = 0;
             t.slot().medium.nextWritableAddress = 12345;
         },
         {{"-C", "0,12345", "-M", "0,0,0", "."}},
         {}},
        {"multisession, contents hidden",
         [](MkisofsTest& t) {
             t.slot().medium.sessionStart = 0;
             t.slot().medium.nextWritableAddress = 12345;
             // Hiding the old contents drops just -M: the new session must still be laid out for
             // address 12345, but the earlier files are not merged into it.
             t.request_.hideContents = true;
         },
         {{"-C", "0,12345", "."}},
         {"-M"}},
        {"multisession on a DVD",
         [](MkisofsTest& t) {
             t.slot().medium.sessionStart = 0;
             t.slot().medium.nextWritableAddress = 12345;
             // The addresses are the same as for the CD-R, so it is the medium type alone that
             // removes both options.
             t.slot().medium.setMediumType("DVD+R");
         },
         {},
         {"-C", "-M"}},
        {"image file",
         [](MkisofsTest& t) { t.config().imageOnTheFly = false; },
         {{"-gui", "-o"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest sets the fixture up once per test, not per case. Taking it down and setting it up
        // again gives each case a clean configuration, slot and request; the last case is taken
        // down by gtest itself.
        TearDown();
        SetUp();
        c.setup(*this);
        std::vector<std::string> args = arguments(&slot());
        for (const auto& run : c.present)
            EXPECT_TRUE(hasRun(args, run)) << ::testing::PrintToString(args);
        for (const std::string& word : c.absent)
            EXPECT_FALSE(has(args, word)) << word << " in " << ::testing::PrintToString(args);
    }
}

TEST_F(MkisofsTest, DefaultFilesBeforeTheData) {
    std::string dir = makeTree("defaults", {{"readme", "x"}});
    // The two trailing slashes must be gone from the argument, which is expected to be the plain
    // directory name.
    setActive("defaultFilesDir", String(dir + "//"));
    std::vector<std::string> args = arguments(&slot());
    EXPECT_TRUE(hasRun(args, {dir, "."}));
    EXPECT_EQ(args.back(), ".");
}

TEST_F(MkisofsTest, BootImageEmulationBySize) {
    // The image's size selects the emulation: 1474560 bytes is a 1.44 MB floppy, for which mkisofs
    // needs no further option, 2 MB gets -no-emul-boot and 20 MB -hard-disk-boot. A missing file
    // is treated like the 2 MB one. The catalog is placed beside the image, so boot/floppy.img
    // gives boot/boot.cat and disk.img gives boot.cat.
    struct Case {
        const char* image;
        off_t size;  // -1: no file
        std::vector<std::string> run;
        const char* absent;
    };
    const Case cases[] = {
        {"boot/floppy.img",
         1474560,
         {"-disable-deep-relocation", "-eltorito-boot", "boot/floppy.img", "-eltorito-catalog",
          "boot/boot.cat", "-joliet-long"},
         "-no-emul-boot"},
        {"boot/small.img",
         2 * 1024 * 1024,
         {"-eltorito-catalog", "boot/boot.cat", "-no-emul-boot", "-joliet-long"},
         "-hard-disk-boot"},
        {"disk.img",
         20 * 1024 * 1024,
         {"-eltorito-boot", "disk.img", "-eltorito-catalog", "boot.cat", "-hard-disk-boot"},
         "-no-emul-boot"},
        {"boot/missing.img", -1, {"boot/boot.cat", "-no-emul-boot"}, "-hard-disk-boot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        std::string path = request_.dataDirectory.str() + "/" + c.image;
        if (c.size >= 0) {
            makeTree("data", {{c.image, ""}});
            // Growing an empty file with truncate gives it the wanted size without writing 20 MB
            // of data.
            ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        }
        request_.bootImage = c.image;
        std::vector<std::string> args = arguments(&slot());
        EXPECT_TRUE(hasRun(args, c.run)) << ::testing::PrintToString(args);
        EXPECT_FALSE(has(args, c.absent));
    }
}

TEST_F(MkisofsTest, IsolinuxLinkBecomesACopy) {
    // The loader lies in the export directory because a link that leads elsewhere would stop the
    // image before any copy is made.
    std::string loader = sub("export/loader.bin");
    writeText(loader, "LOADER-BYTES");
    makeTree("data", {{"boot/isolinux/isolinux.cfg", "default linux\n"}});
    std::string bin = request_.dataDirectory.str() + "/boot/isolinux/isolinux.bin";
    ASSERT_EQ(symlink(loader.c_str(), bin.c_str()), 0);

    // Building the list also changes the data directory: the link is replaced by a copy. With
    // -boot-info-table mkisofs writes a table into the boot file itself, which through a link
    // would alter the shared loader.
    std::vector<std::string> args = arguments(&slot());
    EXPECT_TRUE(
        hasRun(args, {"-b", "boot/isolinux/isolinux.bin", "-c", "boot/isolinux/boot.cat",
                      "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table", "-joliet-long"}))
        << ::testing::PrintToString(args);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a remaining link and report a regular
    // file as well.
    ASSERT_EQ(lstat(bin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(readAll(bin), "LOADER-BYTES");
    EXPECT_EQ(readAll(loader), "LOADER-BYTES");  // the target is left alone
}

// mkisofs follows every link of the data directory: links into the export directory and to
// the verification program pass, any link it would meet that leads elsewhere stops the image.
TEST_F(MkisofsTest, LinksOutOfTheExportDirectoryStopTheImage) {
    // Points the program directory into the test's own tree, so that the link to MD5Verify.jar
    // made below counts as the permitted one.
    setActive("binDir", String(sub("bin")));
    makeTree("bin", {{"MD5Verify.jar", "jar"}});
    makeTree("export", {{"docs/a.txt", "a"}, {"b.txt", "b"}});
    makeTree("elsewhere", {{"secret", "s"}});
    const std::string data = request_.dataDirectory.str();
    // The ASSERT macros need a function that returns nothing, and a failure in here leaves the
    // lambda, not the test.
    auto link = [](const std::string& target, const std::string& path) {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    };
    link(sub("export/docs"), data + "/docs");
    link(sub("export/b.txt"), data + "/b.txt");
    link(sub("bin/MD5Verify.jar"), data + "/MD5Verify.jar");
    link("docs", sub("export/docs/loop"));  // a loop inside the export directory
    // Building the list at all shows that these links were accepted, since a refused one throws.
    EXPECT_TRUE(has(arguments(&slot()), "-follow-links"));

    // The data directory's docs is itself a link to export/docs, so links put there are met one
    // level down and are reported by their name in the data directory. The relative targets start
    // from export/docs: "../../elsewhere/secret" climbs to the test's root first. The last case
    // shows that the program directory as a whole is refused although the one file in it passes.
    const struct {
        const char* link;  // in the export directory
        const char* target;
        const char* refused;  // the name in the data directory
    } cases[] = {
        {"docs/secret", "../../elsewhere/secret", "docs/secret"},
        {"docs/etc", "/etc", "docs/etc"},
        {"docs/bin", "../../bin", "docs/bin"},
    };
    for (const auto& t : cases) {
        const std::string path = sub(std::string("export/") + t.link);
        link(t.target, path);
        EXPECT_EQ(errorOf([&] { arguments(&slot()); }),
                  std::string("The file ") + t.refused + " leads out of the export directory")
            << t.link;
        // Removed so that the next case meets a single bad link and the message can name no other.
        unlink(path.c_str());
    }
    link("../elsewhere/nothing", data + "/dangling");
    EXPECT_EQ(errorOf([&] { arguments(&slot()); }), "") << "a dangling link leads nowhere";
}

TEST_F(MkisofsTest, IsolinuxWithoutConfigOrLoaderIsNoBootDisc) {
    // No isolinux.cfg: not a boot setup at all.
    makeTree("data", {{"isolinux/isolinux.bin", "x"}});
    EXPECT_FALSE(has(arguments(&slot()), "-b"));
    // A dangling link cannot be copied: the disc is built without boot options.
    makeTree("data", {{"isolinux/isolinux.cfg", "x"}});
    std::string bin = request_.dataDirectory.str() + "/isolinux/isolinux.bin";
    // symlink fails when the path already exists, so the loader from the first half has to go
    // first.
    unlink(bin.c_str());
    ASSERT_EQ(symlink(sub("nowhere").c_str(), bin.c_str()), 0);
    EXPECT_FALSE(has(arguments(&slot()), "-b"));
}

TEST_F(MkisofsTest, NotADirectory) {
    // a.txt exists from SetUp, so the path is refused for being a regular file and not for being
    // absent.
    request_.dataDirectory = String(sub("data/a.txt"));
    EXPECT_EQ(messageOf([&] { arguments(&slot()); }), "no directory");
}

TEST(MkisofsLineTest, Lines) {
    struct Case {
        const char* line;
        // An empty optional means that the line says nothing about that value, which differs from
        // a value of 0.
        std::optional<int> scheduled, written;
        std::optional<long> kbytes;
        std::optional<double> percent;
    };
    // An extent is 2048 bytes, so 325 extents also give 650 KB. The figure of a KB line is doubled
    // in the same way, 1024 to 2048, which is why 4611686018427387904, or 2 to the power of 62,
    // already passes the range of a 64-bit long. A number without a known word, such as 42, sets
    // no field.
    const Case cases[] = {
        {"Total extents scheduled to be written = 323", 323, {}, {}, {}},
        {"325 extents written (0 MB)", {}, 325, 650, {}},
        {" 12.34% done, estimate finish Sat Jan 31 12:00:05 2004", {}, {}, {}, 12.34},
        {"  1024 KB", {}, {}, 2048, {}},
        {"Scanning .", {}, {}, {}, {}},
        {"42", {}, {}, {}, {}},
        // Counts beyond the fields' range stay at the largest value instead of wrapping.
        {"99999999999999999999 extents written", {}, INT_MAX, LONG_MAX, {}},
        {"4611686018427387904 KB", {}, {}, LONG_MAX, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MkisofsLine parsed = parseMkisofsLine(c.line);
        EXPECT_EQ(parsed.extentsScheduled, c.scheduled);
        EXPECT_EQ(parsed.extentsWritten, c.written);
        EXPECT_EQ(parsed.kbytes, c.kbytes);
        EXPECT_EQ(parsed.percent.has_value(), c.percent.has_value());
        // Presence has been compared already; this check keeps an empty optional from being
        // dereferenced when that comparison failed.
        if (parsed.percent && c.percent) {
            EXPECT_DOUBLE_EQ(*parsed.percent, *c.percent);
        }
    }
}

// genisoimage for real, through the configured mkisofs (the kit's wrapper).
class MkisofsRunTest : public MkisofsTest {
  protected:
    void SetUp() override {
        MkisofsTest::SetUp();
        std::string big(3 * 1024 * 1024, 'x');
        // Puts the low byte of its number at the start of each 4096-byte block. There are 768
        // blocks, so the marks repeat after 256.
        for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
        makeTree("data", {{"big.bin", big}, {"sub/small.txt", "small\n"}});
    }
};

TEST_F(MkisofsRunTest, ImageFileMatchesThePrintedSize) {
    // Asks for an image file in the spool directory; the other runs keep the fixture's setting,
    // under which the image is not stored.
    config().imageOnTheFly = false;
    ImageBuilder builder(config(), events_, request_, &slot(), "");
    int extents = builder.printSize();
    // The 3 MB file alone fills 1536 sectors of 2048 bytes, and the descriptors, directories and
    // second file come on top.
    EXPECT_GT(extents, 3 * 512);

    builder.runMkisofs();
    struct stat st;
    ASSERT_EQ(stat(sub("spool/cdimage0.iso").c_str(), &st), 0);
    // The cast comes before the multiplication so that the byte count is computed as off_t and
    // cannot overflow an int.
    EXPECT_EQ(st.st_size, static_cast<off_t>(extents) * 2048);
    EXPECT_EQ(slot().medium.imageSizeKB, extents * 2);
    EXPECT_EQ(slot().state.load(), SlotState::kCreatingImage);
    EXPECT_TRUE(events_.hasHint("KByte " + std::to_string(extents * 2)));
    // The megabytes are rounded down by the integer division: 1700 extents would be 3400 KB and
    // print as 3 MB.
    EXPECT_TRUE(events_.hasLine("MKISOFS " + std::to_string(extents) + " extents written (" +
                                std::to_string(extents * 2 / 1024) + " MB)"));
}

TEST_F(MkisofsRunTest, OnTheFlyMeasuresOnly) {
    ImageBuilder builder(config(), events_, request_, &slot(), "");
    int extents = builder.printSize();
    // With the image made on the fly this run records the size in the slot's medium and leaves no
    // file behind, as the access check confirms.
    builder.runMkisofs();
    EXPECT_EQ(slot().medium.imageExtents, extents);
    EXPECT_EQ(access(sub("spool/cdimage0.iso").c_str(), F_OK), -1);
}

TEST_F(MkisofsRunTest, FailureIsReported) {
    // The unknown option goes into the configured arguments, so it reaches both the real run and
    // the size query, and both must end with the same message.
    setActive("mkisofsArgs", String("-no-such-option"));
    ImageBuilder builder(config(), events_, request_, &slot(), "");
    EXPECT_EQ(messageOf([&] { builder.runMkisofs(); }), "can't make CD-image");
    EXPECT_EQ(messageOf([&] { builder.printSize(); }), "can't make CD-image");
}

TEST_F(MkisofsRunTest, StreamCarriesTheWholeImage) {
    // No slot is given, as no writer takes part when the image goes to standard output.
    ImageBuilder builder(config(), events_, request_, nullptr, "");
    int extents = builder.printSize();
    std::unique_ptr<ImageStream> stream = builder.startImageStream();
    std::vector<char> block(64 * 2048);
    // Keeps sectors 0 to 16: ISO 9660 leaves the first 16 sectors to the system, and the primary
    // volume descriptor follows in sector 16.
    std::vector<char> first17(17 * 2048);
    size_t sectors = 0;
    // read counts in sectors of 2048 bytes and returns 0 at the end. It may deliver fewer than the
    // 64 asked for, so a sector's place in the image comes from the running total and not from the
    // number of calls.
    while (size_t n = stream->read(block.data(), 64)) {
        for (size_t i = 0; i < n && sectors + i < 17; i++)
            memcpy(first17.data() + (sectors + i) * 2048, block.data() + i * 2048, 2048);
        sectors += n;
    }
    // Asked for after the stream has been read to its end, when 0 means that the tool succeeded.
    EXPECT_EQ(stream->result(), 0);
    EXPECT_EQ(sectors, static_cast<size_t>(extents));
    // The size in the descriptor has to agree with both the printed size and the number of sectors
    // received.
    auto volume = parsePrimaryVolume(reinterpret_cast<unsigned char*>(first17.data() + 16 * 2048));
    ASSERT_TRUE(volume);
    // The label as the descriptor holds it, padded with blanks.
    EXPECT_EQ(volume->volumeID.str(), "MYDISC" + std::string(26, ' '));
    EXPECT_EQ(volume->sizeSectors, extents);
}

TEST_F(MkisofsTest, SilentStreamTimesOut) {
    // A process that runs for 30 seconds without output stands in for a hanging mkisofs. The
    // stream takes it over and has a time limit of 1, so read must give up long before the process
    // ends, and the result must not look like a success.
    auto silent = std::make_unique<Process>("/bin/sleep", "");
    silent->addArg("30");
    silent->start(nullptr, true);
    ImageStream stream(std::move(silent), events_, 1);
    char block[2048];
    EXPECT_EQ(messageOf([&] { stream.read(block, 1); }), "mkisofs timeout");
    EXPECT_NE(stream.result(), 0);
}

// Replacing as many bytes as the text has keeps the length at 2048, with zeros after the text. The
// text must fit into one sector.
std::string sectorWith(const std::string& text) {
    std::string sector(2048, '\0');
    sector.replace(0, text.size(), text);
    return sector;
}

TEST(ImageTransferTest, PlaceholderSkipsTheFilesSectors) {
    // The placeholder's file of 5000 bytes takes 3 sectors. The placeholder stands for the first,
    // the next two are skipped, and the data after them has number 5: one data sector, three for
    // the file, then itself. Skipped sectors therefore count in the numbering and in sectors().
    ImageTransfer transfer(10);
    std::string data = sectorWith("data");
    EXPECT_EQ(transfer.next(data.c_str()).sectorNumber, 1);
    ImageTransfer::Step held = transfer.next(sectorWith("///... 5000 song.mp3 *").c_str());
    EXPECT_EQ(held.kind, ImageTransfer::Kind::kPlaceholder);
    EXPECT_EQ(held.placeholder.str(), "5000 song.mp3");
    EXPECT_EQ(transfer.next(data.c_str()).kind, ImageTransfer::Kind::kSkip);
    EXPECT_EQ(transfer.next(data.c_str()).kind, ImageTransfer::Kind::kSkip);
    ImageTransfer::Step after = transfer.next(data.c_str());
    EXPECT_EQ(after.kind, ImageTransfer::Kind::kData);
    EXPECT_EQ(after.sectorNumber, 5);
    EXPECT_EQ(transfer.sectors(), 5);
}

TEST(ImageTransferTest, NotPlaceholders) {
    // Each text breaks the form in one way: no size, no name, a second word in the name, one slash
    // short, no closing star.
    for (const char* text :
         {"///... song.mp3 *", "///... 12 *", "///... 12 a b *", "//... 12 a *", "///... 12 a"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ImageTransfer::placeholder(sectorWith(text).c_str()));
    }
    // The second value is how many sectors follow the placeholder's own: 2048 bytes fit into one,
    // so 0 remain, and one byte more needs another.
    EXPECT_EQ(ImageTransfer::placeholder(sectorWith("///... 2048 a *").c_str())->second, 0);
    EXPECT_EQ(ImageTransfer::placeholder(sectorWith("///... 2049 a *").c_str())->second, 1);
}

TEST(ImageTransferTest, Limit) {
    const std::string limited =
        "The transfer of image files is currently limited by the owner of the server to 0 MB!";
    std::string data = sectorWith("data");
    // A limit of 0 refuses the very first data sector.
    ImageTransfer none(0);
    EXPECT_EQ(messageOf([&] { none.next(data.c_str()); }), limited);

    // 1 MB is 512 sectors of 2048 bytes, so the loop uses up the limit exactly and the next data
    // sector throws. The placeholder in between is for 10 bytes and leaves nothing to skip, so the
    // sector after it is checked against the limit as data.
    ImageTransfer one(1);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(one.next(data.c_str()).kind, ImageTransfer::Kind::kData);
    // Placeholders cost nothing.
    EXPECT_EQ(one.next(sectorWith("///... 10 a *").c_str()).kind,
              ImageTransfer::Kind::kPlaceholder);
    EXPECT_NE(messageOf([&] { one.next(data.c_str()); }).find("to 1 MB!"), std::string::npos);
}

}  // namespace
