// DVD burning against the real service in simulation mode, on its virtual DVD writer:
// data sessions started with "-Z" and appended with "-M", a DVD+RW formatted before its
// first write, an image written as it is, a double-layer medium on a writer configured for
// it, and failures (a medium too small, a write error, a format or a blank stopping half
// way) that end with the tool's text, the writer free and the history line recording only
// what was written. The discs are read back with isoinfo.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ClientSteps.h"
#include "tests/integration/ServerFixture.h"

namespace {

using clientsteps::isoinfo;
using clientsteps::lines;
using clientsteps::putFile;

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

bool has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

class DVDBurn : public ::testing::Test {
  protected:
    // The disc stays in the drive between orders unless a test ejects it.
    void start(const std::vector<std::string>& config = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const char* line : {"ejectOnDone = off", "ejectOnReservation = off", "waitForCD = 1"})
            service_->addConfigLine(line);
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = 2"));
    }

    std::string simdrive(const std::vector<std::string>& args) {
        return clientsteps::simdrive(tree_, args);
    }
    // A "key value" line of simdrive show for the DVD drive.
    std::string shown(const std::string& key) {
        for (const std::string& line : lines(simdrive({"show", "dvd"})))
            if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
        return "";
    }
    // The start sector of the DVD's last session.
    std::string lastSessionStart() {
        std::string last;
        for (const std::string& line : lines(simdrive({"show", "dvd"})))
            if (line.rfind("track ", 0) == 0) last = line;
        std::string start = last.substr(last.find(" start ") + 7);
        return start.substr(0, start.find(' '));
    }
    // A fresh blank of the type in the DVD drive.
    void insert(const std::string& type) {
        simdrive({"feed", "dvd", "none"});
        if (shown("medium") != "none") simdrive({"remove", "dvd"});
        simdrive({"insert", "dvd", type});
    }

    // A connection at protocol level 4 with an open session ordering the medium, with Rock
    // Ridge names.
    std::unique_ptr<CommandClient> session(const std::string& medium) {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->greeting().finalLine, "OK connected");
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command("setMedium " + medium).finalLine, "OK ");
        EXPECT_EQ(c->command("setRockRidge").finalLine, "OK ");
        return c;
    }

    // The arguments of the last growisofs run the service logged.
    std::vector<std::string> growisofsArgs() {
        return loggedArguments(readFile(tree_.sub("log/log")) + service_->output(),
                               "growisofs-dummy");
    }

    // A file of the disc in the DVD drive, in the volume of the session starting at sector.
    std::string fileOnDisc(const std::string& path, const std::string& sector = "") {
        std::vector<std::string> args = {"-R", "-i", shown("image"), "-x", path};
        if (!sector.empty()) args.insert(args.begin(), {"-T", sector});
        return isoinfo(args);
    }

    // An ISO 9660 image (made with genisoimage) of a tree holding one file.
    std::string imageOf(const std::string& name, const std::string& file,
                        const std::string& content) {
        const std::string tree = tree_.sub(name);
        std::filesystem::create_directories(tree);
        writeFile(tree + "/" + file, content);
        const std::string iso = tree + ".iso";
        clientsteps::outputOf({"/usr/bin/genisoimage", "-quiet", "-R", "-o", iso, tree});
        return readFile(iso);
    }

    // The DVD writer is free: a new order reserves it and writes.
    void expectWriterFree() {
        insert("DVD+R");
        auto c = session("DVD+R");
        putFile(*c, "again.txt", "again\n");
        Reply burn = c->command("burnSession");
        EXPECT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
        EXPECT_EQ(fileOnDisc("/again.txt"), "again\n");
    }

    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(DVDBurn, ADataSessionStartsWithZAndTheNextIsAppendedWithM) {
    start();
    insert("DVD+R");
    {
        auto c = session("DVD+R");
        putFile(*c, "first.txt", "the first DVD session\n");
        // The verify reads the written DVD back against the session.
        ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
        Reply burn = c->command("burnSession");
        ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
        EXPECT_TRUE(burn.hasMessage("RAReruzaz", "verify OK"))
            << testing::PrintToString(burn.lines);
        std::vector<std::string> hints = burn.messages("HINT");
        auto at = hints.begin();
        for (const char* word :
             {"writer reserved", "CD detected", "growisofs started", "fixating"}) {
            at = std::find(at, hints.end(), word);
            ASSERT_NE(at, hints.end()) << word << " in order in " << testing::PrintToString(hints);
        }
        EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](const std::string& h) {
            return h.rfind("capacity ", 0) == 0;
        })) << testing::PrintToString(hints);
    }
    std::vector<std::string> args = growisofsArgs();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[0], "-Z");
    EXPECT_EQ(args[2], "-use-the-force-luke=notray");
    EXPECT_TRUE(has(args, "-rational-rock")) << testing::PrintToString(args);
    EXPECT_EQ(shown("sessions"), "1");
    {
        auto c = session("DVD+R");
        putFile(*c, "second.txt", "the second DVD session\n");
        Reply burn = c->command("burnSession");
        ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    }
    args = growisofsArgs();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "-M");
    EXPECT_EQ(shown("sessions"), "2");
    // The last session's volume shows both sessions' files.
    const std::string last = lastSessionStart();
    EXPECT_EQ(fileOnDisc("/first.txt", last), "the first DVD session\n");
    EXPECT_EQ(fileOnDisc("/second.txt", last), "the second DVD session\n");

    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 2) << history;
    EXPECT_NE(history.find(" SD OK\n"), std::string::npos) << history;
}

