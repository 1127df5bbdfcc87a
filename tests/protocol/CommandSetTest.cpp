// The commands that work on spool sessions, uploads, projects and the export directory,
// against fake spool sessions.
#include "protocol/Accounts.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

// Fixture for tests that drive a real connection and then compare its replies with what the fake
// spool and the fake jobs recorded. It starts each test with an empty export directory and an
// account "alice" with the password "pw".
class CommandSetTest : public SessionTest {
  protected:
    // The base set-up comes first because the lines after it use env() and the configuration.
    // Removing the directory before creating it again matters to tests that compare complete
    // listings, where a leftover file would add a hint.
    void SetUp() override {
        SessionTest::SetUp();
        std::filesystem::remove_all(env().exportDir);
        std::filesystem::create_directories(env().exportDir);
        Accounts(Config::the().accountsFile.str(), Config::the()).add("alice", "pw", "");
    }
    // Besides logging in, this raises the connection to protocol level 4, so every later argument
    // is "%XX"-decoded. A test that needs "%" taken literally must not call it. A failed ASSERT
    // leaves only this helper, and the calling test runs on.
    void login(SessionPair& pair) {
        ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
        ASSERT_EQ(pair.command("login alice pw").finalLine, "OK LOGIN completed");
    }
    // The copy is made under the record's lock, so a test can look at it while a connection is
    // still open. An entry reads "owner|session|reuse" for an opened session and
    // "owner|session|fresh" for a new one.
    std::vector<std::string> created() {
        std::lock_guard<std::mutex> guard(spool.record.lock);
        return spool.record.created;
    }
    // Entries read "owner-session", in the order of removal. As in created(), the caller gets a
    // copy taken under the lock.
    std::vector<std::string> removed() {
        std::lock_guard<std::mutex> guard(spool.record.lock);
        return spool.record.removed;
    }
};

// ------------------------------------------------------------------ sessions

TEST_F(CommandSetTest, NamedSessionOfALoggedInUserIsKept) {
    {
        // The inner block ends the connection before the last two checks, which are about what
        // becomes of the session when its client is gone.
        SessionPair pair{context()};
        pair.greeting();
        login(pair);
        // Level 4 came with the login, so the "%20" arrives at the spool as a blank.
        Reply open = pair.command("openSession Holiday%20Photos");
        EXPECT_EQ(open.finalLine, "OK ");
        EXPECT_EQ(open.messages("HINT"), (std::vector<std::string>{"files 3", "tracks 1"}));
        EXPECT_EQ(pair.command("blank").finalLine, "OK blanked");
        // A blank job serves as a probe here: jobs.options() holds the options the job was given,
        // and they show that the volume ID follows the session name.
        EXPECT_EQ(jobs.options().volumeID.str(), "Holiday Photos");
        EXPECT_EQ(created(), (std::vector<std::string>{"alice|Holiday Photos|reuse"}));
    }
    // Closed but not removed: a session with both a login and a name outlives its connection.
    EXPECT_TRUE(spool.record.called("close alice-Holiday Photos"));
    EXPECT_TRUE(removed().empty());
}

