// The burn jobs of the real service in simulation mode: sessions burnt onto the virtual
// CD-RW writer and read back from its output bin, blanking, and the ways a job can end
// early (a tool failure, the medium wait running out, a cancel, a vanished client), each
// leaving the writer free for the next job and no tool running; the verify after the
// write, and write-protected discs that only their owner's key appends to.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ClientSteps.h"
#include "tests/integration/ServerFixture.h"
#include "tests/support/Processes.h"

namespace {

using clientsteps::isoinfo;
using clientsteps::lines;
using clientsteps::putFile;

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The label of the CD-RW writer at protocol level 4.
const char* const kCdWriter = "setWriter 1%20CD-R,%20CD-RW";

// The value of a "key value" line of simdrive show.
std::string valueOf(const std::string& show, const std::string& key) {
    for (const std::string& line : lines(show))
        if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
    return "";
}

// The start sector of the last track that simdrive show lists.
std::string lastTrackStart(const std::string& show) {
    std::string last;
    for (const std::string& line : lines(show))
        if (line.rfind("track ", 0) == 0) last = line;
    // "track 2 session 2 data start 11912 length 512"
    std::string lba = last.substr(last.find(" start ") + 7);
    return lba.substr(0, lba.find(' '));
}

// Children of pid that are still running (their command names).
std::vector<std::string> childrenOf(pid_t pid) {
    std::vector<std::string> names;
    for (const ChildProcess& child : childProcesses(pid))
        if (child.state != 'Z') names.push_back(child.name);
    return names;
}

class BurnJobs : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& config = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = 2"));
    }

    std::string simdrive(const std::vector<std::string>& args) {
        return clientsteps::simdrive(tree_, args);
    }

    // A connection at protocol level 4 with an open session, its writer the CD-RW writer;
    // logged in when a user is given (the password is the user name twice).
    std::unique_ptr<CommandClient> session(const std::string& user = "") {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->greeting().finalLine, "OK connected");
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        if (!user.empty()) {
            EXPECT_EQ(c->command("login " + user + " " + user + user).finalLine,
                      "OK LOGIN completed");
        }
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command(kCdWriter).finalLine, "OK ");
        return c;
    }

    // The writer is free again: a blank job can reserve it at once.
    void expectWriterFree() {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        ASSERT_EQ(c->command(kCdWriter).finalLine, "OK ");
        insertBlankCdRw();
        Reply blank = c->command("blank fast");
        EXPECT_EQ(blank.finalLine, "OK cdrecord success");
        EXPECT_TRUE(blank.hasMessage("HINT", "writer reserved"));
    }

    // The robot puts a CD-RW in at the next use of the drive.
    void insertBlankCdRw() {
        simdrive({"feed", "cdrw", "CD-RW"});
        if (valueOf(simdrive({"show", "cdrw"}), "medium") != "none") simdrive({"remove", "cdrw"});
    }

    void expectNoChild() {
        // A tool that was stopped is reaped right away; give the reaper a moment.
        for (int i = 0; i < 150 && !childrenOf(service_->pid()).empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(childrenOf(service_->pid()), std::vector<std::string>{});
    }

    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(BurnJobs, ADataSessionIsBurntWithItsStatusWordsAndReadsBack) {
    start();
    auto c = session();
    putFile(*c, "readme.txt", "hello from the burn test\n");
    ASSERT_EQ(c->command("mkdir docs 755 1700000000").finalLine, "OK directory created");
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    putFile(*c, "docs/Long%20file%20name%20with%20blanks.dat", big);
    ASSERT_EQ(c->command("setJoliet").finalLine, "OK ");
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("setCloseCD").finalLine, "OK ");

    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    std::vector<std::string> hints = burn.messages("HINT");
    std::vector<std::string> words = {"writer reserved", "CD detected",      "making image",
                                      "image ready",     "cdrecord started", "fixating"};
    auto at = hints.begin();
    for (const std::string& word : words) {
        at = std::find(at, hints.end(), word);
        ASSERT_NE(at, hints.end()) << word << " in order in " << testing::PrintToString(hints);
    }
    EXPECT_TRUE(std::any_of(hints.begin(), hints.end(),
                            [](const std::string& h) { return h.rfind("Track 01: ", 0) == 0; }));
    // The default insert-medium message, for users: the administrator's hint stays in the
    // file.
    const std::vector<std::string> info = burn.messages("INFO");
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Please insert a CD-R(W) and wait until it is ejected!"),
              info.end())
        << testing::PrintToString(info);
    for (const std::string& line : info)
        EXPECT_EQ(line.find("default message"), std::string::npos) << line;

    // The ejected disc lies in the output bin once the robot has acted.
    simdrive({"settle", "cdrw"});
    std::vector<std::string> bin = lines(simdrive({"bin", "cdrw"}));
    ASSERT_EQ(bin.size(), 1u);
    std::istringstream fields(bin[0]);
    std::string id, type, status, sessions, image;
    fields >> id >> type >> status >> sessions >> image;
    EXPECT_EQ(type, "CD-R");
    EXPECT_EQ(status, "closed");
    EXPECT_EQ(sessions, "1");

    std::string rock = isoinfo({"-R", "-f", "-i", image});
    EXPECT_NE(rock.find("/readme.txt"), std::string::npos) << rock;
    EXPECT_NE(rock.find("/docs/Long file name with blanks.dat"), std::string::npos) << rock;
    std::string joliet = isoinfo({"-J", "-f", "-i", image});
    EXPECT_NE(joliet.find("/docs/Long file name with blanks.dat"), std::string::npos) << joliet;
    EXPECT_EQ(isoinfo({"-R", "-i", image, "-x", "/readme.txt"}), "hello from the burn test\n");
    EXPECT_EQ(isoinfo({"-R", "-i", image, "-x", "/docs/Long file name with blanks.dat"}), big);
    expectNoChild();
}