TEST_F(DVDBurn, ABlankDVDplusRWIsFormattedFirst) {
    start();
    insert("DVD+RW");
    auto c = session("DVD+RW");
    putFile(*c, "rw.txt", "on a rewritable DVD\n");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    std::vector<std::string> hints = burn.messages("HINT");
    auto format = std::find(hints.begin(), hints.end(), "dvd-format started");
    ASSERT_NE(format, hints.end()) << testing::PrintToString(hints);
    EXPECT_NE(std::find(format, hints.end(), "percentDone 100.000000"), hints.end());
    EXPECT_NE(std::find(format, hints.end(), "growisofs started"), hints.end());
    EXPECT_EQ(growisofsArgs().at(0), "-Z");
    EXPECT_EQ(shown("formatted"), "yes");
    EXPECT_EQ(fileOnDisc("/rw.txt"), "on a rewritable DVD\n");
}

TEST_F(DVDBurn, ARewritableDVDIsBlankedWithGrowisofs) {
    start();
    insert("DVD+RW");
    auto c = session("DVD+RW");
    putFile(*c, "old.txt", "to be blanked\n");
    ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");
    ASSERT_EQ(shown("sessions"), "1");

    // "all" overwrites the medium with zeros.
    Reply all = c->command("blank all");
    ASSERT_EQ(all.finalLine, "OK cdrecord success") << testing::PrintToString(all.lines);
    EXPECT_TRUE(all.hasMessage("HINT", "growisofs started"));
    EXPECT_FALSE(all.hasMessage("HINT", "cdrecord started")) << "cdrecord does not blank it";
    std::vector<std::string> args = growisofsArgs();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[1], "/dev/scd1=/dev/zero");
    EXPECT_EQ(args[2], "-use-the-force-luke");
    EXPECT_EQ(shown("sessions"), "0");
    EXPECT_EQ(shown("status"), "blank");

    // Any other mode writes an empty file system over what was there.
    c = session("DVD+RW");
    putFile(*c, "again.txt", "blanked again\n");
    ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");
    Reply fast = c->command("blank fast");
    ASSERT_EQ(fast.finalLine, "OK cdrecord success") << testing::PrintToString(fast.lines);
    args = growisofsArgs();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[1], "/dev/scd1");
    EXPECT_EQ(args[2], "/tmp/VIZurarod/blank");
    EXPECT_EQ(shown("sessions"), "1");
    EXPECT_EQ(isoinfo({"-R", "-f", "-i", shown("image")}), "");
}

// A blank that growisofs ends with a write error (status 133) fails with growisofs' error
// line and leaves the disc as it was; only growisofs' own hint announces it.
TEST_F(DVDBurn, AFailedBlankOfARewritableDVDFailsAndKeepsTheDisc) {
    start();
    insert("DVD+RW");
    auto c = session("DVD+RW");
    putFile(*c, "kept.txt", "not blanked\n");
    ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");
    ASSERT_EQ(shown("sessions"), "1");

    simdrive({"fault", "dvd", "write-error", "0"});
    Reply all = c->command("blank all");
    EXPECT_EQ(all.finalLine, "ERR growisofs [write failed: Input/output error]")
        << testing::PrintToString(all.lines);
    EXPECT_TRUE(all.hasMessage("HINT", "growisofs started"));
    EXPECT_FALSE(all.hasMessage("HINT", "cdrecord started")) << testing::PrintToString(all.lines);
    EXPECT_TRUE(service_->waitForOutput("result of growisofs = 133"));
    EXPECT_EQ(shown("sessions"), "1");
    EXPECT_EQ(fileOnDisc("/kept.txt"), "not blanked\n");
    expectWriterFree();
}

TEST_F(DVDBurn, AnImageSessionIsWrittenAsItIs) {
    start();
    insert("DVD-R");
    const std::string image = imageOf("image-tree", "inside.txt", "inside the image\n");

    auto c = session("DVD-R");
    ASSERT_EQ(c->upload("putTrack iso " + std::to_string(image.size()), image).finalLine,
              "OK file stored");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    std::vector<std::string> args = growisofsArgs();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-Z");
    // The target names the image track of the session.
    EXPECT_EQ(args[1].rfind("/dev/scd1=" + tree_.sub("spool/"), 0), 0u) << args[1];
    EXPECT_EQ(args[1].substr(args[1].size() - 4), ".iso") << args[1];
    EXPECT_EQ(readFile(shown("image")), image);
    EXPECT_NE(readFile(tree_.sub("log/sessions")).find(" ID OK\n"), std::string::npos);
}

