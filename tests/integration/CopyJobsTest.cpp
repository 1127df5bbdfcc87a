// Disc copies, parallel copies and offline burning of the real service in simulation mode.
//
// A copy order reads a master disc in one virtual writer and writes it onto blanks in the
// other, with cdrdao or with cdrecord, or onto a DVD with growisofs; the copies read back
// identical to the master and verify. Failures (no master, an unreadable master, a target too
// small, a write error half way, a copy that differs from the master) end with the tool's text, a
// history line, both trays open and both writers free. Orders for several copies on three
// self-feeding writers run on all of them, with writer-numbered lines at protocol level 6; a line
// addressed to one writer cancels only its job, a failing writer does not fail the order (unless no
// copy succeeded), and a client that leaves cancels what still waits. Offline orders answer once
// their writer is reserved (an order to reserve offline at once, before it is queued) and finish
// without the client; how they failed is in the history and the failure mail.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"
#include "tests/support/Processes.h"

namespace {

// A test runs one service, gives it orders over client connections and changes its virtual drives
// from outside with simdrive, on the same tree. SimulatedService holds service and tree and offers
// the places to look for a result: the service's output, the history file, its child processes and
// the images in the drives' bins. start() must come before client(), log() and expectNoChild(),
// which use the service it creates. The derived fixtures add the drive setup and the orders for
// copies and parallel work. SIGPIPE is ignored before main(), so a write to a closed connection
// cannot kill the test program.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A newline at the end adds no empty element: "a\nb\n" gives a and b, and an empty text gives no
// lines at all. A last line without a newline still counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The blank after the key is part of the match, so a longer key that merely starts the same is
// passed over. From "tray open" the key tray gives open; a key that is not there gives an empty
// string, and with several matches the first one wins.
std::string valueOf(const std::string& show, const std::string& key) {
    for (const std::string& line : lines(show))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The service and its virtual drives; the helpers are public for the table cases.
class SimulatedService : public ::testing::Test {
  public:
    // The configuration and beforeStart are applied after useSimulation() and before the service
    // runs, so a drive created in beforeStart is there when the service counts its writers.
    // Waiting for that count confirms that the service sees the drives the test relies on.
    void start(const std::vector<std::string>& config, int writers,
               const std::function<void()>& beforeStart = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : config) service_->addConfigLine(line);
        if (beforeStart) beforeStart();
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = " + std::to_string(writers)));
    }

    std::string simdrive(const std::vector<std::string>& args) { return simdriveIn(tree_, args); }

    // An empty drive that waits for the user.
    void emptyDrive(const std::string& drive) {
        // The feed is turned off before the disc is taken out; in the other order the robot could
        // put a new blank into the drive just emptied. The remove is run only when the drive holds
        // a medium.
        simdrive({"feed", drive, "none"});
        if (valueOf(simdrive({"show", drive}), "medium") != "none") simdrive({"remove", drive});
    }

    // A drive whose robot puts in blank CD-Rs from now on.
    void feedCdR(const std::string& drive) {
        // The new feed is set first, so that the disc replacing the removed one is already a CD-R.
        // A disc of an earlier feed or one inserted by hand must go, or the next job would find it
        // in the drive.
        simdrive({"feed", drive, "CD-R"});
        if (valueOf(simdrive({"show", drive}), "medium") != "none") simdrive({"remove", drive});
    }

    // The images of the written discs in a drive's output bin, oldest first.
    std::vector<std::string> binImages(const std::string& drive) {
        // The drive is settled before its bin is listed, so that the list is not read while the
        // drive is still busy with a disc. Tests rely on this when they count discs straight after
        // an order.
        simdrive({"settle", drive});
        std::vector<std::string> images;
        for (const std::string& line : lines(simdrive({"bin", drive}))) {
            std::istringstream fields(line);
            std::string id, type, status, sessions, image;
            // The five fields are separated by blanks and only the last, the image's path, is
            // kept. The path must therefore contain no blank itself.
            fields >> id >> type >> status >> sessions >> image;
            images.push_back(image);
        }
        return images;
    }

    // The level is set on each new connection before any order: the tests here use 4 for plain
    // lines and 6 for lines that start with a writer's number. The checks are EXPECTs, as the
    // function returns the client.
    std::unique_ptr<CommandClient> client(int protocol) {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->greeting().finalLine, "OK connected");
        EXPECT_EQ(c->command("setProtocol " + std::to_string(protocol)).finalLine, "OK ");
        return c;
    }

    // The size sent with putFileContinue is that of the data which follows it, so the content may
    // hold newlines. The three steps must run in this order, and a failed one ends the upload at
    // once.
    static void put(CommandClient& c, const std::string& name, const std::string& data) {
        ASSERT_EQ(c.command("putFileStart " + name).finalLine, "OK file created");
        ASSERT_EQ(c.upload("putFileContinue " + std::to_string(data.size()), data).finalLine,
                  "OK file continued");
        ASSERT_EQ(c.command("putFileEnd 644 1700000000").finalLine, "OK file closed");
    }

