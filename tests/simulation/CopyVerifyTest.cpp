// cdrdao-dummy (disc copies), RAReruzaz-dummy (reading the preparer field, verifying)
// and mkisofs-dummy.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/simulation/SimTestSupport.h"

using namespace sim;
using simtest::contains;
using simtest::Result;
using simtest::startsWith;

namespace {

// The service's cdrdao reader.
struct CdrdaoFacts {
    // Set by the table line of track 1 alone. On an audio disc no line matches, and it stays
    // false.
    bool dataTrack = false;
    int progressLines = 0;
    // -1 means that no progress line was seen. Later lines overwrite earlier ones, so the last
    // state is kept.
    int written = -1, total = -1, buffer = -1;

    static CdrdaoFacts parse(const std::vector<std::string>& lines) {
        CdrdaoFacts f;
        for (const std::string& l : lines) {
            int a = 0, b = 0, c = 0;
            // Both numbers around the word must be present: "1 DATA 0" gives 2 and marks a data
            // track, while a line with AUDIO stops after the first number.
            if (std::sscanf(l.c_str(), "%d DATA %d", &a, &b) == 2) {
                if (a == 1) f.dataTrack = true;
            } else {
                int n = std::sscanf(l.c_str(), "Wrote %d of %d MB (Buffer %d", &a, &b, &c);
                if (n >= 2) {
                    ++f.progressLines;
                    f.written = a;
                    f.total = b;
                    // The buffer part may be missing. "Wrote 1 of 3 MB (Buffer 97%" fills three
                    // values and gives 97; a line ending after "MB" fills two and counts as 100.
                    f.buffer = n == 3 ? c : 100;
                }
            }
        }
        return f;
    }
};

// The service's reader of the verify program.
struct VerifyFacts {
    int64_t expectedKB = 0;
    int lastPercent = -1;
    int errors = 0;
    std::string lastMessage;
    // Stays unset when no preparer line was printed, which is a different result from a preparer
    // that is empty.
    std::optional<std::string> preparer;

