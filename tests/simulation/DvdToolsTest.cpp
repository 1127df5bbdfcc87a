// growisofs-dummy, dvd+rw-format-dummy and dvd+rw-mediainfo-dummy against the service's
// DVD rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/simulation/SimTestSupport.h"

using namespace sim;
using simtest::contains;
using simtest::GrowisofsFacts;
using simtest::MediaInfoFacts;
using simtest::Result;

namespace {

// Runs the dummy DVD tools as child processes against simulated drives and checks them from two
// sides. A tool's merged output is cut into lines and reduced to facts by the parsers of
// SimTestSupport.h, and the state it left behind is read back through medium() and image(). Every
// test begins with a drive named dvd that is fed with DVD+R; as the first drive created it is also
// /dev/scd0, and a drive added by a test takes the next number. The steps of a test build on each
// other, since a write changes the medium that the next step meets.
class DvdToolsTest : public simtest::SimFixture {
  protected:
    // A drive created with a feed starts with a blank loaded, so a test can write at once. If
    // makeDrive fails here, its fatal failure keeps googletest from running the test body.
    void SetUp() override {
        SimFixture::SetUp();
        makeDrive({"create", "dvd", "--kind", "dvd", "--feed", "DVD+R"});
    }
    // growisofs starts the program named in MKISOFS to build a file system. run() drops an
    // inherited MKISOFS, so a run sees one only when it is passed here.
    std::vector<std::string> mkisofsEnv() { return {"MKISOFS=" + bin("mkisofs-dummy")}; }
    // withMkisofs is for runs that build a session from a directory; writing a finished image with
    // -Z device=file does without it.
    Result growisofs(const std::vector<std::string>& args, bool withMkisofs = false) {
        return run("growisofs-dummy", args, "",
                   withMkisofs ? mkisofsEnv() : std::vector<std::string>{});
    }
    GrowisofsFacts facts(const Result& r) { return GrowisofsFacts::parse(r.lines()); }
    // The output is parsed whatever the exit status, so a failed run still yields facts, with the
    // parser's defaults for lines that did not appear.
    MediaInfoFacts mediainfo(const std::string& dev, int* status = nullptr) {
        Result r = run("dvd+rw-mediainfo-dummy", {dev});
        if (status != nullptr) *status = r.status;
        return MediaInfoFacts::parse(r.lines());
    }
    // Size in 2048-byte sectors, rounded up: 2049 bytes give (2049 + 2047) / 2048 = 2. The zeroed
    // struct makes a file that cannot be examined count as 0.
    int64_t sectors(const std::string& file) {
        struct stat st {};
        stat(file.c_str(), &st);
        return (st.st_size + 2047) / 2048;
    }
};

TEST_F(DvdToolsTest, VersionAsTheToolCheckReadsIt) {
    Result r = growisofs({"-version"});
    EXPECT_EQ(r.status, 0);
    std::string first = r.lines().at(0);
    ASSERT_TRUE(contains(first, "growisofs by") && contains(first, "version "));
    // The 8 is the length of "version ", so the text now begins with the number itself.
    std::string version = first.substr(first.find("version ") + 8);
    int major = 0, minor = 0;
    ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d", &major, &minor), 2);
    // Major and minor are compared as whole numbers, so 5.10 passes and 5.9 does not.
    EXPECT_TRUE(major > 5 || (major == 5 && minor > 9));
    EXPECT_EQ(version.substr(0, version.find(',')), "7.1");
}

TEST_F(DvdToolsTest, ImageWriteWithProgressAndLeadOut) {
    std::string iso = makeIso("img", {{"big.bin", std::string(2 * 1024 * 1024, 'q')}});
    Result r = growisofs({"-Z", "/dev/scd0=" + iso, "-use-the-force-luke=notray", "-speed=4"});
    ASSERT_EQ(r.status, 0) << r.output;
    GrowisofsFacts f = facts(r);
    EXPECT_FALSE(f.failure);
    EXPECT_EQ(f.lastError, "");
    EXPECT_GE(f.progressLines, 2);
    // The last progress line has to reach the total, and that total is the exact byte size of the
    // image, without padding.
    EXPECT_EQ(f.lastDone, f.lastTotal);
    EXPECT_EQ(f.lastTotal, static_cast<long long>(simtest::readAll(iso).size()));
    EXPECT_TRUE(f.fixating);
    EXPECT_FALSE(f.reloadsTray);
    EXPECT_EQ(simtest::readAll(image("dvd")), simtest::readAll(iso));

    MediaInfoFacts info = mediainfo("/dev/scd0");
    EXPECT_EQ(info.type, "DVD+R");
    EXPECT_FALSE(info.blank);
    // A DVD+R gives up space in blocks of 16 sectors, so the used part is rounded up: 1201 sectors
    // become 1216 / 16 * 16 = 1216. 2295104 is the capacity of the blank disc.
    EXPECT_EQ(info.freeBlocks, 2295104 - (sectors(iso) + 15) / 16 * 16);

    // Without "notray" growisofs reloads the tray itself.
    makeDrive({"create", "dvd2", "--kind", "dvd", "--feed", "DVD-R"});
    Result reload = growisofs({"-Z", "dvd2=" + iso, "-use-the-force-luke"});
    ASSERT_EQ(reload.status, 0);
    EXPECT_TRUE(facts(reload).reloadsTray);
    EXPECT_TRUE(facts(reload).fixating);  // "writing lead-out" on DVD-R
}

TEST_F(DvdToolsTest, DataSessionsAppendWithTheirSessionAddresses) {
    std::string d1 = makeTree("d1", {{"one.txt", "session one\n"}});
    std::string d2 = makeTree("d2", {{"two.txt", "session two\n"}});
    Result first = growisofs(
        {"-Z", "/dev/scd0", "-use-the-force-luke=notray", "-R", "-J", "-verbose", "-gui", d1},
        true);
    ASSERT_EQ(first.status, 0) << first.output;
    // A first session has no predecessor, so no "-C last,next" pair may show up in the output.
    EXPECT_FALSE(facts(first).sessionAddresses);
    EXPECT_GT(facts(first).extentsWritten, 0);

    Medium m = medium("dvd");
    // Taken before the append, because the second session moves the next writable address. The
    // same value must then appear in the -C pair and as the start of the last session.
    int64_t next = m.nextWritable();
    Result second = growisofs(
        {"-M", "/dev/scd0", "-use-the-force-luke=notray", "-R", "-J", "-verbose", "-gui", d2},
        true);
    ASSERT_EQ(second.status, 0) << second.output;
    GrowisofsFacts f = facts(second);
    ASSERT_TRUE(f.sessionAddresses);
    EXPECT_EQ(f.sessionAddresses->first, 0);
    EXPECT_EQ(f.sessionAddresses->second, next);
    EXPECT_TRUE(f.fixating);

    // medium() returns a snapshot, so the state has to be fetched again after the tool has run.
    m = medium("dvd");
    ASSERT_EQ(m.sessions(), 2);
    EXPECT_EQ(m.lastSessionStart(), next);
    std::string listing = isoFiles(image("dvd"), next);
    // The second session's file system is read from its own start sector and must list the first
    // session's file too: appending merges the trees.
    EXPECT_TRUE(contains(listing, "/one.txt")) << listing;
    EXPECT_TRUE(contains(listing, "/two.txt")) << listing;
    EXPECT_EQ(isoExtract(image("dvd"), "/two.txt", next), "session two\n");
}

TEST_F(DvdToolsTest, FailuresGiveTheLinesTheServiceReports) {
    makeDrive({"create", "cd", "--kind", "cdrw", "--feed", "CD-R"});
    makeDrive({"create", "dvdcd", "--kind", "dvd", "--feed", "CD-R"});
    std::string iso = makeIso("f", {{"f.txt", "f\n"}});
    // args[1] serves as the trace text in the loop, so each case needs at least two arguments.
    struct Case {
        std::vector<std::string> args;
        std::string lastError;  // empty: an immediate failure text instead
        std::string failure;
    };
    std::vector<Case> cases = {
        // The FATAL line with the advice to use -Z ends the write at once.
        {{"-M", "dvd", "-R", "/tmp"},
         "",
         "FATAL: dvd carries no previous session, you most likely want to use -Z option."},
        {{"-Z", "dvdcd=" + iso}, "dvdcd: media is not recognized as recordable DVD: 9", ""},
        {{"-Z", "cd=" + iso}, "cd: media is not recognized as recordable DVD: 9", ""},
        {{"-Z", "/dev/scd7=" + iso}, "", "unable to open"},
        {{"-Z", "dvd=/dev/sda"}, "", "unable to open"},
        {{"-Z", "dvd=" + root_ + "/missing.iso"}, "", "unable to open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Result r = growisofs(c.args);
        EXPECT_NE(r.status, 0);
        GrowisofsFacts f = facts(r);
        // A FATAL line with the -Z advice fills both failure and lastError; the case's failure
        // text, when given, decides which of them is compared.
        if (!c.failure.empty()) {
            EXPECT_EQ(f.failure, c.failure) << r.output;
        } else {
            EXPECT_EQ(f.lastError, c.lastError) << r.output;
        }
    }
    // None of the refused writes to dvd may have touched its disc. The write with -dvd-compat
    // further down also depends on this blank.
    EXPECT_TRUE(medium("dvd").blank());
    // Neither -Z nor -M names a target here.
    Result none = growisofs({"-R", "/tmp"});
    EXPECT_EQ(none.status, 150);

    // A written DVD+R cannot start again; a closed one takes no session.
    ASSERT_EQ(growisofs({"-Z", "dvd=" + iso, "-dvd-compat"}).status, 0);
    EXPECT_EQ(medium("dvd").status, DiscStatus::Closed);
    EXPECT_EQ(facts(growisofs({"-Z", "dvd=" + iso})).lastError,
              "dvd: media is not blank, -Z is not possible");
    EXPECT_EQ(facts(growisofs({"-M", "dvd", "/tmp"})).lastError, "dvd: media is not appendable");
}

TEST_F(DvdToolsTest, DryRunWritesNothing) {
    std::string iso = makeIso("dry", {{"d.txt", "d\n"}});
    Result r = growisofs({"-Z", "dvd=" + iso, "-use-the-force-luke=notray", "-dry-run"});
    EXPECT_EQ(r.status, 0);
    // The dry run still prints the copy command it would have executed; the blank medium shows
    // that it stopped there.
    EXPECT_TRUE(r.has("Executing 'builtin_dd if="));
    EXPECT_TRUE(medium("dvd").blank());
}

TEST_F(DvdToolsTest, BlankingRewritableDvds) {
    makeDrive({"create", "rw", "--kind", "dvd", "--feed", "DVD+RW"});
    std::string iso = makeIso("rw", {{"r.txt", "r\n"}});
    ASSERT_EQ(growisofs({"-Z", "rw=" + iso, "-use-the-force-luke=notray"}).status, 0);
    // The disc must count as written first, or the blank state after the zero run would prove
    // nothing.
    EXPECT_FALSE(mediainfo("rw").blank);

    // "all": zeros over the whole medium.
    Result all = growisofs({"-Z", "rw=/dev/zero", "-use-the-force-luke", "-speed=8"});
    ASSERT_EQ(all.status, 0) << all.output;
    GrowisofsFacts f = facts(all);
    // 2295104 * 2048 is 4700372992, beyond 32 bits, hence the LL.
    EXPECT_EQ(f.lastTotal, 2295104LL * 2048);
    EXPECT_EQ(f.lastDone, f.lastTotal);
    EXPECT_TRUE(mediainfo("rw").blank);
    // A whole medium of zeros is kept as an empty image file, not as gigabytes of data.
    EXPECT_EQ(simtest::readAll(image("rw")), "");

    // "fast": an empty file system.
    ASSERT_EQ(growisofs({"-Z", "rw=" + iso}).status, 0);
    std::string empty = makeTree("blank", {});
    Result fast = growisofs({"-Z", "rw", empty, "-use-the-force-luke"}, true);
    ASSERT_EQ(fast.status, 0) << fast.output;
    Medium m = medium("rw");
    // -Z starts over even on a written rewritable disc, so the empty file system replaces the old
    // session and does not follow it.
    EXPECT_EQ(m.sessions(), 1);
    EXPECT_FALSE(contains(isoFiles(image("rw")), "r.txt"));
}

TEST_F(DvdToolsTest, MediaInformationPerMedium) {
    struct Case {
        const char* type;
        const char* expected;
    };
    // CD-RW is expected as CD-R because the tool reports both as non-DVD media, which the parser
    // turns into CD-R.
    std::vector<Case> cases = {
        {"DVD+R", "DVD+R"},   {"DVD+RW", "DVD+RW"},   {"DVD+R_DL", "DVD+R_DL"}, {"DVD-R", "DVD-R"},
        {"DVD-RW", "DVD-RW"}, {"DVD-RAM", "DVD-RAM"}, {"CD-R", "CD-R"},         {"CD-RW", "CD-R"},
    };
    makeDrive({"create", "m", "--kind", "dvd"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A loaded drive refuses a second medium, so the one from the previous round has to leave
        // first. The drive has no feed and is empty in the first round.
        if (hasMedium("m")) {
            ASSERT_EQ(simdrive({"remove", "m"}).status, 0);
        }
        makeDrive({"insert", "m", c.type});
        int status = -1;
        MediaInfoFacts f = mediainfo("m", &status);
        EXPECT_EQ(f.type, c.expected);
        if (contains(c.type, "DVD")) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(f.blank);
            EXPECT_EQ(f.freeBlocks, findMediumKind(c.type)->capacity);
        } else {
            // For a CD the tool fails, yet its output still names the kind of medium.
            EXPECT_NE(status, 0);
        }
    }
    ASSERT_EQ(simdrive({"remove", "m"}).status, 0);
    int status = 0;
    MediaInfoFacts empty = mediainfo("m", &status);
    EXPECT_NE(status, 0);
    // "unchanged" is the parser's initial value: no line told a medium type.
    EXPECT_EQ(empty.type, "unchanged");

    // Only the first "Track State:" line counts, and the free blocks of the next track.
    std::string iso = makeIso("mi", {{"m.txt", "m\n"}});
    ASSERT_EQ(growisofs({"-Z", "dvd=" + iso}).status, 0);
    MediaInfoFacts written = mediainfo("dvd");
    EXPECT_FALSE(written.blank);
    EXPECT_EQ(written.freeBlocks, medium("dvd").freeBlocks());
}

TEST_F(DvdToolsTest, FormattingRewritableMedia) {
    makeDrive({"create", "rw", "--kind", "dvd", "--feed", "DVD-RW"});
    Result r = run("dvd+rw-format-dummy", {"/dev/scd1"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> percents;
    for (const std::string& line : r.lines()) {
        float p = 0;
        // A result of 1 means that a number followed the text, as in "* formatting 100.0%"; other
        // lines are passed over.
        if (std::sscanf(line.c_str(), "* formatting %f", &p) == 1) percents.push_back(p);
    }
    ASSERT_GE(percents.size(), 3u);
    EXPECT_EQ(percents.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_TRUE(medium("rw").formatted);
    // Formatting alone leaves the disc blank, although it is now marked as formatted.
    EXPECT_TRUE(mediainfo("rw").blank);
    EXPECT_EQ(mediainfo("rw").type, "DVD-RW");

    std::string iso = makeIso("fm", {{"f.txt", "f\n"}});
    ASSERT_EQ(growisofs({"-Z", "rw=" + iso}).status, 0);
    // Without -force a formatted medium is left alone.
    Result again = run("dvd+rw-format-dummy", {"rw"});
    EXPECT_TRUE(again.has("already formatted"));
    EXPECT_FALSE(again.has("* formatting"));
    // The session written above survived the refused formatting.
    EXPECT_EQ(medium("rw").sessions(), 1);
    Result forced = run("dvd+rw-format-dummy", {"-force", "rw"});
    EXPECT_TRUE(forced.has("* formatting 100.0%"));
    EXPECT_TRUE(medium("rw").blank());

    // dvd holds a DVD+R, which is not rewritable.
    Result wrong = run("dvd+rw-format-dummy", {"dvd"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(wrong.has("doesn't appear to be DVD"));
}

}  // namespace
