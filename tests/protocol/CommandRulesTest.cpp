// Every command word against the rules of the session that depend on the word alone: what
// an anonymous client may use, what a project records, what has no reply of its own, which
// words the log shows with their arguments, and what the cancel check of a running job does
// with a line.
#include "protocol/Accounts.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

enum Rule : unsigned {
    kKnown = 1u << 0,      // a command word: logged with its arguments
    kAnonymous = 1u << 1,  // allowed before a login while anonymousUse is off
    kRecorded = 1u << 2,   // stored in a project being recorded instead of run
    kKeeps = 1u << 3,      // leaves a project being recorded open
    kSilent = 1u << 4,     // no reply of its own
};

struct Word {
    const char* name;
    unsigned rules;
};

const Word kWords[] = {
    {"add", kRecorded},
    {"blank", kKnown},
    {"boot", kRecorded},
    {"burnCopy", kKnown},
    {"burnSession", kKnown},
    {"cancel", kKnown | kSilent},
    {"changePassword", kKnown},
    {"client", kKnown | kAnonymous},
    {"closeSession", kKnown},
    {"createImage", kKnown},
    {"getSessionInfo", kKnown},
    {"linkFile", kKnown},
    {"linkTrack", kKnown},
    {"list", kKnown | kKeeps},
    {"listProjects", kKnown},
    {"listSessions", kKnown},
    {"listWriters", kKnown},
    {"loadProject", kKnown},
    {"login", kKnown | kAnonymous},
    {"medium", kRecorded},
    {"mkdir", kKnown | kRecorded},
    {"mv", kRecorded},
    {"newAccount", kKnown | kAnonymous},
    {"newSession", kKnown},
    {"noop", kKnown},
    {"openSession", kKnown},
    {"putDummy", kKnown},
    {"putFile", kKnown},
    {"putFileContinue", kKnown},
    {"putFileEnd", kKnown},
    {"putFileStart", kKnown},
    {"putTrack", kKnown},
    {"quit", kKnown},
    {"readImage", kKnown},
    {"remove", kKnown},
    {"removeSession", kKnown},
    {"resetOptions", kKnown},
    {"resumeSession", kKnown},
    {"rm", kRecorded},
    {"saveProject", kKnown},
    {"setAcceptEmptyCD", kKnown | kSilent},
    {"setAcceptKey", kKnown},
    {"setAcceptKey2", kKnown | kSilent},
    {"setAcceptMedium", kKnown | kSilent},
    {"setAcceptNonEmptyCD", 0},
    {"setAcceptWithoutUserID", kKnown | kSilent},
    {"setBlankTOC", kKnown},
    {"setBootImage", kKnown},
    {"setBurnOffline", kKnown},
    {"setCloseCD", kKnown},
    {"setCopies", kKnown},
    {"setDAO", kKnown},
    {"setDVDVideo", kKnown},
    {"setFormat", kKnown},
    {"setHFS", kKnown},
    {"setHideContents", kKnown},
    {"setJoliet", kKnown},
    {"setLaserOff", kKnown},
    {"setMedium", kKnown},
    {"setOverburn", kKnown},
    {"setProjectInfo", kKnown},
    {"setProtocol", kKnown | kAnonymous},
    {"setRejectEmptyCD", kKnown},
    {"setRejectWithoutUserID", kKnown},
    {"setRockRidge", kKnown},
    {"setShowCdrecord", kKnown},
    {"setShowMkisofs", kKnown},
    {"setSpeed", kKnown},
    {"setUDF", kKnown},
    {"setVerify", kKnown},
    {"setVolumeID", kKnown},
    {"setWaitForEmptyCD", kKnown},
    {"setWriteProtection", kKnown},
    {"setWriter", kKnown},
    {"stat", kKnown},
    {"system", kKnown | kAnonymous},
    {"type", kRecorded},
    {"user", kKnown | kAnonymous},
    {"vm", kKnown | kAnonymous},
    {"frobnicate", 0},
};

bool has(const Word& word, unsigned rule) {
    return (word.rules & rule) != 0;
}

class CommandRulesTest : public SessionTest {};

// Without a login only the introduction may run, and the log shows the arguments of a
// command word but only the number of words after anything else (it may be a mistyped
// password command).
TEST_F(CommandRulesTest, AnonymousClientsAreRefusedAllButTheIntroductionAndTheLogMasksNonCommands) {
    env().set("anonymousUse", false);
    SessionPair pair{context()};
    pair.greeting();
    for (const Word& word : kWords) {
        const std::string name = word.name;
        if (has(word, kAnonymous)) {
            // Alone on its line, so that none of them changes anything.
            EXPECT_NE(pair.command(name).finalLine, "ERR Anonymous use is not permitted.") << name;
            continue;
        }
        EXPECT_EQ(pair.command(name + " ruleA ruleB").finalLine,
                  "ERR Anonymous use is not permitted.")
            << name;
        if (name == "changePassword") continue;  // logged with its password masked
        const std::string logged =
            has(word, kKnown) ? name + " ruleA ruleB" : name + " (2 more words)";
        EXPECT_NE(env().log().find("command: <" + logged + ">"), std::string::npos) << name;
    }
}

