// The spool store: identifiers, sessions on disk and their accounting, the waiting line
// for open sessions, the space keeper, full disks, the pause while a writer burns and
// the start-up scan.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "SpoolTestSupport.h"

using namespace spooltest;

namespace {

// Inside a part '-' and '/' become '_', so the one '-' left separates owner from name. An id has
// at most 64 characters: a long owner is cut to 63 so that the separator still fits and leaves no
// room for the name, while "bob-" leaves 60 characters for it.
TEST(SessionIdTest, PartsAreJoinedCleanedAndCut) {
    struct Case {
        std::string owner, name, id;
    } cases[] = {
        {"a/b", "x-y", "a_b-x_y"},
        {"alice", "", "alice-"},
        {std::string(100, 'o'), "disc", std::string(63, 'o') + "-"},
        {"bob", std::string(100, 'n'), "bob-" + std::string(60, 'n')},
        {":guest", "0007", ":guest-0007"},
    };
    for (const Case& c : cases) {
        String id = Store::makeSessionID(String(c.owner), String(c.name));
        EXPECT_EQ(id.str(), c.id) << c.owner << " / " << c.name;
        EXPECT_LE(id.length(), 64);
    }
}

TEST(ReadOnlyDriveTest, ReadsButWritesNothing) {
    // This row and the next differ only in their second and third bytes, so non-zero values there
    // are what turn the answer to false. The last two rows, whose first three bytes are zero, do
    // not count as read-only either.
    EXPECT_TRUE(isReadOnlyDrive({48, 0, 0, 16, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(isReadOnlyDrive({48, 8, 4, 16, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(isReadOnlyDrive({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(isReadOnlyDrive({0, 0, 0, 144, 0, 0, 0, 0, 0, 2}));
}

using StoreTest = SpoolTest;

TEST_F(StoreTest, UploadsLandInTheFirstDataTrackAndTheInfoFileCountsThem) {
    auto store = makeStore();
    {
        // The block closes the session before the checks below, because the counters reach the
        // info file only at closing.
        auto session = open(*store, "disc");
        EXPECT_EQ(fs::directory_iterator(sessionDir("disc"))->path().filename(), "VIZurarod.info");
        // While the session is open its info file exists but is empty. That is how the start-up
        // scan meets a session that was never closed.
        EXPECT_EQ(info("disc"), "");
        upload(*session, "a.txt", "alpha");
        upload(*session, "dir/b.txt", "beta");
        EXPECT_EQ(store->openSessions(), 1);
    }
    EXPECT_EQ(readText(sessionDir("disc") + "/track001/a.txt"), "alpha");
    EXPECT_EQ(readText(sessionDir("disc") + "/track001/dir/b.txt"), "beta");
    // Each file is rounded up to whole kilobytes by itself: 5 bytes and 4 bytes count as 1 KB
    // each, so 2 in all.
    EXPECT_EQ(info("disc"), "sizeInKBytes=2\nfiles=2\ntracks=1\n");
    EXPECT_EQ(store->openSessions(), 0);
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 2);

    SessionInfo got = store->getSessionInfo(String("alice"), String("disc"));
    EXPECT_EQ(got.files, 2);
    EXPECT_EQ(got.tracks, 1);
    EXPECT_EQ(got.sizeInKBytes, 2);
    // A session that does not exist gives zero counters and no error, unlike a directory that is
    // there but holds no readable info file.
    SessionInfo none = store->getSessionInfo(String("alice"), String("nothing"));
    EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);
}

// Opening alone creates no counted track; tracks stays 0 until something is stored.
TEST_F(StoreTest, AnEmptySessionClosesWithZeroCounters) {
    auto store = makeStore();
    open(*store, "empty").reset();
    EXPECT_EQ(info("empty"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST_F(StoreTest, ReopeningContinuesAndNewSessionStartsAfresh) {
    auto store = makeStore();
    {
        auto session = open(*store, "disc");
        upload(*session, "a.txt", "alpha");
        upload(*session, "dir/b.txt", "beta");
    }
    // Puts the directory far into the past, so that the later check can tell that reopening has
    // renewed its time.
    setMtime(sessionDir("disc"), 1000);
    {
        auto session = open(*store, "disc", false);
        EXPECT_EQ(session->files(), 2);
        EXPECT_EQ(session->tracks(), 1);
        upload(*session, "c.txt", "gamma");
    }
    struct stat st {};
    ASSERT_EQ(stat(sessionDir("disc").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1000) << "reopening makes the session the most recently used";
    // Uploads after a reopening go into a new track and leave the earlier ones as they were.
    EXPECT_EQ(readText(sessionDir("disc") + "/track002/c.txt"), "gamma");
    EXPECT_EQ(info("disc"), "sizeInKBytes=3\nfiles=3\ntracks=2\n");
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 3);

    { auto session = open(*store, "disc", true); }
    // A fresh session under an existing name drops the old content. The session count stays 1 and
    // the old 3 KB leave the total.
    EXPECT_FALSE(fs::exists(sessionDir("disc") + "/track001"));
    EXPECT_EQ(info("disc"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    EXPECT_EQ(store->sessionsTotal(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

// A crash between making a session's directory and its info file leaves the directory
// empty; the name still opens a session, for a fresh one and a reopened one alike.
TEST_F(StoreTest, AnEmptyDirectoryUnderTheNameOpensAsTheSession) {
    auto store = makeStore();
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh);
        fs::create_directories(sessionDir("cut"));
        {
            auto session = open(*store, "cut", fresh);
            upload(*session, "a.txt", "alpha");
        }
        EXPECT_EQ(readText(sessionDir("cut") + "/track001/a.txt"), "alpha");
        EXPECT_EQ(info("cut"), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
        // Without this removal the second round would reopen the session of the first one, and
        // a.txt would land in track002 instead of track001.
        store->remove(String("alice-cut"));
    }
}

TEST_F(StoreTest, SessionErrorsOfTheStore) {
    auto store = makeStore();
    // A directory that has content but no info file is not taken for a session. It can be neither
    // opened nor counted, and it must survive everything this test does.
    fs::create_directories(sessionDir("squatter"));
    writeText(sessionDir("squatter") + "/data", "not a session");
    EXPECT_EQ(errorOf([&] { open(*store, "squatter"); }), "Cannot get session directory.");
    EXPECT_EQ(errorOf([&] { store->getSessionInfo(String("alice"), String("squatter")); }),
              "internal error: Cannot read sessionInfo.");

    // The holder uses connection 1 and the rival connection 2, so the refusal comes from the
    // session ID being in use. Two of the three places are still free.
    auto held = open(*store, "held", true, 1);
    EXPECT_EQ(errorOf([&] { open(*store, "held", false, 2); }),
              "The session ID is already active.");
    EXPECT_EQ(errorOf([&] { store->remove(held->id()); }), "Cannot remove an active session.");
    EXPECT_EQ(store->waitingLine().size(), 1) << "failed requests leave the line";
    held.reset();
    // The id is built again from its parts because the session object that carried it is gone.
    // Removal works only after closing, as the refused attempt above shows.
    store->remove(Store::makeSessionID(String("alice"), String("held")));
    EXPECT_FALSE(fs::exists(sessionDir("held")));
    EXPECT_TRUE(fs::exists(sessionDir("squatter") + "/data")) << "not a session: left alone";
    EXPECT_EQ(store->sessionsTotal(), 0);
}

TEST_F(StoreTest, RemovingAMissingSessionLowersTheSizeByOneMegabyte) {
    {
        auto store = makeStore();
        auto session = open(*store, "big");
        upload(*session, "f", std::string(1500 * 1024, 'x'));
    }
    // The first store and its session are gone, so this one learns the 1500 KB from the disk.
    auto store = makeStore();
    EXPECT_EQ(store->sizeInKBytes(), 1500);
    store->remove(String("alice-nothing"));
    // 1500 - 1024 = 476. The second removal finds less than 1024 left and changes nothing, so the
    // total cannot fall below zero this way.
    EXPECT_EQ(store->sizeInKBytes(), 476);
    store->remove(String("alice-nothing"));
    EXPECT_EQ(store->sizeInKBytes(), 476) << "below 1024 nothing is taken";
}

TEST_F(StoreTest, ListSessionsGivesTheNamesOfOneOwner) {
    auto store = makeStore();
    for (const char* name : {"one", "two", "three"}) open(*store, name).reset();
    {
        WaitingClient other(9);
        // A session of another owner, which must not show up in the list for alice.
        store->createSession(other, String("bob"), String("mine"), true).reset();
    }
    std::vector<String> names = store->listSessions(String("alice"), 100);
    std::vector<std::string> got;
    for (const String& n : names) got.push_back(n.str());
    // The order of the list is not part of the contract, so the names are sorted before they are
    // compared. They come back without the owner part.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "two"}));
    EXPECT_EQ(store->listSessions(String("alice"), 2).size(), 2u);
    EXPECT_EQ(store->listSessions(String("bob"), 100).size(), 1u);
}

// The start-up reservation for image files on the spool file system.
TEST_F(StoreTest, ImageFilesOnTheSpoolFileSystemAreReserved) {
    config.imageOnTheFly = false;
    std::string image = spool + "/cdimage0.iso";
    writeText(image, "old image");
    {
        auto store = makeStore({{String(image), false}});
        // One image file takes 800 MB, the same as maxMBytesPerSession, from the 4000 MB of the
        // spool directory: 3200 MB remain for sessions.
        EXPECT_EQ(store->maxSizeInKBytes(), 3200 * 1024);
        EXPECT_EQ(fs::file_size(image), 0u) << "the image file is created empty";
        EXPECT_EQ(store->sessionsTotal(), 0) << "an image file is not a session";
    }
    EXPECT_EQ(makeStore({{String(image), true}})->maxSizeInKBytes(), 4000 * 1024)
        << "a read-only drive reserves nothing";
    // With images made on the fly no image file is needed, so the same writable drive now reserves
    // nothing.
    config.imageOnTheFly = true;
    EXPECT_EQ(makeStore({{String(image), false}})->maxSizeInKBytes(), 4000 * 1024);

    // The reservation has to be on again here, because only then does the store create the image
    // file and notice the missing directory.
    config.imageOnTheFly = false;
    EXPECT_EQ(errorOf([&] {
                  makeStore({{String(root + "/missing/cdimage0.iso"), false}});
              }),
              "can't create imageFile");
    // Switched off again so that the missing spool directory is the only error that can be
    // reported.
    config.imageOnTheFly = true;
    config.requireItem("spoolDir").setActive(String(root + "/missing"));
    EXPECT_EQ(errorOf([&] { makeStore(); }), "spoolDir does not exist");
}

// ---------------------------------------------------------------------------------------
// The waiting line

// Collects the hints of one waiting connection and whether it got its session.
struct Waiter {
    explicit Waiter(int connection)
        : client(connection, [this](const String& hint) {
              // The test thread reads hints while the waiting thread is still at work, so each
              // access goes through the lock.
              std::lock_guard<std::mutex> guard(lock);
              hints.push_back(hint.str());
              changed.notify_all();
          }) {}

    // The store and the name are used from the new thread and must stay alive until it ends.
    // Declaring the Waiter after the store takes care of that, since ~Waiter() joins the thread.
    void start(Store& store, const char* name) {
        thread = std::thread([this, &store, name] {
            try {
                // Blocks until the session's turn comes, and therefore runs without the lock. The
                // hint callback takes that lock, so holding it here would stop the first hint from
                // ever being recorded.
                auto s =
                    asSession(store.createSession(client, String("alice"), String(name), true));
                std::lock_guard<std::mutex> guard(lock);
                session = std::move(s);
            } catch (const Exception& e) {
                std::lock_guard<std::mutex> guard(lock);
                error = e.getMessage().str();
            }
            std::lock_guard<std::mutex> guard(lock);
            // Set last, once session or error is in place, so whoever sees done can rely on the
            // outcome. The guards above end with their blocks; otherwise this second locking of
            // the same mutex would hang.
            done = true;
            changed.notify_all();
        });
    }
    // Waits (bounded, so a fault fails instead of hanging) until pred holds.
    template <class P>
    bool waitFor(P pred) {
        // pred runs with the lock held. It reads the members directly and must not call hintList()
        // or isDone(), which would lock the mutex a second time.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return pred(); });
    }
    bool hasHints(size_t n) {
        return waitFor([&] { return hints.size() >= n; });
    }
    bool finished() {
        return waitFor([&] { return done; });
    }
    std::vector<std::string> hintList() {
        std::lock_guard<std::mutex> guard(lock);
        return hints;
    }
    bool isDone() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
    ~Waiter() {
        // A thread still waiting for its turn would make join() wait for ever, so the wait is
        // cancelled first. This also happens when an ASSERT leaves the test early.
        client.cancel();
        if (thread.joinable()) thread.join();
    }

    WaitingClient client;
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> hints;
    std::unique_ptr<Session> session;
    std::string error;
    bool done = false;
};

TEST_F(StoreTest, FurtherConnectionsWaitInLineAndHearTheirRank) {
    // Two places, both taken by the sessions below, so the third and fourth connections have to
    // wait.
    setInt("maxOpenSessions", 2);
    auto store = makeStore();
    auto first = open(*store, "first", true, 1);
    auto second = open(*store, "second", true, 2);

    Waiter third(3);
    third.start(*store, "third");
    // The fourth may start only once the third has been told its rank. Otherwise either of them
    // could be first in line and the ranks below would vary from run to run.
    ASSERT_TRUE(third.hasHints(1));
    Waiter fourth(4);
    fourth.start(*store, "fourth");
    ASSERT_TRUE(fourth.hasHints(1));
    // Ranks count from the first connection that has no place: with two sessions open the third in
    // line hears 1 and the fourth 2.
    EXPECT_EQ(third.hintList(), std::vector<std::string>{"rank 1"});
    EXPECT_EQ(fourth.hintList(), std::vector<std::string>{"rank 2"});
    EXPECT_FALSE(third.isDone());
    EXPECT_EQ(store->openSessions(), 2);

    // One closed session lets exactly one waiter in. The third gets its session, and the fourth
    // moves up from rank 2 to rank 1.
    first.reset();
    ASSERT_TRUE(third.finished());
    ASSERT_TRUE(fourth.hasHints(2));
    EXPECT_EQ(fourth.hintList(), (std::vector<std::string>{"rank 2", "rank 1"}));
    EXPECT_TRUE(third.error.empty()) << third.error;
    ASSERT_NE(third.session, nullptr);
    EXPECT_FALSE(fourth.isDone());
    EXPECT_EQ(store->openSessions(), 2);

    second.reset();
    ASSERT_TRUE(fourth.finished());
    ASSERT_NE(fourth.session, nullptr);
    EXPECT_EQ(third.hintList().size(), 1u) << "no repeated hint while the rank stays";
    EXPECT_EQ(store->openSessions(), 2);
    // Holders of open sessions keep their place in the line too, so both must be closed before its
    // size can be 0.
    third.session.reset();
    fourth.session.reset();
    EXPECT_EQ(store->waitingLine().size(), 0);
}

TEST_F(StoreTest, CancellingTheWaitLeavesTheLine) {
    setInt("maxOpenSessions", 1);
    auto store = makeStore();
    auto held = open(*store, "held", true, 1);
    Waiter waiter(2);
    waiter.start(*store, "later");
    ASSERT_TRUE(waiter.hasHints(1));
    waiter.client.cancel();
    ASSERT_TRUE(waiter.finished());
    EXPECT_EQ(waiter.error, "Waiting for session cancelled.");
    // Only the holder of the open session is left in the line.
    EXPECT_EQ(store->waitingLine().size(), 1);
    // A request that never got its turn leaves no trace on disk.
    EXPECT_FALSE(fs::exists(sessionDir("later")));
}

TEST(WaitingLineTest, FullLineAndRanks) {
    WaitingLine line;
    // The connection numbers equal their positions, which makes the ranks below easy to follow.
    for (int i = 0; i < WaitingLine::kCapacity; i++) line.add(i);
    EXPECT_EQ(errorOf([&] { line.add(5000); }), "too many users at the same time");
    EXPECT_EQ(line.getRank(0), 0);
    EXPECT_EQ(line.getRank(999), 999);
    // The refused connection was not added. Its later removal is a no-op, so only the removal of 0
    // shortens the line, from 1000 to 999.
    EXPECT_EQ(line.getRank(5000), WaitingLine::kAbsent);
    line.remove(0);
    EXPECT_EQ(line.getRank(999), 998);
    line.remove(5000);
    EXPECT_EQ(line.size(), 999);
}

// ---------------------------------------------------------------------------------------
// Space

TEST_F(StoreTest, TheSpaceKeeperRemovesTheOldestClosedSessionsOnly) {
    config.maxMBytesInSpoolDir = 1;  // 1024 KB for all sessions
    auto store = makeStore();
    for (const char* name : {"old1", "old2"}) {
        auto s = open(*store, name);
        upload(*s, "f", std::string(300 * 1024, 'o'));
    }
    // Set after the uploads, which themselves change the directories. This makes old1 the first
    // candidate and old2 the second.
    setMtime(sessionDir("old1"), 1000);
    setMtime(sessionDir("old2"), 2000);
    auto held = open(*store, "held", true, 7);
    upload(*held, "f", std::string(100 * 1024, 'h'));
    // By its time this would be the very first to go. Only the fact that it is open protects it.
    setMtime(sessionDir("held"), 10);
    auto writer = open(*store, "writer", true, 8);
    // 300 + 300 + 100 = 700; the empty session of the writer adds nothing.
    EXPECT_EQ(store->sizeInKBytes(), 700);

    // 700 + 400 = 1100 exceeds 1024. Dropping old1 gives 800, which is enough, so old2 has to
    // stay.
    upload(*writer, "1", std::string(400 * 1024, 'w'));
    EXPECT_FALSE(fs::exists(sessionDir("old1")));
    EXPECT_TRUE(fs::exists(sessionDir("old2")));
    EXPECT_EQ(store->sizeInKBytes(), 800);

    // 800 + 300 = 1100 is too much again, and dropping old2 brings the total back to 800.
    upload(*writer, "2", std::string(300 * 1024, 'w'));
    EXPECT_FALSE(fs::exists(sessionDir("old2")));
    EXPECT_EQ(store->sizeInKBytes(), 800);
    EXPECT_EQ(store->sessionsTotal(), 2);

    // 800 + 400 = 1200, and both remaining sessions are open, so there is nothing left to remove.
    EXPECT_EQ(errorOf([&] { upload(*writer, "3", std::string(400 * 1024, 'w')); }),
              "out of disk space");
    EXPECT_TRUE(fs::exists(sessionDir("held") + "/track001/f")) << "open sessions stay";
    EXPECT_TRUE(fs::exists(sessionDir("writer") + "/track001/1"));

    // Once the user gives up that session there is room again.
    String writerId = writer->id();
    // The session must be closed before it can be removed, and its id had to be copied first
    // because it goes with the object.
    writer.reset();
    store->remove(writerId);
    upload(*held, "small", "still serving");
    EXPECT_EQ(readText(sessionDir("held") + "/track001/small"), "still serving");
    // The 100 KB of held and 1 KB for the small file. The refused third upload has left no charge
    // behind.
    EXPECT_EQ(store->sizeInKBytes(), 101);
}

// An upload that cannot fit even once every closed session is gone is refused before any
// of them is removed; one that can fit removes the least recently used ones as before.
TEST_F(StoreTest, AnUploadThatCannotFitRemovesNothing) {
    config.maxMBytesInSpoolDir = 1;  // 1024 KB for all sessions
    auto store = makeStore();
    {
        auto other = open(*store, "other");
        upload(*other, "f", std::string(300 * 1024, 'o'));
    }
    auto mine = open(*store, "mine", true, 2);
    upload(*mine, "f", std::string(500 * 1024, 'm'));
    ASSERT_EQ(store->sizeInKBytes(), 800);

    using Op = std::function<void(Session&, InputStream&, int64_t)>;
    struct Case {
        const char* what;
        Op op;
        // Whether the operation takes its bytes from the stream. One that does must consume them
        // even when it is refused.
        bool readsStream;
    } ops[] = {
        {"putFile",
         [](Session& s, InputStream& in, int64_t n) { s.putFile(in, String("g"), n, 0644, 0); },
         true},
        {"putFileContinue",
         [](Session& s, InputStream& in, int64_t n) {
             s.putFileStart(String("c"));
             s.putFileContinue(in, n);
             s.putFileEnd(-1, 0);
         },
         true},
        {"putTrackData",
         [](Session& s, InputStream& in, int64_t n) {
             s.newTrack(String("iso"), true);
             s.putTrackData(in, n);
         },
         true},
        {"putDummy",
         [](Session& s, InputStream&, int64_t n) {
             s.putDummy(String("///... dummy"), String("d"), n, 0644, 0);
         },
         false},
    };
    // The total now is 800 KB, of which 300 belong to the closed session, so at best 500 + 525 =
    // 1025 KB would be used.
    const int64_t tooMuch = 525 * 1024;  // 500 + 525 > 1024 with "other" gone
    for (const Case& c : ops) {
        // The marker stands for the client's next command. After a refused upload the stream must
        // be exactly there, or data would be read as commands.
        const std::string sent = std::string(static_cast<size_t>(tooMuch), 'x') + "NEXT";
        DataStream data(inputs, sent);
        EXPECT_EQ(errorOf([&] { c.op(*mine, data.in(), tooMuch); }), "out of disk space") << c.what;
        EXPECT_TRUE(data.rest() == (c.readsStream ? "NEXT" : sent)) << c.what;
        EXPECT_TRUE(fs::exists(sessionDir("other"))) << c.what;
        // Unchanged after every refusal, so each operation in the table starts from the same
        // state.
        EXPECT_EQ(store->sizeInKBytes(), 800) << c.what;
    }

    // One kilobyte less: 500 + 524 = 1024 just fits, but only with the 300 KB of the closed
    // session gone.
    upload(*mine, "fits", std::string(524 * 1024, 'y'));
    EXPECT_FALSE(fs::exists(sessionDir("other"))) << "removed to make room";
    EXPECT_EQ(store->sizeInKBytes(), 1024);
}

// A chunk of an upload, whose total nobody knows, removes no closed session of another user:
// the next chunk could be refused all the same. Closed sessions of its own owner still make
// room, a connection without login (whose owner part anyone can claim) removes none, and an
// upload of announced size may still remove any once its whole size fits.
TEST_F(StoreTest, ChunksRemoveOnlyClosedSessionsOfTheirOwnOwner) {
    config.maxMBytesInSpoolDir = 1;  // 1024 KB for all sessions
    auto store = makeStore();
    // The fixture's open() always uses alice; this test needs other owners as well.
    auto openAs = [&](const char* owner, const char* name, int connection) {
        WaitingClient client(connection);
        return asSession(store->createSession(client, String(owner), String(name), true));
    };
    const std::string bobs = spool + "/bob-kept";
    // The session is a temporary and closes at the end of this statement, which makes it a closed
    // session of another owner.
    openAs("bob", "kept", 3)
        ->putFile(DataStream(inputs, std::string(300 * 1024, 'b')).in(), String("f"), 300 * 1024,
                  0644, 0);
    upload(*open(*store, "old"), "f", std::string(300 * 1024, 'o'));
    setMtime(bobs, 1000);  // the least recently used
    setMtime(sessionDir("old"), 2000);
    auto mine = open(*store, "mine", true, 2);
    upload(*mine, "f", std::string(300 * 1024, 'm'));
    ASSERT_EQ(store->sizeInKBytes(), 900);

    auto chunk = [&](Session& session, int64_t kb) {
        DataStream data(inputs, std::string(static_cast<size_t>(kb * 1024), 'c') + "NEXT");
        // Gives an empty string when the chunk was accepted. In both cases the announced bytes
        // must be consumed, which the marker after them shows.
        std::string error = errorOf([&] { session.putFileContinue(data.in(), kb * 1024); });
        EXPECT_EQ(data.rest(), "NEXT");
        return error;
    };
    mine->putFileStart(String("chunked"));
    // 900 + 200 = 1100 is over the limit. Without alice's old session it is 600 + 200 = 800,
    // although the session of bob has the older time.
    EXPECT_EQ(chunk(*mine, 200), "");
    EXPECT_FALSE(fs::exists(sessionDir("old"))) << "the owner's own closed session made room";
    EXPECT_TRUE(fs::exists(bobs)) << "though another user's was older";
    // 800 + 600 = 1400, and alice has no closed session left. The refusal also discards the 200 KB
    // already accepted for this file, which leaves 300 for bob and 300 for mine.
    EXPECT_EQ(chunk(*mine, 600), "out of disk space");
    EXPECT_TRUE(fs::exists(bobs)) << "another user's session is never removed for a chunk";
    EXPECT_FALSE(fs::exists(sessionDir("mine") + "/track001/chunked"));
    EXPECT_EQ(store->sizeInKBytes(), 600) << "the refused upload gave its space back";

    auto anonymous = openAs(":guest", "0004", 4);
    anonymous->putFileStart(String("chunked"));
    // 600 + 500 = 1100 would fit if bob's 300 KB were removed. The refusal shows that they are not
    // available to this connection.
    EXPECT_EQ(chunk(*anonymous, 500), "out of disk space");
    EXPECT_TRUE(fs::exists(bobs));

    // 600 + 700 = 1300. The whole size is known, and without bob's 300 KB it comes to 1000, so his
    // session may go.
    upload(*mine, "announced", std::string(700 * 1024, 'a'));
    EXPECT_FALSE(fs::exists(bobs)) << "an upload of announced size that fits removes any";
    EXPECT_EQ(store->sizeInKBytes(), 1000);
}

TEST_F(StoreTest, SessionSizeLimit) {
    config.maxMBytesPerSession = 1;
    auto store = makeStore();
    auto session = open(*store, "limited");
    upload(*session, "one", "x");
    // The limit works on sizes rounded up per file: 1 byte counts as 1024, and the 1025 bytes
    // below count as 2048, which gives 3072 together.
    EXPECT_EQ(session->sizeInBytes(), 1024);
    upload(*session, "two", std::string(1025, 'y'));
    EXPECT_EQ(session->sizeInBytes(), 3072);
    upload(*session, "fill", std::string(1024 * 1024 - 3072, 'z'));
    EXPECT_EQ(session->sizeInBytes(), 1024 * 1024) << "exactly the limit fits";

    // The refused block is not written, the refused upload leaves no file, and its bytes
    // are consumed all the same.
    DataStream data(inputs, "q" + std::string("NEXT COMMAND"));
    EXPECT_EQ(errorOf([&] { session->putFile(data.in(), String("over"), 1, 0644, 0); }),
              "session too big");
    EXPECT_FALSE(fs::exists(sessionDir("limited") + "/track001/over"));
    EXPECT_EQ(session->files(), 3);
    EXPECT_EQ(data.rest(), "NEXT COMMAND");
    EXPECT_EQ(session->sizeInBytes(), 1024 * 1024);
    EXPECT_EQ(store->sizeInKBytes(), 1024);
}

// Write errors end the upload with their message; none of them loops.
TEST_F(StoreTest, WriteErrorsHaveTheirMessages) {
    auto store = makeStore();
    {
        auto closed = open(*store, "closed");
        upload(*closed, "f", "data");
    }
    // Relies on descriptor 9999 not being open in the test process.
    EXPECT_EQ(errorOf([&] { store->write("abc", 3, 9999); }), "bad file descriptor");

    // Each write to /dev/full fails for lack of space, so removing the closed session cannot help
    // and the error still has to come out in the end.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(errorOf([&] { store->write("abc", 3, full); }), "out of disk space");
    close(full);
    EXPECT_FALSE(fs::exists(sessionDir("closed"))) << "a full device first costs closed sessions";

    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards without
    // privileges.
    small.rlim_cur = 4096;
    // Exceeding the limit sends SIGXFSZ, which by default ends the process. Ignored, it lets
    // write() fail with an error that the store can report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string path = root + "/big";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string block(8192, 'b');
    std::string message = errorOf([&] { store->write(block.data(), block.size(), fd); });
    // Limit and signal handling apply to the whole process, so both are put back before the
    // message is checked and before anything else writes a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    close(fd);
    EXPECT_EQ(message, "file to big");
}

// A real file system that fills up: the upload ends with "out of disk space" once the
// closed sessions are gone, and the service goes on.
TEST_F(StoreTest, AFullFileSystemEndsTheUploadAfterRemovingClosedSessions) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
    // Stands before the store, so it runs after the store and the sessions are gone, and also when
    // an assertion ends the test early. MNT_DETACH takes the mount away even if a file on it is
    // still open.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{spool};

    auto store = makeStore();
    {
        auto old = open(*store, "old");
        upload(*old, "f", std::string(300 * 1024, 'o'));
    }
    auto session = open(*store, "current", true, 2);
    // The configured limit of 4000 MB does not come into play here; the 1 MB of the file system
    // does. Even an empty one could not take 2 MB.
    EXPECT_EQ(errorOf([&] { upload(*session, "huge", std::string(2 * 1024 * 1024, 'h')); }),
              "out of disk space");
    EXPECT_TRUE(fs::exists(sessionDir("old"))) << "removing it would not have made room";
    // 300 KB and 900 KB together exceed 1 MB, while the 900 KB alone fit.
    upload(*session, "room", std::string(900 * 1024, 'r'));
    EXPECT_FALSE(fs::exists(sessionDir("old"))) << "removed to make room";
    EXPECT_TRUE(fs::exists(sessionDir("current")));

    session->remove(String("huge"));
    session->remove(String("room"));
    upload(*session, "small", "fits again");
    EXPECT_EQ(readText(sessionDir("current") + "/track001/small"), "fits again");
    // The info file gets its counters at closing, so it can be compared with the store only after
    // this.
    session.reset();
    SessionInfo recorded = readSessionInfo(String(sessionDir("current")));
    EXPECT_EQ(recorded.sizeInKBytes, store->sizeInKBytes());
    EXPECT_EQ(recorded.files, 2) << "the refused upload is not counted";
}

// While a writer writes with a buffer below 100 %, uploads wait; they go on as soon as
// the buffer is full again.
TEST_F(StoreTest, UploadsPauseWhileAWriterBufferIsLow) {
    auto store = makeStore();
    store->setUnnamedUploads(false);  // the upload file shows what was written
    auto session = open(*store, "paused");
    std::mutex lock;
    std::condition_variable changed;
    bool low = true;
    int polls = 0;
    // The upload asks this function again and again, here every millisecond, and goes on once it
    // returns false. It runs in the uploader's thread, hence the lock around low and polls.
    store->setWriterActivity(
        [&] {
            std::lock_guard<std::mutex> guard(lock);
            polls++;
            changed.notify_all();
            return low;
        },
        std::chrono::milliseconds(1));
    std::thread uploader([&] { upload(*session, "late.txt", "after the burn"); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Three polls show that the upload keeps asking instead of passing after the first answer.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return polls >= 3; }));
        // The lock is held here, so the uploader cannot get past its next poll and the size cannot
        // change during the check.
        EXPECT_EQ(fs::file_size(sessionDir("paused") + "/track001/.VIZurarod.part"), 0u);
        low = false;
    }
    uploader.join();
    EXPECT_EQ(readText(sessionDir("paused") + "/track001/late.txt"), "after the burn");
}

// The store's lock covers the accounting of a write, never the write itself: an upload
// whose disk (here a full pipe) blocks does not hold up the uploads of other sessions.
TEST_F(StoreTest, AWriteThatBlocksDoesNotHoldUpOtherUploads) {
    auto store = makeStore();
    auto other = open(*store, "other");
    int ends[2];
    // Non-blocking at first, so that the loop below ends with a failed write when the pipe is full
    // instead of hanging.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(65536, 'p');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    // Clears O_NONBLOCK: from now on a write to the full pipe blocks, as on a disk that does not
    // answer.
    fcntl(ends[1], F_SETFL, 0);
    std::atomic<pid_t> writer{0};
    std::thread blocked([&] {
        // The kernel's thread number names the directory under /proc/self/task where sleeping()
        // looks up the state of this thread.
        writer = static_cast<pid_t>(syscall(SYS_gettid));
        store->write(block.data(), block.size(), ends[1]);
    });
    // Nothing else runs in the store yet, so the writer's first sleep is in the write.
    auto sleeping = [&] {
        if (!writer) return false;
        const std::string stat =
            readText("/proc/self/task/" + std::to_string(writer.load()) + "/stat");
        // The thread's name stands in parentheses and may itself contain blanks or parentheses, so
        // the search is for the last one. The state letter follows after one blank, and S means
        // asleep.
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
    };
    const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!sleeping() && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic<bool> done{false};
    std::thread uploader([&] {
        upload(*other, "free.txt", "not held up");
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An EXPECT and not an ASSERT: the pipe must be drained and the threads joined even when this
    // fails.
    EXPECT_TRUE(done) << "the other upload waited for the blocked write";
    // Drained until the blocked write is through.
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // The read end no longer blocks, so the drainer comes back to look at written instead of
    // hanging on an empty pipe.
    std::vector<char> sink(65536);
    std::atomic<bool> written{false};
    std::thread drainer([&] {
        while (!written) {
            if (::read(ends[0], sink.data(), sink.size()) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The drainer has to run until this thread is through. Only then may written be set, which
    // ends the drainer.
    blocked.join();
    written = true;
    drainer.join();
    uploader.join();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(readText(sessionDir("other") + "/track001/free.txt"), "not held up");
}

// ---------------------------------------------------------------------------------------
// Consistency after interruptions

TEST_F(StoreTest, AnInterruptedUploadLeavesTheInfoFileInStepWithTheDisk) {
    auto store = makeStore();
    {
        auto session = open(*store, "cut");
        upload(*session, "whole", "complete");
        // The client announced 100000 bytes and vanished after 40000.
        DataStream data(inputs, pattern(40000));
        EXPECT_EQ(errorOf([&] { session->putFile(data.in(), String("part"), 100000, 0644, 0); }),
                  "unexpected end of inStream");
    }
    std::string dir = sessionDir("cut");
    SessionInfo recorded = readSessionInfo(String(dir));
    SessionInfo onDisk = measureSessionDirectory(String(dir));
    // The counters written at closing must agree with a fresh measurement of the directory, not
    // just with the store's own total.
    EXPECT_EQ(recorded.files, onDisk.files);
    EXPECT_EQ(recorded.tracks, onDisk.tracks);
    EXPECT_EQ(recorded.sizeInKBytes, onDisk.sizeInKBytes);
    EXPECT_EQ(recorded.sizeInKBytes, store->sizeInKBytes());
    EXPECT_FALSE(fs::exists(dir + "/track001/part")) << "a cut upload is removed, not renamed";
    EXPECT_EQ(recorded.files, 1);
    EXPECT_EQ(recorded.sizeInKBytes, 1) << "and its size is taken back";

    // A new store over the same directory has to arrive at the same size as the one that saw the
    // upload fail.
    auto again = makeStore();
    EXPECT_EQ(again->sizeInKBytes(), recorded.sizeInKBytes);
    auto reopened = open(*again, "cut", false);
    EXPECT_EQ(reopened->files(), 1);
    EXPECT_EQ(reopened->sizeInBytes(), recorded.sizeInKBytes * 1024);
}

// A service that dies with a session open never wrote its info file; the next start-up
// counts what the directory holds.
TEST_F(StoreTest, TheStartUpScanCorrectsASessionLeftByACrash) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child plays the service that crashes. It leaves through _exit(), so the fixture's
    // destructor does not delete the temporary tree that the parent still needs.
    if (child == 0) {
        auto store = makeStore();
        auto session = open(*store, "crashed");
        upload(*session, "a.txt", std::string(3000, 'a'));
        upload(*session, "dir/b.txt", std::string(5000, 'b'));
        session->newTrack(String("iso"), true);
        DataStream image(inputs, std::string(10 * 1024, 'i'));
        session->putTrackData(image.in(), 10 * 1024);
        _exit(0);  // no destructor runs: the info file stays as it was made, empty
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Only exit status 0 shows that the child got through all its uploads; the numbers below
    // depend on that.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(info("crashed"), "");

    auto store = makeStore();
    EXPECT_EQ(store->sessionsTotal(), 1);
    // 3000 and 5000 bytes round up to 3 and 5 KB, and the image adds 10. The image track counts as
    // a track but not as a file, hence files=2 and tracks=2.
    EXPECT_EQ(store->sizeInKBytes(), 3 + 5 + 10);
    EXPECT_EQ(info("crashed"), "sizeInKBytes=18\nfiles=2\ntracks=2\n");
    auto session = open(*store, "crashed", false);
    EXPECT_EQ(session->newTrack(String("iso"), true), 3) << "numbering goes on after the crash";
}

// A service killed in the middle of an upload leaves the file under its upload name; the
// next start-up removes it and the track it had just started, so the counters agree with
// the directory and the same upload lands where it would have.
// Both ways of writing an upload: under the upload name, and as an unnamed file where the
// file system allows one (then a crash leaves nothing to remove).
class StoreCrashTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreCrashTest, TheStartUpScanRemovesAnUploadCutShortByACrash) {
    const bool unnamed = GetParam();
    {
        // Closed before the fork, so the child reopens a session with proper counters and its new
        // upload starts track002.
        auto store = makeStore();
        auto session = open(*store, "kept");
        upload(*session, "a.txt", "alpha");
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = makeStore();
        store->setUnnamedUploads(unnamed);
        auto fresh = open(*store, "fresh");
        fresh->putFileStart(String("dir/big.bin"));
        // Start and continue without putFileEnd(), so the upload is still open when the child
        // exits.
        fresh->putFileContinue(std::string(5000, 'f').data(), 5000);
        auto kept = open(*store, "kept", false, 2);
        kept->putFileStart(String("b.txt"));
        kept->putFileContinue(std::string(3000, 'k').data(), 3000);
        _exit(0);  // no destructor runs, as after SIGKILL
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string cut = sessionDir("fresh") + "/track001/dir";
    // Asking for unnamed files is not enough. Where the file system has none, the upload name is
    // used in this run too, so the other branch applies.
    if (unnamed && unnamedFilesWork(cut))
        EXPECT_TRUE(fs::is_empty(cut)) << "an unnamed upload is seen by nobody";
    else
        ASSERT_TRUE(fs::exists(cut + "/.VIZurarod.part"));

    auto store = makeStore();
    EXPECT_EQ(store->sessionsTotal(), 2);
    // Only the 5 bytes of a.txt remain, counted as 1 KB. The 5000 and 3000 bytes of the open
    // uploads are not counted.
    EXPECT_EQ(store->sizeInKBytes(), 1);
    for (const char* name : {"fresh", "kept"}) {
        for (const auto& e : fs::recursive_directory_iterator(sessionDir(name)))
            EXPECT_NE(e.path().filename(), ".VIZurarod.part") << e.path();
        SessionInfo recorded = readSessionInfo(String(sessionDir(name)));
        SessionInfo onDisk = measureSessionDirectory(String(sessionDir(name)));
        EXPECT_EQ(recorded.files, onDisk.files) << name;
        EXPECT_EQ(recorded.tracks, onDisk.tracks) << name;
        EXPECT_EQ(recorded.sizeInKBytes, onDisk.sizeInKBytes) << name;
    }
    EXPECT_FALSE(fs::exists(sessionDir("fresh") + "/track001")) << "nothing was stored in it";
    // This track existed only for the cut upload of b.txt; track001 with its finished file stays.
    EXPECT_FALSE(fs::exists(sessionDir("kept") + "/track002"));
    EXPECT_EQ(readText(sessionDir("kept") + "/track001/a.txt"), "alpha");

    auto session = open(*store, "fresh", false);
    EXPECT_EQ(session->files(), 0);
    EXPECT_EQ(session->tracks(), 0);
    upload(*session, "dir/big.bin", "whole");
    EXPECT_EQ(readText(sessionDir("fresh") + "/track001/dir/big.bin"), "whole");
}

INSTANTIATE_TEST_SUITE_P(Store, StoreCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

// What a crash left behind after the last start-up (here: put there by hand) goes when the
// session is reopened.
TEST_F(StoreTest, ReopeningRemovesWhatAnUploadLeftBehind) {
    auto store = makeStore();
    {
        auto session = open(*store, "disc");
        upload(*session, "sub/a.txt", "alpha");
    }
    // This leftover lies beside a finished file, so only the leftover may go. The one in track002
    // is the sole file there, and the track goes with it.
    writeText(sessionDir("disc") + "/track001/sub/.VIZurarod.part", std::string(4096, 'p'));
    fs::create_directories(sessionDir("disc") + "/track002/deeper");
    writeText(sessionDir("disc") + "/track002/deeper/.VIZurarod.part", "cut");
    auto session = open(*store, "disc", false);
    EXPECT_FALSE(fs::exists(sessionDir("disc") + "/track001/sub/.VIZurarod.part"));
    EXPECT_FALSE(fs::exists(sessionDir("disc") + "/track002"));
    EXPECT_EQ(session->files(), 1);
    EXPECT_EQ(session->tracks(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 1);
    // track002 is used again, as if the cut upload had never begun.
    upload(*session, "b.txt", "beta");
    EXPECT_EQ(readText(sessionDir("disc") + "/track002/b.txt"), "beta");
}

// A session changed behind the store's back (here: by hand, as a crash before the last
// start-up scan would leave it) is corrected when it is reopened, and the store's total
// follows.
TEST_F(StoreTest, ReopeningCorrectsCountersBelowTheDisk) {
    auto store = makeStore();
    open(*store, "edited").reset();
    fs::create_directories(sessionDir("edited") + "/track004");
    writeText(sessionDir("edited") + "/track004/late", std::string(2048, 'l'));
    // The store does not notice the change while the session is closed; only reopening measures
    // the directory again.
    EXPECT_EQ(store->sizeInKBytes(), 0);
    auto session = open(*store, "edited", false);
    // The counter is the highest track number and not the number of directories, of which there is
    // only one. A new track can thus never meet an existing one.
    EXPECT_EQ(session->tracks(), 4);
    EXPECT_EQ(session->files(), 1);
    EXPECT_EQ(store->sizeInKBytes(), 2);
}

// A service killed while it removes a session (a fresh session under the same name, the
// room for an upload) leaves either the whole session or none: the next start-up finds no
// session whose info file counts files that are gone.
TEST_F(StoreTest, ARemovalCutShortByACrashLeavesNoStaleSession) {
    // Enough files that the removal takes a while and the parent has a chance to interrupt it
    // halfway.
    constexpr int kFiles = 20000;
    {
        auto store = makeStore();
        auto session = open(*store, "big");
        // Written straight into the directory, not uploaded, so the counters are wrong until the
        // session is reopened below.
        fs::create_directories(sessionDir("big") + "/track001");
        for (int i = 0; i < kFiles; i++)
            writeText(sessionDir("big") + "/track001/f" + std::to_string(i), "x");
        session.reset();
        open(*store, "big", false).reset();  // the info file counts them
    }
    const std::string track = sessionDir("big") + "/track001";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = makeStore();
        store->remove(String("alice-big"));
        _exit(0);
    }
    // Killed once the removal has begun: the first file gone, or the session itself.
    for (;;) {
        // With an error code the vanished directory ends the loop instead of throwing.
        std::error_code error;
        auto entries = fs::directory_iterator(track, error);
        if (error) break;
        int left = 0;
        for (auto it = entries; it != fs::directory_iterator(); ++it) left++;
        if (left < kFiles) break;
    }
    // If the child has already finished, this does no harm: its process number stays taken until
    // waitpid(). The exit status is not checked, since both endings are allowed.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    auto store = makeStore();
    // Whether the session is still there depends on the moment of the kill, so the test accepts
    // either result but demands that counters, store and directory agree.
    int sessions = 0;
    for (const auto& e : fs::directory_iterator(spool)) {
        if (!fs::exists(e.path() / "VIZurarod.info")) continue;
        sessions++;
        SessionInfo recorded = readSessionInfo(String(e.path().string()));
        SessionInfo onDisk = measureSessionDirectory(String(e.path().string()));
        EXPECT_EQ(recorded.files, onDisk.files) << e.path();
    }
    EXPECT_EQ(store->sessionsTotal(), sessions);
    // Catches remains of the removal that have no info file and were therefore passed over in the
    // loop above.
    EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), sessions)
        << "nothing else is left in the spool directory";
}

TEST_F(StoreTest, RemoveSessionsOnDeletesAtClose) {
    // Closing then removes the directory and takes the session out of both the count and the total
    // size.
    config.removeSessions = true;
    auto store = makeStore();
    {
        auto session = open(*store, "gone");
        upload(*session, "a", "x");
    }
    EXPECT_FALSE(fs::exists(sessionDir("gone")));
    EXPECT_EQ(store->sessionsTotal(), 0);
    EXPECT_EQ(store->sizeInKBytes(), 0);
}

}  // namespace