TEST_F(CommandSetTest, SessionsWithoutLoginOrNameAreRemovedWhenReplacedOrAtTheEnd) {
    // Declared outside the block because the final check needs it after the connection has ended.
    std::string number;
    {
        SessionPair pair{context()};
        pair.greeting();
        // Without a login the words of the user command become part of the owner, giving
        // ":unknown-1000-bob".
        EXPECT_EQ(pair.command("user 1000 bob").finalLine, "OK ");
        // The name is dropped because there is no login yet, and the session gets a number
        // instead.
        Reply fresh = pair.command("newSession ignored");
        EXPECT_EQ(fresh.finalLine, "OK ");
        EXPECT_TRUE(fresh.lines.empty());
        ASSERT_EQ(created().size(), 1u);
        std::string first = created()[0];
        ASSERT_TRUE(like(first, ":unknown-1000-bob|####*|fresh")) << first;
        // Cuts the number out of the entry: ":unknown-1000-bob|" has 18 characters in front of it
        // and "|fresh" has 6 behind it.
        number = first.substr(18, first.size() - 18 - 6);
        EXPECT_EQ(pair.command("blank").finalLine, "OK blanked");
        EXPECT_EQ(jobs.options().volumeID.str(), number);
        login(pair);
        EXPECT_EQ(pair.command("newSession").finalLine, "OK ");
        // Index 1 is the second session. It has the same number as the first, now under the new
        // owner, so the number belongs to the connection and not to the session.
        EXPECT_EQ(created()[1], "alice|"s + number + "|fresh");
        // The first one was anonymous and has been replaced.
        EXPECT_EQ(removed(), (std::vector<std::string>{":unknown-1000-bob-"s + number}));
        EXPECT_EQ(pair.command("closeSession").finalLine, "OK ");
        EXPECT_EQ(pair.command("remove x").finalLine, "ERR no open session");
    }
    // Checked after the block, when both unnamed sessions must be gone, in the order they were
    // opened. The second was removed although alice was logged in, because it had no name.
    EXPECT_EQ(removed(),
              (std::vector<std::string>{":unknown-1000-bob-"s + number, "alice-"s + number}));
}

TEST_F(CommandSetTest, SessionQueriesUseTheOwnerOfTheConnection) {
    spool.record.sessionNames = {"a", "b"};
    SessionPair pair{context()};
    pair.greeting();
    // No user command was sent, so the owner is plain ":unknown" without a suffix.
    EXPECT_EQ(pair.command("listSessions").messages("HINT"),
              (std::vector<std::string>{":unknown:a", ":unknown:b"}));
    login(pair);
    EXPECT_EQ(pair.command("listSessions").messages("HINT"),
              (std::vector<std::string>{"alice:a", "alice:b"}));
    Reply info = pair.command("getSessionInfo x");
    EXPECT_EQ(info.messages("HINT"), (std::vector<std::string>{"files 5", "tracks 2"}));
    // The command takes one name at most, so a second word makes it malformed.
    EXPECT_EQ(pair.command("newSession x y").finalLine, "ERR error in command");
}

TEST_F(CommandSetTest, JobCommandsCloseTheSessionAfterwards) {
    SessionPair pair{context()};
    pair.greeting();
    login(pair);
    ASSERT_EQ(pair.command("newSession s1").finalLine, "OK ");
    EXPECT_EQ(pair.command("burnSession multi offline").finalLine, "OK burnt");
    // Read after the reply, when the job has received its options. "multi" leaves the disc open,
    // hence closeCD 0, and "offline" selects kOffline.
    BurnOptions o = jobs.options();
    EXPECT_EQ(o.closeCD, 0);
    EXPECT_EQ(o.burnOffline, BurnOffline::kOffline);
    // The finished job has closed the session, so a second burn finds none. The same probe follows
    // the other jobs below, and that is why each of them opens a new session first.
    EXPECT_EQ(pair.command("burnSession").finalLine, "ERR no open session");

    ASSERT_EQ(pair.command("newSession s2").finalLine, "OK ");
    EXPECT_EQ(pair.command("createImage").finalLine, "OK image of alice-s2 in /spool/alice-s2");
    EXPECT_TRUE(spool.record.called("close alice-s2"));
    EXPECT_EQ(pair.command("createImage").finalLine, "ERR no open session");

    env().set("importImageSupport", false);
    // No session is open at this point, so "not supported" instead of "no open session" shows that
    // the setting is checked first.
    EXPECT_EQ(pair.command("readImage").finalLine, "ERR not supported");
    env().set("importImageSupport", true);
    ASSERT_EQ(pair.command("newSession s3").finalLine, "OK ");
    EXPECT_EQ(pair.command("readImage").finalLine, "OK read");
    // The image is read into a new track of type "iso", which the command adds to the session
    // itself.
    EXPECT_TRUE(spool.record.called("newTrack iso"));
    EXPECT_EQ(pair.command("readImage").finalLine, "ERR no open session");

    env().set("copySupport", false);
    EXPECT_EQ(pair.command("burnCopy").finalLine, "ERR not supported");
}