    static VerifyFacts parse(const std::vector<std::string>& lines) {
        VerifyFacts f;
        for (const std::string& l : lines) {
            int mb = 0, second = 0;
            // 14 is the length of the prefix. This check stands outside the chain below, so a
            // preparer line also ends up as the last message.
            if (startsWith(l, "preparer ID = ")) f.preparer = l.substr(14);
            if (l.find(" MB total") != std::string::npos && l.find(" MB total") > 0) {
                f.expectedKB = std::atoll(l.c_str()) * 1024;
                // A total of 0 MB is taken as 1 MB, which keeps the percentage below meaningful
                // for small discs: "1 MB" read then gives 100.
                if (f.expectedKB == 0) f.expectedKB = 1024;
            } else if (std::sscanf(l.c_str(), "%d MB, %d", &mb, &second) == 2) {
                // With 3 MB expected, 3 MB read give 3 * 102400 / 3072 = 100. Values above 100 are
                // halved until they fit, so 4 MB read give 133 and then 66. If no total was
                // announced, the megabytes themselves are used.
                int64_t percent = f.expectedKB > 0 ? mb * 102400LL / f.expectedKB : mb;
                while (percent > 100) percent /= 2;
                f.lastPercent = static_cast<int>(percent);
            } else if (startsWith(l, "error:")) {
                ++f.errors;
                f.lastMessage = l;
            } else {
                f.lastMessage = l;
            }
        }
        return f;
    }
};

class CopyVerifyTest : public simtest::SimFixture {
  protected:
    // Extra options go in before the speed and the two devices. Devices may be given by drive name
    // or by bus address; the tests use both.
    Result cdrdaoCopy(const std::string& source, const std::string& target,
                      const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"copy",
                                         "-n",
                                         "--on-the-fly",
                                         "--source-driver",
                                         "generic-mmc-raw",
                                         "--driver",
                                         "generic-mmc:0x0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(),
                    {"--speed", "4", "-v", "2", "--source-device", source, "--device", target});
        return run("cdrdao-dummy", args);
    }
    // Tells whether the real verify program is present and executable. Tests that need it leave
    // out that part otherwise, so a build without it still passes.
    bool realVerifier() const {
        return access((std::string(VZ_BIN_DIR) + "/RAReruzaz").c_str(), X_OK) == 0;
    }
    Result verifier(const std::vector<std::string>& args, bool builtin) {
        std::vector<std::string> env;
        // With builtin set, the dummy must use its own verifier. Otherwise the variable is not
        // passed and the choice is left to the dummy.
        if (builtin) env.push_back("SIM_VERIFIER=builtin");
        return run("RAReruzaz-dummy", args, "", env);
    }
    // A two-session CD in drive "w": session 1 from `first`, session 2 from `second`.
    int64_t twoSessions(const std::map<std::string, std::string>& first,
                        const std::map<std::string, std::string>& second) {
        // Has to be the first drive of a test, because the -M option below addresses it as 0,0,0.
        // The return value is the start sector of the second session.
        makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
        std::string iso1 = makeIso("first", first, "Key: alice, first");
        // EXPECT is used throughout because a failing ASSERT returns without a value, which a
        // function with a result can't do.
        EXPECT_EQ(run("cdrecord-dummy", {"dev=w", "-multi", "-data", iso1}).status, 0);
        std::string ms = run("cdrecord-dummy", {"dev=w", "-msinfo"}).output;
        // Removes the line end, so that "0,11644" can be passed on as the -C argument unchanged.
        // This pair must be fetched after the first write and before the second image is built,
        // since the image depends on it.
        ms.pop_back();
        std::string dir = makeTree("second", second);
        std::string iso2 = root_ + "/second.iso";
        Result mk =
            run("mkisofs-dummy", {"-quiet", "-R", "-input-charset", "UTF-8", "-preparer",
                                  "Key: bob, second", "-C", ms, "-M", "0,0,0", "-o", iso2, dir});
        EXPECT_EQ(mk.status, 0) << mk.output;
        EXPECT_EQ(run("cdrecord-dummy", {"dev=w", "-multi", "-data", iso2}).status, 0);
        // Takes the number behind the comma, for example 11644 from "0,11644".
        return std::atoll(ms.c_str() + ms.find(',') + 1);
    }
};

TEST_F(CopyVerifyTest, CdrdaoCopiesTheFirstSession) {
    makeDrive({"create", "rom", "--kind", "cdrom"});
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    // Three megabytes are enough for several progress lines and give the total of 3 expected
    // below.
    std::string payload(3 * 1024 * 1024, 'c');
    std::string iso = makeIso("master", {{"c.bin", payload}});
    makeDrive({"insert", "rom", "CD-ROM", "--image", iso});
    Result r = cdrdaoCopy("0,0,0", "0,1,0");
    ASSERT_EQ(r.status, 0) << r.output;
    CdrdaoFacts f = CdrdaoFacts::parse(r.lines());
    EXPECT_TRUE(f.dataTrack);
    EXPECT_GE(f.progressLines, 2);
    EXPECT_EQ(f.written, f.total);
    EXPECT_EQ(f.total, 3);
    EXPECT_EQ(f.buffer, 100);
    Medium m = medium("w");
    // The copy is written without an option for further sessions, so the disc is closed
    // afterwards.
    EXPECT_EQ(m.status, DiscStatus::Closed);
    ASSERT_EQ(m.tracks.size(), 1u);
    EXPECT_EQ(simtest::readAll(image("w")), simtest::readAll(iso));
    EXPECT_TRUE(r.has("On-the-fly CD copying finished successfully."));
}

