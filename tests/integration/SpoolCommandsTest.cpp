// The spool commands of the real service end to end: sessions, uploads, tracks and the
// export directory, checked on what the service leaves in its spool directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

// Runs a service process on a directory tree of its own for each test, drives it over TCP as a
// client would, and compares the reply lines with the files the service leaves. A test starts the
// service with its config lines, connects or logs in, opens a session, sends commands and closes
// the session before it reads the counters. Where a connection's end matters, the test first waits
// for the matching log line, because the cleaning up happens after the client has gone. The
// initialiser below runs before main, so a write to a closed socket gives an error instead of
// killing the test program.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Name of the counter file in each session directory. Tests that walk a directory skip it, as it
// is not uploaded content.
constexpr const char* kInfoFile = "VIZurarod.info";
// Bytes in one second of CD audio: 44100 frames of 2 channels with 2 bytes each, that is 176400.
constexpr int kCDSecondBytes = 44100 * 4;

// Repeatable noise: the standard fixes the output of mt19937, so a size and a seed give the same
// bytes in each run. The cast keeps the low 8 bits of each 32-bit value.
std::string bytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// The exact text of a closed session's info file, compared as a whole. The order of the lines and
// the last newline therefore matter: info(3, 2, 1) is "sizeInKBytes=3", "files=2" and "tracks=1",
// each ended by a newline.
std::string info(int kb, int files, int tracks) {
    return "sizeInKBytes=" + std::to_string(kb) + "\nfiles=" + std::to_string(files) +
           "\ntracks=" + std::to_string(tracks) + "\n";
}

// lstat looks at the entry itself, so a link counts as one even if its target is missing. A path
// that does not exist gives false.
bool isLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// False for a link to a regular file, since lstat does not follow it. This is how the tests tell a
// stored copy from a linked one.
bool isRegular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads from the highest byte down, shifting as it goes: the bytes 44 AC 00 00 (hex) become
// 0xAC44, which is 44100. The caller must make sure that at + 3 lies inside data.
uint32_t le32(const std::string& data, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
}

// The casts stop a byte above 127 from being sign-extended and spoiling the upper bits. The caller
// must make sure that at + 1 lies inside data.
uint32_t le16(const std::string& data, size_t at) {
    return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
}

// The PCM length of a CD-format WAV track whose header agrees with the file's size.
int64_t cdTrackLength(const std::string& path) {
    std::string wav = readFile(path);
    EXPECT_GE(wav.size(), 44u) << path;
    // EXPECT_GE reports a short file but lets the function go on, so this return is what keeps the
    // header reads below inside the string.
    if (wav.size() < 44) return -1;
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // These 8 characters are the form type and the first chunk's name. With "data" at offset 36
    // they pin the plain 44-byte header, with no further chunk in between.
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le16(wav, 20), 1u) << "PCM";
    EXPECT_EQ(le16(wav, 22), 2u) << "channels";
    EXPECT_EQ(le32(wav, 24), 44100u) << "sample rate";
    EXPECT_EQ(le16(wav, 34), 16u) << "bits";
    // The RIFF length leaves out its own 8 leading bytes and the data length the whole header. Ten
    // seconds of audio make a file of 1764044 bytes, with 1764036 here and 1764000 below.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8) << "RIFF length";
    EXPECT_EQ(le32(wav, 40), wav.size() - 44) << "data length";
    return static_cast<int64_t>(wav.size()) - 44;
}

// Runs a helper program with empty input and shows its output if it fails. The ASSERT leaves only
// this function, so the calling test goes on after a failure.
void run(const std::vector<std::string>& argv) {
    std::string out;
    ASSERT_EQ(runProgram(argv, "", out), 0) << argv[0] << ": " << out;
}

// Googletest builds a new object for each test, so the tree, the service and the account are not
// shared between tests. A test has to call start() before it connects, because service_ is empty
// until then.
class SpoolCommands : public ::testing::Test {
  protected:
    // Keeps the config lines so that restart() can bring the service up with the same limits. They
    // are added before the process starts.
    void start(const std::vector<std::string>& lines = {}) {
        lines_ = lines;
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : lines) service_->addConfigLine(line);
        service_->start();
    }
    // Starts the service again on the same tree (after a stop or a kill).
    void restart() {
        // The old process object goes first and its output file second. If the old text stayed,
        // the wait in start() could be met by a line of the previous run.
        service_.reset();
        // The start waits for the first "waiting for request..." of this run.
        std::filesystem::remove(tree_.sub("stdout.txt"));
        ASSERT_FALSE(fileExists(tree_.sub("log/log")));
        service_ = std::make_unique<ServiceProcess>(tree_);
        // The plain config line takes the place of useSimulation(), which start() has already
        // called once for this tree.
        service_->addConfigLine("simulation = on");  // the drives are still there
        for (const std::string& line : lines_) service_->addConfigLine(line);
        service_->start();
    }

    // Checks the greeting before handing out the client, so the first reply a test reads belongs
    // to its own command. The caller owns the connection, which ends with the returned pointer.
    std::unique_ptr<CommandClient> connect() {
        auto client = CommandClient::connect("127.0.0.1", service_->port(), 30000);
        EXPECT_EQ(client->greeting().finalLine, "OK connected");
        return client;
    }
    // A connection logged in as the account alice (protocol level 4).
    std::unique_ptr<CommandClient> login() {
        // The account is made once per test, however many logins follow, and it lives in the
        // tree's config directory, so it is still there after restart(). The password goes to the
        // program on its standard input.
        if (!accountMade_) {
            std::string out;
            EXPECT_EQ(runProgram({programPath("VURodizada"), "alice"}, "secret\n", out,
                                 {{"CONFIGDIR", tree_.sub("config")}}),
                      0)
                << out;
            accountMade_ = true;
        }
        // The protocol level is set before the login, on each new connection, since it is asked
        // for per connection here.
        auto client = connect();
        EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(client->command("login alice secret").finalLine, "OK LOGIN completed");
        return client;
    }

    // putFileStart, one putFileContinue with data, putFileEnd: the three final lines.
    static std::string put(CommandClient& c, const std::string& name, const std::string& data) {
        // Needs an open session. All three commands are sent even if one is refused, and the
        // joined string shows which step failed: a refusal in the middle changes only the text
        // between the two bars.
        std::string lines = c.command("putFileStart " + name).finalLine + "|";
        lines += c.upload("putFileContinue " + std::to_string(data.size()), data).finalLine + "|";
        return lines + c.command("putFileEnd 644 1700000000").finalLine;
    }
    // What put() returns when all three steps succeed.
    static constexpr const char* kStored = "OK file created|OK file continued|OK file closed";

    // The single session directory of the spool directory.
    std::string onlySession() {
        // A session opened without a name gets a directory whose name the test does not know, so
        // it is looked up here. This works only while the spool directory has a single entry; with
        // none the result is an empty string and the expectation fails.
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(tree_.sub("spool")))
            found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }
    // A named session of the account lies under the account's name, a dash and the session's name:
    // session disc of alice is spool("alice-disc").
    std::string spool(const std::string& name) { return tree_.sub("spool/" + name); }
    std::string exported(const std::string& name) { return tree_.sub("export/" + name); }

    // Waits until the service has ended count command sessions.
    bool waitForSessionsEnded(size_t count) {
        // The time limit is tested after the count, so a session that ends just before the
        // deadline still counts.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Reads the whole output again in each round. The count is a total and not the number
            // since the last call, so a test with several connections has to pass a growing
            // number.
            std::string out = service_->output();
            size_t n = 0;
            for (size_t at = out.find("Server::~Server terminated"); at != std::string::npos;
                 at = out.find("Server::~Server terminated", at + 1))
                n++;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Declared before service_, so it is destroyed after it: the process object is gone before the
    // tree it works in.
    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
    std::vector<std::string> lines_;
    bool accountMade_ = false;
};