// The offline reservation is answered before the job starts: the job runs on a quiet
// session with the offline option set, and neither its failure nor anything after it
// reaches the client.
TEST_F(CommandSetTest, ReserveWriterOfflineAnswersBeforeTheJob) {
    struct Case {
        const char* name;
        bool fails;
    } cases[] = {{"burnt", false}, {"failed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool quietAtStart = false;
        // The flag is stored before the possible throw, so both cases can check it. The references
        // stay valid during the job because pair.join() waits within the same round of the loop.
        jobs.onBurn = [&](JobConnection& s) {
            quietAtStart = s.isQuiet();
            if (c.fails) throw Exception("reservation timeout");
            s.ok("cdrecord success");
        };
        SessionPair pair{context()};
        pair.greeting();
        ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
        Reply reply = pair.command("burnSession --RESERVEWRITEROFFLINE");
        EXPECT_EQ(reply.finalLine, "OK reserving and burning offline");
        // Sent after the early reply to catch a session that goes on talking: the "OK " of this
        // noop, "cdrecord success" or the text of the exception would show up in rest().
        pair.client().sendLine("noop");
        pair.client().shutdownWrite();
        EXPECT_EQ(pair.rest(), "");
        // The reply came before the job, so it says nothing about the job's end. Joining does, and
        // the flag and the options may be read only after that.
        pair.join();
        EXPECT_TRUE(quietAtStart);
        EXPECT_EQ(jobs.options().burnOffline, BurnOffline::kOffline);
    }
}

// A read that brings no image gives its track number back, so a later track follows
// without a gap.
TEST_F(CommandSetTest, FailedReadImageTakesItsTrackBack) {
    // The exception's text becomes the error reply, while the track opened for the image has to be
    // undone.
    jobs.onReadImage = [](JobConnection&) { throw Exception("readImage not available"); };
    env().set("importImageSupport", true);
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    EXPECT_EQ(pair.command("readImage").finalLine, "ERR readImage not available");
    EXPECT_TRUE(spool.record.called("newTrack iso"));
    EXPECT_TRUE(spool.record.called("dropLastTrack"));
}

// ------------------------------------------------------------------ decoded arguments

// From protocol level 4 arguments are "%XX"-decoded: a name may then carry any byte. Names
// with a control character are malformed; everything else reaches the session decoded.
TEST_F(CommandSetTest, DecodedNamesWithControlCharactersAreMalformed) {
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    // The codes stand for line feed, carriage return, tab, escape and delete (7F), so delete
    // counts as a control character too. Decoding happens after the input was split into lines,
    // which is how a line feed can get into a name at all. The reply differs because some commands
    // answer malformed arguments with a text of their own.
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"newSession a%0Ab", "ERR error in command"},
        {"openSession a%0Db", "ERR error in command"},
        {"login a%0Ab secret", "ERR error in command"},
        {"user x%09y", "ERR error in command"},
        {"system Linux%0A 6", "ERR error in command"},
        {"getSessionInfo a%1Bb", "ERR in command getSessionInfo"},
        {"setVolumeID DISC%0A1", "ERR setVolumeID <ID>"},
        {"saveProject p%7F", "ERR error in command"},
    };
    for (const Case& c : cases) EXPECT_EQ(pair.command(c.line).finalLine, c.reply) << c.line;
    // The first two lines must fail before the spool is asked for a session.
    EXPECT_TRUE(spool.record.created.empty());

    // With a session open, the errors below come from the names and not from "no open session".
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    EXPECT_EQ(pair.command("putFileStart a%0Ab").finalLine, "ERR error in command");
    EXPECT_EQ(pair.command("mkdir d%0A 0755 1").finalLine, "ERR error in command");
    // The path is fine here and the last word is not, so both names of the command are checked.
    EXPECT_EQ(pair.command("putDummy x 100 0644 1 a%0Ab").finalLine, "ERR error in command");
    // A refused upload still takes its announced bytes, so they never run as commands.
    EXPECT_EQ(pair.client().upload("putFile a%0Ab 5 0644 1", "noop\n").finalLine,
              "ERR error in command");
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
    EXPECT_FALSE(spool.record.called("putFileStart a\nb"));

    // High bytes and blanks are fine, and the placeholder holds the name encoded as in the
    // replies, so "Disc 1" stays one word there.
    EXPECT_EQ(pair.command("setVolumeID Caf%E9").finalLine, "OK ");
    // The mode is octal and is recorded in decimal: 0600 is 6 * 64 = 384.
    EXPECT_EQ(pair.command("putDummy docs/big%20one.bin 100000 0600 5 Disc%201").finalLine,
              "OK dummy created");
    EXPECT_TRUE(
        spool.record.called("putDummy docs/big one.bin 100000 384 5 <///... 100000 Disc%201 *>"));
}

