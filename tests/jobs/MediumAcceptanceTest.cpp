// The medium check and the preparer text, run by a command session on a socket pair: a job
// holds a writer slot, the check reads the medium through a scripted drive, and the client
// sees the hints, the numbered refusals and the job's verdict.
#include "jobs/MediumAcceptance.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

// What the scripted drive finds in the writer, and what it was asked to do.
struct DriveScript {
    std::string dvdType = "CD-R";  // the medium type the DVD media information reports
    int dvdBlank = -1;             // the blank state it reports (DVD media only)
    int tocBlank = -1;             // the blank state the TOC gives (-1: the TOC leaves it)
    std::string preparer;
    bool tocFails = false;
    bool ejectFails = false;
    bool dvdFails = false;
    bool headerFails = false;
};

// Stands in for the real drive: each read puts its scripted result into the slot's medium, where
// the check looks for it. A call is recorded before it can fail, so failed calls show up in the
// expected call lists too.
class ScriptedDrive : public MediumDrive {
  public:
    ScriptedDrive(const DriveScript& script, WriterSlot& slot, std::mutex& lock,
                  std::vector<std::string>& calls)
        : script_(script), slot_(slot), lock_(lock), calls_(calls) {}

    void readDVDMediaInfo() override {
        record("dvd");
        if (script_.dvdFails) throw Exception("dvd+rw-mediainfo failed");
        slot_.medium.setMediumType(String(script_.dvdType));
        // For a CD the blank state stays as it was, so only the TOC can supply it. With a failing
        // TOC read it is then still unknown.
        if (script_.dvdType.starts_with("DVD")) slot_.medium.blankState = script_.dvdBlank;
    }
    void readTOC() override {
        record("toc");
        if (script_.tocFails) throw Exception("cdrecord -toc failed");
        // With -1 the state that readDVDMediaInfo() stored survives the TOC read, which is how the
        // DVD cases keep theirs.
        if (script_.tocBlank >= 0) slot_.medium.blankState = script_.tocBlank;
    }
    void readISOHeader() override {
        record("header");
        if (script_.headerFails) throw Exception("RAReruzaz failed");
        slot_.medium.preparer = String(script_.preparer);
    }
    void eject() override {
        record("eject");
        if (script_.ejectFails) throw Exception("cdrecord -eject failed");
    }

  private:
    // Takes the same lock as calls() and clearCalls(), so a test can look at the list while a job
    // may be adding to it.
    void record(const char* call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(call);
    }
    // A reference to the fixture's script, not a copy, so a test can change the medium between two
    // checks of one job.
    const DriveScript& script_;
    WriterSlot& slot_;
    std::mutex& lock_;
    std::vector<std::string>& calls_;
};

// The job services of the session: the medium operations of MediumAcceptance, the jobs of
// the fakes.
class AcceptingJobs : public FakeJobs {
  public:
    // Passes the medium operations on to the MediumAcceptance under test, which it doesn't own;
    // the fixture therefore declares acceptance_ before the AcceptingJobs that refers to it.
    explicit AcceptingJobs(MediumAcceptance& acceptance) : acceptance_(acceptance) {}
    bool isMediumOK(JobConnection& connection) override {
        return acceptance_.isMediumOK(connection);
    }
    bool isMediumBlankIfAsked(JobConnection& connection) override {
        return acceptance_.isMediumBlankIfAsked(connection);
    }
    String decoratePreparer(JobConnection& connection, const String& preparer) override {
        return acceptance_.decoratePreparer(connection, preparer);
    }

  private:
    MediumAcceptance& acceptance_;
};

// Gives the slot back however the job ends.
struct HeldSlot {
    // The release sits in the destructor because a check may throw, as the tests with failing
    // readers do. Without it the writer would stay held after such a job.
    HeldSlot(Server& server, int index) { holdSlot(server, index); }
    ~HeldSlot() { releaseSlot(); }
};

// An index from zero: writer 2 is the third label below, "3 TEAC". The fixture must therefore list
// at least three writers.
constexpr int kWriter = 2;

class MediumAcceptanceTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        writers.labels = {String("1 PLEXTOR PX-716A"), String("2 HL-DT-ST"), String("3 TEAC")};
        // The setMedium orders of these tests name CD-R, CD-RW and DVD+RW from this list;
        // configure() expects the session to take each of them.
        writers.media = "CD-R,CD-RW,DVD-R,DVD+RW";
    }

    // A session whose "blank" runs check on a held writer slot with a fresh medium
    // information and answers with the job's text.
    std::unique_ptr<SessionPair> session(std::function<std::string(Server&)> check) {
        // Replaces the job of a session made earlier in the same test. The check is moved into the
        // job, so it lives on after session() has returned and runs only when "blank" is sent.
        job_.onBlank = [check = std::move(check)](JobConnection& s,
                                                  const std::vector<std::string>&) {
            // The slot must be held before mySlot() is used and until the check is over. If the
            // check throws, s.ok() is skipped, the slot is released and the client gets the error
            // as its final line.
            HeldSlot held(sessionOf(s), kWriter);
            // Drops what an earlier check found, so a second "blank" on the same session has to
            // read the medium again.
            mySlot().medium.reset();
            std::string text = check(sessionOf(s));
            s.ok(String(text));
        };
        auto pair = std::make_unique<SessionPair>(
            ServiceContext{writers, spool, job_, services.accounts, services.status,
                           services.editorFailures, Config::the(), services.jnlp});
        // The greeting is read here, so the first reply a test reads belongs to its own command.
        pair->greeting();
        return pair;
    }
    // Sends the option lines; each must succeed.
    static void configure(SessionPair& pair, const std::vector<std::string>& lines) {
        // A failed ASSERT leaves only this helper: the remaining options are not sent, but the
        // calling test goes on and reports its own mismatches as well.
        for (const std::string& line : lines) ASSERT_TRUE(pair.command(line).ok) << line;
    }
    static std::string verdict(bool accepted) { return accepted ? "accepted" : "refused"; }

    std::vector<std::string> calls() {
        // Returns a copy made under the lock, so the caller can compare it without holding the
        // lock.
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.clear();
    }

    DriveScript script;
    std::mutex lock_;
    std::vector<std::string> calls_;
    // The factory hands each drive the slot it is given along with the fixture's script, lock and
    // call list. Those three are declared above it and so outlive it.
    MediumAcceptance acceptance_{Config::the(), [this](JobConnection&, WriterSlot& slot) {
                                     return std::make_unique<ScriptedDrive>(script, slot, lock_,
                                                                            calls_);
                                 }};
    AcceptingJobs job_{acceptance_};
};

// One row of the table: the option lines and configuration to set, the scripted drive, and then
// the expected verdict, reply lines and drive calls. The last two fields have defaults, so only
// the rows that differ name them.
struct CheckCase {
    const char* name;
    std::vector<std::string> options;
    bool writeProtection;
    DriveScript drive;
    bool accepted;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    bool dvdSupport = true;
    // False runs isMediumBlankIfAsked() alone. That base check looks at neither the type nor the
    // write protection, so its rows expect no "dvd" call and no TOC hint.
    bool full = true;
};

const std::string kReadingTOC = "HINT Medium detected. Reading TOC...";
const std::string kReadingUserId = "HINT Medium not empty. Reading user ID...";

// Puts the blank state where the drive will really deliver it: medium("CD-R", 0) gives a tocBlank
// of 0, while medium("DVD+RW", 1) gives a dvdBlank of 1 and a tocBlank of -1, so the TOC read
// leaves the DVD's state alone.
DriveScript medium(const char* type, int blank, const char* preparer = "") {
    DriveScript d;
    d.dvdType = type;
    d.dvdBlank = blank;
    d.tocBlank = std::string_view(type).starts_with("DVD") ? -1 : blank;
    d.preparer = preparer;
    return d;
}
// Takes the script by value and sets the one flag that the member pointer selects. The shared
// blankCD and writtenCD are therefore unchanged by the rows that derive a failing drive from them.
DriveScript failing(DriveScript d, bool DriveScript::*what) {
    d.*what = true;
    return d;
}