// Commands that answer nothing outside a job only end the command: the next reply is the
// next command's.
TEST_F(CommandRulesTest, SilentCommandsHaveNoReplyOfTheirOwn) {
    SessionPair pair{context()};
    pair.greeting();
    for (const Word& word : kWords) {
        const std::string name = word.name;
        if (name == "quit") continue;
        pair.client().sendLine(name);
        pair.client().sendLine("getSessionInfo");  // the marker
        Reply first = pair.client().readReply();
        if (has(word, kSilent)) {
            EXPECT_EQ(first.finalLine, "ERR in command getSessionInfo") << name;
            continue;
        }
        if (name != "getSessionInfo") {
            EXPECT_NE(first.finalLine, "ERR in command getSessionInfo") << name;
        }
        EXPECT_EQ(pair.client().readReply().finalLine, "ERR in command getSessionInfo") << name;
    }
}

// While a project is recorded its lines are stored and answered "OK "; any other command
// ends the recording, except list.
TEST_F(CommandRulesTest, ProjectsRecordTheirLinesAndOtherCommandsEndTheRecording) {
    Accounts(Config::the().accountsFile.str(), Config::the()).add("alice", "pw", "");
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(pair.command("login alice pw").finalLine, "OK LOGIN completed");
    for (const Word& word : kWords) {
        const std::string name = word.name;
        if (name == "quit") continue;
        const std::string project = "rules-" + name;
        ASSERT_EQ(pair.command("saveProject " + project).finalLine, "OK ") << name;
        pair.client().sendLine(name);
        Reply reply = has(word, kSilent) ? Reply{} : pair.client().readReply();
        const bool open = pair.command("add probe").finalLine == "OK ";
        const std::string stored = readFile(env().projectsDir + "/alice/" + project);
        if (has(word, kRecorded)) {
            EXPECT_EQ(reply.finalLine, "OK ") << name;
            EXPECT_EQ(stored, name + "\nadd probe\n") << name;
        } else {
            EXPECT_EQ(open, has(word, kKeeps)) << name;
            EXPECT_EQ(stored, open ? "add probe\n" : "") << name;
        }
    }
}

// The cancel check of a running job: what the job hears, and whether the line still runs
// after the job's reply or was used up by the check.
TEST_F(CommandRulesTest, TheCancelCheckStopsUsesUpOrKeepsEachLine) {
    jobs.onBlank = [](JobConnection& connection, const std::vector<std::string>&) {
        Server& s = sessionOf(connection);
        holdSlot(s, 1);
        s.message("HINT", "job started");
        const bool stop = s.wasCancelled(30);
        releaseSlot();
        s.ok(stop ? "stopped" : "went on");
    };
    struct Case {
        const char* line;
        bool stops;
        const char* after;  // the reply of the line after the job's; null: used up
    } cases[] = {
        {"cancel", true, nullptr},
        {"Cancel now", true, nullptr},
        {"noop", true, "OK "},
        {"NOOP", true, "OK "},
        {"setAcceptEmptyCD", false, nullptr},
        {"setAcceptKey k", false, nullptr},
        {"setAcceptKey2 k", false, nullptr},
        {"setAcceptMedium", false, nullptr},
        {"setAcceptNonEmptyCD", false, nullptr},
        {"setAcceptWithoutUserID", false, nullptr},
        {"setBlankTOC", false, "OK "},
        {"listSessions", false, "OK "},
        {"frobnicate", false, "ERR unknown command"},
    };
    SessionPair pair{context()};
    pair.greeting();
    for (const Case& c : cases) {
        pair.client().sendLine("blank");
        ASSERT_EQ(pair.client().readLine(), "HINT job started") << c.line;
        pair.client().sendLine(c.line);
        Reply job = pair.client().readReply();
        EXPECT_EQ(job.finalLine, c.stops ? "OK stopped" : "OK went on") << c.line;
        pair.client().sendLine("getSessionInfo");  // the marker
        if (c.after) {
            EXPECT_EQ(pair.client().readReply().finalLine, c.after) << c.line;
        }
        EXPECT_EQ(pair.client().readReply().finalLine, "ERR in command getSessionInfo") << c.line;
    }
}

}  // namespace