TEST_F(BurnJobs, ASecondSessionIsAppendedWithMulti) {
    // The disc stays in the drive between the two orders.
    start({"ejectOnDone = off", "ejectOnReservation = off"});
    {
        auto c = session();
        putFile(*c, "first.txt", "first session\n");
        ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
        ASSERT_EQ(c->command("burnSession multi").finalLine, "OK cdrecord success");
    }
    std::string show = simdrive({"show", "cdrw"});
    ASSERT_EQ(valueOf(show, "status"), "appendable") << show;
    {
        auto c = session();
        putFile(*c, "second.txt", "second session\n");
        ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
        // The verify of an appended session meets the earlier session's files as well.
        ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
        Reply burn = c->command("burnSession multi");
        ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
        EXPECT_TRUE(burn.hasMessage("RAReruzaz", "verify OK"));
    }
    show = simdrive({"show", "cdrw"});
    EXPECT_EQ(valueOf(show, "sessions"), "2") << show;
    EXPECT_EQ(valueOf(show, "status"), "appendable");
    // The last session's volume sees both sessions' files.
    const std::string lba = lastTrackStart(show);
    std::string files = isoinfo({"-R", "-f", "-T" + lba, "-i", valueOf(show, "image")});
    EXPECT_NE(files.find("/first.txt"), std::string::npos) << lba << "\n" << files;
    EXPECT_NE(files.find("/second.txt"), std::string::npos) << files;
    expectNoChild();
}