// Follows one session through two openings. The first upload opens track001; after the reopening
// the next upload starts track002 and leaves the first track as it was.
TEST_F(SpoolCommands, UploadsFillTheDataTrackAndReopeningContinuesTheNumbering) {
    start();
    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    EXPECT_EQ(readFile(dir + "/" + kInfoFile), "") << "a new session holds an empty info file";
    EXPECT_EQ(put(*c, "a.txt", "alpha"), kStored);
    // 1025 bytes are one more than a KB, which shows that each file is rounded up to whole KB.
    EXPECT_EQ(put(*c, "dir/b.txt", std::string(1025, 'b')), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");

    EXPECT_EQ(readFile(dir + "/track001/a.txt"), "alpha");
    EXPECT_EQ(readFile(dir + "/track001/dir/b.txt"), std::string(1025, 'b'));
    // 5 bytes count as 1 KB and 1025 bytes as 2 KB, so the sum is 3, with 2 files in 1 track.
    EXPECT_EQ(readFile(dir + "/" + kInfoFile), info(3, 2, 1));
    struct stat st {};
    // The mode and the time are those that put() sends with putFileEnd.
    ASSERT_EQ(stat((dir + "/track001/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_mtime, 1700000000);

    // Without a name the command reopens the session this connection has just closed, and its
    // hints carry the counters over.
    Reply reopened = c->command("openSession");
    EXPECT_EQ(reopened.finalLine, "OK ");
    EXPECT_TRUE(reopened.hasMessage("HINT", "files 2")) << reopened.finalLine;
    EXPECT_TRUE(reopened.hasMessage("HINT", "tracks 1"));
    EXPECT_EQ(put(*c, "c.txt", "gamma"), kStored);
    EXPECT_EQ(c->command("mkdir empty 755 1600000000").finalLine, "OK directory created");
    // dir was uploaded into track001, while the session now fills track002. The command succeeds,
    // and dir/b.txt stays in the counters below.
    EXPECT_EQ(c->command("remove dir").finalLine, "OK file removed");
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_EQ(readFile(dir + "/track002/c.txt"), "gamma");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/track002/empty"));
    EXPECT_FALSE(fileExists(dir + "/track002/dir"));
    // c.txt adds 1 KB, 1 file and 1 track to info(3, 2, 1). The empty directory and the removal
    // change no counter.
    EXPECT_EQ(readFile(dir + "/" + kInfoFile), info(4, 3, 2));

    EXPECT_EQ(c->command("quit").finalLine, "OK ");
    // The reply to quit does not show that the session directory has been dealt with, so the test
    // waits for the log line before it looks.
    ASSERT_TRUE(waitForSessionsEnded(1));
    EXPECT_FALSE(fileExists(dir)) << "the session of a connection without login is temporary";
}

// Unlike a session without login, a named one stays in the spool directory after quit, so a later
// connection can list it, reopen it and add a track.
TEST_F(SpoolCommands, NamedSessionsOfAnAccountOutliveTheirConnection) {
    start();
    {
        // The inner block ends the first connection before the second one opens the same session.
        auto c = login();
        ASSERT_EQ(c->command("newSession disc").finalLine, "OK ");
        EXPECT_EQ(put(*c, "a.txt", "alpha"), kStored);
        EXPECT_EQ(c->command("quit").finalLine, "OK ");
    }
    ASSERT_TRUE(waitForSessionsEnded(1));
    EXPECT_EQ(readFile(spool("alice-disc/") + kInfoFile), info(1, 1, 1));

    auto c = login();
    Reply listed = c->command("listSessions");
    EXPECT_EQ(listed.messages("HINT"), std::vector<std::string>{"disc"});
    Reply info1 = c->command("getSessionInfo disc");
    EXPECT_TRUE(info1.hasMessage("HINT", "files 1") && info1.hasMessage("HINT", "tracks 1"));
    Reply reopened = c->command("openSession disc");
    EXPECT_TRUE(reopened.hasMessage("HINT", "files 1") && reopened.hasMessage("HINT", "tracks 1"));
    // The second login is a temporary object: it lives for this one statement, while c still holds
    // the session open.
    EXPECT_EQ(login()->command("openSession disc").finalLine,
              "ERR The session ID is already active.")
        << "one connection at a time fills a session";
    EXPECT_EQ(put(*c, "b.txt", "beta"), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_EQ(readFile(spool("alice-disc/track002/b.txt")), "beta");
    // "alpha" and "beta" take 1 KB each, and each opening of the session made a track of its own,
    // which gives 2, 2 and 2.
    EXPECT_EQ(readFile(spool("alice-disc/") + kInfoFile), info(2, 2, 2));

    // newSession with a name in use starts over: the old tracks are gone, and closing the session
    // writes zeros.
    ASSERT_EQ(c->command("newSession disc").finalLine, "OK ") << "a fresh session of that name";
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_FALSE(fileExists(spool("alice-disc/track001")));
    EXPECT_EQ(readFile(spool("alice-disc/") + kInfoFile), info(0, 0, 0));
    // An unknown name is no error here; it reports the same zeros as an empty session.
    Reply none = c->command("getSessionInfo nothing");
    EXPECT_TRUE(none.hasMessage("HINT", "files 0") && none.hasMessage("HINT", "tracks 0"));
}

// Two clients compete for one place. The order of the steps matters: each side is put in the
// waiting line only while the other has its session open.
TEST_F(SpoolCommands, MaxOpenSessionsMakesFurtherClientsWaitInLine) {
    start({"maxOpenSessions = 1"});
    auto first = connect();
    auto second = connect();
    ASSERT_EQ(first->command("newSession").finalLine, "OK ");

    // sendLine is used because command() would wait for the final line, which does not come while
    // the first session is open.
    second->sendLine("newSession");
    std::string line;
    // Other lines may come before the rank. A final line would mean that the client got a session
    // or was refused, so it fails the test.
    while (line != "HINT rank 1") {
        line = second->readLine();
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;
    }
    // Further hints are allowed during the wait; only a final line counts as a failure. readLine
    // is reached only if something has arrived within the time given.
    EXPECT_FALSE(second->hasInput(1500) && CommandClient::isFinalLine(second->readLine()))
        << "no session while the first one is open";
    EXPECT_EQ(first->command("closeSession").finalLine, "OK ");
    // This is the reply to the newSession that second sent before it had to wait.
    EXPECT_EQ(second->readReply().finalLine, "OK ") << "the place has become free";

    first->sendLine("newSession");
    // Waiting for the rank makes sure that the client is in the line before it sends cancel.
    for (line.clear(); line != "HINT rank 1";) line = first->readLine();
    first->sendLine("cancel");
    Reply cancelled = first->readReply();
    EXPECT_EQ(cancelled.finalLine, "ERR Waiting for session cancelled.");
    // The reply to the cancelled command must hold exactly one line with code 300, so a repeated
    // one would fail too.
    std::vector<std::string> cancelLines;
    for (const auto& [code, text] : cancelled.numbered())
        if (code == 300) cancelLines.push_back(text);
    EXPECT_EQ(cancelLines, std::vector<std::string>{"cancelled"});
    EXPECT_EQ(first->command("noop").finalLine, "OK ") << "the line is in step after the cancel";
    EXPECT_EQ(second->command("closeSession").finalLine, "OK ");
    // second has closed its session, so the client that cancelled gets the place without waiting.
    EXPECT_EQ(first->command("newSession").finalLine, "OK ");
}

// Fills the session to the last byte and then tries one byte more by each way of uploading.
TEST_F(SpoolCommands, MaxMBytesPerSessionHoldsAndTheStreamStaysInStep) {
    start({"maxMBytesPerSession = 1"});
    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    ASSERT_EQ(c->command("putFileStart big").finalLine, "OK file created");
    // 1048576 bytes are exactly 1 MB, so the limit itself is still allowed.
    EXPECT_EQ(c->upload("putFileContinue 1048576", std::string(1048576, 'x')).finalLine,
              "OK file continued");
    EXPECT_EQ(c->command("putFileEnd 644 0").finalLine, "OK file closed");
    ASSERT_EQ(c->command("putFileStart over").finalLine, "OK file created");
    EXPECT_EQ(c->upload("putFileContinue 1", "y").finalLine, "ERR session too big");
    // The file opened by putFileStart can still be closed after its data was refused, yet it is
    // neither kept nor counted, as the checks at the end show.
    EXPECT_EQ(c->command("putFileEnd 644 0").finalLine, "OK file closed");
    EXPECT_EQ(c->upload("putFile more 2000000 644 0", std::string(2000000, 'z')).finalLine,
              "ERR session too big");
    EXPECT_EQ(c->upload("putTrack iso 3000", std::string(3000, 'i')).finalLine,
              "ERR session too big");
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the refused bytes were read and dropped";
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_EQ(std::filesystem::file_size(dir + "/track001/big"), 1048576u);
    for (const char* refused : {"/track001/over", "/track001/more", "/track002.iso"})
        EXPECT_FALSE(fileExists(dir + refused)) << "a refused upload leaves no file: " << refused;
    EXPECT_EQ(readFile(dir + "/" + kInfoFile), "sizeInKBytes=1024\nfiles=1\ntracks=1\n");
}

// Sizes near the largest 64-bit value from a client that has not logged in are refused as
// too big; the service stays up (under the sanitizers a wrong sum would end it).
TEST_F(SpoolCommands, HugeAnnouncedSizesAreRefusedAsTooBig) {
    // 9223372036854775807 is the largest signed 64-bit value, so adding even one byte to it would
    // overflow. The limit has to be tested without forming such a sum.
    start({"maxMBytesPerSession = 10"});
    const char* lines[] = {
        "putFileContinue 9223372036854775807", "putFile x 9223372036854775807 644 0",
        "putTrack iso 9223372036854775807", "putDummy d 9223372036854775807 644 0 text"};
    // Each line gets its own connection, because shutdownWrite ends what the client can send.
    for (const char* line : lines) {
        auto c = connect();
        ASSERT_EQ(c->command("newSession").finalLine, "OK ");
        // putFileContinue needs an opened file; the other three commands simply run with one open.
        ASSERT_EQ(c->command("putFileStart started").finalLine, "OK file created");
        c->sendLine(line);
        // The announced bytes never come; the end of the data lets a reply go out that
        // waits for them.
        c->shutdownWrite();
        EXPECT_EQ(c->readReply().finalLine, "ERR session too big") << line;
    }
    EXPECT_EQ(connect()->command("noop").finalLine, "OK ");
}

// A count that no medium and no session could hold is refused at once, before anything
// changes, and ends the connection: its bytes could never be dropped. A count within reach
// is still read and dropped, and the service goes on serving.
TEST_F(SpoolCommands, CountsBeyondTheLargestMediumAndTheSessionLimitEndTheConnection) {
    start({"maxMBytesPerSession = 1"});
    // A double-layer DVD+R and 1 MiB.
    const long long limit = 4173824LL * 2048 + 1048576;
    // The limit is 4173824 blocks of 2048 bytes plus the 1 MB from the config line: 8547991552 +
    // 1048576 = 8549040128. The smallest refused count is thus 8549040129. A change of
    // maxMBytesPerSession above has to be made in the sum as well.
    const std::string beyond = std::to_string(limit + 1);
    const std::string hold = "more than the largest medium and maxMBytesPerSession hold (" +
                             std::to_string(limit) + " bytes)";
    // In the first two cases the file from putFileStart stays as an empty one, hence info(0, 1,
    // 1). The log repeats the command word as the client wrote it, so the upper-case line is
    // logged in upper case. The last count does not fit into 64 bits and gets a different reply.
    struct Case {
        const char* before;  // a command that runs first, "" for none
        std::string line;
        const char* reply;
        std::string logged;  // what the log says after "Server::execute: "
        std::string info;    // the session's info file afterwards
    } cases[] = {
        {"putFileStart started", "putFileContinue 9223372036854775807", "ERR session too big",
         "putFileContinue announces 9223372036854775807 bytes", info(0, 1, 1)},
        {"putFileStart started", "PUTFILECONTINUE " + beyond, "ERR session too big",
         "PUTFILECONTINUE announces " + beyond + " bytes", info(0, 1, 1)},
        {"", "putFile x " + beyond + " 644 0", "ERR session too big",
         "putFile announces " + beyond + " bytes", info(0, 0, 0)},
        {"", "putTrack iso " + beyond, "ERR session too big",
         "putTrack announces " + beyond + " bytes", info(0, 0, 0)},
        {"putTrack iso 0", "putTrack continue 9223372036854775807", "ERR session too big",
         "putTrack announces 9223372036854775807 bytes", info(0, 0, 1)},
        {"", "putFile x 99999999999999999999 644 0", "ERR error in command",
         "putFile announces a byte count beyond 64 bits", info(0, 0, 0)},
    };
    size_t ended = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& k = cases[i];
        const std::string name = "s" + std::to_string(i);
        {
            // The login keeps the named session after its connection has ended; a session without
            // login would be removed before its info file could be read.
            auto c = login();
            ASSERT_EQ(c->command("newSession " + name).finalLine, "OK ");
            if (*k.before) {
                ASSERT_TRUE(c->command(k.before).ok) << k.before;
            }
            c->sendLine(k.line);
            // Far fewer bytes than announced, so the reply can arrive only if the service does not
            // wait for the rest.
            c->sendData(std::string(65536, 'd'));  // the start of what would follow
            EXPECT_EQ(c->readReply().finalLine, k.reply) << k.line;
            // After the refusal the next read has to throw, because the service has closed the
            // connection. A line that arrives instead is reported as a failure.
            try {
                std::string line = c->readLine();
                ADD_FAILURE() << k.line << ": the connection goes on: " << line;
            } catch (const Exception& e) {
                EXPECT_EQ(e.getMessage().str(), "connection closed by the server") << k.line;
            }
        }
        // Each round adds one ended connection to the total. Only after it has ended are the log
        // line and the info file looked at.
        ASSERT_TRUE(waitForSessionsEnded(++ended)) << k.line;
        EXPECT_NE(service_->output().find("Server::execute: " + k.logged + ", " + hold +
                                          "; they cannot be dropped: the connection is closed"),
                  std::string::npos)
            << k.logged;
        EXPECT_EQ(readFile(spool("alice-" + name + "/") + kInfoFile), k.info) << k.line;
    }

    // The largest count within reach is taken as before: the reply waits for its bytes
    // (here the end of the data), and the connection is not refused for it.
    auto c = login();
    // 8549040128 bytes are still too many for a session of 1 MB, so the reply is the same as
    // before. The difference lies in the log, which must have no line about this count.
    ASSERT_EQ(c->command("newSession within").finalLine, "OK ");
    ASSERT_EQ(c->command("putFileStart big").finalLine, "OK file created");
    c->sendLine("putFileContinue " + std::to_string(limit));
    c->shutdownWrite();
    EXPECT_EQ(c->readReply().finalLine, "ERR session too big");
    EXPECT_EQ(service_->output().find("announces " + std::to_string(limit) + " bytes"),
              std::string::npos);
    EXPECT_EQ(connect()->command("noop").finalLine, "OK ") << "the service serves the next client";
}

// Names that would leave the session or the export directory.
TEST_F(SpoolCommands, RefusesParentComponentsLinksAndPathsOutsideTheExportDirectory) {
    // One session takes all the refused commands, so the checks at the end also show that none of
    // them left anything behind.
    start();
    std::filesystem::create_directories(exported("docs"));
    writeFile(exported("docs/readme"), "read me");
    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();

    // A parent component is refused at the start, in the middle and at the end of a name, in
    // sources as well as targets. The last four cases show that an absolute path is looked up
    // below the export directory: /etc/passwd means etc/passwd there, which does not exist.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"putFileStart a/../b", "ERR file name contains /../"},
        {"putFileStart ../b", "ERR file name contains /../"},
        {"putFileStart /x/..", "ERR file name contains /../"},
        {"mkdir d/../.. 755 0", "ERR file name contains /../"},
        {"remove ..", "ERR file name contains /../"},
        {"putDummy ../d 100 644 0 text", "ERR file name contains /../"},
        {"linkFile ../etc etc", "ERR file name contains /../"},
        {"linkFile docs ../docs", "ERR file name contains /../"},
        {"linkTrack ../a.wav wav", "ERR file name contains /../"},
        {"list ..", "ERR file name contains /../"},
        {"stat docs/../..", "ERR file name contains /../"},
        {"linkFile /etc/passwd passwd", "ERR The file /etc/passwd does not exist on the server"},
        {"linkTrack /etc/passwd wav", "ERR Track /etc/passwd does not exist on the server"},
        {"list /etc", "ERR not a directory"},
        {"stat /etc/passwd", "ERR does not exist"},
    };
    for (const auto& t : cases) EXPECT_EQ(c->command(t.line).finalLine, t.reply) << t.line;

    // The five announced bytes include the newline, so the data forms a complete command line.
    EXPECT_EQ(c->upload("putFile a/../b 5 644 0", "noop\n").finalLine,
              "ERR file name contains /../");
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the data did not run as a command";

    // The link points into the export directory, so writing or removing below docs would change
    // the exported files themselves. Hence the refusals that follow.
    EXPECT_EQ(c->command("linkFile docs docs").finalLine, "OK file linked");
    for (const char* line : {"putFileStart docs/x", "mkdir docs/sub 755 0", "remove docs/readme",
                             "putDummy docs/d 100 644 0 text"})
        EXPECT_EQ(c->command(line).finalLine, "ERR file name contains link") << line;
    EXPECT_EQ(c->upload("putFile docs/y 4 644 0", "data").finalLine, "ERR file name contains link");

    // A leading slash names a place inside the session.
    EXPECT_EQ(put(*c, "/abs/c.txt", "inside"), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");

    EXPECT_EQ(readFile(dir + "/track001/abs/c.txt"), "inside");
    EXPECT_TRUE(isLink(dir + "/track001/docs"));
    // The recursive iterator does not follow links to directories. Each level has one entry, so
    // the order is fixed and the exact list shows that nothing was added or removed.
    std::vector<std::string> exportedNames;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.sub("export")))
        exportedNames.push_back(e.path().filename().string());
    EXPECT_EQ(exportedNames, (std::vector<std::string>{"docs", "readme"}));
    EXPECT_EQ(readFile(exported("docs/readme")), "read me");
    // From track001 the name ../b would lead to b in the session directory, and one level more to
    // b in the spool directory.
    EXPECT_FALSE(fileExists(dir + "/b") || fileExists(tree_.sub("spool/b")));
}

// linkTrack needs what putTrack needs for a kind, a file for an audio kind, and a refused one
// adds no track; setBootImage names a file of the session's data track.
TEST_F(SpoolCommands, RefusedTrackLinksAndBootImagesLeaveNothing) {
    start();  // MP3 and Ogg decoding are off
    // The files exist, so the refusals below come from the missing decoder and not from a missing
    // file.
    writeFile(exported("x.mp3"), "not decoded");
    writeFile(exported("x.ogg"), "not decoded");
    std::filesystem::create_directories(exported("sub"));
    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"linkTrack x.mp3 mp3", "ERR no MP3 decoding"},
        {"linkTrack x.ogg ogg", "ERR no ogg decoding"},
        {"linkTrack sub wav", "ERR Cannot open track sub on the server"},
        {"setBootImage nonexist.img",
         "ERR The boot image nonexist.img does not exist in the session"},
    };
    for (const auto& t : cases) EXPECT_EQ(c->command(t.line).finalLine, t.reply) << t.line;
    EXPECT_EQ(c->upload("putTrack mp3 4", "abcd").finalLine, "ERR no MP3 decoding");
    // Stored before the second setBootImage: the command accepts only a file that is already in
    // the session.
    EXPECT_EQ(put(*c, "boot/boot.img", std::string(2048, 'b')), kStored);
    EXPECT_EQ(c->command("setBootImage boot/boot.img").finalLine, "OK ");
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    // 2048 bytes make 2 KB. Had one of the refused links taken a number, the track count would be
    // higher than 1.
    EXPECT_EQ(readFile(dir + "/" + kInfoFile), info(2, 1, 1)) << "one data track, nothing else";
}

