// The command session over a socket pair: greeting, the command loop and its line rules,
// the reply grammar, the access rules, passwords, and the burn option commands.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "base/Version.h"
#include "protocol/Accounts.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

// Drives a served session from its client end and checks the reply texts, the options a fake job
// received, the log, and the files written beside it. A test first sets the configuration and the
// fakes, then builds a SessionPair, whose session starts at once on its own thread. It reads the
// greeting before sending commands, so that each later reply belongs to the command just sent. The
// configuration and log are shared by the whole process; the fixture's SetUp resets the
// configuration but leaves the log and its directory as they are. What a session writes as it ends
// can be read once end(), join() or the pair's destructor has joined its thread.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    // A missing directory counts as empty. Without this check directory_iterator would throw, and
    // a test expecting a file would end in an exception instead of a failed count.
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().string());
    return names;
}

// ------------------------------------------------------------------ greeting

TEST_F(SessionTest, GreetingNamesTheServerItsFeaturesAndTheGreetingFile) {
    // The settings must precede the SessionPair, because its constructor already starts the
    // session that reads them for the greeting.
    env().set("anonymousUse", true);
    env().set("copySupport", true);
    env().set("verify", 2);
    env().set("feature.calculateMD5", 1);
    env().set("defaultSpeed", 4);
    env().set("writeProtection", true);
    writers.canRead = true;
    // The underscore is part of the writer's media name; the hint expected below shows it as a
    // space, so "DVD+R_DL" becomes "DVD+R DL".
    writers.media = "DVD-R, DVD+R_DL";
    // The percent sequences would be altered if the text were ever used as a printf format, and
    // the empty line must arrive as an INFO line with empty text.
    writeFile(Config::the().greetingFile.str(), "Welcome %s %n\n\nsecond line\nno line feed");

    SessionPair pair{context()};
    Reply greeting = pair.greeting();
    ASSERT_TRUE(greeting.ok);
    EXPECT_EQ(greeting.finalLine, "OK connected");
    ASSERT_FALSE(greeting.lines.empty());
    EXPECT_EQ(greeting.lines.front(), "INFO " VZ_PRODUCT_LINE);

    std::vector<std::string> hints = greeting.messages("HINT");
    // The hints are looked up without regard to order. "maxCopies 10" and "maxSpeed 8" come from
    // Environment::reset(), and the 800 is the default of an item this test leaves alone.
    for (const char* hint :
         {"anonymousUse", "copySupport", "defaultSpeed 4 0 0", "md5=1", "maxCopies 10",
          "maxSpeed 8", "maxMBTransferPerProject 800", "verify=2", "importImageSupport",
          "media DVD-R, DVD+R DL", "saveImageAs", "writeProtection"})
        EXPECT_NE(std::find(hints.begin(), hints.end(), hint), hints.end()) << hint;
    EXPECT_EQ(hints.back(), "DnD, writerSelection");
    EXPECT_EQ(std::find(hints.begin(), hints.end(), "mp3"), hints.end());

    // The greeting file is sent verbatim, and its last line without a line feed is not.
    std::vector<std::string> infos = greeting.messages("INFO");
    // Comparing the whole list also proves that no other INFO line was sent and that "no line
    // feed" was dropped.
    EXPECT_EQ(infos,
              (std::vector<std::string>{VZ_PRODUCT_LINE, "Welcome %s %n", "", "second line"}));

    // An empty OK here shows that the greeting ended with its final line and left nothing unread.
    Reply noop = pair.command("noop");
    EXPECT_EQ(noop.finalLine, "OK ");
    EXPECT_TRUE(noop.lines.empty());
}