// Refusals come in a fixed order: type first, then the blank state, then the user ID. The first
// one that applies ejects the medium and ends the check, so later reads are missing from the
// expected calls.
TEST_F(MediumAcceptanceTest, TheCheckAnswersEveryMediumAsTheOrderAndTheConfigurationSay) {
    const DriveScript blankCD = medium("CD-R", 1), writtenCD = medium("CD-R", 0);
    // Two rows show what a failed TOC read means. For a CD-R nothing else gives the blank state,
    // so it stays unknown and counts as not empty: 900 and an eject. The DVD-R already has state 1
    // from its media information, so it is accepted as blank.
    const CheckCase cases[] = {
        // Without write protection only the type and the wait for an empty medium count.
        {"any medium, no options", {}, false, writtenCD, true, {}, {"dvd"}},
        {"without DVD support nothing is read", {}, false, writtenCD, true, {}, {}, false},
        {"the chosen type", {"setMedium DVD+RW"}, false, medium("DVD+RW", 0), true, {}, {"dvd"}},
        {"another type",
         {"setMedium DVD+RW"},
         false,
         writtenCD,
         false,
         {"901 CD-R", "901 DVD+RW expected, CD-R found -> eject"},
         {"dvd", "eject"}},
        {"types compare exactly",
         {"setMedium CD-R"},
         false,
         medium("CD-RW", 0),
         false,
         {"901 CD-RW", "901 CD-R expected, CD-RW found -> eject"},
         {"dvd", "eject"}},
        {"a CD-R for a CD-RW order", {"setMedium CD-RW"}, false, writtenCD, true, {}, {"dvd"}},
        {"a CD-RW for a CD-RW order",
         {"setMedium CD-RW"},
         false,
         medium("CD-RW", 0),
         true,
         {},
         {"dvd"}},
        {"waiting for empty, blank",
         {"setWaitForEmptyCD"},
         false,
         blankCD,
         true,
         {},
         {"dvd", "toc"}},
        {"waiting for empty, written",
         {"setWaitForEmptyCD"},
         false,
         writtenCD,
         false,
         {"900 not empty -> eject"},
         {"dvd", "toc", "eject"}},
        {"an unreadable TOC leaves the state unknown",
         {"setWaitForEmptyCD"},
         false,
         failing(blankCD, &DriveScript::tocFails),
         false,
         {"900 not empty -> eject"},
         {"dvd", "toc", "eject"}},
        {"an unreadable TOC keeps the DVD's blank state",
         {"setWaitForEmptyCD"},
         false,
         failing(medium("DVD-R", 1), &DriveScript::tocFails),
         true,
         {},
         {"dvd", "toc"}},
        {"a failed eject is still a refusal",
         {"setWaitForEmptyCD"},
         false,
         failing(writtenCD, &DriveScript::ejectFails),
         false,
         {"900 not empty -> eject"},
         {"dvd", "toc", "eject"}},
        {"the base check never refuses a blank medium",
         {"setRejectEmptyCD"},
         false,
         blankCD,
         true,
         {},
         {"dvd"}},
        {"the base check ignores type and write protection",
         {"setMedium DVD+RW"},
         true,
         writtenCD,
         true,
         {},
         {},
         true,
         false},
        {"the base check waits for empty",
         {"setWaitForEmptyCD"},
         true,
         writtenCD,
         false,
         {"900 not empty -> eject"},
         {"toc", "eject"},
         true,
         false},

        // With write protection the TOC is always read, and a written medium's user ID.
        {"protected, blank", {}, true, blankCD, true, {kReadingTOC}, {"dvd", "toc"}},
        {"protected, blank refused",
         {"setRejectEmptyCD"},
         true,
         blankCD,
         false,
         {kReadingTOC, "902 medium is blank -> eject"},
         {"dvd", "toc", "eject"}},
        {"protected, written while waiting for empty",
         {"setWaitForEmptyCD"},
         true,
         writtenCD,
         false,
         {kReadingTOC, "900 not empty -> eject"},
         {"dvd", "toc", "eject"}},
        {"protected, no user ID",
         {},
         true,
         medium("CD-R", 0, "quillStudio 2.8"),
         true,
         {kReadingTOC, kReadingUserId},
         {"dvd", "toc", "header"}},
        {"protected, no user ID refused",
         {"setRejectWithoutUserID"},
         true,
         medium("CD-R", 0, "quillStudio 2.8"),
         false,
         {kReadingTOC, kReadingUserId, "904 no user ID -> eject"},
         {"dvd", "toc", "header", "eject"}},
        {"a DVD's blank state counts",
         {"setRejectEmptyCD"},
         true,
         medium("DVD+RW", 1),
         false,
         {kReadingTOC, "902 medium is blank -> eject"},
         {"dvd", "toc", "eject"}},
        {"a written medium of a failed TOC read",
         {},
         true,
         failing(medium("CD-R", -1, "x"), &DriveScript::tocFails),
         true,
         {kReadingTOC, kReadingUserId},
         {"dvd", "toc", "header"}},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for every row, since the configuration outlasts the row and
        // would otherwise carry over into the next one.
        env().set("writeProtection", c.writeProtection);
        env().set("DVDSupport", c.dvdSupport);
        script = c.drive;
        clearCalls();
        // The row's flag is copied into the check, which runs later inside the session. The full
        // check goes through the connection, the base check straight to acceptance_.
        auto pair = session([this, full = c.full](Server& s) {
            return verdict(full ? s.isMediumOK() : acceptance_.isMediumBlankIfAsked(s));
        });
        configure(*pair, c.options);
        Reply reply = pair->command("blank");
        EXPECT_EQ(reply.finalLine, "OK " + verdict(c.accepted));
        // Whole lists are compared, so an extra hint, a missing refusal or a changed order fails
        // the row; the same holds for the drive calls below.
        EXPECT_EQ(reply.lines, c.lines);
        EXPECT_EQ(calls(), c.calls);
    }
}