// The same tone goes in as WAV, MP3 and Ogg, uploaded or linked, and each result has to be a WAV
// in CD format.
TEST_F(SpoolCommands, AudioTracksBecomeCDTracks) {
    start({"MP3decoding = on", "oggDecoding = on"});
    const std::string wav = exported("tone.wav");
    run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "10", "sine",
         "440"});
    // Checks that sox wrote the plain 44-byte header, because the comparisons below cut the files
    // at that offset.
    ASSERT_EQ(std::filesystem::file_size(wav), 44u + 10 * kCDSecondBytes);
    // Half the CD sample rate: this file cannot be linked as it is and has to be converted.
    run({"/usr/bin/sox", "-n", "-r", "22050", "-c", "2", "-b", "16", exported("slow.wav"), "synth",
         "10", "sine", "440"});
    run({"/usr/bin/lame", "--quiet", "-b", "128", wav, exported("tone.mp3")});
    run({"/usr/bin/oggenc", "-Q", "-o", exported("tone.ogg"), wav});

    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    // These uploads become tracks 1 to 3. The two links after them take 4 and 5, the missing file
    // takes no number, and after.txt opens track 6.
    for (const char* kind : {"wav", "mp3", "ogg"}) {
        std::string data = readFile(exported(std::string("tone.") + kind));
        EXPECT_EQ(
            c->upload("putTrack " + std::string(kind) + " " + std::to_string(data.size()), data)
                .finalLine,
            "OK file stored")
            << kind;
    }
    // An inf upload gets no track number of its own; it is stored beside the track before it, here
    // track 3.
    EXPECT_EQ(c->upload("putTrack inf 6", "title\n").finalLine, "OK file stored");
    EXPECT_EQ(c->command("linkTrack tone.wav wav").finalLine, "OK track linked");
    EXPECT_EQ(c->command("linkTrack slow.wav wav").finalLine, "OK track linked");
    EXPECT_EQ(c->command("linkTrack missing.wav wav").finalLine,
              "ERR Track missing.wav does not exist on the server");
    EXPECT_EQ(put(*c, "after.txt", "data"), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");

    EXPECT_EQ(std::filesystem::file_size(dir + "/track001.wav"), 44u + 10 * kCDSecondBytes);
    EXPECT_EQ(cdTrackLength(dir + "/track001.wav"), 10 * kCDSecondBytes);
    EXPECT_EQ(readFile(dir + "/track001.wav").substr(44), readFile(wav).substr(44))
        << "a CD-format WAV keeps its samples";
    // The decoders add or drop a little at the ends of a lossy stream.
    for (const char* track : {"/track002.wav", "/track003.wav", "/track005.wav"}) {
        int64_t length = cdTrackLength(dir + track);
        // A frame is 4 bytes, so any other remainder would mean that a sample was cut.
        EXPECT_EQ(length % 4, 0) << track;
        // The tolerance is a fifth of a second, 35280 bytes, around the 1764000 bytes of ten
        // seconds.
        EXPECT_NEAR(static_cast<double>(length), 10.0 * kCDSecondBytes, 0.2 * kCDSecondBytes)
            << track;
    }
    EXPECT_TRUE(isLink(dir + "/track004.wav")) << "a CD-format WAV on the server is linked";
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/track004.wav").string(), wav);
    EXPECT_TRUE(isRegular(dir + "/track005.wav")) << "a 22050 Hz WAV is converted";
    EXPECT_EQ(readFile(dir + "/track003.inf"), "title\n") << "the information file of track 3";
    EXPECT_EQ(readFile(dir + "/track006/after.txt"), "data") << "files start a new data track";
    // The comparison starts at "files", because the size in KB depends on the lossy decoders. The
    // audio tracks do not count as files: only after.txt does.
    EXPECT_EQ(readFile(dir + "/" + kInfoFile).substr(readFile(dir + "/" + kInfoFile).find("files")),
              "files=1\ntracks=6\n");
}