// A reply is written line by line: over TCP each line goes out at once instead of waiting
// for the client to acknowledge the one before (about 40 ms a reply with delayed ACKs).
TEST_F(SessionTest, CommandConnectionsSendWithoutNagleDelay) {
    // The second argument asks for a loopback TCP connection; the usual Unix socket pair has no
    // TCP_NODELAY option to query.
    SessionPair pair{context(), true};
    // The option is set on the session's thread, so the greeting is read first to be sure that the
    // session has got that far.
    EXPECT_EQ(pair.greeting().finalLine, "OK connected");
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(pair.serverDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    // The system promises a nonzero value for an enabled option, not exactly 1.
    EXPECT_NE(on, 0);
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

TEST_F(SessionTest, ConfigurationErrorRefusesTheConnection) {
    // This error is process-wide and would refuse every session started while it is set.
    Config::the().setFirstError(100, String("broken"), String(""));
    env().set("portNo", 4711);
    SessionPair pair{context()};
    Reply greeting = pair.greeting();
    EXPECT_FALSE(greeting.ok);
    // In the pattern "?*" stands for a host name of at least one character, since the name depends
    // on the machine.
    EXPECT_TRUE(like(greeting.text, "Server Configuration Error - see http://?*:4711/ for details"))
        << greeting.text;
    EXPECT_EQ(pair.rest(), "");
    // The session's thread must be finished before the error it reads is cleared.
    pair.join();
    Config::the().clearFirstError();
}

TEST_F(SessionTest, TooManyConnectionsAreRefusedAfterTheWait) {
    env().set("maxOpenConnections", 1);
    // The wait for a free place takes five steps, so 50 ms a step keeps the refusal to about a
    // quarter of a second.
    services.timings.greetingStepMs = 50;
    SessionPair first{context()};
    ASSERT_TRUE(first.greeting().ok);
    SessionPair second{context()};
    Reply refused = second.greeting();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "1 users (the maximum) are already connected");
    EXPECT_EQ(second.rest(), "");
    // The refusal of the second connection must not disturb the one that holds the place.
    EXPECT_EQ(first.command("noop").finalLine, "OK ");
}

TEST_F(SessionTest, WaitingConnectionIsAcceptedWhenTheOtherOneLeaves) {
    env().set("maxOpenConnections", 1);
    services.timings.greetingStepMs = 2000;  // the first leaves long before the five steps end
    auto first = std::make_unique<SessionPair>(context());
    ASSERT_TRUE(first->greeting().ok);
    SessionPair second{context()};
    // This line arrives while the place is still taken, which proves that the second session is
    // running before the first one leaves.
    EXPECT_EQ(second.client().readLine(), "INFO " VZ_PRODUCT_LINE);
    // Destroying the pair closes its client and joins its thread, so the first session is over
    // when this returns.
    first.reset();
    // The product line has been consumed already; this reads the remainder of the same greeting.
    Reply greeting = second.client().readReply();
    EXPECT_EQ(greeting.finalLine, "OK connected");
}

// ------------------------------------------------------------------ command loop

TEST_F(SessionTest, ControlCharactersEndTheSessionButHighBytesAreCommands) {
    SessionPair pair{context()};
    pair.greeting();
    // Bytes from 0x80 up are negative where char is signed, so a plain "less than space" test
    // would take them for control characters.
    EXPECT_EQ(pair.command("user \xE9t\xE9 name\xFF").finalLine, "OK ");
    EXPECT_EQ(pair.command("noop\r").finalLine, "OK ");  // CR LF is a line end
    // A tab is a control character too, even where it merely separates words.
    Reply bad = pair.command("system\tLinux");
    EXPECT_EQ(bad.finalLine, "ERR command contains control-characters");
    EXPECT_EQ(pair.rest(), "");
    // The client is still open here, so the join returns only if the session ended by itself.
    pair.join();
}

TEST_F(SessionTest, EveryMalformedLineGetsExactlyOneErrorAndTheSessionGoesOn) {
    SessionPair pair{context()};
    pair.greeting();
    // The pairs show the order of the checks: "mkdir a 0755 1" is well formed and fails for want
    // of a session, while "mkdir a 0789 1" fails earlier because 8 and 9 are not octal digits.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "ERR empty command"},
        {"   ", "ERR empty command"},
        {"LOGIN onlyone", "ERR error in command"},
        {"login a b c", "ERR error in command"},
        {"getSessionInfo", "ERR in command getSessionInfo"},
        {"setProtocol x", "ERR invalid"},
        {"setProtocol 4 5", "ERR invalid"},
        {"mkdir a 0755 1", "ERR no open session"},
        {"mkdir a 0789 1", "ERR error in command"},
        {"putDummy a 10 0644 1 text", "ERR error in command"},
        {"listProjects", "ERR Not logged in."},
        {"changePassword x", "ERR Not logged in."},
        {"burnSession", "ERR no open session"},
        {"stat a/../../etc", "ERR file name contains /../"},
        {"list ../", "ERR file name contains /../"},
        {"setAcceptNonEmptyCD", "ERR unknown command"},
        {"frobnicate", "ERR unknown command"},
    };
    // All cases share one connection, so a surplus reply to one line would be read as the reply to
    // the next and fail there. The "vm" after the loop does this for the last case.
    for (const Case& c : cases) {
        Reply reply = pair.command(c.line);
        EXPECT_EQ(reply.finalLine, c.reply) << "<" << c.line << ">";
        EXPECT_TRUE(reply.lines.empty()) << c.line;
    }
    EXPECT_EQ(pair.command("vm").finalLine, "OK ");
}