TEST_F(CopyVerifyTest, CdrdaoAudioCopyHasNoDataTrack) {
    makeDrive({"create", "a", "--kind", "cdrw", "--feed", "CD-R"});
    makeDrive({"create", "b", "--kind", "cdrw", "--feed", "CD-R"});
    std::string wav = root_ + "/t.wav";
    ASSERT_EQ(run("/usr/bin/sox",
                  {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "300"})
                  .status,
              0);
    ASSERT_EQ(run("cdrecord-dummy", {"dev=a", "-pad", "-dao", wav}).status, 0);
    Result r = cdrdaoCopy("a", "b");
    ASSERT_EQ(r.status, 0) << r.output;
    // Data and audio copies are told apart by the absence of a DATA line for track 1.
    EXPECT_FALSE(CdrdaoFacts::parse(r.lines()).dataTrack);
    EXPECT_TRUE(medium("b").tracks.at(0).audio);
    // Compares the stored samples of both discs, which also covers the case that the track is
    // marked as audio but has the wrong content.
    EXPECT_EQ(simtest::readAll(simdir_ + "/b/medium/track01.cdda"),
              simtest::readAll(simdir_ + "/a/medium/track01.cdda"));
}

TEST_F(CopyVerifyTest, CdrdaoRefusesWhatCannotBeCopied) {
    makeDrive({"create", "src", "--kind", "cdrom"});
    makeDrive({"create", "dst", "--kind", "cdrw", "--feed", "CD-R"});
    // The source drive is still empty at this point; the master is inserted only afterwards.
    EXPECT_TRUE(cdrdaoCopy("src", "dst").has("ERROR: Unit not ready, giving up."));
    std::string iso = makeIso("x", {{"x", "x"}});
    makeDrive({"insert", "src", "CD-ROM", "--image", iso});
    // The simulation must leave the blank unused, because the real copy after it goes to the same
    // disc. That copy in turn makes the disc non-empty for the third attempt.
    EXPECT_EQ(cdrdaoCopy("src", "dst", {"--simulate"}).status, 0);
    EXPECT_TRUE(medium("dst").blank());
    ASSERT_EQ(cdrdaoCopy("src", "dst").status, 0);
    Result again = cdrdaoCopy("src", "dst");
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.has("ERROR: Inserted disk is not empty."));
    EXPECT_TRUE(cdrdaoCopy("src", "4,4,4").has("ERROR: Unable to open SCSI device 4,4,4"));
    EXPECT_TRUE(run("cdrdao-dummy", {"version"}).has("Cdrdao version 1.2.4"));
}

TEST_F(CopyVerifyTest, PreparerOfEverySession) {
    int64_t second = twoSessions({{"a.txt", "a\n"}}, {{"b.txt", "b\n"}});
    for (bool builtin : {true, false}) {
        // The same expectations hold for both implementations; the real one is left out where it
        // is not built.
        if (!builtin && !realVerifier()) continue;
        SCOPED_TRACE(builtin ? "builtin" : "RAReruzaz");
        struct Case {
            std::string start;
            const char* preparer;
        };
        // The start sector selects the session: 0 reads the first, the address returned above
        // reads the second, and -1 stands for the last one, so it gives the second preparer as
        // well.
        for (const Case& c : std::vector<Case>{{"0", "Key: alice, first"},
                                               {std::to_string(second), "Key: bob, second"},
                                               {"-1", "Key: bob, second"}}) {
            Result r = verifier({"readISOHeader", "/dev/scd0", c.start}, builtin);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(VerifyFacts::parse(r.lines()).preparer, std::string(c.preparer));
        }
    }
}

TEST_F(CopyVerifyTest, VerifyAgainstTheVirtualMedium) {
    if (!realVerifier()) GTEST_SKIP() << "RAReruzaz is not built";
    int64_t second = twoSessions({{"a.txt", "a\n"}}, {{"b.txt", "bee\n"}});
    (void)second;
    // The directory from which twoSessions built the second image. It still exists and serves as
    // the original to compare with.
    std::string source = root_ + "/second";
    // After a burn the tray is open: the verifier closes it and finds the disc.
    ASSERT_EQ(run("cdrecord-dummy", {"dev=w", "-eject"}).status, 0);
    Result ok = verifier({"maxSpeed=8", source, "/dev/scd0"}, false);
    EXPECT_EQ(ok.status, 0) << ok.output;
    VerifyFacts f = VerifyFacts::parse(ok.lines());
    EXPECT_EQ(f.errors, 0);
    EXPECT_EQ(f.lastPercent, 100);
    // The verifier was started with the tray open and must leave it closed, which shows that it
    // loaded the disc itself.
    EXPECT_FALSE(driveConfig("w").trayOpen);

    // The new text has the same length as "bee\n", so a comparison of names and sizes would miss
    // the change; the contents have to be read.
    simtest::writeText(source + "/b.txt", "BEE\n");
    Result bad = verifier({source, "0,0,0"}, false);
    EXPECT_NE(bad.status, 0);
    EXPECT_GE(VerifyFacts::parse(bad.lines()).errors, 1) << bad.output;
}