// The files differ in type, letter case and characters, so the exact hints fix the order, the
// escaping and the playing time together.
TEST_F(SpoolCommands, ListAndStatOfTheExportDirectoryShowPlayingTimes) {
    start();
    run({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", exported("tone.wav"), "synth",
         "10", "sine", "440"});
    run({"/usr/bin/lame", "--quiet", "-b", "128", exported("tone.wav"), exported("tone.mp3")});
    // The upper-case name shows that the type is recognised whatever the case of the extension.
    run({"/usr/bin/oggenc", "-Q", "-o", exported("TONE.OGG"), exported("tone.wav")});
    std::filesystem::create_directories(exported("sub/deeper"));
    writeFile(exported("sub/one"), "1");
    // 2000 bytes are rounded up to 2 KB, and the single byte of sub/one to 1 KB.
    writeFile(exported("sub/deeper/two"), std::string(2000, '2'));
    writeFile(exported("notes.wav"), "not audio");
    writeFile(exported("a b%"), "odd name");

    auto c = connect();
    Reply listed = c->command("list /");
    EXPECT_EQ(listed.finalLine, "OK list done");
    auto size = [&](const std::string& name) {
        return std::to_string(
            static_cast<long long>(std::filesystem::is_directory(exported(name))
                                       ? 4096
                                       : std::filesystem::file_size(exported(name))));
    };
    // The size of a directory depends on the file system, so it is read from the disk and not
    // written into the test.
    struct stat dirStat {};
    ASSERT_EQ(stat(exported("sub").c_str(), &dirStat), 0);
    const std::string subSize = std::to_string(static_cast<long long>(dirStat.st_size));
    std::vector<std::string> hints = listed.messages("HINT");
    ASSERT_EQ(hints.size(), 6u) << listed.finalLine;
    // The hints come in byte order, with upper case before lower case. In the next one the space
    // and the percent sign are escaped, so a name cannot break up the fields of the line.
    EXPECT_EQ(hints[0], "f " + size("TONE.OGG") + " TONE.OGG OGG 10");
    EXPECT_EQ(hints[1], "f 8 a%20b%25");
    EXPECT_EQ(hints[2], "f 9 notes.wav") << "no playing time without a WAV header";
    EXPECT_EQ(hints[3], "d " + subSize + " sub");
    EXPECT_EQ(hints[4], "f " + size("tone.mp3") + " tone.mp3 MP3 10");
    EXPECT_EQ(hints[5], "f " + std::to_string(44 + 10 * kCDSecondBytes) + " tone.wav WAV 10");

    Reply wav = c->command("stat tone.wav");
    EXPECT_EQ(wav.finalLine, "OK ");
    EXPECT_EQ(
        wav.messages("HINT"),
        std::vector<std::string>{"f " + std::to_string(44 + 10 * kCDSecondBytes) + " WAV 10"});
    Reply tree = c->command("stat /sub");
    EXPECT_EQ(tree.messages("HINT"),
              std::vector<std::string>{"d " + subSize + " treeSizeKB 21000000003"})
        << "two files, 1 KB and 2 KB";
    EXPECT_EQ(c->command("list sub/one").finalLine, "ERR not a directory");
}