// ------------------------------------------------------------------ uploads

TEST_F(CommandSetTest, UploadsReachTheSessionAndKeepTheStreamInStep) {
    // No login and no setProtocol, so this connection stays below level 4 for the whole test.
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    // The data starts with command words on purpose. If the upload were read as lines, quit would
    // end the session and the checks below would fail.
    std::string data = "noop\nquit\n"s + std::string(20000, 'x');
    EXPECT_EQ(
        pair.client()
            .upload("putFile dir/a.txt "s + std::to_string(data.size()) + " 0644 1700000000", data)
            .finalLine,
        "OK file stored");
    EXPECT_EQ(spool.record.files["dir/a.txt"], data);
    // 0644 is recorded in decimal as 420, that is 6 * 64 + 4 * 8 + 4.
    EXPECT_TRUE(spool.record.called("putFile dir/a.txt "s + std::to_string(data.size()) +
                                    " 420 1700000000"));

    // A file sent in pieces: each putFileContinue announces the size of its own piece, and the
    // pieces are joined in order. "quit\n\n" is 6 bytes, so the blank line is data as well.
    EXPECT_EQ(pair.command("putFileStart big").finalLine, "OK file created");
    EXPECT_EQ(pair.client().upload("putFileContinue 6", "quit\n\n").finalLine, "OK file continued");
    EXPECT_EQ(pair.client().upload("putFileContinue 3", "abc").finalLine, "OK file continued");
    EXPECT_EQ(pair.command("putFileEnd -1 0").finalLine, "OK file closed");
    EXPECT_EQ(spool.record.files["big"], "quit\n\nabc");
    EXPECT_TRUE(spool.record.called("putFileEnd -1 0"));

    // "continue" as the track type appends to the track before it, so both uploads end up in one.
    EXPECT_EQ(pair.client().upload("putTrack inf 4", "inf\n").finalLine, "OK file stored");
    EXPECT_EQ(pair.client().upload("putTrack continue 2", "!!").finalLine, "OK file stored");
    EXPECT_EQ(spool.record.files["track"], "inf\n!!");
    EXPECT_EQ(pair.command("blank").finalLine, "OK blanked");
    // Sending an "inf" track switches this option on, and the blank job before this line makes it
    // visible.
    EXPECT_EQ(jobs.options().trackInformation, 1);

    EXPECT_EQ(pair.command("putDummy docs/big.bin 100000 0600 5 Disc%201").finalLine,
              "OK dummy created");
    // Below level 4 "%" is an ordinary character, which the name encoding writes as "%25".
    EXPECT_TRUE(
        spool.record.called("putDummy docs/big.bin 100000 384 5 <///... 100000 Disc%25201 *>"));
    EXPECT_EQ(pair.command("mkdir docs 0755 77").finalLine, "OK directory created");
    // The record shows the name and the time, without the mode.
    EXPECT_TRUE(spool.record.called("mkdir docs 77"));
    EXPECT_EQ(pair.command("remove docs/x").finalLine, "OK file removed");
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

TEST_F(CommandSetTest, RefusedUploadsDropTheirDataInsteadOfRunningIt) {
    env().set("audioCDSupport", false);
    SessionPair pair{context()};
    pair.greeting();
    // 14 bytes: 5 for the quit line and 9 for the system line.
    const std::string payload = "quit\nsystem\tx\n";  // would end the session if executed
    std::string size = std::to_string(payload.size());
    // No session yet.
    EXPECT_EQ(pair.client().upload("putFile a "s + size + " 0644 0", payload).finalLine,
              "ERR no open session");
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    // Each line is refused for another reason: a path with "/../", a mode with digits that are not
    // octal, a track type that is switched off, and a piece without a putFileStart. All announce
    // the same 14 bytes, which must be consumed whichever check fails.
    struct Case {
        std::string line;
        const char* reply;
    } cases[] = {
        {"putFile a/../b "s + size + " 0644 0", "ERR file name contains /../"},
        {"putFile ok "s + size + " 0999 0", "ERR error in command"},
        {"putTrack wav "s + size, "ERR no audio CD support"},
        {"putFileContinue "s + size, "ERR no open file"},
    };
    spool.record.readLimit = -1;
    for (const Case& c : cases) {
        Reply reply = pair.client().upload(c.line, payload);
        EXPECT_EQ(reply.finalLine, c.reply) << c.line;
        EXPECT_TRUE(reply.lines.empty());
    }
    // A reply at all proves that none of the quit lines was executed.
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
    // "a/../b" would resolve to "b", so nothing may have been stored under that name.
    EXPECT_TRUE(spool.record.files.find("b") == spool.record.files.end());
}

TEST_F(CommandSetTest, SessionThatTakesOnlyPartOfTheDataLeavesTheStreamInStep) {
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    // The session takes "12345" and stops. The other 11 of the 16 bytes, with two quit lines among
    // them, must then be read and dropped by the command.
    spool.record.readLimit = 5;
    std::string data = "12345\nquit\nquit\n";
    EXPECT_EQ(pair.client()
                  .upload("putFile f "s + std::to_string(data.size()) + " 0644 0", data)
                  .finalLine,
              "ERR session too big");
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

TEST_F(CommandSetTest, UploadThatStopsEndsTheSessionAfterTheWait) {
    // Shortens the wait for missing data, and is set before the connection is made.
    services.timings.uploadWaitMs = 200;
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    pair.client().sendLine("putFile f 100 0644 0");
    // 10 of the 100 announced bytes, so the session waits for 90 more.
    pair.client().sendData("only ten b");
    EXPECT_EQ(pair.client().readReply().finalLine, "ERR timeout");
    // The connection ends after the error. With bytes still owed, later input could not be told
    // apart from the rest of the file.
    EXPECT_EQ(pair.rest(), "");
    pair.join();
}

TEST_F(CommandSetTest, UploadsCountInTheConnectsLine) {
    std::string connects = env().logDir + "/connects";
    // Starts the file afresh, so the check does not depend on lines of earlier connections.
    std::filesystem::remove(connects);
    {
        SessionPair pair{context()};
        pair.greeting();
        ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
        pair.client().upload("putFile f 3 0644 0", "abc");
        pair.client().upload("putTrack continue 4", "defg");
    }
    // 3 bytes of file data and 4 of track data make 7, padded with blanks on the left. The file is
    // read after the block, when the connection has ended.
    EXPECT_TRUE(readFile(connects).ends_with("         7\n")) << readFile(connects);
}

// ------------------------------------------------------------------ projects

TEST_F(CommandSetTest, ProjectRecordingStoresLinesUntilAnotherCommand) {
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("saveProject p1").finalLine, "ERR Not logged in.");
    login(pair);
    // With a session open, the mkdir below could run, which makes it meaningful that it is stored
    // instead.
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    EXPECT_EQ(pair.command("saveProject p1").finalLine, "OK ");
    EXPECT_EQ(pair.command("mkdir docs 0755 1").finalLine, "OK ");
    EXPECT_EQ(pair.command("add a%20b 12").finalLine, "OK ");
    // Runs and answers as usual without ending the recording, and leaves no line in the project.
    EXPECT_EQ(pair.command("list .").finalLine, "OK list done");
    EXPECT_EQ(pair.command("TYPE data").finalLine, "OK ");
    EXPECT_FALSE(spool.record.called("mkdir docs 1"));
    // Ends the recording and runs, which also closes the session. The next mkdir therefore fails
    // for want of a session, where a recorded line would have been answered "OK ".
    EXPECT_EQ(pair.command("burnSession").finalLine, "OK burnt");
    EXPECT_EQ(pair.command("mkdir docs 0755 1").finalLine,
              "ERR no open session");  // executed again

    std::string file = env().projectsDir + "/alice/p1";
    // Lines are stored as they were typed: "%20" is not decoded even at level 4, and "TYPE" keeps
    // its capitals.
    EXPECT_EQ(readFile(file), "mkdir docs 0755 1\nadd a%20b 12\nTYPE data\n");
    Reply load = pair.command("loadProject p1");
    EXPECT_EQ(load.messages("HINT"),
              (std::vector<std::string>{"mkdir docs 0755 1", "add a%20b 12", "TYPE data"}));
    Reply list = pair.command("listProjects");
    ASSERT_EQ(list.messages("HINT").size(), 1u);
    EXPECT_TRUE(like(list.messages("HINT")[0], "p1 5 2 640 #*"));
    // Names that lead out of the user's own directory are refused for loading and for saving
    // alike.
    EXPECT_EQ(pair.command("loadProject ../../config/accounts").finalLine,
              "ERR file name contains /../");
    EXPECT_EQ(pair.command("saveProject ../x").finalLine, "ERR file name contains /../");
    EXPECT_EQ(pair.command("loadProject none").finalLine,
              "ERR Cannot open "s + env().projectsDir + "/alice/none");
}

// ------------------------------------------------------------------ export directory

// A WAV header that declares seconds of CD audio (the data itself is not needed to tell the
// playing time).
std::string wavHeader(uint32_t seconds) {
    // Writes the lowest byte first, as WAV requires: le(300, 2) gives the bytes 2C 01.
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // 44100 samples of 2 channels with 2 bytes each are 176400 bytes a second, so 187 seconds
    // declare 32986800 bytes. From 24348 seconds on the product no longer fits into 32 bits.
    const uint32_t data = seconds * 176400;
    // The RIFF size counts everything after its own field, which is 36 bytes of header plus the
    // data. The header alone is 44 bytes, the size that the listing shows for tone.wav.
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
           le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4);
}

