// The limits a command session puts on an anonymous client: the idle limit, the saved
// unknown lines, the delay after failed logins, and what the log and the saved lines
// keep of mistyped password commands.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>

#include "protocol/Accounts.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;
using Clock = std::chrono::steady_clock;

// Checks the limits from the client's side, by replies and elapsed time, and from the server's
// side, by the saved line files and the log. The fixture empties the directory of saved lines and
// shortens the login delay before each test, since both outlive a single session. Login tests call
// startLogins() first, which supplies the account and the protocol level. Timed checks use a lower
// bound just under the nominal delay, and an upper bound where a longer delay would mean a broken
// rule.
std::string lineStrDir() {
    return Environment::the().logDir + "/lineStr";
}

// The saved unknown lines, by file name.
std::map<std::string, std::string> savedLines() {
    std::map<std::string, std::string> files;
    // A missing directory means no line has been saved; iterating over it would throw.
    if (!std::filesystem::exists(lineStrDir())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(lineStrDir()))
        files[entry.path().filename().string()] = readFile(entry.path().string());
    return files;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SessionLimitsTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        std::filesystem::remove_all(lineStrDir());
        services.timings.loginDelayMs = 20;
    }
    // A session greeted and at a protocol level that checks logins, with the account alice.
    void startLogins(SessionPair& pair) {
        if (!std::filesystem::exists(Config::the().accountsFile.str()))
            Accounts(Config::the().accountsFile.str(), Config::the()).add("alice", "secret12", "");
        pair.greeting();
        ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    }
};

// ------------------------------------------------------------------ idle sessions

TEST_F(SessionLimitsTest, IdleSessionsEndAfterTheLimitAlsoInTheMiddleOfALine) {
    env().set("maxIdleSeconds", 1);
    SessionPair silent{context()};
    SessionPair halfLine{context()};
    ASSERT_TRUE(silent.greeting().ok);
    ASSERT_TRUE(halfLine.greeting().ok);
    EXPECT_EQ(halfLine.command("resetOptions").finalLine, "OK ");  // activity restarts the wait
    halfLine.client().sendData("noo");

    // The server closes both: input (the end of the data) comes without anything sent.
    for (SessionPair* pair : {&silent, &halfLine}) {
        ASSERT_TRUE(pair->client().hasInput(8000));
        EXPECT_EQ(pair->rest(), "");
        pair->join();
    }
    EXPECT_NE(env().log().find("idle for 1 seconds: session ended"), std::string::npos);
}

TEST_F(SessionLimitsTest, ASessionWhoseJobWaitsIsNotIdle) {
    env().set("maxIdleSeconds", 1);
    jobs.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        // A job that waits for its writer or medium longer than the idle limit.
        for (int i = 0; i < 3; i++)
            if (s.wasCancelled(1)) return sessionOf(s).error("cancelled");
        s.ok("blanked");
    };
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("blank fast").finalLine, "OK blanked");
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

// ------------------------------------------------------------------ saved unknown lines

TEST_F(SessionLimitsTest, EachConnectionSavesOnlyAFewUnknownLinesAMinute) {
    SessionPair first{context()};
    first.greeting();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(first.command("frobnicate " + std::to_string(i)).finalLine,
                  "ERR unknown command");
    // All eight lines get the usual error, but only the first five are saved.
    EXPECT_EQ(savedLines().size(), 5u);
    // Another connection has its own allowance.
    SessionPair second{context()};
    second.greeting();
    EXPECT_EQ(second.command("frobnicate again").finalLine, "ERR unknown command");
    // Five files from the first connection and one from the second.
    EXPECT_EQ(savedLines().size(), 6u);
}