// The listing that comes with the link is compared with the output of md5sum over the same files.
TEST_F(SpoolCommands, LinkFileWithItsChecksumListing) {
    start();
    std::filesystem::create_directories(exported("docs/sub"));
    writeFile(exported("docs/a.txt"), "alpha\n");
    writeFile(exported("docs/big.bin"), bytes(3 * 1048576 + 100, 7));
    writeFile(exported("docs/sub/c.txt"), "gamma\n");

    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    Reply linked = c->command("linkFile docs docs md5");
    EXPECT_EQ(linked.finalLine, "OK file linked");
    std::vector<std::string> sums, progress;
    // The reply mixes two kinds of numbered lines: 710 carries a checksum with its name, 711 the
    // progress.
    for (const auto& [code, text] : linked.numbered()) {
        if (code == 710) sums.push_back(text);
        if (code == 711) progress.push_back(text);
    }
    std::string expected;
    std::string out;
    // md5sum runs inside the export directory so that its names are relative, as they are in the
    // listing.
    ASSERT_EQ(runProgram({"/bin/sh", "-c",
                          "cd '" + tree_.sub("export") +
                              "' && md5sum docs/a.txt docs/big.bin docs/sub/c.txt"},
                         "", out),
              0);
    std::vector<std::string> md5sum;
    // Splits the output into lines without their newline. The comparison below covers the order of
    // the files too.
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        md5sum.push_back(out.substr(at, end - at));
    EXPECT_EQ(sums, md5sum);
    ASSERT_FALSE(progress.empty());
    // The three files have 3145728 + 100 + 6 + 6 = 3145840 bytes. Divided by 1024 and rounded down
    // this is 3072.
    EXPECT_EQ(progress.back(), "3072 KB") << "the KB read so far";

    EXPECT_EQ(c->command("linkFile nothere x").finalLine,
              "ERR The file nothere does not exist on the server");
    EXPECT_EQ(c->command("linkFile /docs/a.txt single.txt").finalLine, "OK file linked")
        << "leading slashes name the export directory";
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    // The directory is one link to the exported one; its files are not linked one by one.
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/track001/docs").string(), exported("docs"));
    EXPECT_EQ(readFile(dir + "/track001/single.txt"), "alpha\n");
}