TEST_F(CommandSetTest, ListAndStatDescribeTheExportDirectory) {
    writeFile(env().exportDir + "/music/song one.mp3", "12345");  // no MP3 frames: no time
    // The name is UTF-8 on disk, but the listing shows the single byte "%E9", so it is converted
    // to Latin-1 before it is encoded. Being empty, the file has no playing time either.
    writeFile(env().exportDir + "/music/caf\xC3\xA9.wav", "");
    writeFile(env().exportDir + "/music/sub/deep.txt", std::string(3000, 'a'));
    writeFile(env().exportDir + "/music/tone.wav", wavHeader(187));
    // A link to its own parent directory, on which a walk that follows links would never end.
    std::filesystem::create_symlink(env().exportDir + "/music", env().exportDir + "/music/loop");
    SessionPair pair{context()};
    pair.greeting();
    Reply list = pair.command("list /music");
    EXPECT_EQ(list.finalLine, "OK list done");
    std::vector<std::string> hints = list.messages("HINT");
    ASSERT_EQ(hints.size(), 5u);
    // Entries are sorted by name, with files and directories mixed.
    EXPECT_EQ(hints[0], "f 0 caf%E9.wav");
    EXPECT_TRUE(like(hints[1], "d #* loop")) << hints[1];
    EXPECT_EQ(hints[2], "f 5 song%20one.mp3");
    EXPECT_TRUE(like(hints[3], "d #* sub")) << hints[3];
    EXPECT_EQ(hints[4], "f 44 tone.wav WAV 187");
    EXPECT_EQ(pair.command("list music/song%20one.mp3").finalLine, "ERR not a directory");

    ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    // Sizes are rounded up to full KB for each file before they are added: 5 bytes count as 1 and
    // 3000 bytes as 3.
    Reply dir = pair.command("stat music");
    ASSERT_EQ(dir.messages("HINT").size(), 1u);
    // Four files (the link to the directory itself is not followed): 1 + 0 + 3 + 1 KB.
    EXPECT_TRUE(like(dir.messages("HINT")[0], "d #* treeSizeKB 41000000005"))
        << dir.messages("HINT")[0];
    // For a single file the hint leaves out the name but keeps the type and the playing time.
    EXPECT_EQ(pair.command("stat music/tone.wav").messages("HINT"),
              (std::vector<std::string>{"f 44 WAV 187"}));
    EXPECT_EQ(pair.command("stat nothing").finalLine, "ERR does not exist");
}

