// The session while a job runs on writer slots of the real slot table: the cancel check
// with its accepted commands, lines for other writers' jobs, numbered lines, a client
// that stops reading, and deferred reloads. (The waits in the writer queues are in
// WriterSessionTest.cpp.)
#include <future>

#include "protocol/Accounts.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

// Each test puts a job body into jobs.onBlank, which runs when the client sends "blank". The job
// runs on another thread than the test body, which plays the client, so whatever the job hands
// back goes through after_, a promise or an atomic.
class JobSessionTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // listWriters answers with these labels as HINT lines in this order;
        // LineSentDuringAJobRunsAfterTheJobsReply compares them literally.
        writers.labels = {String("1 PLEXTOR PX-716A"), String("2 HL-DT-ST")};
    }
    // The options at the end of the job, kept by jobs that call keepOptions().
    void keepOptions(JobConnection& s) {
        // The job's thread writes after_ while the test's thread may read it, so both sides take
        // lock_.
        std::lock_guard<std::mutex> guard(lock_);
        after_ = s.optionsSnapshot();
    }
    // Gives a copy made under the lock. Until a job has called keepOptions() this is a
    // default-constructed BurnOptions, so read it only after the job's reply or the end of the
    // session.
    BurnOptions after() {
        std::lock_guard<std::mutex> guard(lock_);
        return after_;
    }
    // Reads lines until one equals text; gives the lines read before it.
    static std::vector<std::string> readUntil(CommandClient& client, const std::string& text) {
        std::vector<std::string> lines;
        for (std::string line = client.readLine(); line != text; line = client.readLine())
            lines.push_back(line);
        return lines;
    }

    std::mutex lock_;
    BurnOptions after_;
};

// All jobs here use slot 3. Level 5 puts the slot counted from zero into numbered lines only (101
// W3), while level 6 with two writers in use puts the slot counted from one before each line (W4).
// The worker thread's HINT is expected from level 6 on; at levels 4 and 5 it does not reach the
// client.
TEST_F(JobSessionTest, NumberedAndWorkerLinesFollowTheProtocolLevel) {
    struct Case {
        int level;
        int writersInUse;
        std::vector<std::string> expected;
    } cases[] = {
        {4, 1, {"HINT owner", "101 copy done"}},
        {5, 1, {"HINT owner", "101 W3 copy done"}},
        {6, 1, {"HINT owner", "101 copy done", "HINT worker"}},
        {6, 2, {"W4 HINT owner", "W4 101 copy done", "W4 HINT worker"}},
    };
    for (const Case& c : cases) {
        jobs.onBlank = [&c](JobConnection& s, const std::vector<std::string>&) {
            holdSlot(s, 3);
            s.setWritersInUse(c.writersInUse);
            s.message("HINT", "owner");
            s.numbered(101, "copy done", 3);
            // The owner gives slot 3 back first because the worker thread takes the same slot for
            // itself.
            releaseSlot();
            std::thread worker([&] {
                holdSlot(s, 3);
                s.message("HINT", "worker");
                releaseSlot();
            });
            // Joining before the reply keeps the worker's line ahead of the final line, and the
            // worker uses s and c by reference.
            worker.join();
            // The count returns to 1 before the reply, so the expected text is a plain "done" in
            // each case. WriterAddressedLineReachesOnlyThatWritersJob replies while the count is
            // still 2 and gets "W1 OK done".
            s.setWritersInUse(1);
            s.ok("done");
        };
        SessionPair pair{context()};
        pair.greeting();
        ASSERT_EQ(pair.command("setProtocol "s + std::to_string(c.level)).finalLine, "OK ");
        Reply reply = pair.command("blank");
        EXPECT_EQ(reply.text, "done");
        EXPECT_EQ(reply.lines, c.expected) << "level " << c.level;
    }
    // This job holds no slot when it sends a numbered line. The slot number passed as an argument
    // does not replace holding one: the call fails and the session turns the failure into the ERR
    // reply.
    jobs.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        s.numbered(101, "x", 3);
    };
    SessionPair pair{context()};
    pair.greeting();
    EXPECT_EQ(pair.command("blank").finalLine, "ERR Internal error: Has no writer");
}