// A client may name a path on the server along with its upload. If the bytes sent match that file,
// the session gets a link instead of a second copy.
TEST_F(SpoolCommands, LocalCopiesOfExportedFilesAreLinked) {
    start();
    const std::string content = bytes(2 * 1048576 + 10, 3);
    writeFile(exported("local.bin"), content);
    writeFile(exported("short.bin"), "short");
    writeFile(tree_.sub("outside.bin"), "short");

    auto c = connect();
    ASSERT_EQ(c->command("newSession").finalLine, "OK ");
    const std::string dir = onlySession();
    // Like put(), but with the server path as a further argument of putFileStart. The middle part
    // of the result tells whether the data was stored or already linked.
    auto local = [&](const std::string& name, const std::string& path, const std::string& data) {
        std::string lines = c->command("putFileStart " + name + " " + path).finalLine + "|";
        lines += c->upload("putFileContinue " + std::to_string(data.size()), data).finalLine + "|";
        return lines + c->command("putFileEnd 644 0").finalLine;
    };
    EXPECT_EQ(local("copy.bin", exported("local.bin"), content),
              "OK file created|OK file linked|OK file closed");
    EXPECT_EQ(local("short.bin", exported("short.bin"), "short"), kStored)
        << "a short upload whose bytes match is linked at its end";
    // One bit differs, in the last byte of the first MiB, so a long stretch matches before the
    // difference. The stored file must still hold everything sent, including the part that
    // matched.
    std::string changed = content;
    changed[1048575] ^= 1;
    EXPECT_EQ(local("changed.bin", exported("local.bin"), changed), kStored);
    // The bytes match here, so the place of the file is the only reason for not linking it.
    EXPECT_EQ(local("outside.bin", tree_.sub("outside.bin"), "short"), kStored);
    // A path that does not exist is no error; the upload is stored as usual.
    EXPECT_EQ(local("missing.bin", exported("missing.bin"), "short"), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");

    EXPECT_EQ(std::filesystem::read_symlink(dir + "/track001/copy.bin").string(),
              exported("local.bin"));
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/track001/short.bin").string(),
              exported("short.bin"));
    EXPECT_TRUE(isRegular(dir + "/track001/changed.bin"));
    EXPECT_EQ(readFile(dir + "/track001/changed.bin"), changed);
    EXPECT_TRUE(isRegular(dir + "/track001/outside.bin"))
        << "only files below the export directory are linked";
    EXPECT_EQ(readFile(dir + "/track001/outside.bin"), "short");
    EXPECT_EQ(readFile(dir + "/track001/missing.bin"), "short");
}