    // The content of a file in an image, with isoinfo.
    static std::string extract(const std::string& image, const std::string& path) {
        std::string out;
        // With -R the path is looked up by its Rock Ridge name, so "/readme.txt" matches as
        // written. The plain ISO 9660 name would be in capitals with a version number after it.
        EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-R", "-i", image, "-x", path}, "", out), 0);
        return out;
    }

    // Waits up to 150 rounds of 100 ms, about 15 seconds, for the service's child processes to
    // end. If some remain, the failure lists their names together with the end of the service's
    // output.
    void expectNoChild() {
        auto running = [this] {
            std::vector<std::string> names;
            // A child in state Z has already ended and only waits to be reaped, so it does not
            // count as running.
            for (const ChildProcess& child : childProcesses(service_->pid()))
                if (child.state != 'Z') names.push_back(child.name);
            return names;
        };
        // Empty twice in a row: a job may start its next tool right after one ended.
        for (int i = 0, empty = 0; i < 150 && empty < 2; i++) {
            // The count starts again at each busy look: empty, busy, empty, empty gives 1, 0, 1, 2
            // and stops there.
            empty = running().empty() ? empty + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // This last look decides, not the counter, so a tool that ends just as the rounds run out
        // does not fail the test.
        const std::vector<std::string> left = running();
        if (left.empty()) return;
        std::vector<std::string> all = lines(log());
        std::string tail;
        // At most the last 40 lines are shown. The sizes are unsigned, so the subtraction is made
        // only above 40: 50 lines start at index 10, 12 lines at index 0.
        for (size_t i = all.size() > 40 ? all.size() - 40 : 0; i < all.size(); i++)
            tail += all[i] + "\n";
        ADD_FAILURE() << "still running: " << testing::PrintToString(left) << "\n" << tail;
    }

    std::string history() { return readFile(tree_.sub("log/sessions")); }
    std::string log() { return service_->output(); }

    // The service is declared after the tree and so is destroyed before it; it never outlives the
    // directory it was built on.
    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
};

// ------------------------------------------------------------------ disc copies

// The master in the CD-RW writer (the source, writer 1), blanks in the DVD writer (the
// target, writer 2).
class CopyJobs : public SimulatedService {
  public:
    void startCopies(bool cdrdao, const std::vector<std::string>& extra = {}) {
        // The service gets ${ID} literally and fills it in itself; in the expected cdrdao
        // arguments it has become 1 for the target drive. The arguments are given even when cdrdao
        // is off, so the two programs' setups differ in one switch.
        std::vector<std::string> config = {"copySupport = on",
                                           std::string("cdrdao = ") + (cdrdao ? "on" : "off"),
                                           "cdrdaoArgs = --on-the-fly --source-driver "
                                           "generic-mmc-raw --driver generic-mmc:${ID}"};
        config.insert(config.end(), extra.begin(), extra.end());
        start(config, 2);
    }

    // A data disc made with genisoimage, 300 sectors and more.
    std::string makeMaster() {
        // The content is the same on each call and existing files are overwritten, so
        // expectWritersFree() can make the master a second time within one test.
        const std::string dir = tree_.sub("master");
        std::filesystem::create_directories(dir + "/docs");
        writeFile(dir + "/readme.txt", "the master disc\n");
        std::string big(500000, 'm');
        // Each eleventh byte becomes a letter that depends on its position: a at 0, l at 11, w at
        // 22, h at 33. The pattern repeats after 286 bytes, which does not divide the sector size
        // of 2048, so neighbouring sectors differ and a repeated or misplaced one shows in the
        // comparison.
        for (size_t i = 0; i < big.size(); i += 11) big[i] = static_cast<char>('a' + i % 26);
        writeFile(dir + "/docs/big.dat", big);
        const std::string iso = tree_.sub("master.iso");
        std::string out;
        EXPECT_EQ(
            runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-V", "MASTER", "-o", iso, dir}, "",
                       out),
            0)
            << out;
        return iso;
    }

    // The master in the source drive, a blank CD-R coming in the target drive.
    void prepare(const std::string& master) {
        // The source is emptied and its feed stopped first, so that the master is the disc the
        // order finds there and no blank takes its place.
        emptyDrive("cdrw");
        if (!master.empty()) simdrive({"insert", "cdrw", "CD-R", "--image", master});
        feedCdR("dvd");
    }

    // Both writers are free: a further copy of the master reserves both at once.
    void expectWritersFree(bool cdrdao) {
        SCOPED_TRACE("a further copy");
        // The fault of the failed order is cleared and prepare() sets the target's feed back to
        // CD-R, also after the cases that fed DVD+R. What remains to fail the copy is a writer
        // that was not released.
        simdrive({"fault", "dvd", "none"});
        prepare(makeMaster());
        auto c = client(4);
        Reply copy = c->command("burnCopy");
        EXPECT_EQ(copy.finalLine, "OK cdrecord success") << testing::PrintToString(copy.lines);
        EXPECT_TRUE(contains(log(), cdrdao ? "cdrdao success" : "cdrecord success"));
    }
};

struct Program {
    const char* name;
    bool cdrdao;
};

// The test framework finds this function by the argument's type. Without it a parameter would be
// printed as raw bytes, including the value of the name's pointer.
void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