// What a verify run after the write tells and how the order ends: a disc that reads back as
// written, and one whose files went bad between writing and verifying.
struct VerifyCase {
    const char* name;
    const char* fault;  // simdrive fault for the verifier, empty for none
    const char* finalLine;
    const char* history;  // the end of the history line
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyAfterWrite : public BurnJobs, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyAfterWrite, TheWrittenDiscIsComparedWithTheSession) {
    const VerifyCase& param = GetParam();
    start({"verify = 2"});
    auto c = session();
    putFile(*c, "one.txt", "first file of the verified disc\n");
    putFile(*c, "two.txt", std::string(70000, 'v'));
    putFile(*c, "three.txt", "third\n");
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    if (*param.fault) simdrive({"fault", "cdrw", "altered", param.fault});
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, param.finalLine) << testing::PrintToString(burn.lines);

    std::vector<std::string> hints = burn.messages("HINT");
    std::vector<std::string> words = {"cdrecord started", "verifying", "reload medium",
                                      "reload medium done"};
    auto at = hints.begin();
    for (const std::string& word : words) {
        at = std::find(at, hints.end(), word);
        ASSERT_NE(at, hints.end()) << word << " in order in " << testing::PrintToString(hints);
    }
    std::vector<std::string> verifier = burn.messages("RAReruzaz");
    EXPECT_TRUE(std::any_of(verifier.begin(), verifier.end(), [](const std::string& l) {
        return l.ends_with(" MB total");
    })) << testing::PrintToString(verifier);
    const long errors = std::count_if(verifier.begin(), verifier.end(), [](const std::string& l) {
        return l.starts_with("error: content differs");
    });
    EXPECT_EQ(errors, *param.fault ? std::stol(param.fault) : 0)
        << testing::PrintToString(verifier);
    if (*param.fault) {
        auto numbered = burn.numbered();
        ASSERT_FALSE(numbered.empty());
        EXPECT_EQ(numbered.back(),
                  (std::pair<int, std::string>{401, std::string(param.fault) + " verify errors"}));
    }
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(param.history), std::string::npos) << history;
    expectNoChild();
    expectWriterFree();
}

INSTANTIATE_TEST_SUITE_P(
    Verify, VerifyAfterWrite,
    ::testing::Values(VerifyCase{"Unchanged", "", "OK cdrecord success", " S OK\n"},
                      VerifyCase{"TwoFilesAltered", "2", "ERR 2 verify errors",
                                 " S 2_verify_errors\n"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

// An image track is compared byte for byte; a difference ends the order with the
// verifier's last message.
TEST_F(BurnJobs, AnImageTrackIsVerifiedAgainstItsFile) {
    start({"verify = 2"});
    std::filesystem::create_directories(tree_.sub("content"));
    writeFile(tree_.sub("content/a.txt"), "image content\n");
    std::string image;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", tree_.sub("disc.iso"),
                          tree_.sub("content")},
                         "", image),
              0)
        << image;
    image = readFile(tree_.sub("disc.iso"));
    for (const char* fault : {"", "1"}) {
        SCOPED_TRACE(std::string("altered files: ") + fault);
        auto c = session();
        ASSERT_EQ(c->upload("putTrack iso " + std::to_string(image.size()), image).finalLine,
                  "OK file stored");
        ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
        if (*fault) simdrive({"fault", "cdrw", "altered", fault});
        Reply burn = c->command("burnSession");
        EXPECT_EQ(burn.finalLine, *fault ? "ERR verify failed: 1 error" : "OK cdrecord success")
            << testing::PrintToString(burn.lines);
        EXPECT_TRUE(burn.hasMessage("HINT", "reload medium done"));
        EXPECT_FALSE(burn.hasMessage("HINT", "making image"));
    }
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(" I OK\n"), std::string::npos) << history;
    EXPECT_NE(history.find(" I verify_failed:_1_error\n"), std::string::npos) << history;
    expectNoChild();
}

// A cancel while the verifier runs stops it, and the order ends as cancelled: the
// unverified disc is no success, neither in the reply nor in the history.
TEST_F(BurnJobs, ACancelDuringTheVerifyEndsTheOrderAsCancelled) {
    start({"verify = 2"});
    auto c = session();
    putFile(*c, "a.txt", "verified until cancelled\n");
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
    // The verifier gets nowhere for minutes unless it is stopped.
    simdrive({"fault", "cdrw", "slow-verify", "600"});
    c->sendLine("burnSession");
    for (std::string line = c->readLine(); line.rfind("RAReruzaz ", 0) != 0; line = c->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    c->sendLine("cancel");
    Reply rest = c->readReply();
    EXPECT_EQ(rest.finalLine, "ERR verify cancelled") << testing::PrintToString(rest.lines);
    const std::vector<std::pair<int, std::string>> numbered = rest.numbered();
    EXPECT_NE(
        std::find(numbered.begin(), numbered.end(), std::pair<int, std::string>{300, "cancelled"}),
        numbered.end())
        << testing::PrintToString(rest.lines);
    ASSERT_FALSE(numbered.empty());
    EXPECT_EQ(numbered.back(), (std::pair<int, std::string>{401, "verify cancelled"}));
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(" S verify_cancelled\n"), std::string::npos) << history;
    EXPECT_EQ(history.find(" S OK\n"), std::string::npos) << history;
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the session goes on";
    expectNoChild();
    expectWriterFree();
}

