// Command sessions on the real writer queues, slot table and writer table: waiting for
// a writer with rank hints and status lines, cancelling the wait, lines for another
// writer's job, loading the tray, and what the greeting and listWriters tell.
#include <sys/stat.h>

#include <condition_variable>
#include <future>

#include "protocol/ConfiguredWriters.h"
#include "scheduling/WriterQueues.h"
#include "tests/protocol/SessionTestSupport.h"

namespace {

using namespace prototest;

const char* const kCdLabel = "1 CD-R, CD-RW";
const char* const kDvdLabel = "2 CD-R, CD-RW, DVD-R, DVD-R";  // cut to 27 characters

class WriterSessionTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        Config& config = Config::the();
        Device& cd = config.writers[0];
        cd = Device();
        cd.no = 1;
        cd.writer = "0,0,0";
        cd.writerRawDevice = "/dev/sim-cdrw";
        cd.description = "CD-R, CD-RW";
        cd.speeds[Device::kCD] = 32;
        cd.speeds[Device::kCDR] = 16;
        cd.speeds[Device::kCDRW] = 4;
        Device& dvd = config.writers[1];
        dvd = Device();
        dvd.no = 2;
        dvd.writer = "0,1,0";
        dvd.writerRawDevice = "/dev/sim-dvd";
        dvd.description = "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW";
        dvd.speeds[Device::kCDR] = 24;
        dvd.speeds[Device::kCDRW] = 8;
        dvd.speeds[Device::kDVDR] = 4;
        dvd.speeds[Device::kDVDRW] = 2;
        dvd.speeds[Device::kDVDplusR] = 8;
        dvd.speeds[Device::kDVDplusRW] = 4;
        config.writersFound = 2;
        config.canReadCD = true;
        WriterQueues::rebuild(config);

        // Simulation mode: no device preparation, and cdrecord is a script that records
        // its arguments.
        calls_ = env().root + "/cdrecord-calls";
        std::filesystem::remove(calls_);
        const std::string script = env().binDir + "/cdrecord-recorder";
        writeFile(script, "#!/bin/sh\necho \"$@\" >> " + calls_ + "\n");
        chmod(script.c_str(), 0700);
        env().set("simulation", true);
        env().set("cdrecordSimulationPath", script.c_str());
    }
    void TearDown() override {
        SessionTest::TearDown();
        Config& config = Config::the();
        config.writers[0] = Device();
        config.writers[1] = Device();
        config.writersFound = 0;
        config.canReadCD = false;
        WriterQueues::rebuild(config);
    }

    // Joins the DVD writer's line, reserves a writer and gives the slot index; the
    // identifier leaves the lines again when the reservation fails.
    static int reserveDvdWriter(JobConnection& s, int32_t id) {
        std::shared_ptr<WriterQueues> queues = WriterQueues::the();
        queues->addForMedium(id, String("DVD-R"), 1);
        try {
            return s.reserveDevice(id);
        } catch (const Exception&) {
            queues->remove(id);
            throw;
        }
    }
    // Frees the slot and leaves the lines, as the end of a job does.
    static void endJob(int slot, int32_t id) {
        WriterSlot::at(slot).release();
        WriterQueues::the()->remove(id);
    }
    // Reads lines until one equals text; gives the lines read before it.
    static std::vector<std::string> readUntil(CommandClient& client, const std::string& text) {
        std::vector<std::string> lines;
        for (std::string line = client.readLine(); line != text; line = client.readLine())
            lines.push_back(line);
        return lines;
    }
    static std::vector<std::string> rankHints(const std::vector<std::string>& lines) {
        std::vector<std::string> hints;
        for (const std::string& line : lines)
            if (line.rfind("HINT rank ", 0) == 0) hints.push_back(line);
        return hints;
    }

    // The sessions of these tests work with the configured writers.
    ServiceContext context() {
        return ServiceContext{configured_,       spool,           jobs,
                              services.accounts, services.status, services.editorFailures,
                              Config::the(),     services.jnlp};
    }

    std::string calls_;
    ConfiguredWriters configured_{Config::the()};
};