// The counters of the info file cover what the session directory holds.
void expectConsistent(const std::string& dir, int files, int tracks) {
    std::string text = readFile(dir + "/" + kInfoFile);
    // The start value -1 cannot be a real count, so a field that was not read shows up. The ASSERT
    // then leaves this helper, not the calling test.
    int kb = -1, f = -1, t = -1;
    ASSERT_EQ(sscanf(text.c_str(), "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", &kb, &f, &t), 3)
        << text;
    EXPECT_EQ(f, files) << text;
    EXPECT_EQ(t, tracks) << text;
    uintmax_t bytesOnDisk = 0;
    // The info file is left out, because the counters describe only the content.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != kInfoFile) bytesOnDisk += e.file_size();
    // Only a lower bound, because each file is rounded up: "whole" has 5 bytes but counts as 1024.
    EXPECT_GE(static_cast<uintmax_t>(kb) * 1024, bytesOnDisk) << text;
}

// Three connections fill the same session, and each one starts a new track: the first is cut off
// by the client, the second by a kill, and the third has to find correct counters.
TEST_F(SpoolCommands, AnUploadCutOffByTheClientOrAKillLeavesAReusableSession) {
    start();
    const std::string dir = spool("alice-disc");
    {
        auto c = login();
        ASSERT_EQ(c->command("newSession disc").finalLine, "OK ");
        EXPECT_EQ(put(*c, "whole.txt", "whole"), kStored);
        ASSERT_EQ(c->command("putFileStart cut.bin").finalLine, "OK file created");
        c->sendLine("putFileContinue 1000000");
        c->sendData(bytes(100000, 1));
    }  // the client goes away in the middle of the data
    // The cut file is removed and the info file written when the session ends, so neither may be
    // checked earlier.
    ASSERT_TRUE(waitForSessionsEnded(1));
    expectConsistent(dir, 1, 1);
    EXPECT_FALSE(fileExists(dir + "/track001/cut.bin")) << "the cut upload is removed";

    {
        auto c = login();
        Reply reopened = c->command("openSession disc");
        EXPECT_TRUE(reopened.hasMessage("HINT", "files 1") &&
                    reopened.hasMessage("HINT", "tracks 1"));
        EXPECT_EQ(put(*c, "next.txt", "next"), kStored);
        ASSERT_EQ(c->command("putFileStart killed.bin").finalLine, "OK file created");
        c->sendLine("putFileContinue 1000000");
        c->sendData(bytes(200000, 2));
        // The service dies before the session is closed: its info file is outdated.
        ASSERT_TRUE(service_->waitForOutput("command: <putFileContinue 1000000>"));
        // SIGKILL cannot be caught, so none of the clean-up of the normal end runs. The restart
        // has to do without it.
        service_->stop(SIGKILL);
    }
    restart();
    EXPECT_FALSE(fileExists(dir + "/track002/killed.bin")) << "the killed upload left nothing";
    auto c = login();
    Reply reopened = c->command("openSession disc");
    // whole.txt in track001 and next.txt in track002 are what remains. The info file on disk still
    // had the numbers of the first connection.
    EXPECT_TRUE(reopened.hasMessage("HINT", "files 2") && reopened.hasMessage("HINT", "tracks 2"))
        << "the counters were brought up to what the directory holds";
    EXPECT_EQ(put(*c, "last.txt", "last"), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_EQ(readFile(dir + "/track003/last.txt"), "last");
    expectConsistent(dir, 3, 3);
}

// A client that goes away in the middle of the announced bytes leaves no cut file, whatever
// the upload: the session holds and counts what it held before.
TEST_F(SpoolCommands, AClientThatVanishesMidUploadLeavesNoCutFile) {
    // Goes through the ways of sending announced bytes: a file in one command, a file in pieces
    // and a track.
    start();
    const struct {
        const char* session;
        const char* start;  // a command with its own reply first, or nullptr
        const char* upload;
    } cases[] = {
        {"file", nullptr, "putFile partial.bin 1000000 644 0"},
        {"chunk", "putFileStart partial.bin", "putFileContinue 1000000"},
        {"track", nullptr, "putTrack iso 1000000"},
    };
    // Goes up by two in each round, once for the upload and once for the login that asks for the
    // session info. The wait in the next round therefore covers both.
    size_t ended = 0;
    for (const auto& t : cases) {
        {
            auto c = login();
            ASSERT_EQ(c->command(std::string("newSession ") + t.session).finalLine, "OK ");
            EXPECT_EQ(put(*c, "whole.txt", "whole"), kStored);
            if (t.start) {
                EXPECT_EQ(c->command(t.start).finalLine, "OK file created");
            }
            c->sendLine(t.upload);
            c->sendData(bytes(300000, 4));
        }  // gone after 300,000 of 1,000,000 bytes
        ASSERT_TRUE(waitForSessionsEnded(++ended)) << t.upload;
        const std::string dir = spool(std::string("alice-") + t.session);
        // Directories may stay, but the only files allowed are the info file and whole.txt.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
            EXPECT_TRUE(e.is_directory() || e.path().filename() == kInfoFile ||
                        e.path().filename() == "whole.txt")
                << t.upload << ": " << e.path();
        EXPECT_EQ(readFile(dir + "/" + kInfoFile), info(1, 1, 1)) << t.upload;
        Reply listed = login()->command(std::string("getSessionInfo ") + t.session);
        EXPECT_TRUE(listed.hasMessage("HINT", "files 1") && listed.hasMessage("HINT", "tracks 1"))
            << t.upload;
        ++ended;
    }
}

// An upload cut short by a kill leaves no file behind: after the restart the session holds
// what it held before, its counters agree with the directory, and the same upload goes
// into the same track.
TEST_F(SpoolCommands, AKilledUploadLeavesNoPartialFile) {
    // Unlike the test of the cut-off upload above, nothing was completed before the kill, so the
    // session has to fall back to zero files and zero tracks.
    start();
    const std::string dir = spool("alice-disc");
    const std::string data = bytes(300000, 3);
    {
        auto c = login();
        ASSERT_EQ(c->command("newSession disc").finalLine, "OK ");
        ASSERT_EQ(c->command("putFileStart dir/big.bin").finalLine, "OK file created");
        c->sendLine("putFileContinue " + std::to_string(data.size()));
        // A third of the data is sent. Waiting for the command in the log makes sure that the kill
        // hits a running upload and not one that has not begun.
        c->sendData(data.substr(0, 100000));
        ASSERT_TRUE(service_->waitForOutput("command: <putFileContinue 300000>"));
        service_->stop(SIGKILL);
    }
    restart();
    // An empty directory may be left over; what must not be there is a file other than the info
    // file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == kInfoFile) << e.path();
    auto c = login();
    Reply listed = c->command("getSessionInfo disc");
    EXPECT_TRUE(listed.hasMessage("HINT", "files 0") && listed.hasMessage("HINT", "tracks 0"));
    Reply reopened = c->command("openSession disc");
    EXPECT_TRUE(reopened.hasMessage("HINT", "files 0") && reopened.hasMessage("HINT", "tracks 0"))
        << reopened.finalLine;
    // The track count is back at 0, so the repeated upload goes into track001 again, even if a
    // directory of the killed one is still there.
    EXPECT_EQ(put(*c, "dir/big.bin", data), kStored);
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    // EXPECT_TRUE on the comparison keeps 300000 bytes of noise out of the failure message.
    EXPECT_TRUE(readFile(dir + "/track001/dir/big.bin") == data) << "the whole upload";
    expectConsistent(dir, 1, 1);
}

// Two parts of 600 KB make 1200 KB, more than the 1024 KB allowed, so each further part needs room
// that only a closed session can give.
TEST_F(SpoolCommands, ASpoolSizeLimitRemovesClosedSessionsThenRefuses) {
    start({"maxMBytesInSpoolDir = 1"});
    const std::string part = bytes(600 * 1024, 5);
    auto c = login();
    ASSERT_EQ(c->command("newSession one").finalLine, "OK ");
    EXPECT_EQ(put(*c, "a.bin", part), kStored);
    // Opening the second session closes the first one, which makes it a candidate for removal.
    ASSERT_EQ(c->command("newSession two").finalLine, "OK ");
    EXPECT_EQ(put(*c, "b.bin", part), kStored) << "the closed session makes room";
    EXPECT_FALSE(fileExists(spool("alice-one")));
    EXPECT_TRUE(service_->waitForOutput("freeSpace: free = "));

    // Now the only session left is the open one. Its 600 KB cannot be removed, so the second part
    // does not fit.
    ASSERT_EQ(c->command("putFileStart c.bin").finalLine, "OK file created");
    EXPECT_EQ(c->upload("putFileContinue " + std::to_string(part.size()), part).finalLine,
              "ERR out of disk space")
        << "an open session is never removed";
    EXPECT_EQ(c->command("putFileEnd 644 0").finalLine, "OK file closed");
    EXPECT_EQ(c->command("noop").finalLine, "OK ");
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    EXPECT_EQ(readFile(spool("alice-two/track001/b.bin")), part);
    EXPECT_FALSE(fileExists(spool("alice-two/track001/c.bin"))) << "the refused upload is gone";
}

// An upload that could not fit even without every closed session costs no other user his
// session.
TEST_F(SpoolCommands, AnUploadThatCannotFitRemovesNoClosedSession) {
    // The order matters: the upload that cannot fit comes first, while the closed session is still
    // there to be lost.
    start({"maxMBytesInSpoolDir = 1"});
    {
        auto alice = login();
        ASSERT_EQ(alice->command("newSession kept").finalLine, "OK ");
        EXPECT_EQ(put(*alice, "a.bin", bytes(300 * 1024, 6)), kStored);
        EXPECT_EQ(alice->command("closeSession").finalLine, "OK ");
    }
    auto other = connect();
    ASSERT_EQ(other->command("newSession").finalLine, "OK ");
    // 1100 KB exceed the limit of 1024 KB even with an empty spool directory, so removing the kept
    // session would not help.
    const std::string tooBig = bytes(1100 * 1024, 7);
    EXPECT_EQ(other->upload("putFile big.bin " + std::to_string(tooBig.size()) + " 644 0", tooBig)
                  .finalLine,
              "ERR out of disk space");
    EXPECT_TRUE(fileExists(spool("alice-kept/track001/a.bin")));
    // Together with the 300 KB kept, 800 KB would make 1100 KB and go over the limit; alone they
    // fit. This time the closed session has to go.
    const std::string fits = bytes(800 * 1024, 8);
    EXPECT_EQ(
        other->upload("putFile fits.bin " + std::to_string(fits.size()) + " 644 0", fits).finalLine,
        "OK file stored");
    EXPECT_FALSE(fileExists(spool("alice-kept"))) << "removed to make room";
}

}  // namespace