TEST_F(DVDBurn, TheFeatureCheckAcceptsTheKindsOfTheWriters) {
    start();
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    ASSERT_EQ(c->greeting().finalLine, "OK connected");
    ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
    EXPECT_EQ(c->command("setMedium DVD-RW").finalLine, "OK ");
    // Detection finds no double-layer writing; only a configured speed gives it.
    EXPECT_EQ(c->command("setMedium DVD+R%20DL").finalLine, "ERR No DVD+R_DL writer available!");
}

TEST_F(DVDBurn, WithoutDVDSupportTheDVDKindsAreRefused) {
    start({"DVDSupport = off"});
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    ASSERT_EQ(c->greeting().finalLine, "OK connected");
    EXPECT_EQ(c->command("setMedium DVD-R").finalLine, "ERR DVD-R support disabled!");
}

TEST_F(DVDBurn, ADoubleLayerMediumOnAWriterConfiguredForIt) {
    // The items of the virtual DVD writer are named after its identification.
    start({"device.VIZSIM_DVD+-RW_DW-1680-1.DVD+R_DL = 2"});
    insert("DVD+R_DL");
    auto c = session("DVD+R%20DL");
    putFile(*c, "layers.txt", "two layers\n");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    EXPECT_EQ(growisofsArgs().at(2), "-use-the-force-luke=notray,4gms");
    EXPECT_EQ(fileOnDisc("/layers.txt"), "two layers\n");
}

struct FailureCase {
    const char* name;
    const char* medium;              // the blank in the DVD drive
    std::vector<std::string> fault;  // simdrive fault KIND [N] on the DVD drive
    const char* error;               // the start of the order's final line
    const char* history;             // the kind and the start of the history line's result
    long long maxBytes;              // what the history may record as written at most
};

// Word 6 of the history line holding kindAndResult (" KIND RESULT..."): the bytes written.
long long historyBytes(const std::string& history, const std::string& kindAndResult) {
    const size_t at = history.find(kindAndResult);
    if (at == std::string::npos || at == 0) return -1;
    const size_t sizeStart = history.rfind(' ', at - 1) + 1;
    return std::stoll(history.substr(sizeStart, at - sizeStart));
}

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DVDFailure : public DVDBurn, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DVDFailure, EndsWithGrowisofsTextTheWriterFreeAndTheHistoryLine) {
    const FailureCase& param = GetParam();
    start();
    insert(param.medium);
    // An image whose size the drive knows before writing.
    const std::string image = imageOf("big-tree", "big.bin", std::string(3 << 20, 'b'));
    std::vector<std::string> fault = {"fault", "dvd"};
    fault.insert(fault.end(), param.fault.begin(), param.fault.end());
    simdrive(fault);

    auto c = session(param.medium);
    ASSERT_EQ(c->upload("putTrack iso " + std::to_string(image.size()), image).finalLine,
              "OK file stored");
    Reply burn = c->command("burnSession");
    EXPECT_EQ(burn.finalLine.rfind(param.error, 0), 0u) << testing::PrintToString(burn.lines);
    const std::vector<std::pair<int, std::string>> numbered = burn.numbered();
    EXPECT_TRUE(std::any_of(numbered.begin(), numbered.end(), [&](const auto& n) {
        return n.first == 401;
    })) << testing::PrintToString(burn.lines);
    EXPECT_EQ(shown("sessions"), "0");
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(param.history), std::string::npos) << history;
    // Only what growisofs reported written counts, not the medium's capacity; the capacity
    // hint tells the same.
    const long long bytes = historyBytes(history, param.history);
    EXPECT_GE(bytes, 0) << history;
    EXPECT_LE(bytes, param.maxBytes) << history;
    for (const std::string& hint : burn.messages("HINT")) {
        if (hint.rfind("capacity ", 0) != 0) continue;
        std::istringstream words(hint.substr(9));
        long long total = 0, current = 0, remaining = 0;
        words >> total >> current >> remaining;
        EXPECT_EQ(current - remaining, bytes / 1024) << hint;
    }
    expectWriterFree();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DVDFailure,
    ::testing::Values(FailureCase{"MediumTooSmall",
                                  "DVD+R",
                                  {"small-medium", "1000"},
                                  "ERR growisofs [/dev/scd1: 1000 blocks are free, ",
                                  " ID growisofs_[/dev/scd1:_1000_blocks_are_free,_",
                                  0},
                      FailureCase{"WriteError",
                                  "DVD+R",
                                  {"write-error", "1"},
                                  "ERR growisofs [write failed: Input/output error]",
                                  " ID growisofs_[write_failed:_Input/output_error]\n",
                                  1 << 20},
                      // The format before the first write of a DVD+RW stops half way.
                      FailureCase{"FormatError",
                                  "DVD+RW",
                                  {"write-error"},
                                  "ERR dvd+rw-format [FORMAT UNIT failed with ",
                                  " ID dvd+rw-format_[FORMAT_UNIT_failed_with_",
                                  0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