// The user ID is the text between the "Key: " prefix and the next ", ", so "Key: bob, alice, x"
// gives bob. Prefix and key are compared without regard to case, but 903 reports the ID as
// written: "KEY: Bob, ..." gives "903 Bob". The whole ID must match, so bobby does not open a
// medium of bob.
TEST_F(MediumAcceptanceTest, AWrittenMediumIsAppendedToOnlyWithItsOwnersKey) {
    struct Case {
        const char* preparer;
        const char* acceptKey;  // null: none
        bool accepted;
        std::vector<std::string> numbered;
    } cases[] = {
        {"Key: bob, quillStudio 2.8", "bob", true, {"903 bob"}},
        {"Key: bob, quillStudio 2.8", "BOB", true, {"903 bob"}},
        {"KEY: Bob, quillStudio 2.8", "bOb", true, {"903 Bob"}},
        {"Key: bob, quillStudio 2.8",
         "bobby",
         false,
         {"903 bob", "905 invalid user ID \"bob\" -> eject"}},
        {"Key: bob, quillStudio 2.8",
         nullptr,
         false,
         {"903 bob", "905 invalid user ID \"bob\" -> eject"}},
        {"Key: bob, alice, x", "bob", true, {"903 bob"}},
        // Without ", " after the prefix, or nothing before it, the user ID is empty: it
        // matches only an order without accept key.
        {"Key: bob", nullptr, true, {}},
        {"Key: bob", "bob", false, {"905 invalid user ID \"\" -> eject"}},
        {"Key: , x", nullptr, true, {}},
        {"Key: , x", "x", false, {"905 invalid user ID \"\" -> eject"}},
        {"Key:bob, x", "bob", true, {}},  // no "Key: " prefix: no user ID at all
    };
    // Without write protection the preparer would not be read at all, and no key could be refused.
    env().set("writeProtection", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.preparer) + " / " + (c.acceptKey ? c.acceptKey : "-"));
        script = medium("CD-R", 0, c.preparer);
        clearCalls();
        auto pair = session([](Server& s) { return verdict(s.isMediumOK()); });
        // A null key sends no setAcceptKey, which leaves the order without one. That is a case of
        // its own: it matches an empty user ID but not bob.
        if (c.acceptKey) configure(*pair, {"setAcceptKey "s + c.acceptKey});
        Reply reply = pair->command("blank");
        EXPECT_EQ(reply.finalLine, "OK " + verdict(c.accepted));
        // The two progress hints are left out here; the table of the previous test already checks
        // them.
        std::vector<std::string> numbered;
        for (const std::string& line : reply.lines)
            if (!line.starts_with("HINT ")) numbered.push_back(line);
        EXPECT_EQ(numbered, c.numbered);
        // The medium is a written one in each case, so the header is read. An accepted medium
        // needs nothing more, while a refusal adds the eject as the last call.
        EXPECT_EQ(calls().back(), c.accepted ? "header" : "eject");
    }
}