// A write cannot be stopped without spoiling the disc: a client that goes away once the
// write has begun (its connection closed, so the server's sends fail) leaves the job to
// finish as ordered, verify included, and the history tells the job's own result.
TEST_F(BurnJobs, AClientThatLeavesDuringTheWriteLeavesAFinishedVerifiedDisc) {
    start({"verify = 2"});
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 11) data[i] = static_cast<char>('a' + i % 26);
    {
        auto c = session();
        putFile(*c, "left.dat", data);
        ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
        ASSERT_EQ(c->command("setVerify").finalLine, "OK ");
        c->sendLine("burnSession");
        for (std::string line = c->readLine(); line != "HINT cdrecord started";
             line = c->readLine())
            ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    }  // the client leaves with the write under way

    // Logged once the copy is recorded and ejected.
    ASSERT_TRUE(service_->waitForOutput("cdrecord success", std::chrono::seconds(120)));
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(" S OK\n"), std::string::npos) << history;
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
    EXPECT_FALSE(loggedArguments(service_->output(), "RAReruzaz-dummy").empty()) << "verified";

    simdrive({"settle", "cdrw"});
    std::vector<std::string> bin = lines(simdrive({"bin", "cdrw"}));
    ASSERT_EQ(bin.size(), 1u);
    std::istringstream fields(bin[0]);
    std::string id, type, status, sessions, image;
    fields >> id >> type >> status >> sessions >> image;
    EXPECT_EQ(isoinfo({"-R", "-i", image, "-x", "/left.dat"}), data);
    expectNoChild();
    expectWriterFree();
}

// Write protection on a drive without a robot: the same disc comes back for each order.
class ProtectedDisc : public BurnJobs {
  protected:
    void SetUp() override {
        // A refused disc would keep the order waiting: a minute at most.
        start({"writeProtection = on", "ejectOnReservation = off", "waitForCD = 1"});
        addAccountIn(tree_, "alice", "alicealice");
        addAccountIn(tree_, "bob", "bobbob");
        simdrive({"feed", "cdrw", "none"});
        simdrive({"remove", "cdrw"});
        simdrive({"insert", "cdrw", "CD-R"});
    }

    // A multisession order of the user with a file of that name and the options given.
    Reply burnMulti(CommandClient& c, const std::string& file,
                    const std::vector<std::string>& options) {
        putFile(c, file, file + "\n");
        EXPECT_EQ(c.command("setRockRidge").finalLine, "OK ");
        for (const std::string& option : options) EXPECT_EQ(c.command(option).finalLine, "OK ");
        return c.command("burnSession multi");
    }

    // The written disc, ejected after its order, goes back into the drive.
    void reinsert() {
        simdrive({"remove", "cdrw"});
        std::vector<std::string> bin = lines(simdrive({"bin", "cdrw"}));
        ASSERT_FALSE(bin.empty());
        simdrive({"insert", "cdrw", "--bin", bin.back().substr(0, bin.back().find(' '))});
    }
};