namespace {

// A disc read that fails gives its track number back: a track
// uploaded next takes the number, so a burn's walk over the tracks has no gap.
TEST_F(SpoolCommands, AFailedReadImageLeavesNoGapInTheTracks) {
    // a.txt takes track001, so the failed read would have used number 2. The upload after it must
    // become track002.iso, and there must be no track003.iso.
    start({"importImageSupport = on"});
    auto c = login();
    ASSERT_EQ(c->command("newSession disc").finalLine, "OK ");
    EXPECT_EQ(put(*c, "a.txt", "alpha"), kStored);
    // The writer holds a blank: there is nothing to read.
    EXPECT_EQ(c->command("readImage").finalLine, "ERR readcd failed");
    ASSERT_EQ(c->command("openSession disc").finalLine, "OK ");
    const std::string image = bytes(4096, 7);
    EXPECT_EQ(c->upload("putTrack iso " + std::to_string(image.size()), image).finalLine,
              "OK file stored");
    EXPECT_EQ(c->command("closeSession").finalLine, "OK ");
    const std::string dir = onlySession();
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/track001"));
    EXPECT_EQ(readFile(dir + "/track002.iso"), image);
    EXPECT_FALSE(fileExists(dir + "/track003.iso"));
}

// A written disc reads back into an image track byte for byte.
TEST_F(SpoolCommands, ReadImageOfAWrittenDiscGivesItsImage) {
    // Builds a small ISO image, puts it into the simulated drive as a written disc and compares
    // what readImage stores with the source.
    start({"importImageSupport = on", "ejectOnReservation = off"});
    const std::string content = tree_.sub("content");
    std::filesystem::create_directories(content);
    writeFile(content + "/a.bin", bytes(300000, 3));
    const std::string iso = tree_.sub("disc.iso");
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", iso, content}, "", out), 0)
        << out;
    int ignored = 0;  // fails when the drive is empty already
    // The drive is emptied before the image goes in. The exit status of the removal is taken into
    // a variable, because an empty drive is fine here.
    simdriveIn(tree_, {"feed", "cdrw", "none"});
    simdriveIn(tree_, {"remove", "cdrw"}, &ignored);
    simdriveIn(tree_, {"insert", "cdrw", "CD-R", "--image", iso});
    auto c = login();
    ASSERT_EQ(c->command("newSession disc").finalLine, "OK ");
    EXPECT_EQ(c->command("readImage").finalLine, "OK readcd success");
    const std::string read = readFile(onlySession() + "/track001.iso");
    // The sizes are compared first, since they make a readable message; the comparison of the
    // contents below gives only true or false.
    EXPECT_EQ(read.size(), readFile(iso).size());
    EXPECT_TRUE(read == readFile(iso)) << "the image read differs from the disc's";
}

}  // namespace