TEST_F(SessionTest, UnknownLineIsSavedWithoutTheRestOfTheLineBuffer) {
    std::string dir = env().logDir + "/lineStr";
    // Other tests in this process send unknown commands as well; their saved files would spoil the
    // count of one below.
    removeTree(dir);
    env().set("anonymousUse", true);
    SessionPair pair{context()};
    pair.greeting();
    // A long accepted command goes first, so that leftovers of it would show behind the shorter
    // "frob x" if the saved text ran past the end of the line.
    EXPECT_EQ(pair.command("system AnEarlierAndMuchLongerCommandLineStillInTheBuffer").finalLine,
              "OK ");
    EXPECT_EQ(pair.command("frob x").finalLine, "ERR unknown command");
    std::vector<std::string> saved = filesIn(dir);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(like(saved[0], "*/lineStr/pid####*.###")) << saved[0];
    // The command word is kept and the arguments are replaced by their number: "frob x" has one
    // word after the first.
    EXPECT_EQ(readFile(saved[0]), "frob (1 more word)");
    EXPECT_EQ(std::filesystem::status(saved[0]).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
}

TEST_F(SessionTest, CommandsWithoutReplyLowerTheOpenCommands) {
    SessionPair pair{context()};
    pair.greeting();
    // The lines are sent without reading in between. If one of them were answered, that answer
    // would be taken for the reply to "noop".
    for (const char* line : {"cancel", "W2 cancel", "setAcceptEmptyCD", "setAcceptKey2 k",
                             "setAcceptMedium", "setAcceptWithoutUserID"})
        pair.client().sendLine(line);
    Reply next = pair.command("noop");
    EXPECT_EQ(next.finalLine, "OK ");
    EXPECT_TRUE(next.lines.empty());
    // Waits up to 100 ms more, to catch a reply that comes late.
    EXPECT_FALSE(pair.client().hasInput(100));
}

TEST_F(SessionTest, QuitEndsTheSession) {
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("quit").finalLine, "OK ");
    EXPECT_EQ(pair.rest(), "");
    // The log line is written as the session ends, so the thread is joined before the log is read.
    pair.join();
    EXPECT_NE(env().log().find("connection terminated by client"), std::string::npos);
}

TEST_F(SessionTest, EndedSessionWritesItsConnectsLine) {
    std::string connects = env().logDir + "/connects";
    // The pattern below has to match the whole file, so lines from earlier sessions must be gone.
    std::filesystem::remove(connects);
    {
        // The inner block ends the session: the destructor closes the client and joins the thread,
        // after which the line can be read.
        SessionPair pair{context()};
        pair.greeting();
        pair.command("noop");
    }
    std::string line = readFile(connects);
    // This session never named a user, hence "unknown"; the date and times vary and are matched
    // digit by digit.
    EXPECT_TRUE(like(line, "####-##-## ##:##:## unknown              ##:##:##          0\n"))
        << line;
    EXPECT_NE(env().log().find("Server::~Server terminated "), std::string::npos);
}

// ------------------------------------------------------------------ access rules