TEST_F(SessionLimitsTest, TheOldestSavedLinesGoFirstBeyondTheBound) {
    env().set("maxLineStrFiles", 3);
    std::filesystem::create_directories(lineStrDir());
    const time_t now = time(nullptr);
    for (int i = 0; i < 4; i++) {
        std::string path = lineStrDir() + "/old" + std::to_string(i);
        writeFile(path, "old line " + std::to_string(i));
        utimbuf when{now - 3600 + i * 60, now - 3600 + i * 60};
        ASSERT_EQ(utime(path.c_str(), &when), 0);
    }
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("frobnicate").finalLine, "ERR unknown command");
    EXPECT_EQ(pair.command("frobnicate two words").finalLine, "ERR unknown command");

    std::map<std::string, std::string> files = savedLines();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(files.count("old3"));
    std::vector<std::string> texts;
    for (const auto& [name, text] : files) texts.push_back(text.substr(0, text.find('\0')));
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"frobnicate", "frobnicate (2 more words)", "old line 3"}));

    env().set("maxLineStrFiles", 0);  // none kept at all
    EXPECT_EQ(pair.command("frobnicate three").finalLine, "ERR unknown command");
    EXPECT_EQ(savedLines().size(), 3u);
}

// ------------------------------------------------------------------ mistyped password commands