TEST_F(ProtectedDisc, OnlyTheOwnersKeyAppendsASession) {
    {
        auto alice = session("alice");
        Reply burn = burnMulti(*alice, "alice1.txt", {"setWriteProtection AliceKey"});
        ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
        EXPECT_TRUE(burn.hasMessage("HINT", "Medium detected. Reading TOC..."));
        EXPECT_FALSE(burn.hasMessage("HINT", "Medium not empty. Reading user ID..."));
    }
    ASSERT_NO_FATAL_FAILURE(reinsert());
    ASSERT_EQ(valueOf(simdrive({"show", "cdrw"}), "status"), "appendable");

    // bob's key is another: the disc is refused and ejected, and his order waits on.
    for (const std::string& key : {std::string(), std::string("BobKey")}) {
        SCOPED_TRACE("bob's key: " + key);
        auto bob = session("bob");
        putFile(*bob, "bob.txt", "bob\n");
        if (!key.empty()) {
            ASSERT_EQ(bob->command("setAcceptKey " + key).finalLine, "OK ");
        }
        bob->sendLine("burnSession multi");
        std::vector<std::string> numbered;
        for (std::string line; !line.starts_with("905 ");) {
            line = bob->readLine();
            ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
            if (line.starts_with("90")) numbered.push_back(line);
        }
        EXPECT_EQ(numbered, (std::vector<std::string>{
                                "903 AliceKey", "905 invalid user ID \"AliceKey\" -> eject"}));
        bob->sendLine("cancel");
        Reply rest = bob->readReply();
        EXPECT_EQ(rest.finalLine, "ERR reservation cancelled")
            << testing::PrintToString(rest.lines);
        std::string show = simdrive({"show", "cdrw"});
        EXPECT_EQ(valueOf(show, "sessions"), "1") << show;
        // The tray opened at the refusal; the cancel closed it over the same disc.
        simdrive({"close", "cdrw"});
    }
    {
        auto alice = session("alice");
        Reply burn = burnMulti(*alice, "alice2.txt",
                               {"setAcceptKey alicekey", "setWriteProtection AliceKey"});
        ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
        EXPECT_EQ(burn.numbered(), (std::vector<std::pair<int, std::string>>{{903, "AliceKey"}}));
    }
    ASSERT_NO_FATAL_FAILURE(reinsert());
    std::string show = simdrive({"show", "cdrw"});
    EXPECT_EQ(valueOf(show, "sessions"), "2") << show;

    // An order refused for its key takes the key while it waits, and the disc is read again.
    {
        auto alice = session("alice");
        putFile(*alice, "alice3.txt", "third\n");
        alice->sendLine("burnSession multi");
        for (std::string line; !line.starts_with("905 ");) {
            line = alice->readLine();
            ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
        }
        alice->sendLine("setAcceptKey AliceKey");
        Reply rest = alice->readReply();
        ASSERT_EQ(rest.finalLine, "OK cdrecord success") << testing::PrintToString(rest.lines);
        EXPECT_EQ(rest.numbered(), (std::vector<std::pair<int, std::string>>{{903, "AliceKey"}}));
    }
    ASSERT_NO_FATAL_FAILURE(reinsert());
    show = simdrive({"show", "cdrw"});
    EXPECT_EQ(valueOf(show, "sessions"), "3") << show;
    // Without a write-protection key the accept key marks the new session.
    const std::string header =
        isoinfo({"-d", "-T" + lastTrackStart(show), "-i", valueOf(show, "image")});
    EXPECT_NE(header.find("Data preparer id: Key: AliceKey, "), std::string::npos) << header;
}

// A CD-format WAV file: 44.1 kHz, 16 bits, stereo, with the given number of samples.
std::string wav(uint32_t frames) {
    auto le = [](uint32_t v, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    const uint32_t data = frames * 4;
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
           le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4) +
           std::string(data, '\x11');
}

// Two WAV files of 4 and 2 seconds, made in the tree.
struct WavMaker {
    const char* name;
    std::pair<std::string, std::string> (*make)(const TempTree& tree);
};

std::pair<std::string, std::string> handMade(const TempTree&) {
    return {wav(44100 * 4), wav(44100 * 2)};
}

// sox's own files: a header of its making, a tone rather than a constant.
std::pair<std::string, std::string> soxMade(const TempTree& tree) {
    std::vector<std::string> made;
    for (const char* seconds : {"4", "2"}) {
        const std::string path = tree.sub(std::string("tone") + seconds + ".wav");
        std::string out;
        EXPECT_EQ(runProgram({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path,
                              "synth", seconds, "sine", "440"},
                             "", out),
                  0)
            << out;
        made.push_back(readFile(path));
    }
    return {made[0], made[1]};
}