TEST_F(JobSessionTest, LineSentDuringAJobRunsAfterTheJobsReply) {
    jobs.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        s.message("HINT", "job started");
        // The argument is the longest wait in seconds. The check reads listWriters during this
        // wait, finds that it is no cancel, and gives false; the line is kept for later.
        bool cancelled = s.wasCancelled(5);
        releaseSlot();
        s.ok(cancelled ? "cancelled" : "job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    pair.client().sendLine("blank");
    // Reading the job's HINT first makes sure the job is running, so the next line meets the
    // cancel check and is not just the next command. The other tests wait for their first HINT for
    // the same reason.
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    pair.client().sendLine("listWriters");
    Reply job = pair.client().readReply();
    EXPECT_EQ(job.finalLine, "OK job done");
    // No labels among the job's lines: listWriters did not run in the middle of the job.
    EXPECT_TRUE(job.lines.empty());
    Reply list = pair.client().readReply();
    EXPECT_EQ(list.messages("HINT"), (std::vector<std::string>{"1 PLEXTOR PX-716A", "2 HL-DT-ST"}));
    EXPECT_EQ(list.finalLine, "OK ");
}

TEST_F(JobSessionTest, AcceptCommandsChangeTheRunningJobAndReloadTheTray) {
    jobs.onBlank = [this](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 2);
        // The tray holds a CD-RW while the client asked for CD-R, so the medium found at the end
        // shows that setAcceptMedium took over the type from the slot.
        WriterSlot::at(2).medium.setMediumType(String("CD-RW"));
        s.message("HINT", "job started");
        // One check for each of the five setAccept lines sent below.
        for (int i = 0; i < 5; i++) s.wasCancelled(5);
        keepOptions(s);
        releaseSlot();
        s.ok("job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    for (const char* line :
         {"setRejectEmptyCD", "setRejectWithoutUserID", "setWaitForEmptyCD", "setMedium CD-R"})
        ASSERT_EQ(pair.command(line).finalLine, "OK ");
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    // The key has 40 digits and 32 are kept: three times 0123456789 and then 01.
    pair.client().sendLine("setAcceptKey2 0123456789012345678901234567890123456789");
    pair.client().sendLine("setAcceptMedium");
    pair.client().sendLine("setAcceptEmptyCD");
    pair.client().sendLine("setAcceptNonEmptyCD");
    pair.client().sendLine("setAcceptWithoutUserID");
    Reply job = pair.client().readReply();
    EXPECT_EQ(job.finalLine, "OK job done");
    EXPECT_TRUE(job.lines.empty());
    // An accept command gets no reply of its own. A stray one would turn up here in place of the
    // answer to noop.
    Reply next = pair.command("noop");
    EXPECT_EQ(next.finalLine, "OK ");
    EXPECT_TRUE(next.lines.empty());

    BurnOptions o = after();
    EXPECT_EQ(o.acceptKey.str(), "01234567890123456789012345678901");
    EXPECT_EQ(o.medium.str(), "CD-RW");
    // The sum is 0 only if all three flags, set before the job, are off again.
    EXPECT_EQ(o.rejectEmpty + o.waitForEmpty + o.rejectWithoutUserID, 0);
    // One tray reload in slot 2 for each of the five accepted commands.
    EXPECT_EQ(writers.trays(), (std::vector<int>{2, 2, 2, 2, 2}));
    EXPECT_NE(
        env().log().find("Server::wasCancelled: setAcceptKey2 <01234567890123456789012345678901>"),
        std::string::npos);
}

TEST_F(JobSessionTest, CancelOfTheRunningJobIsNumberedWithItsSlot) {
    std::promise<bool> requested;
    jobs.onBlank = [&requested](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 1);
        s.message("HINT", "job started");
        bool cancelled = s.wasCancelled(5);
        requested.set_value(s.cancelRequested());
        // The slot is released before the throw, which leaves the job at once and would skip a
        // later release.
        releaseSlot();
        if (cancelled) throw Exception("stopped");
        s.ok("job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 5").finalLine, "OK ");
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    pair.client().sendLine("cancel");
    Reply job = pair.client().readReply();
    // Level 5 counts from zero, so the cancel of slot 1 is reported as W1. The text of the
    // exception then becomes the ERR reply.
    EXPECT_EQ(job.lines, (std::vector<std::string>{"300 W1 cancelled"}));
    EXPECT_EQ(job.finalLine, "ERR stopped");
    EXPECT_TRUE(requested.get_future().get());
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

// Level 6 counts writers from one: the owner's slot 0 is W1 and the worker's slot 1 is W2, so "W2
// cancel" must stop the worker and leave the owner running.
TEST_F(JobSessionTest, WriterAddressedLineReachesOnlyThatWritersJob) {
    std::atomic<bool> workerCancelled{false}, ownerCancelled{false};
    jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        s.setWritersInUse(2);
        std::atomic<bool> workerDone{false};
        std::promise<void> workerReady;
        std::thread worker([&] {
            holdSlot(s, 1);
            workerReady.set_value();
            for (int i = 0; i < 20 && !workerCancelled; i++) workerCancelled = s.wasCancelled(1);
            releaseSlot();
            workerDone = true;
        });
        // The client is told to go on only once the worker holds slot 1; otherwise "W2 cancel"
        // could arrive while no job holds that slot.
        workerReady.get_future().wait();
        s.message("HINT", "job started");
        for (int i = 0; i < 20 && !workerDone && !ownerCancelled; i++)
            ownerCancelled = s.wasCancelled(1);
        worker.join();
        // Sent with two writers in use and slot 0 still held, hence the W1 before OK.
        s.ok("done");
        s.setWritersInUse(1);
        releaseSlot();
    };
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 6").finalLine, "OK ");
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "W1 HINT job started");
    pair.client().sendLine("W2 cancel");
    Reply job = pair.client().readReply();
    EXPECT_EQ(job.lines, (std::vector<std::string>{"W2 300 cancelled"}));
    EXPECT_EQ(job.finalLine, "W1 OK done");
    EXPECT_TRUE(workerCancelled);
    EXPECT_FALSE(ownerCancelled);
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