TEST_F(MediumAcceptanceTest, AForeignKeyIsLoggedWithBothTexts) {
    env().set("writeProtection", true);
    script = medium("CD-R", 0, "Key: bob, x");
    auto pair = session([](Server& s) { return verdict(s.isMediumOK()); });
    configure(*pair, {"setAcceptKey eve"});
    EXPECT_EQ(pair->command("blank").finalLine, "OK refused");
    // The session is ended before the log is read, so the lines of its job are looked for only
    // once it is over.
    pair->end();
    const std::string log = env().log();
    // Each text is searched for by itself, so other log content around it and the order of the
    // lines don't matter. The last one must name both the medium's ID and the order's key.
    for (const char* line : {"VedaveRez::isMediumOK()", "Medium not empty. Reading user ID...",
                             "medium has user ID \"bob\"", "user ID \"bob\" != \"eve\""})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The order asks for CD-RW and finds a CD-R: the check accepts it without a 901 and changes the
// session's chosen medium to CD-R. The CD-RW found by the second check is then refused, although
// the client had asked for just that type.
TEST_F(MediumAcceptanceTest, ACDRWOrderTakesACDRAndAsksForCDRFromThenOn) {
    auto pair = session([this](Server& s) {
        std::string first = verdict(s.isMediumOK());
        std::string chosen = s.optionsSnapshot().medium.str();
        // Swaps the medium from inside the job. The test's thread is waiting for the reply to
        // "blank" at that time, so the two don't touch the script at once.
        script = medium("CD-RW", 0);
        std::string second = verdict(s.isMediumOK());
        return first + " " + chosen + " " + second;
    });
    script = medium("CD-R", 0);
    configure(*pair, {"setMedium CD-RW"});
    Reply reply = pair->command("blank");
    EXPECT_EQ(reply.text, "accepted CD-R refused");
    EXPECT_EQ(reply.lines,
              (std::vector<std::string>{"901 CD-RW", "901 CD-R expected, CD-RW found -> eject"}));
    // The choice of CD-R lasts beyond the job. The script still holds the CD-RW, so now the first
    // check is refused as well.
    EXPECT_EQ(pair->command("blank").text, "refused CD-R refused");
}

// Unlike a failed TOC read or eject, which the check survives, these two exceptions leave it: the
// client gets their text after "ERR " and no verdict.
TEST_F(MediumAcceptanceTest, FailuresOfTheDVDAndPreparerReadersEndTheJob) {
    env().set("writeProtection", true);
    const std::pair<DriveScript, const char*> cases[] = {
        {failing(medium("CD-R", 0), &DriveScript::dvdFails), "ERR dvd+rw-mediainfo failed"},
        {failing(medium("CD-R", 0), &DriveScript::headerFails), "ERR RAReruzaz failed"},
    };
    for (const auto& [drive, expected] : cases) {
        script = drive;
        auto pair = session([](Server& s) { return verdict(s.isMediumOK()); });
        EXPECT_EQ(pair->command("blank").finalLine, expected);
    }
}

TEST_F(MediumAcceptanceTest, OnlyAThreadHoldingAWriterMayCheck) {
    // This job takes no slot before it checks. The session is built by hand because session()
    // would install a job that holds one.
    job_.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        s.ok(verdict(s.isMediumOK()).c_str());
    };
    SessionPair pair{ServiceContext{writers, spool, job_, services.accounts, services.status,
                                    services.editorFailures, Config::the(), services.jnlp}};
    pair.greeting();
    EXPECT_EQ(pair.command("blank").finalLine, "ERR Internal error: Has no writer");
    // The error must come before the drive is used: not even the medium type may have been read.
    EXPECT_TRUE(calls().empty());
}

// The text has the form that the check reads back from a written medium, "Key: " and the key, then
// ", " and the product. With both keys given, the write protection key wins: alice and bob give
// "Key: bob, quillStudio 2.8".
TEST_F(MediumAcceptanceTest, NewImagesCarryTheWriteProtectionKeyElseTheAcceptKey) {
    struct Case {
        std::vector<std::string> options;
        std::string preparer;
    } cases[] = {
        {{}, "quillStudio 2.8"},
        {{"setWriteProtection bob"}, "Key: bob, quillStudio 2.8"},
        {{"setAcceptKey Alice"}, "Key: Alice, quillStudio 2.8"},
        {{"setAcceptKey alice", "setWriteProtection bob"}, "Key: bob, quillStudio 2.8"},
        // Waiting for an empty medium drops the accept key given before it.
        {{"setAcceptKey alice", "setWaitForEmptyCD"}, "quillStudio 2.8"},
        {{"setWaitForEmptyCD", "setAcceptKey alice"}, "Key: alice, quillStudio 2.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preparer);
        auto pair = session([](Server& s) { return s.decoratePreparer("quillStudio 2.8").str(); });
        configure(*pair, c.options);
        EXPECT_EQ(pair->command("blank").text, c.preparer);
    }
}

}  // namespace