TEST_F(SessionTest, AnonymousUseOffAllowsOnlyTheIntroductionCommands) {
    env().set("anonymousUse", false);
    SessionPair pair{context()};
    pair.greeting();
    for (const char* line :
         {"client quillStudio 2", "system Linux 6", "user 1000 bob", "vm", "setProtocol 4"})
        EXPECT_EQ(pair.command(line).finalLine, "OK ") << line;
    // "cancel" normally has no reply, but when refused it is answered like the others, so
    // command() can wait for it here.
    for (const char* line : {"openSession", "noop", "listWriters", "cancel", "quit"})
        EXPECT_EQ(pair.command(line).finalLine, "ERR Anonymous use is not permitted.") << line;
}

// ------------------------------------------------------------------ passwords

class LoginTest : public SessionTest {
  protected:
    void SetUp() override {
        // The base class must run first: its reset removes the accounts file and would delete the
        // account added below.
        SessionTest::SetUp();
        // The password contains a space on purpose, so a login succeeds only if "%20" is decoded
        // before the check.
        Accounts(Config::the().accountsFile.str(), Config::the()).add("alice", "Wonder land", "");
    }
};

TEST_F(LoginTest, ClearPasswordReachesTheAccountCheckAndIsNeverLogged) {
    env().set("anonymousUse", false);
    SessionPair pair{context()};
    pair.greeting();
    // The level must be raised first: at the initial level a login is not checked against the
    // accounts.
    EXPECT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    EXPECT_EQ(pair.command("login alice nottheone").finalLine, "ERR Invalid password.");
    EXPECT_EQ(pair.command("login bob Wonder%20land").finalLine, "ERR Unknown user.");
    // Two failed logins must leave the connection as anonymous as before.
    EXPECT_EQ(pair.command("openSession").finalLine, "ERR Anonymous use is not permitted.");
    // The capital letter shows that command names are matched without regard to case.
    EXPECT_EQ(pair.command("Login alice Wonder%20land").finalLine, "OK LOGIN completed");
    EXPECT_EQ(pair.command("changePassword Looking%20Glass").finalLine, "OK ");
    pair.client().sendLine("W2 login alice Addressed%20Elsewhere");  // no reply of its own
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
    // Joins the session, so that its log and connects lines are complete before they are read.
    pair.end();

    // A newly built object is used, so the changed password has to be found through the accounts
    // file and not in the session's own state.
    Accounts accounts(Config::the().accountsFile.str(), Config::the());
    EXPECT_NO_THROW(accounts.check("alice", "Looking Glass"));
    std::string log = env().log();
    EXPECT_NE(log.find("login alice xxxx"), std::string::npos);
    EXPECT_NE(log.find("changePassword xxxx"), std::string::npos);
    EXPECT_NE(log.find("command: <W2 login alice xxxx>"), std::string::npos);
    // Each fragment stops before the space, so it is found in both the encoded and the decoded
    // form: "Wonder" covers "Wonder%20land" and "Wonder land".
    for (const char* secret : {"nottheone", "Wonder", "Looking", "Elsewhere"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_NE(readFile(env().logDir + "/connects").find(" alice "), std::string::npos);
}

TEST_F(LoginTest, LoginAtLowProtocolLevelsDoesNotLogIn) {
    env().set("anonymousUse", false);
    SessionPair pair{context()};
    pair.greeting();
    // Without setProtocol even a wrong password gets the success text; the refusal of "noop" shows
    // that nobody was logged in.
    EXPECT_EQ(pair.command("login alice wrong").finalLine, "OK LOGIN completed");
    EXPECT_EQ(pair.command("noop").finalLine, "ERR Anonymous use is not permitted.");
}

TEST_F(LoginTest, NewAccountIsRefusedWhenAccountsAreManaged) {
    env().set("managedAccounts", true);
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("newAccount carol carol@example.org").finalLine,
              "ERR Ask the admin for an account!");
    // The number of arguments is checked before the setting, so a missing address gives the usage
    // error even here.
    EXPECT_EQ(pair.command("newAccount carol").finalLine, "ERR error in command");
}

// ------------------------------------------------------------------ burn options

// Runs the lines, then a job, and gives the options the job saw.
BurnOptions optionsAfter(SessionPair& pair, FakeJobs& jobs, const std::vector<std::string>& lines) {
    // Each line must be a command that replies, or command() would wait in vain. EXPECT is used
    // because ASSERT cannot return from a function that has a result.
    for (const std::string& line : lines) EXPECT_TRUE(pair.command(line).ok) << line;
    // The options reach the fake with a job, so without this command jobs.options() would not show
    // the lines just sent.
    EXPECT_EQ(pair.command("blank").finalLine, "OK blanked");
    return jobs.options();
}

TEST_F(SessionTest, NewConnectionBurnsClosedWithJolietAndRockRidgeUntilReset) {
    SessionPair pair{context()};
    pair.greeting();
    BurnOptions o = optionsAfter(pair, jobs, {});
    // Each flag is 0 or 1, so a sum of 3 means all three are on and the 0 below means all are off.
    EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 3);
    o = optionsAfter(pair, jobs, {"setProtocol 4", "resetOptions"});
    EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 0);
    // The level was set before resetOptions and is still 4, so the reset leaves it alone.
    EXPECT_EQ(o.protocolLevel, 4);
}