void PrintTo(const WavMaker& m, std::ostream* os) {
    *os << m.name;
}

class AudioSession : public BurnJobs, public ::testing::WithParamInterface<WavMaker> {};

TEST_P(AudioSession, TracksBurnInOrderAsAnAudioCd) {
    start();
    auto c = session();
    const auto [first, second] = GetParam().make(tree_);
    ASSERT_EQ(c->upload("putTrack wav " + std::to_string(first.size()), first).finalLine,
              "OK file stored");
    ASSERT_EQ(c->upload("putTrack wav " + std::to_string(second.size()), second).finalLine,
              "OK file stored");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    EXPECT_FALSE(burn.hasMessage("HINT", "making image"));
    // The history line: date, time, user, two durations, bytes, the kind, the result.
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(" A OK\n"), std::string::npos) << "kind A: " << history;
    simdrive({"settle", "cdrw"});
    std::string id = lines(simdrive({"bin", "cdrw"})).at(0);
    id = id.substr(0, id.find(' '));
    std::string tracks;
    for (const std::string& line : lines(simdrive({"show", "cdrw"})))
        if (line.rfind("track ", 0) == 0) tracks += line + "\n";
    EXPECT_EQ(tracks, "") << "the drive holds a fresh blank";
    simdrive({"remove", "cdrw"});
    simdrive({"insert", "cdrw", "--bin", id});
    std::vector<std::string> audio;
    for (const std::string& line : lines(simdrive({"show", "cdrw"})))
        if (line.rfind("track ", 0) == 0) audio.push_back(line);
    ASSERT_EQ(audio.size(), 2u) << testing::PrintToString(audio);
    EXPECT_NE(audio[0].find("audio"), std::string::npos) << audio[0];
    EXPECT_NE(audio[0].find("length 300"), std::string::npos) << audio[0];  // 4 s of 75 sectors
    EXPECT_NE(audio[1].find("length 150"), std::string::npos) << audio[1];
}