class CopyPrograms : public CopyJobs, public ::testing::WithParamInterface<Program> {};

TEST_P(CopyPrograms, TwoVerifiedCopiesOfTheMasterAreIdenticalToIt) {
    const bool cdrdao = GetParam().cdrdao;
    startCopies(cdrdao);
    const std::string master = makeMaster();
    prepare(master);
    auto c = client(4);
    ASSERT_EQ(c->command("setCopies 2").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    Reply copy = c->command("burnCopy");
    ASSERT_EQ(copy.finalLine, "OK cdrecord success") << testing::PrintToString(copy.lines);
    EXPECT_TRUE(copy.hasMessage("INFO",
                                "Please insert the master CD into the drive No. 1 (CD-R, "
                                "CD-RW)!"))
        << testing::PrintToString(copy.lines);
    const std::vector<std::string> hints = copy.messages("HINT");
    EXPECT_EQ(std::count(hints.begin(), hints.end(), "cdrecord started"), 2);
    EXPECT_EQ(std::count(hints.begin(), hints.end(), "verifying"), 2);
    EXPECT_TRUE(std::any_of(hints.begin(), hints.end(),
                            [](const std::string& h) { return h.rfind("Track 01: ", 0) == 0; }));

    const std::string program = cdrdao ? "cdrdao" : "cdrecord";
    EXPECT_TRUE(service_->waitForOutput(program + " success (copy 1)"));
    EXPECT_TRUE(service_->waitForOutput(program + " success (copy 2)"));
    if (cdrdao) {
        // The target is the second writer; the speed left at 0 gives defaultSpeed 0.
        EXPECT_EQ(loggedArguments(log(), "cdrdao-dummy"),
                  (std::vector<std::string>{"copy", "-n", "--on-the-fly", "--source-driver",
                                            "generic-mmc-raw", "--driver", "generic-mmc:1",
                                            "--speed", "0", "-v", "2", "--source-device", "0,0,0",
                                            "--device", "0,1,0"}));
    } else {
        std::vector<std::string> args = loggedArguments(log(), "cdrecord-dummy");
        ASSERT_GE(args.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
                  (std::vector<std::string>{"-v", "-isosize", "/dev/scd0"}));
    }

    const std::string masterBytes = readFile(master);
    const std::vector<std::string> copies = binImages("dvd");
    ASSERT_EQ(copies.size(), 2u);
    for (const std::string& image : copies) {
        const std::string bytes = readFile(image);
        ASSERT_GE(bytes.size(), masterBytes.size()) << image;
        EXPECT_TRUE(bytes.compare(0, masterBytes.size(), masterBytes) == 0) << image;
        EXPECT_EQ(extract(image, "/readme.txt"), "the master disc\n");
    }
    const std::string h = history();
    size_t okLines = 0;
    for (const std::string& line : lines(h)) {
        if (line.size() <= 5 || !contains(line, " C OK")) continue;
        okLines++;
        // Word 4, counted from the end: this connection never opened a session, so one of
        // its job stamps was never set.
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        ASSERT_GE(words.size(), 5u) << line;
        EXPECT_EQ(words[words.size() - 5], "00:00:00") << line;
    }
    EXPECT_EQ(okLines, 2u) << h;
    EXPECT_EQ(valueOf(simdrive({"show", "cdrw"}), "tray"), "open") << "the master can be taken";
    expectNoChild();
}

INSTANTIATE_TEST_SUITE_P(Programs, CopyPrograms,
                         ::testing::Values(Program{"Cdrdao", true}, Program{"Cdrecord", false}),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             // The name becomes part of the test's full name, so it must be unique
                             // within the table and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

// One row of the failure table. The error is the text behind ERR in the final line, and the same
// text with its blanks replaced is looked for in the history. The rows are filled by position, so
// a new field belongs at the end with a default.
struct CopyFailure {
    const char* name;
    bool cdrdao;
    std::function<void(CopyJobs&)> setUp;  // after prepare() of a master
    const char* error;
    const char* medium = nullptr;  // the order's setMedium, when it chooses one
    bool verify = false;           // the order's setVerify
};

void PrintTo(const CopyFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class CopyFailures : public CopyJobs, public ::testing::WithParamInterface<CopyFailure> {};

// Each setUp changes one thing in a state that would otherwise give a good copy. The same fault
// may appear under both programs because each reports it in its own words: a blank master is
// "Cannot read disk toc." with cdrdao but "unknown cdrecord error" with cdrecord.
const CopyFailure kFailures[] = {
    {"NoMasterCdrdao", true, [](CopyJobs& t) { t.emptyDrive("cdrw"); },
     "Unit not ready, giving up."},
    {"NoMasterCdrecord", false, [](CopyJobs& t) { t.emptyDrive("cdrw"); },
     "unknown cdrecord error"},
    {"BlankMasterCdrdao", true,
     [](CopyJobs& t) {
         // The master put in by prepare() has to leave the source before the blank can go in.
         t.emptyDrive("cdrw");
         t.simdrive({"insert", "cdrw", "CD-R"});
     },
     "Cannot read disk toc."},
    {"BlankMasterCdrecord", false,
     [](CopyJobs& t) {
         t.emptyDrive("cdrw");
         t.simdrive({"insert", "cdrw", "CD-R"});
     },
     "unknown cdrecord error"},
    {"TargetTooSmallCdrdao", true,
     [](CopyJobs& t) {
         t.simdrive({"fault", "dvd", "small-medium", "100"});
     },
     "Please use option '--overburn' to start writing anyway."},
    {"TargetTooSmallCdrecord", false,
     [](CopyJobs& t) {
         t.simdrive({"fault", "dvd", "small-medium", "100"});
     },
     "may not fit"},
    {"WriteErrorCdrdao", true,
     [](CopyJobs& t) {
         t.simdrive({"fault", "dvd", "write-error"});
     },
     "write error"},
    {"WriteErrorCdrecord", false,
     [](CopyJobs& t) {
         t.simdrive({"fault", "dvd", "write-error"});
     },
     "write error"},
    {"CopyAlteredCdrecord", false,
     [](CopyJobs& t) {
         // The write itself succeeds and only the disc's content is changed, so just the verify
         // can notice it. The 1 given here comes back as the "1 error" of the expected text, which
         // is why this row also asks for setVerify.
         t.simdrive({"fault", "dvd", "altered", "1"});
     },
     "verify failed: 1 error", nullptr, true},
    {"CopyAlteredGrowisofs", false,
     [](CopyJobs& t) {
         // prepare() has set the feed to CD-R. It is changed to the medium that the row's
         // setMedium orders, which makes growisofs the writing program.
         t.simdrive({"feed", "dvd", "DVD+R"});
         t.simdrive({"fault", "dvd", "altered", "1"});
     },
     "verify failed: 1 error", "DVD+R", true},
    {"WriteErrorGrowisofs", false,
     [](CopyJobs& t) {
         t.simdrive({"feed", "dvd", "DVD+R"});
         t.simdrive({"fault", "dvd", "write-error", "0"});  // the master is below 1 MB
     },
     "growisofs [write failed: Input/output error]", "DVD+R"},
};

TEST_P(CopyFailures, EndWithTheToolsTextBothTraysOpenAndBothWritersFree) {
    const CopyFailure& failure = GetParam();
    startCopies(failure.cdrdao);
    prepare(makeMaster());
    // The fault goes in after prepare(), which would undo a changed source or feed, and before the
    // order is sent.
    failure.setUp(*this);
    auto c = client(4);
    if (failure.medium) {
        ASSERT_EQ(c->command(std::string("setMedium ") + failure.medium).finalLine, "OK ");
    }
    if (failure.verify) {
        ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    }
    Reply copy = c->command("burnCopy");
    EXPECT_EQ(copy.finalLine, std::string("ERR ") + failure.error)
        << testing::PrintToString(copy.lines);
    // In the history the text is a single word: "write error" is recorded as "write_error". The
    // newline in the searched text makes sure that nothing follows it on the line.
    std::string recorded = failure.error;
    std::replace(recorded.begin(), recorded.end(), ' ', '_');
    EXPECT_TRUE(contains(history(), " C " + recorded + "\n")) << history();
    EXPECT_EQ(valueOf(simdrive({"show", "cdrw"}), "tray"), "open");
    EXPECT_EQ(valueOf(simdrive({"show", "dvd"}), "tray"), "open");
    // A copy that failed its verify was written; the others left the blank as it was.
    EXPECT_EQ(binImages("dvd").size(), failure.verify ? 1u : 0u);
    expectNoChild();
    // This check comes last because it burns a further disc and adds a history line, which would
    // upset the counts above.
    expectWritersFree(failure.cdrdao);
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<CopyFailure>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CopyJobs, ACopyOntoADVDIsWrittenByGrowisofsFromTheMasterAndVerifies) {
    startCopies(false);
    const std::string master = makeMaster();
    emptyDrive("cdrw");
    simdrive({"insert", "cdrw", "CD-R", "--image", master});
    // prepare() is not used here since it feeds CD-Rs; the steps are the same but with DVD+R as
    // the feed.
    simdrive({"feed", "dvd", "DVD+R"});
    if (valueOf(simdrive({"show", "dvd"}), "medium") != "none") simdrive({"remove", "dvd"});
    auto c = client(4);
    ASSERT_EQ(c->command("setMedium DVD+R").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    Reply copy = c->command("burnCopy");
    ASSERT_EQ(copy.finalLine, "OK cdrecord success") << testing::PrintToString(copy.lines);
    const std::vector<std::string> hints = copy.messages("HINT");
    // The hint and the final line name cdrecord even though growisofs writes the disc. The program
    // that really ran shows in its own hint and in the service's output.
    for (const char* hint : {"cdrecord started", "growisofs started", "verifying"})
        EXPECT_EQ(std::count(hints.begin(), hints.end(), hint), 1)
            << hint << " in " << testing::PrintToString(hints);
    EXPECT_TRUE(service_->waitForOutput("growisofs success"));
    std::vector<std::string> args = loggedArguments(log(), "growisofs-dummy");
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "-Z");
    // growisofs takes target=source after -Z, so the second writer's device stands before the
    // equals sign and the master's behind it. No image file lies between them.
    EXPECT_EQ(args[1], "/dev/scd1=/dev/scd0") << "the target reads the source";

    const std::string masterBytes = readFile(master);
    const std::vector<std::string> copies = binImages("dvd");
    ASSERT_EQ(copies.size(), 1u);
    const std::string bytes = readFile(copies[0]);
    ASSERT_GE(bytes.size(), masterBytes.size());
    EXPECT_TRUE(bytes.compare(0, masterBytes.size(), masterBytes) == 0);
    EXPECT_EQ(extract(copies[0], "/readme.txt"), "the master disc\n");
    EXPECT_TRUE(contains(history(), " CD OK\n")) << history();
    EXPECT_EQ(valueOf(simdrive({"show", "cdrw"}), "tray"), "open") << "the master can be taken";
    expectNoChild();
}

TEST_F(CopyJobs, WithoutCopySupportTheOrderIsRefused) {
    // No drive is prepared, as the order is turned down without needing a disc.
    start({"copySupport = off"}, 2);
    auto c = client(4);
    EXPECT_EQ(c->command("burnCopy").finalLine, "ERR not supported");
}

// ------------------------------------------------------------------ parallel copies

// Three self-feeding CD writers: "cdrw" (W1), "dvd" (W2, fed with CD-Rs) and "cdrw3" (W3).
class ParallelCopies : public SimulatedService {
  public:
    // simSpeed: the drives' SIM_SPEED (empty: instant). At 4 a copy takes a second or two,
    // longer than a worker may wait before it looks at the queues again, so that each of
    // the three workers gets a writer while copies are left.
    void startThree(const std::string& simSpeed = "", const std::vector<std::string>& config = {}) {
        start(config, 3, [this, &simSpeed] {
            simdrive({"create", "cdrw3", "--kind", "cdrw", "--feed", "CD-R"});
            feedCdR("dvd");
            if (!simSpeed.empty()) service_->setEnv("SIM_SPEED", simSpeed);
        });
    }

    // A connection at protocol level 6 with a one-file session and the number of copies.
    std::unique_ptr<CommandClient> order(int copies) {
        // The order is made ready but not sent: the caller chooses between command("burnSession"),
        // which waits for the end, and sendLine(), which leaves it free to send more during the
        // job.
        auto c = client(6);
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command("setRockRidge").finalLine, "OK ");
        put(*c, "copy.txt", "one of many copies\n");
        EXPECT_EQ(c->command("setCopies " + std::to_string(copies)).finalLine, "OK ");
        return c;
    }

    // Reads lines up to (and including) the first that starts with prefix.
    static std::vector<std::string> readUntil(CommandClient& c, const std::string& prefix) {
        // The lines read here are gone from the connection, so a later readReply() does not
        // contain them and the caller must keep the returned ones. The prefix is tested before the
        // end of the reply, so it may itself match a final line. A final line without a match ends
        // the reading, as no more would come.
        std::vector<std::string> seen;
        for (;;) {
            std::string line = c.readLine();
            seen.push_back(line);
            if (line.rfind(prefix, 0) == 0) return seen;
            if (CommandClient::isFinalLine(line)) {
                ADD_FAILURE() << "no " << prefix << " in " << testing::PrintToString(seen);
                return seen;
            }
        }
    }

    static int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // Every disc of the bins holds the session's file.
    void expectDiscs(const std::vector<std::string>& drives, size_t total) {
        // Only the total is fixed. Which writer takes how many copies depends on timing, so the
        // discs of the named drives are added up.
        size_t discs = 0;
        for (const std::string& drive : drives) {
            for (const std::string& image : binImages(drive)) {
                EXPECT_EQ(extract(image, "/copy.txt"), "one of many copies\n") << image;
                discs++;
            }
        }
        EXPECT_EQ(discs, total);
    }
};

TEST_F(ParallelCopies, FiveCopiesRunOnAllThreeWritersWithTheirNumbers) {
    startThree("4");
    auto c = order(5);
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    for (const char* writer : {"W1 ", "W2 ", "W3 "}) {
        EXPECT_GT(countStarting(burn.lines, std::string(writer) + "HINT writer reserved"), 0)
            << writer << " in " << testing::PrintToString(burn.lines);
    }
    // The five successes may be spread in different ways, such as 2, 2 and 1, so the lines of the
    // three writers are summed.
    int copiesDone = 0;
    for (const char* writer : {"W1 101 ", "W2 101 ", "W3 101 "})
        copiesDone += countStarting(burn.lines, writer);
    EXPECT_EQ(copiesDone, 5) << testing::PrintToString(burn.lines);
    // The set keeps each "(copy N)" text once. Five success lines with five different texts mean
    // that no number was given twice.
    std::set<std::string> numbers;
    for (const std::string& line : burn.lines)
        if (line.find(" 101 cdrecord success (copy ") != std::string::npos)
            numbers.insert(line.substr(line.find("(copy")));
    EXPECT_EQ(numbers.size(), 5u) << "each copy counted once";
    for (const char* drive : {"cdrw", "dvd", "cdrw3"})
        EXPECT_FALSE(binImages(drive).empty()) << drive << " burnt nothing";
    expectDiscs({"cdrw", "dvd", "cdrw3"}, 5);
    for (int worker = 0; worker < 3; worker++)
        EXPECT_TRUE(contains(log(), "worker " + std::to_string(100 + worker) + " ready"))
            << "worker " << worker;
    expectNoChild();
}

TEST_F(ParallelCopies, AWriterAddressedCancelStopsOnlyThatWritersCopy) {
    startThree("4");
    // With nothing in its drive, writer 2 reserves and then waits for a disc, which gives the test
    // a job to cancel.
    emptyDrive("dvd");
    auto c = order(3);
    c->sendLine("burnSession");
    // The other two writers burn their copies while writer 2 waits on.
    std::vector<std::string> seen = readUntil(*c, "W2 HINT writer reserved");
    // The writers' lines come in no fixed order. A success that arrived before writer 2's
    // reservation is already in seen and must not be waited for again, and reading on for W1 may
    // bring in W3's as well, so what was read is added before the next round.
    for (const char* done : {"W1 101 ", "W3 101 "}) {
        if (countStarting(seen, done) > 0) continue;
        std::vector<std::string> more = readUntil(*c, done);
        seen.insert(seen.end(), more.begin(), more.end());
    }
    // Sent after both other copies have finished, so the one job still open is the one addressed.
    c->sendLine("W2 cancel");
    Reply rest = c->readReply();
    EXPECT_EQ(rest.finalLine, "OK cdrecord success") << testing::PrintToString(rest.lines);
    EXPECT_EQ(countStarting(rest.lines, "W2 300 cancelled"), 1)
        << testing::PrintToString(rest.lines);
    EXPECT_EQ(countStarting(rest.lines, "W1 300"), 0);
    EXPECT_EQ(countStarting(rest.lines, "W3 300"), 0);
    EXPECT_TRUE(contains(log(), ": reservation cancelled"));
    expectDiscs({"cdrw", "cdrw3"}, 2);
    EXPECT_TRUE(binImages("dvd").empty());
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the session goes on";
    expectNoChild();
}

// Without failover a failed copy stays lost (FailoverTest has the copies burnt again).
TEST_F(ParallelCopies, AFailingWriterLeavesTheOrderSuccessfulWithA401) {
    startThree("4", {"failoverRetries = 0"});
    simdrive({"fault", "dvd", "write-error"});
    auto c = order(3);
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    EXPECT_EQ(countStarting(burn.lines, "W2 401 write error"), 1)
        << testing::PrintToString(burn.lines);
    EXPECT_EQ(countStarting(burn.lines, "W2 101 "), 0);
    EXPECT_TRUE(contains(history(), " S write_error\n")) << history();
    EXPECT_TRUE(service_->waitForOutput(": write error"));
    expectDiscs({"cdrw", "dvd", "cdrw3"}, 2);
    expectNoChild();
}

TEST_F(ParallelCopies, AnOrderWhoseWritersAllFailEndsWithTheLastError) {
    startThree("4", {"failoverRetries = 0"});
    for (const char* drive : {"cdrw", "dvd", "cdrw3"}) simdrive({"fault", drive, "write-error"});
    auto c = order(3);
    Reply burn = c->command("burnSession");
    EXPECT_EQ(burn.finalLine, "ERR write error") << testing::PrintToString(burn.lines);
    for (const char* writer : {"W1 401 write error", "W2 401 write error", "W3 401 write error"})
        EXPECT_EQ(countStarting(burn.lines, writer), 1) << testing::PrintToString(burn.lines);
    EXPECT_EQ(countStarting(burn.lines, "OK "), 0);
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the session goes on";
    expectNoChild();
}

TEST_F(ParallelCopies, AClientThatLeavesCancelsTheWorkersStillWaiting) {
    startThree("4");
    emptyDrive("dvd");
    {
        auto c = order(3);
        c->sendLine("burnSession");
        // Leaving the block before this line arrives would end the session while writer 2 is not
        // yet waiting, and the cancelling would go untested.
        readUntil(*c, "W2 HINT writer reserved");
    }  // the client leaves
    EXPECT_TRUE(service_->waitForOutput(": reservation cancelled", std::chrono::seconds(30)));
    EXPECT_TRUE(service_->waitForOutput("Server::~Server terminated", std::chrono::seconds(30)));
    expectNoChild();
    // All three writers are free: a new order's three workers each reserve one (a writer
    // left reserved would keep its worker, and so the order, waiting).
    feedCdR("dvd");
    auto again = order(3);
    Reply burn = again->command("burnSession");
    EXPECT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    for (const char* writer : {"W1 ", "W2 ", "W3 "})
        EXPECT_EQ(countStarting(burn.lines, std::string(writer) + "HINT writer reserved"), 1)
            << writer;
}

TEST_F(ParallelCopies, AnOfflineOrderIsAnsweredOnceAndFinishesOnAllWriters) {
    startThree("4");
    {
        auto c = order(3);
        Reply reply = c->command("burnSession offline");
        EXPECT_EQ(reply.finalLine, "OK burning offline") << testing::PrintToString(reply.lines);
        EXPECT_FALSE(c->hasInput(1500)) << "nothing follows the reply";
    }  // the client leaves
    // The session's end is awaited before the bins are read, because without a client there is no
    // final line that tells when the three copies are done.
    EXPECT_TRUE(service_->waitForOutput("Server::~Server terminated", std::chrono::seconds(60)));
    expectDiscs({"cdrw", "dvd", "cdrw3"}, 3);
    size_t okLines = 0;
    for (const std::string& line : lines(history())) okLines += contains(line, " S OK");
    EXPECT_EQ(okLines, 3u) << history();
    expectNoChild();
}

// ------------------------------------------------------------------ offline burning

struct OfflineWay {
    const char* name;
    std::vector<std::string> before;  // option commands before the order
    const char* command;
    const char* reply;
    bool beforeReservation = false;  // the reply comes before the order joins a queue
};

void PrintTo(const OfflineWay& way, std::ostream* out) {
    *out << way.name;
}

class OfflineBurning : public SimulatedService, public ::testing::WithParamInterface<OfflineWay> {};

TEST_P(OfflineBurning, TheOrderAnswersAfterTheReservationAndFinishesWithoutTheClient) {
    const OfflineWay& way = GetParam();
    start({}, 2);
    {
        auto c = client(4);
        ASSERT_EQ(c->command("newSession").finalLine, "OK ");
        ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
        put(*c, "offline.txt", "burnt while nobody listened\n");
        ASSERT_EQ(c->command("setWriter 1%20CD-R,%20CD-RW").finalLine, "OK ");
        for (const std::string& option : way.before) ASSERT_EQ(c->command(option).finalLine, "OK ");
        Reply reply = c->command(way.command);
        EXPECT_EQ(reply.finalLine, std::string("OK ") + way.reply)
            << testing::PrintToString(reply.lines);
        if (way.beforeReservation)
            EXPECT_TRUE(reply.lines.empty()) << "the reply came before the reservation";
        else
            EXPECT_FALSE(reply.messages("INFO").empty()) << "the reply came after the reservation";
        EXPECT_FALSE(reply.hasMessage("HINT", "writer reserved"));
    }  // the client leaves
    EXPECT_TRUE(service_->waitForOutput("cdrecord success", std::chrono::seconds(60)));
    // After the job the session ends, as its client has gone.
    EXPECT_TRUE(service_->waitForOutput("Server::~Server terminated", std::chrono::seconds(60)));
    std::vector<std::string> discs = binImages("cdrw");
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_EQ(extract(discs[0], "/offline.txt"), "burnt while nobody listened\n");
    EXPECT_TRUE(contains(history(), " S OK\n")) << history();
    expectNoChild();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, OfflineBurning,
    ::testing::Values(
        OfflineWay{"OfflineWord", {}, "burnSession offline", "burning offline"},
        OfflineWay{"OptionChosenBefore", {"setBurnOffline"}, "burnSession", "burning offline"},
        OfflineWay{"ReservedOffline",
                   {},
                   "burnSession --reserveWriterOffline",
                   "reserving and burning offline",
                   true}),
    [](const ::testing::TestParamInfo<OfflineWay>& info) { return std::string(info.param.name); });

// An order to reserve offline is answered while another job holds the writer it waits for;
// its client leaves at once, and the order burns once the writer is free.
TEST_F(OfflineBurning, AReservedOfflineOrderIsAnsweredWhileTheWriterIsBusy) {
    start({}, 2);
    emptyDrive("cdrw");
    auto holder = client(4);
    ASSERT_EQ(holder->command("newSession").finalLine, "OK ");
    put(*holder, "first.txt", "the holder's disc\n");
    ASSERT_EQ(holder->command("setWriter 1%20CD-R,%20CD-RW").finalLine, "OK ");
    holder->sendLine("burnSession");
    for (std::string line = holder->readLine(); line != "HINT writer reserved";
         line = holder->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    {
        auto c = client(4);
        ASSERT_EQ(c->command("newSession").finalLine, "OK ");
        ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
        put(*c, "queued.txt", "burnt after its client left\n");
        ASSERT_EQ(c->command("setWriter 1%20CD-R,%20CD-RW").finalLine, "OK ");
        c->sendLine("burnSession --reserveWriterOffline");
        // Every line up to the final one, for half a minute at most: the writer stays busy.
        std::vector<std::string> before;
        std::string finalLine;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finalLine.empty() && std::chrono::steady_clock::now() < limit) {
            if (!c->hasInput(1000)) continue;
            std::string line = c->readLine();
            if (CommandClient::isFinalLine(line))
                finalLine = line;
            else
                before.push_back(line);
        }
        ASSERT_EQ(finalLine, "OK reserving and burning offline")
            << "no reply while the writer is busy: " << testing::PrintToString(before);
        EXPECT_TRUE(before.empty()) << testing::PrintToString(before);
    }  // the client leaves while its order waits in the queue
    // Time for the queue's one-second poll to see the client gone (were it to cancel).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    feedCdR("cdrw");
    EXPECT_EQ(holder->readReply().finalLine, "OK cdrecord success");
    std::vector<std::string> discs;
    for (int i = 0; i < 600 && discs.size() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        discs = binImages("cdrw");
    }
    ASSERT_EQ(discs.size(), 2u) << log();
    EXPECT_EQ(extract(discs[1], "/queued.txt"), "burnt after its client left\n");
    size_t okLines = 0;
    for (const std::string& line : lines(history())) okLines += contains(line, " S OK");
    EXPECT_EQ(okLines, 2u) << history();
    expectNoChild();
}

struct OfflineFailure {
    const char* name;
    std::vector<std::string> config;
    std::function<void(SimulatedService&)> setUp;
    std::vector<std::string> before;  // option commands before the order
    const char* result;               // the history's result word
};

void PrintTo(const OfflineFailure& failure, std::ostream* out) {
    *out << failure.name;
}

class OfflineFailures : public SimulatedService,
                        public ::testing::WithParamInterface<OfflineFailure> {};

// Nobody hears how an offline order failed: on its way to a writer, waiting for the medium or
// in the tool, the failure is in the history and the failure mail.
TEST_P(OfflineFailures, AreRecordedAndMailed) {
    const OfflineFailure& failure = GetParam();
    const std::string mailDir = tree_.sub("mailbin");
    const std::string mails = tree_.sub("mails");
    std::vector<std::string> config = failure.config;
    config.push_back("eMailOnError = ops@example.org");
    start(config, 2, [&] {
        std::filesystem::create_directories(mailDir);
        writeFile(mailDir + "/mail", "#!/bin/sh\n/bin/cat >> '" + mails + "'\n");
        std::filesystem::permissions(mailDir + "/mail", std::filesystem::perms::owner_all);
        const char* path = getenv("PATH");
        service_->setEnv("PATH", mailDir + ":" + (path ? path : "/usr/bin:/bin"));
    });
    if (failure.setUp) failure.setUp(*this);
    {
        auto c = client(4);
        ASSERT_EQ(c->command("newSession").finalLine, "OK ");
        put(*c, "lost.txt", "never burnt\n");
        for (const std::string& option : failure.before)
            ASSERT_EQ(c->command(option).finalLine, "OK ");
        Reply reply = c->command("burnSession --reserveWriterOffline");
        EXPECT_EQ(reply.finalLine, "OK reserving and burning offline");
    }  // the client leaves
    std::string h;
    for (int i = 0; i < 600 && !contains(h, failure.result); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        h = fileExists(tree_.sub("log/sessions")) ? history() : "";
    }
    EXPECT_TRUE(contains(h, std::string(" S ") + failure.result)) << h << log();
    std::string mail;
    for (int i = 0; i < 100 && mail.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mail = fileExists(mails) ? readFile(mails) : "";
    }
    EXPECT_EQ(lines(mail).size(), 1u) << mail;
    EXPECT_TRUE(contains(mail, " S ")) << mail;
    EXPECT_TRUE(binImages("cdrw").empty());
    expectNoChild();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OfflineFailures,
    ::testing::Values(
        OfflineFailure{"Queue", {}, {}, {"setWriter nosuch"}, "Writer_\"nosuch\"_not_available!"},
        OfflineFailure{"MediumWait",
                       {"waitForCD = 0"},
                       [](SimulatedService& t) { t.emptyDrive("cdrw"); },
                       {"setWriter 1%20CD-R,%20CD-RW"},
                       "reservation_timeout"},
        OfflineFailure{"Tool",
                       {},
                       [](SimulatedService& t) {
                           t.simdrive({"fault", "cdrw", "write-error"});
                       },
                       {"setWriter 1%20CD-R,%20CD-RW"},
                       "write_error"}),
    [](const ::testing::TestParamInfo<OfflineFailure>& info) {
        return std::string(info.param.name);
    });

// This test shares the fixture but is not run with the table's values, so it must not call
// GetParam(). The empty drive holds the job at its wait for a disc, which leaves time to send
// setBurnOffline while it runs.
TEST_F(OfflineBurning, SetBurnOfflineDuringTheJobSilencesTheSession) {
    start({}, 2);
    emptyDrive("cdrw");
    auto c = client(4);
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    put(*c, "later.txt", "offline later\n");
    ASSERT_EQ(c->command("setWriter 1%20CD-R,%20CD-RW").finalLine, "OK ");
    c->sendLine("burnSession");
    // Lines before the reservation are skipped, but a final line among them means that the order
    // ended early and stops the test.
    for (std::string line = c->readLine(); line != "HINT writer reserved"; line = c->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    c->sendLine("setBurnOffline");
    // The drive is fed only once the service has taken the option; fed earlier, the job could
    // finish and send its lines to the client before it went silent.
    EXPECT_TRUE(service_->waitForOutput("Server::wasCancelled: setBurnOffline"));
    feedCdR("cdrw");
    EXPECT_TRUE(service_->waitForOutput("cdrecord success", std::chrono::seconds(60)));
    // The client is still connected here, so the silence comes from the option and not from a
    // closed connection.
    EXPECT_FALSE(c->hasInput(500)) << "nothing more reaches the client";
    EXPECT_EQ(binImages("cdrw").size(), 1u);
    EXPECT_TRUE(contains(history(), " S OK\n")) << history();
}

}  // namespace