// A mistyped command may carry a password in any argument: an unknown line keeps only its
// first word; a password command with a wrong word count is masked all the same.
TEST_F(SessionLimitsTest, MistypedAndMalformedPasswordLinesLeaveNoArgumentBehind) {
    struct Case {
        const char* line;
        const char* reply;   // null: no reply of its own (a writer-addressed line)
        const char* saved;   // null: not saved
        const char* logged;  // what the log shows of the line
    } cases[] = {
        {"loginx bob Sesame1", "ERR unknown command", "loginx (2 more words)",
         "command: <loginx (2 more words)>"},
        {"lgoin alice Sesame2", "ERR unknown command", "lgoin (2 more words)",
         "command: <lgoin (2 more words)>"},
        {"loginalice Sesame3", "ERR unknown command", "loginalice (1 more word)",
         "command: <loginalice (1 more word)>"},
        {"passwd Sesame4", "ERR unknown command", "passwd (1 more word)",
         "command: <passwd (1 more word)>"},
        {"CHANGEPASSWORDS Sesame5", "ERR unknown command", "CHANGEPASSWORDS (1 more word)",
         "command: <CHANGEPASSWORDS (1 more word)>"},
        {"frob a b c d e f g Sesame6", "ERR unknown command", "frob (8 more words)",
         "command: <frob (8 more words)>"},
        {"login Sesame7", "ERR error in command", nullptr, "login xxxx"},
        {"login bob Sesame8 extra", "ERR error in command", nullptr, "login xxxx"},
        {"changePassword Sesame9 extra", "ERR error in command", nullptr, "changePassword xxxx"},
        {"Wlogin alice Sesame10", nullptr, nullptr, "command: <Wlogin (2 more words)>"},
        {"W2 logins bob Sesame11", nullptr, nullptr, "command: <W2 logins (2 more words)>"},
        {"W1 login alice Sesame12", nullptr, nullptr, "command: <W1 login alice xxxx>"},
        {"W1 login Sesame13", nullptr, nullptr, "command: <W1 login xxxx>"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(lineStrDir());
        SessionPair pair{context()};
        pair.greeting();
        if (c.reply)
            EXPECT_EQ(pair.command(c.line).finalLine, c.reply) << c.line;
        else
            pair.client().sendLine(c.line);
        EXPECT_EQ(pair.command("noop").finalLine, "OK ") << c.line;
        std::map<std::string, std::string> files = savedLines();
        if (!c.saved) {
            EXPECT_TRUE(files.empty()) << c.line;
        } else {
            ASSERT_EQ(files.size(), 1u) << c.line;
            const std::string& text = files.begin()->second;
            EXPECT_EQ(text.substr(0, text.find('\0')), c.saved);
        }
        EXPECT_NE(env().log().find(c.logged), std::string::npos) << c.line;
    }
    std::string log = env().log();
    EXPECT_EQ(log.find("Sesame"), std::string::npos) << log;
}

// ------------------------------------------------------------------ failed logins

TEST_F(SessionLimitsTest, FailedLoginsAreAnsweredLaterAndLaterWithTheirTexts) {
    services.timings.loginDelayMs = 100;
    SessionPair pair{context()};
    startLogins(pair);
    const char* expected[] = {"ERR Invalid password.", "ERR Unknown user.",
                              "ERR Invalid password."};
    const char* lines[] = {"login alice wrong", "login nobody wrong", "login alice wrong2"};
    for (int i = 0; i < 3; i++) {
        auto start = Clock::now();
        EXPECT_EQ(pair.command(lines[i]).finalLine, expected[i]);
        EXPECT_GE(secondsSince(start), 0.1 * (1 << i) - 0.01) << lines[i];
    }
    EXPECT_EQ(pair.command("login alice secret12").finalLine, "OK LOGIN completed");
    // A success starts the connection's doubling afresh.
    auto start = Clock::now();
    EXPECT_EQ(pair.command("login alice wrong").finalLine, "ERR Invalid password.");
    double seconds = secondsSince(start);
    EXPECT_GE(seconds, 0.09);
    EXPECT_LT(seconds, 0.39);
}

TEST_F(SessionLimitsTest, TheDelayStopsDoublingAtThirtyTimesTheFirst) {
    SessionPair pair{context()};
    startLogins(pair);
    double last = 0;
    for (int i = 0; i < 7; i++) {
        auto start = Clock::now();
        EXPECT_EQ(pair.command("login alice wrong").finalLine, "ERR Invalid password.");
        // Only the seventh time is kept. The waits run 20, 40, 80, 160 and 320 ms, and the sixth
        // would be 640 but stops at 600.
        last = secondsSince(start);
    }
    // 20 ms doubled six times would be 1.28 s; the ceiling is 30 x 20 ms.
    EXPECT_GE(last, 0.59);
    EXPECT_LT(last, 1.2);
}

TEST_F(SessionLimitsTest, TheDelayHoldsUpNoOtherConnection) {
    services.timings.loginDelayMs = 3000;
    SessionPair guesser{context()};
    SessionPair other{context()};
    startLogins(guesser);
    other.greeting();
    auto start = Clock::now();
    guesser.client().sendLine("login alice wrong");
    EXPECT_EQ(other.command("noop").finalLine, "OK ");
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_EQ(guesser.client().readReply().finalLine, "ERR Invalid password.");
    EXPECT_GE(secondsSince(start), 2.9);
}

TEST_F(SessionLimitsTest, AClientThatLeavesDuringTheDelayEndsItsSession) {
    services.timings.loginDelayMs = 20000;
    SessionPair pair{context()};
    startLogins(pair);
    pair.client().sendLine("login alice wrong");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = Clock::now();
    pair.end();
    EXPECT_LT(secondsSince(start), 5.0);
}

TEST_F(SessionLimitsTest, NewConnectionsFromOneAddressShareABudget) {
    // Each call opens its own connection, so the doubling per connection starts afresh and a long
    // wait can only come from the budget shared by the address.
    auto failOnNewConnection = [&] {
        SessionPair pair{context()};
        startLogins(pair);
        auto start = Clock::now();
        EXPECT_EQ(pair.command("login alice wrong").finalLine, "ERR Invalid password.");
        return secondsSince(start);
    };
    // The first ten failures are within the budget and stay near 20 ms each.
    for (int i = 0; i < 10; i++) EXPECT_LT(failOnNewConnection(), 0.3) << i;
    // Beyond the budget every failure waits the longest delay, whatever the connection.
    EXPECT_GE(failOnNewConnection(), 0.59);
    // Failures over the budget wait one after the other, also on parallel connections.
    auto start = Clock::now();
    std::thread parallel([&] { failOnNewConnection(); });
    failOnNewConnection();
    parallel.join();
    // Two waits of 600 ms one after the other take 1.2 s; side by side they would be over after
    // about 0.6 s.
    EXPECT_GE(secondsSince(start), 1.19);
}

}  // namespace