TEST_F(SessionTest, FlagCommandsSetTheirFlag) {
    // With this setting off, setOverburn still replies OK but the flag stays 0, as
    // OptionLimitsAndUsageTexts shows.
    env().set("overburnSupport", true);
    SessionPair pair{context()};
    pair.greeting();
    // resetOptions comes first because closing, Joliet and Rock Ridge are on in a new connection;
    // otherwise their commands would prove nothing.
    BurnOptions o = optionsAfter(pair, jobs,
                                 {"setProtocol 4",
                                  "resetOptions",
                                  "setBlankTOC",
                                  "setCloseCD",
                                  "setDAO",
                                  "setDVDVideo",
                                  "setFormat",
                                  "setHFS",
                                  "setHideContents",
                                  "setJoliet",
                                  "SETLASEROFF",
                                  "setRejectEmptyCD",
                                  "setRejectWithoutUserID",
                                  "setRockRidge",
                                  "setUDF",
                                  "setBurnOffline",
                                  "setOverburn",
                                  "setVerify",
                                  "setShowCdrecord",
                                  "setShowMkisofs"});
    // The two setShow commands have no flag in this list; for them the test checks just the OK
    // reply.
    for (int flag : {o.blankTOC, o.closeCD, o.DAO, o.DVDVideo, o.format, o.HFS, o.hideContents,
                     o.joliet, o.laserOff, o.rejectEmpty, o.rejectWithoutUserID, o.rockRidge, o.UDF,
                     o.overburn, o.verify})
        EXPECT_EQ(flag, 1);
    EXPECT_EQ(o.burnOffline, BurnOffline::kOffline);
}

TEST_F(SessionTest, OptionLimitsAndUsageTexts) {
    Config::the().maxCopies = 4;
    Config::the().maxSpeed = 48;
    env().set("verify", 0);
    env().set("overburnSupport", false);
    SessionPair pair{context()};
    pair.greeting();
    // For copies, speed and the texts the same connection sees both accepted and refused values,
    // so the options read afterwards also prove that a refused line changes nothing.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"setCopies 3", "OK "},
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies 5", "ERR missing or invalid argument"},
        {"setCopies", "ERR missing or invalid argument"},
        {"setCopies two", "ERR missing or invalid argument"},
        {"setSpeed 99", "OK "},
        {"setSpeed", "ERR missing or invalid argument"},
        {"setSpeed -4", "ERR missing or invalid argument"},
        {"setVerify", "ERR not supported"},
        {"setOverburn", "OK "},
        {"setMedium",
         "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setWriteProtection a b", "ERR setWriteProtection <key>"},
        {"setAcceptKey", "ERR setAcceptKey <key>"},
        {"setBootImage", "ERR setBootImage <filename>"},
        {"setBootImage boot/../../x", "ERR file name contains /../"},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"setWriter", "ERR error in command"},
        {"setVolumeID 0123456789012345678901234567890123456789", "OK "},
        {"setWriteProtection kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "OK "},
        {"setBootImage ///boot/cd.img", "OK "},
        {"setWriter 1%20PLEXTOR", "OK "},
        {"setProjectInfo me you label stuff", "OK "},
    };
    for (const Case& c : cases) EXPECT_EQ(pair.command(c.line).finalLine, c.reply) << c.line;
    BurnOptions o = optionsAfter(pair, jobs, {});
    // The later 0, 5, missing and "two" were refused, so the accepted 3 remains.
    EXPECT_EQ(o.copies, 3);
    // A speed above the limit is accepted and lowered, 99 to 48, whereas too many copies are
    // refused.
    EXPECT_EQ(o.speed, 48);
    EXPECT_EQ(o.overburn, 0);
    // The 40 characters sent are cut to 32 without an error, and the write protection key is cut
    // likewise.
    EXPECT_EQ(o.volumeID.str(), "01234567890123456789012345678901");
    EXPECT_EQ(o.writeProtectionKey.length(), 32);
    // The leading slashes are dropped, which leaves a relative path.
    EXPECT_EQ(o.bootImage.str(), "boot/cd.img");
    EXPECT_EQ(o.writer.str(), "1%20PLEXTOR");  // level 1: no escapes
    EXPECT_EQ(o.projectTo.str(), "you");
}