TEST_F(CopyVerifyTest, VerifyImagesAndCopies) {
    makeDrive({"create", "rom", "--kind", "cdrom"});
    makeDrive({"create", "w", "--kind", "cdrw", "--feed", "CD-R"});
    std::string iso = makeIso("img", {{"i.txt", std::string(100000, 'i')}});
    makeDrive({"insert", "rom", "CD-ROM", "--image", iso});
    // The track is 64 sectors longer than the image. The verifier must still accept it, so padding
    // behind the image may not count as a difference.
    ASSERT_EQ(run("cdrecord-dummy", {"dev=w", "-data", "padsize=64s", iso}).status, 0);
    for (bool builtin : {true, false}) {
        if (!builtin && !realVerifier()) continue;
        SCOPED_TRACE(builtin ? "builtin" : "RAReruzaz");
        Result image = verifier({iso, "w"}, builtin);
        EXPECT_EQ(image.status, 0) << image.output;
        EXPECT_EQ(VerifyFacts::parse(image.lines()).lastPercent, 100);
        // A disc copy compares with the master in the source drive.
        Result copy = verifier({"maxSpeed=4", "/dev/scd0", "/dev/scd1"}, builtin);
        EXPECT_EQ(copy.status, 0) << copy.output;

        // Same file name and length but other contents. The image gets its own name in each round
        // so that the two rounds don't share a file.
        std::string other = makeIso(builtin ? "o1" : "o2", {{"i.txt", std::string(100000, 'j')}});
        Result differs = verifier({other, "w"}, builtin);
        EXPECT_NE(differs.status, 0);
        EXPECT_GE(VerifyFacts::parse(differs.lines()).errors, 1) << differs.output;
    }
}

TEST_F(CopyVerifyTest, NoMediumIsReportedAsSuch) {
    makeDrive({"create", "e", "--kind", "cdrw"});
    // There is no check for the real program here: the message must be the same with either
    // setting, whether that program was built or not.
    for (bool builtin : {true, false}) {
        Result r = verifier({root_, "e"}, builtin);
        EXPECT_NE(r.status, 0);
        EXPECT_TRUE(contains(VerifyFacts::parse(r.lines()).lastMessage, "No medium found"));
        // Only one drive exists, so /dev/scd4 names none. This has to be reported like an empty
        // drive, and no preparer may be printed.
        Result header = verifier({"readISOHeader", "/dev/scd4", "-1"}, builtin);
        EXPECT_TRUE(header.has("No medium found"));
        EXPECT_FALSE(VerifyFacts::parse(header.lines()).preparer);
    }
}

TEST_F(CopyVerifyTest, MkisofsWrapperRunsTheRealProgram) {
    Result version = run("mkisofs-dummy", {"-version"});
    EXPECT_EQ(version.status, 0);
    bool genisoimage = false;
    // The name may stand on any line of the output, since other lines can come before it.
    for (const std::string& line : version.lines()) genisoimage |= startsWith(line, "genisoimage");
    EXPECT_TRUE(genisoimage) << version.output;
    // A "-M" that names no virtual drive is handed on unchanged.
    std::string dir = makeTree("plain", {{"p", "p"}});
    Result r = run("mkisofs-dummy",
                   {"-quiet", "-C", "0,20000", "-M", "/dev/scd9", "-o", root_ + "/p.iso", dir});
    EXPECT_NE(r.status, 0);
    // The error text quotes the path exactly as given, which proves that the wrapper did not
    // replace it with the image of a virtual drive.
    EXPECT_TRUE(r.has("Unable to open previous session image '/dev/scd9'")) << r.output;
}

}  // namespace