TEST_F(CommandSetTest, LinkFileListsChecksumsOfTheLinkedTree) {
    writeFile(env().exportDir + "/docs/hello.txt", "hello");
    writeFile(env().exportDir + "/docs/sub/empty", "");
    // This file is in the program directory and not in the export directory, for the lookup by its
    // bare name further down.
    writeFile(env().binDir + "/MD5Verify.jar", "jar");
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("linkFile docs d").finalLine, "ERR no open session");
    ASSERT_EQ(pair.command("newSession").finalLine, "OK ");
    // The leading slash means the export directory and not the root of the file system. The third
    // word asks for the checksums.
    Reply link = pair.command("linkFile /docs target md5");
    EXPECT_EQ(link.finalLine, "OK file linked");
    std::vector<std::pair<int, std::string>> numbered = link.numbered();
    std::vector<std::string> sums;
    // Keeps the lines with code 710, which carry the checksums.
    for (const auto& [code, text] : numbered)
        if (code == 710) sums.push_back(text);
    // The sums are the MD5 values of "hello" and of empty input. The paths start with the name
    // inside the session, "target", and not with the source "docs".
    EXPECT_EQ(sums,
              (std::vector<std::string>{"5d41402abc4b2a76b9719d911017c592  target/hello.txt",
                                        "d41d8cd98f00b204e9800998ecf8427e  target/sub/empty"}));
    // The spool gets one link for the whole directory, with the absolute path of its source.
    EXPECT_TRUE(spool.record.called("linkFile "s + env().exportDir + "/docs target"));
    EXPECT_EQ(pair.command("linkFile MD5Verify.jar v.jar").finalLine, "OK file linked");
    EXPECT_TRUE(spool.record.called("linkFile "s + env().binDir + "/MD5Verify.jar v.jar"));
    EXPECT_EQ(pair.command("linkFile nothing x").finalLine,
              "ERR The file nothing does not exist on the server");
    EXPECT_EQ(pair.command("linkFile docs ../x").finalLine, "ERR file name contains /../");
    EXPECT_EQ(pair.command("linkTrack missing.wav wav").finalLine,
              "ERR Track missing.wav does not exist on the server");
    // The file holds plain text, so the track type is taken from the command and not checked
    // against the content.
    EXPECT_EQ(pair.command("linkTrack docs/hello.txt wav").finalLine, "OK track linked");
}

}  // namespace