// At level 5 "W2" is slot 2. A line for a slot that another connection's job holds is
// dropped: a client steers only its own jobs.
TEST_F(JobSessionTest, AtLevelFiveTheWriterWordCountsFromZeroAndReachesOnlyOwnJobs) {
    // A server object without a client stands in for the other connection. It takes slot 1 from
    // the test's thread, before the job starts.
    Socket none(-1);
    VedaveRez otherConnection(none, context());
    holdSlot(otherConnection, 1);
    std::atomic<bool> workerCancelled{false};
    jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        std::promise<void> workerReady;
        std::thread worker([&] {
            holdSlot(s, 2);
            workerReady.set_value();
            for (int i = 0; i < 20 && !workerCancelled; i++) workerCancelled = s.wasCancelled(1);
            releaseSlot();
        });
        workerReady.get_future().wait();
        s.message("HINT", "job started");
        bool cancelled = false;
        // Two checks for the two lines sent below. Neither may count as a cancel of the owner,
        // whose slot is 0.
        for (int i = 0; i < 2 && !cancelled; i++) cancelled = s.wasCancelled(5);
        worker.join();
        releaseSlot();
        s.ok(cancelled ? "cancelled" : "job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 5").finalLine, "OK ");
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    pair.client().sendLine("W1 cancel");
    pair.client().sendLine("W2 cancel");
    EXPECT_EQ(pair.client().readReply().finalLine, "OK job done");
    EXPECT_TRUE(workerCancelled);
    String line;
    // "W1 cancel" was dropped and not left in slot 1 for the other connection to find; the state
    // checked next shows its reservation untouched.
    EXPECT_FALSE(WriterSlot::at(1).takeForwardedLine(line)) << line.str();
    EXPECT_EQ(WriterSlot::at(1).state.load(), SlotState::kReserved);
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