INSTANTIATE_TEST_SUITE_P(Wav, AudioSession,
                         ::testing::Values(WavMaker{"HandMade", handMade},
                                           WavMaker{"MadeBySox", soxMade}),
                         [](const ::testing::TestParamInfo<WavMaker>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BurnJobs, ThreeCopiesOnOneWriterAreCountedOneByOne) {
    start();
    auto c = session();
    putFile(*c, "a.txt", "copies\n");
    ASSERT_EQ(c->command("setCopies 3").finalLine, "OK ");
    Reply burn = c->command("burnSession");
    ASSERT_EQ(burn.finalLine, "OK cdrecord success") << testing::PrintToString(burn.lines);
    EXPECT_EQ(burn.numbered(),
              (std::vector<std::pair<int, std::string>>{{101, "cdrecord success (copy 1)"},
                                                        {101, "cdrecord success (copy 2)"},
                                                        {101, "cdrecord success (copy 3)"}}));
    simdrive({"settle", "cdrw"});
    EXPECT_EQ(lines(simdrive({"bin", "cdrw"})).size(), 3u);
}

TEST_F(BurnJobs, BlankingACdRwAnswersCdrecordSuccess) {
    start();
    insertBlankCdRw();
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(c->command(kCdWriter).finalLine, "OK ");
    Reply blank = c->command("blank fast please");
    EXPECT_EQ(blank.finalLine, "OK cdrecord success") << testing::PrintToString(blank.lines);
    EXPECT_TRUE(blank.hasMessage("HINT", "cdrecord started"));
    EXPECT_TRUE(service_->waitForOutput("blank=fast"));
    expectNoChild();
}

// A service run in a terminal and stopped with Ctrl-C or SIGTERM takes the tools of its
// running jobs with it, although each runs in a process group of its own (which the
// terminal's signal does not reach).
class StoppedService : public BurnJobs, public ::testing::WithParamInterface<int> {};

TEST_P(StoppedService, TakesItsRunningToolsWithIt) {
    start();
    insertBlankCdRw();
    simdrive({"fault", "cdrw", "slow-start", "60"});
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(c->command(kCdWriter).finalLine, "OK ");
    c->sendLine("blank fast");
    std::vector<pid_t> tools;
    for (int i = 0; i < 200 && tools.empty(); i++) {
        for (const ChildProcess& child : childProcesses(service_->pid()))
            if (child.state != 'Z') tools.push_back(child.pid);
        if (tools.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(tools.empty()) << "the blank job runs a tool";
    EXPECT_EQ(service_->stop(GetParam()), 0);
    for (pid_t tool : tools) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; i++) {
            gone = kill(tool, 0) != 0 ||
                   readFile("/proc/" + std::to_string(tool) + "/stat").find(") Z ") !=
                       std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(gone) << "tool " << tool << " outlived the service";
        if (!gone) kill(tool, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(BurnJobs, StoppedService, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "int" : "term"; });

TEST_F(BurnJobs, AToolFailureEndsTheJobAndFreesTheWriter) {
    start();
    auto c = session();
    putFile(*c, "a.txt", "data\n");
    simdrive({"fault", "cdrw", "write-error"});
    Reply burn = c->command("burnSession");
    EXPECT_EQ(burn.finalLine, "ERR write error") << testing::PrintToString(burn.lines);
    auto numbered = burn.numbered();
    ASSERT_FALSE(numbered.empty());
    EXPECT_EQ(numbered.back(), (std::pair<int, std::string>{401, "write error"}));
    const std::string history = readFile(tree_.sub("log/sessions"));
    EXPECT_NE(history.find(" S write_error\n"), std::string::npos) << history;
    EXPECT_NE(readFile(tree_.sub("log/CDinfos")).find(" write_error\n"), std::string::npos);
    expectNoChild();
    expectWriterFree();
}

// A writer without a medium and without a robot: the job waits for the user.
class EmptyWriter : public BurnJobs {
  protected:
    void startEmpty(const std::vector<std::string>& config = {}) {
        start(config);
        simdrive({"feed", "cdrw", "none"});
        simdrive({"remove", "cdrw"});
    }

    // A connection whose burn order now waits for a medium.
    std::unique_ptr<CommandClient> waitingOrder() {
        auto c = session();
        putFile(*c, "a.txt", "data\n");
        c->sendLine("burnSession");
        for (std::string line = c->readLine(); line != "HINT writer reserved"; line = c->readLine())
            EXPECT_FALSE(CommandClient::isFinalLine(line)) << line;
        return c;
    }
};

TEST_F(EmptyWriter, TheMediumWaitTimesOut) {
    startEmpty({"waitForCD = 0"});
    auto c = session();
    putFile(*c, "a.txt", "data\n");
    Reply burn = c->command("burnSession");
    EXPECT_EQ(burn.finalLine, "ERR reservation timeout") << testing::PrintToString(burn.lines);
    EXPECT_TRUE(burn.hasMessage("HINT", "writer reserved"));
    EXPECT_FALSE(burn.hasMessage("HINT", "CD detected"));
    EXPECT_EQ(valueOf(simdrive({"show", "cdrw"}), "tray"), "closed") << "the tray was loaded";
    expectNoChild();
    expectWriterFree();
}

TEST_F(EmptyWriter, ACancelWhileWaitingForTheMediumEndsTheReservation) {
    startEmpty();
    auto c = waitingOrder();
    c->sendLine("cancel");
    Reply rest = c->readReply();
    EXPECT_EQ(rest.finalLine, "ERR reservation cancelled") << testing::PrintToString(rest.lines);
    EXPECT_EQ(rest.numbered(), (std::vector<std::pair<int, std::string>>{{300, "cancelled"}}));
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the session goes on";
    expectNoChild();
    expectWriterFree();
}

TEST_F(EmptyWriter, AClientThatLeavesCancelsItsJob) {
    startEmpty();
    waitingOrder();  // and the client leaves
    EXPECT_TRUE(service_->waitForOutput("reservation cancelled", std::chrono::seconds(30)));
    expectNoChild();
    expectWriterFree();
}

}  // namespace