TEST_F(SessionTest, ArgumentsAreDecodedByProtocolLevel) {
    env().set("anonymousUse", true);
    SessionPair pair{context()};
    pair.greeting();
    // At level 2 a space is written as backslash and underscore; the doubled backslash is C++
    // quoting, and one is sent.
    BurnOptions o = optionsAfter(pair, jobs, {"setProtocol 2", "setVolumeID My\\_Disc"});
    EXPECT_EQ(o.volumeID.str(), "My Disc");
    o = optionsAfter(pair, jobs, {"setProtocol 4", "setVolumeID My%20Disc", "setWriter caf%E9"});
    EXPECT_EQ(o.volumeID.str(), "My Disc");
    // With UTF-8 off, %E9 becomes the single byte 0xE9.
    EXPECT_EQ(o.writer.str(), "caf\xE9");
    // Changed while the session is idle between two commands, so the next line is decoded under
    // the new setting. Environment::reset() turns it off again for later tests.
    Config::the().mkisofsWithUTF8 = true;
    o = optionsAfter(pair, jobs, {"setWriter caf%u00E9%u20AC"});
    // %u00E9 becomes the two bytes C3 A9 and %u20AC the three bytes E2 82 AC.
    EXPECT_EQ(o.writer.str(), "caf\xC3\xA9\xE2\x82\xAC");
}

TEST_F(SessionTest, MediumIsCheckedAgainstTheWritersDvdKinds) {
    env().set("DVDSupport", false);
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("setMedium CD-RW").finalLine, "OK ");
    EXPECT_EQ(pair.command("setMedium DVD-R").finalLine, "ERR DVD-R support disabled!");
    // The refused DVD-R did not replace the medium accepted before it.
    EXPECT_EQ(optionsAfter(pair, jobs, {}).medium.str(), "CD-RW");

    env().set("DVDSupport", true);
    writers.media = "DVD-R, DVD+R_DL";
    EXPECT_EQ(pair.command("setMedium DVD-RW").finalLine, "ERR No DVD-RW writer available!");
    // Level 4 is needed for the next line, where "%20" must become a space.
    EXPECT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    EXPECT_EQ(pair.command("setMedium DVD+R%20DL").finalLine, "OK ");
    // The job gets the name in the writers' spelling, with an underscore where the client sent a
    // space.
    EXPECT_EQ(optionsAfter(pair, jobs, {}).medium.str(), "DVD+R_DL");
}

TEST_F(SessionTest, WaitForEmptyClearsAnEarlierAcceptKey) {
    SessionPair pair{context()};
    pair.greeting();
    // The order matters: waiting for an empty disc drops the key k1 set before it.
    EXPECT_TRUE(
        optionsAfter(pair, jobs, {"setAcceptKey k1", "setWaitForEmptyCD"}).acceptKey.isEmpty());
    // In the reverse order both settings hold, since a key given later does not end the wait for
    // an empty disc.
    BurnOptions o = optionsAfter(pair, jobs, {"setWaitForEmptyCD", "setAcceptKey k2"});
    EXPECT_EQ(o.acceptKey.str(), "k2");
    EXPECT_EQ(o.waitForEmpty, 1);
}

}  // namespace