TEST_F(JobSessionTest, BurnOfflineDuringAJobSilencesTheSession) {
    jobs.onBlank = [this](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        s.message("HINT", "job started");
        // The check reads setBurnOffline. From then on neither the HINT nor the job's final OK
        // goes out, so the client reads nothing more.
        s.wasCancelled(5);
        keepOptions(s);
        s.message("HINT", "not sent");
        releaseSlot();
        s.ok("job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    pair.client().sendLine("setBurnOffline");
    // Closes only the sending side, so the session sees the end of its input while rest() can
    // still collect whatever it might send.
    pair.client().shutdownWrite();
    EXPECT_EQ(pair.rest(), "");
    pair.join();
    EXPECT_EQ(after().burnOffline, BurnOffline::kOffline);
}

TEST_F(JobSessionTest, VanishedClientCancelsTheJob) {
    std::promise<bool> result;
    jobs.onBlank = [&result](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        s.message("HINT", "job started");
        // The client's end of the connection counts as a cancel, although no cancel line was sent.
        result.set_value(s.wasCancelled(5));
        releaseSlot();
    };
    SessionPair pair{context()};
    pair.greeting();
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    pair.end();
    EXPECT_TRUE(result.get_future().get());
}

TEST_F(JobSessionTest, PasswordInALineReadDuringAJobIsMaskedInTheDebugLog) {
    jobs.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        holdSlot(s, 0);
        s.message("HINT", "job started");
        s.wasCancelled(5);
        releaseSlot();
        s.ok("job done");
    };
    SessionPair pair{context()};
    pair.greeting();
    ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT job started");
    // The line is logged when the cancel check reads it and runs as a command after the job. It
    // then fails because there is no accounts file, which gives the second reply.
    pair.client().sendLine("login zed SeCrEtDuringJob");
    EXPECT_EQ(pair.client().readReply().finalLine, "OK job done");
    EXPECT_EQ(pair.client().readReply().finalLine,
              "ERR Cannot open "s + Config::the().accountsFile.str() + ".");
    pair.end();
    std::string log = env().log();
    EXPECT_NE(log.find("line = <login zed xxxx>"), std::string::npos);
    // Searches the whole log, so both the reading during the job and the later run must have
    // masked the password.
    EXPECT_EQ(log.find("SeCrEtDuringJob"), std::string::npos);
}

TEST_F(JobSessionTest, ClientThatStopsReadingEndsOnlyItsOwnSession) {
    services.timings.writeWaitMs = 300;
    Accounts(Config::the().accountsFile.str(), Config::the()).add("alice", "pw", "");
    std::string project;
    // The lines add up to 2,888,890 bytes, meant to be more than the connection buffers while
    // nobody reads, so that sending stalls and the 300 ms write wait runs out.
    for (int i = 0; i < 200000; i++) project += "add file"s + std::to_string(i) + "\n";
    writeFile(env().projectsDir + "/alice/big", project);

    SessionPair stalled{context()};
    stalled.greeting();
    ASSERT_EQ(stalled.command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(stalled.command("login alice pw").finalLine, "OK LOGIN completed");
    stalled.client().sendLine("loadProject big");

    SessionPair other{context()};
    other.greeting();
    // Served while the first session may still be stuck in its send.
    EXPECT_EQ(other.command("noop").finalLine, "OK ");
    stalled.join();  // ends by itself: nobody reads its lines
    EXPECT_EQ(stalled.exception(), "client gone (not reading)");
    EXPECT_EQ(other.command("noop").finalLine, "OK ");
}

// A job whose tool writes a medium goes on when its client leaves: its sends stop failing
// (the session goes quiet) and the cancel check does not stop it. Any other job fails at its
// next send, as before.
TEST_F(JobSessionTest, OnlyAJobThatWritesAMediumCarriesOnWhenItsClientLeaves) {
    services.timings.writeWaitMs = 300;
    struct Case {
        bool carry;
        std::string outcome;  // of the job's sends and cancel check, up to its first blank
    } cases[] = {{false, "client"}, {true, "finished"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.carry ? "carries on" : "does not carry on");
        std::promise<std::string> outcome;
        jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
            holdSlot(s, 0);
            if (c.carry) s.carryOnWithoutClient();
            s.message("HINT", "writing");
            std::string result;
            // Two ways out of the loop: a job that carries on sees the session go quiet, any other
            // gets an exception from a send.
            try {
                while (!s.isQuiet()) s.message("HINT", "Track 01: 1 of 2");
                result = s.wasCancelled(0) ? "cancelled" : "finished";
            } catch (const Exception& e) {
                result = e.getMessage().str();
            }
            releaseSlot();
            // Handed over before the last reply, since that send may itself fail once the client
            // has left.
            outcome.set_value(result);
            s.ok("cdrecord success");
        };
        SessionPair pair{context()};
        pair.greeting();
        ASSERT_EQ(pair.command("setProtocol 4").finalLine, "OK ");
        pair.client().sendLine("blank");
        EXPECT_EQ(pair.client().readLine(), "HINT writing");
        pair.end();  // the client leaves; the session ends once the job has
        const std::string result = outcome.get_future().get();
        // Compares the first word only: "client gone ..." gives "client". "finished" has no space,
        // so find() gives npos and substr() keeps the whole word.
        EXPECT_EQ(result.substr(0, result.find(' ')), c.outcome) << result;
    }
}

TEST_F(JobSessionTest, ServerWithoutClientIsNotCountedAndSendsNothing) {
    const int before = Server::openConnectionCount();
    Socket none(-1);
    VedaveRez offline(none, context());
    EXPECT_FALSE(offline.hasClient());
    EXPECT_EQ(Server::openConnectionCount(), before);
    offline.message("HINT", "dropped");
    offline.ok("dropped");
    // The offline wait sleeps on the line and wakes when the job before it leaves.
    Queue line;
    // Number 2 stands behind number 1 and is served once 1 is removed. The result is 0 whether the
    // removal comes before or during the wait.
    line.add(1);
    line.add(2);
    std::thread leaving([&line] { line.remove(1); });
    EXPECT_EQ(offline.waitForService(line, 0, 2), 0);
    leaving.join();
}

TEST_F(JobSessionTest, ReloadWaitsForTheLastSession) {
    // The reload's tool checks fail in this tree and the queues stay as they are, so the
    // reloads are counted in the log.
    auto reloads = [this] {
        const std::string log = env().log();
        size_t n = 0;
        // The search goes on one character after the last hit, so no entry is counted twice.
        for (size_t at = log.find("Config::reload() started"); at != std::string::npos;
             at = log.find("Config::reload() started", at + 1))
            n++;
        return n;
    };
    // Held by pointer so that each session can be ended on its own with reset().
    auto first = std::make_unique<SessionPair>(context());
    auto second = std::make_unique<SessionPair>(context());
    // Both greetings are read before the request, so both sessions are open when it comes.
    first->greeting();
    second->greeting();
    const size_t before = reloads();
    Server::requestReload(Config::the());
    EXPECT_EQ(reloads(), before);
    // One session is still open, so the request stays pending.
    first.reset();
    EXPECT_EQ(reloads(), before);
    // The last session to end carries out the pending reload, and its log entry must be there by
    // the time reset() returns.
    second.reset();
    EXPECT_EQ(reloads(), before + 1);
    Server::requestReload(Config::the());  // no session open: at once
    EXPECT_EQ(reloads(), before + 2);
}

}  // namespace