// Three sessions want the one DVD writer. Each waiting client hears its place at once
// and again only when it moves forward, sees who holds the writer, and gets the writer
// when the one before it is done.
TEST_F(WriterSessionTest, SessionsWantingTheSameWriterTakeItInTurn) {
    std::mutex lock;
    std::condition_variable changed;
    int released = 0;  // jobs allowed to end, in the order they got the writer
    int served = 0;
    jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
        const int32_t id = s.singleWriterJobId();
        const int slot = reserveDvdWriter(s, id);
        const WriterSlot::View held = WriterSlot::at(slot).view();
        int turn;
        {
            std::lock_guard<std::mutex> guard(lock);
            turn = served++;
        }
        s.message("HINT", "writer reserved");
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return released > turn; });
        }
        endJob(slot, id);
        s.ok(emptyString + "writer " + slot + " for " + held.user + "@" + held.host);
    };
    auto release = [&] {
        std::lock_guard<std::mutex> guard(lock);
        released++;
        changed.notify_all();
    };

    SessionPair alice{context()}, bob{context()}, carol{context()};
    for (auto [pair, user] : {std::pair{&alice, "alice"}, {&bob, "bob"}, {&carol, "carol"}}) {
        pair->greeting();
        ASSERT_EQ(pair->command("user 1000 "s + user).finalLine, "OK ");
    }

    alice.client().sendLine("blank");
    EXPECT_EQ(readUntil(alice.client(), "HINT writer reserved"), std::vector<std::string>{});

    bob.client().sendLine("blank");
    EXPECT_EQ(bob.client().readLine(), "HINT rank 1");
    EXPECT_EQ(bob.client().readLine(), "199 1 "s + kCdLabel + " free");
    std::string held = bob.client().readLine();
    EXPECT_TRUE(like(held, "199 2 "s + kDvdLabel + " reserved by alice@unknown 00:##:##")) << held;

    carol.client().sendLine("blank");
    EXPECT_EQ(carol.client().readLine(), "HINT rank 2");

    release();
    EXPECT_EQ(alice.client().readReply().finalLine, "OK writer 1 for alice@unknown");
    std::vector<std::string> bobLines = readUntil(bob.client(), "HINT writer reserved");
    EXPECT_EQ(rankHints(bobLines), std::vector<std::string>{});
    std::vector<std::string> carolLines = readUntil(carol.client(), "HINT rank 1");
    EXPECT_EQ(rankHints(carolLines), std::vector<std::string>{});

    release();
    EXPECT_EQ(bob.client().readReply().finalLine, "OK writer 1 for bob@unknown");
    carolLines = readUntil(carol.client(), "HINT writer reserved");
    EXPECT_EQ(rankHints(carolLines), std::vector<std::string>{});
    release();
    EXPECT_EQ(carol.client().readReply().finalLine, "OK writer 1 for carol@unknown");

    EXPECT_EQ(WriterQueues::the()->idsOf(1), std::vector<int32_t>{});
    EXPECT_EQ(WriterSlot::at(1).state.load(), SlotState::kFree);
}

// The status line of the first writer while a client waits for the second, for the
// states of its slot. The client then cancels the wait.
TEST_F(WriterSessionTest, StatusLinesShowEachSlotStateAndCancelEndsTheWait) {
    struct Case {
        SlotState state;
        int secondPercent;
        time_t deadlineFromNow;
        bool showUsers;
        const char* status;  // pattern, "#" for a digit
    } cases[] = {
        {SlotState::kFree, 0, 0, true, "free"},
        {SlotState::kReserved, 0, 3665, true, "reserved by alice@10.0.0.9 01:01:0#"},
        {SlotState::kReserved, 0, 3665, false, "reserved 01:01:0#"},
        {SlotState::kReserved, 0, -30, false, "reserved 00:00:00"},
        {SlotState::kBlanking, 12, 0, true, "blanking 12%"},
        {SlotState::kWriting, 37, 0, true, "writing 37%"},
        {SlotState::kVerifying, 100, 0, true, "verifying 100%"},
        {SlotState::kReading, 3, 0, true, "reading 3%"},
        {static_cast<SlotState>(9), 5, 0, true, " 5%"},
    };
    const int32_t blocker = 1;  // a job that stands first in the DVD writer's line
    WriterQueues::the()->addForMedium(blocker, String("DVD-R"), 1);
    jobs.onBlank = [](JobConnection& s, const std::vector<std::string>&) {
        const int32_t id = s.singleWriterJobId();
        endJob(reserveDvdWriter(s, id), id);
        s.ok("reserved");
    };
    Socket none(-1);
    VedaveRez otherConnection(none, context());
    for (const Case& c : cases) {
        WriterSlot& slot = WriterSlot::at(0);
        slot.release();
        if (c.state != SlotState::kFree) {
            slot.reserve(static_cast<const QueueClient*>(&otherConnection), String("10.0.0.9"),
                         String("alice"), time(nullptr) + c.deadlineFromNow);
            slot.state = c.state;
            slot.secondPercent = c.secondPercent;
        }
        env().set("showUsers", c.showUsers);

        SessionPair pair{context()};
        pair.greeting();
        pair.client().sendLine("blank");
        EXPECT_EQ(pair.client().readLine(), "HINT rank 1");
        std::string first = pair.client().readLine();
        EXPECT_TRUE(like(first, "199 1 "s + kCdLabel + " " + c.status)) << first;
        EXPECT_EQ(pair.client().readLine(), "199 2 "s + kDvdLabel + " free");
        pair.client().sendLine("cancel");
        Reply reply = pair.client().readReply();
        EXPECT_EQ(reply.finalLine, "ERR waiting for writer cancelled");
        ASSERT_FALSE(reply.lines.empty());
        EXPECT_EQ(reply.lines.back(), "300 cancelled");
        EXPECT_EQ(rankHints(reply.lines), std::vector<std::string>{});
        Reply next = pair.command("noop");  // "cancel" had no reply of its own
        EXPECT_EQ(next.finalLine, "OK ");
        EXPECT_TRUE(next.lines.empty());
        EXPECT_EQ(WriterQueues::the()->idsOf(1), std::vector<int32_t>{blocker});
    }
    EXPECT_EQ(WriterSlot::at(1).state.load(), SlotState::kFree);
    WriterQueues::the()->remove(blocker);
}

// A parallel job holds both writers: the connection's thread the CD writer, a worker
// the DVD writer. "W2 cancel" from the client reaches the worker's job only, through
// the worker's slot.
TEST_F(WriterSessionTest, WriterAddressedLineReachesTheJobOnThatWriter) {
    std::atomic<bool> workerCancelled{false}, ownerCancelled{false};
    std::atomic<int> ownerSlot{-1}, workerSlot{-1};
    jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
        std::shared_ptr<WriterQueues> queues = WriterQueues::the();
        const int32_t own = s.burnJobId(0), other = s.burnJobId(1);
        queues->addForWriter(own, String(kCdLabel));
        queues->addForWriter(other, String(kDvdLabel));
        ownerSlot = s.reserveDevice(own);
        std::promise<void> reserved;
        std::thread worker([&] {
            try {
                workerSlot = s.reserveDevice(other);
            } catch (const Exception&) {
            }
            reserved.set_value();
            for (int i = 0; i < 20 && !workerCancelled && workerSlot >= 0; i++)
                workerCancelled = s.wasCancelled(1);
            if (workerSlot >= 0) endJob(workerSlot, other);
        });
        reserved.get_future().wait();
        s.setWritersInUse(2);
        s.message("HINT", "job started");
        for (int i = 0; i < 20 && !workerCancelled && !ownerCancelled; i++)
            ownerCancelled = s.wasCancelled(1);
        worker.join();
        s.ok("done");
        s.setWritersInUse(1);
        endJob(ownerSlot, own);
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
    EXPECT_EQ(ownerSlot, 0);
    EXPECT_EQ(workerSlot, 1);
    EXPECT_TRUE(workerCancelled);
    EXPECT_FALSE(ownerCancelled);
    EXPECT_EQ(pair.command("noop").finalLine, "OK ");
}

// An accept command during the wait for a medium takes the medium type of the job's
// slot and loads the tray of the job's writer with cdrecord.
TEST_F(WriterSessionTest, AcceptMediumLoadsTheTrayOfTheJobsWriter) {
    std::promise<BurnOptions> after;
    jobs.onBlank = [&](JobConnection& s, const std::vector<std::string>&) {
        const int32_t id = s.singleWriterJobId();
        const int slot = reserveDvdWriter(s, id);
        WriterSlot::at(slot).medium.setMediumType(String("DVD+RW"));
        s.message("HINT", "writer reserved");
        s.wasCancelled(5);
        after.set_value(s.optionsSnapshot());
        endJob(slot, id);
        s.ok("done");
    };
    SessionPair pair{context()};
    pair.greeting();
    pair.client().sendLine("blank");
    EXPECT_EQ(pair.client().readLine(), "HINT writer reserved");
    pair.client().sendLine("setAcceptMedium");
    Reply job = pair.client().readReply();
    EXPECT_EQ(job.finalLine, "OK done");
    EXPECT_TRUE(job.lines.empty());
    EXPECT_EQ(after.get_future().get().medium.str(), "DVD+RW");
    EXPECT_EQ(readFile(calls_), "dev=0,1,0 -load\n");
}

TEST_F(WriterSessionTest, GreetingAndListWritersDescribeTheConfiguredWriters) {
    env().set("copySupport", true);
    env().set("DVDSupport", true);
    SessionPair pair{context()};
    Reply greeting = pair.greeting();
    std::vector<std::string> hints = greeting.messages("HINT");
    EXPECT_NE(std::find(hints.begin(), hints.end(), "copySupport"), hints.end());
    EXPECT_NE(std::find(hints.begin(), hints.end(), "media DVD-R, DVD-RW, DVD+R, DVD+RW"),
              hints.end());
    EXPECT_NE(env().log().find("getSupportedMedia(): <DVD-R, DVD-RW, DVD+R, DVD+RW>"),
              std::string::npos);

    Reply list = pair.command("listWriters");
    EXPECT_EQ(list.finalLine, "OK ");
    EXPECT_EQ(list.messages("HINT"), (std::vector<std::string>{kCdLabel, kDvdLabel}));

    EXPECT_EQ(pair.command("setMedium DVD+RW").finalLine, "OK ");
    EXPECT_EQ(pair.command("setMedium DVD+R_DL").finalLine, "ERR No DVD+R_DL writer available!");
}

}  // namespace
