/*
 * Tests that a Thread is counted from construction, runs in a new system thread that deletes it,
 * and that the main record can follow a fork. A Probe writes what it sees into a Seen owned by the
 * test body, and the test waits on the promise there before it reads the other fields. The live
 * count and the main record belong to the whole process, so tests compare with a count taken
 * beforehand or use a child process with a known count. Children report through their exit status,
 * one number per failed step.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Thread.h"

namespace {

// What a Probe saw in its own thread.
struct Seen {
    // Fulfilled in the Probe's destructor. Waiting on its future orders the thread's writes to the
    // plain fields before the test's reads, so they need no lock.
    std::promise<void> destroyed;
    bool currentWasSelf = false;
    bool currentWasSelfInDestructor = false;
    int32_t number = 0;
    int liveWhileRunning = 0;
};

class Probe : public Thread {
  public:
    // Keeps a reference: the Seen must outlive the object, which its own thread deletes.
    explicit Probe(Seen& seen, bool fail = false) : seen_(seen), fail_(fail) {}
    ~Probe() override {
        seen_.currentWasSelfInDestructor = Thread::current() == this;
        // Comes after the last field is written, because the waiting test may read the fields from
        // here on.
        seen_.destroyed.set_value();
    }
    void run() override {
        seen_.currentWasSelf = Thread::current() == this;
        seen_.number = threadNumber();
        seen_.liveWhileRunning = Thread::liveThreads();
        if (fail_) throw Exception("boom");
    }

  private:
    Seen& seen_;
    bool fail_;
};

// The base destructor runs just after the Probe's: wait for the count to drop.
bool liveThreadsReaches(int n) {
    // The limit turns a count that never drops into a failed expectation instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Thread::liveThreads() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Guards logLines, which a started thread fills and the test thread clears and reads.
std::mutex logMutex;
std::vector<std::string> logLines;
void recordLog(int level, const char* text) {
    std::lock_guard<std::mutex> guard(logMutex);
    logLines.push_back(std::to_string(level) + ":" + text);
}

// Runs body in a freshly started copy of this test program, where no Thread exists
// yet; body's exit status is the result.
#define EXPECT_IN_FRESH_PROCESS(body)                        \
    do {                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");      \
        EXPECT_EXIT(body, ::testing::ExitedWithCode(0), ""); \
    } while (0)

TEST(ThreadRegistry, CurrentIsNullBeforeAnyThreadAndMainRecordAfterInit) {
    // Each step has its own exit code, so a failure tells which one broke. In a process with pid
    // 500 the main record has number 500 and the next Thread 501; the second initProcess must
    // neither replace the record nor count it again.
    EXPECT_IN_FRESH_PROCESS({
        if (Thread::liveThreads() != 0) _exit(1);
        if (Thread::current() != nullptr) _exit(2);
        if (Thread::mainThread() != nullptr) _exit(3);
        Thread::initProcess();
        Thread* main = Thread::mainThread();
        if (main == nullptr || Thread::current() != main) _exit(4);
        if (main->threadNumber() != getpid()) _exit(5);
        if (Thread::liveThreads() != 1) _exit(6);
        Thread::initProcess();
        if (Thread::mainThread() != main || Thread::liveThreads() != 1) _exit(7);
        Thread next;
        if (next.threadNumber() != getpid() + 1) _exit(8);
        _exit(0);
    });
}

TEST(ThreadRegistry, StartRunsInANewThreadThatDeletesTheObject) {
    Thread::initProcess();
    const int base = Thread::liveThreads();
    Seen seen;
    auto destroyed = seen.destroyed.get_future();
    auto* probe = new Probe(seen);
    // Read before start(): afterwards the new thread may already have deleted the object.
    const int32_t number = probe->threadNumber();
    EXPECT_EQ(Thread::liveThreads(), base + 1);
    ASSERT_TRUE(probe->start());
    // Stops the test on a timeout, since the fields below may only be read once the promise is
    // fulfilled.
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(seen.currentWasSelf);
    EXPECT_TRUE(seen.currentWasSelfInDestructor);
    EXPECT_EQ(seen.number, number);
    EXPECT_EQ(seen.liveWhileRunning, base + 1);
    EXPECT_TRUE(liveThreadsReaches(base));
    EXPECT_EQ(Thread::current(), Thread::mainThread());
}

TEST(ThreadRegistry, NumbersAreConsecutive) {
    Thread a;
    Thread b;
    EXPECT_EQ(b.threadNumber(), a.threadNumber() + 1);
}

TEST(ThreadRegistry, CurrentIsNullOnForeignThreads) {
    Thread::initProcess();
    // Starts as the main record, so the null at the end must have come from the lambda.
    Thread* seen = Thread::mainThread();
    std::thread([&] { seen = Thread::current(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(ThreadRegistry, EscapingExceptionIsLoggedAndTheObjectStillDeleted) {
    {
        std::lock_guard<std::mutex> guard(logMutex);
        logLines.clear();
    }
    setDiagnosticLog(recordLog);
    const int base = Thread::liveThreads();
    Seen seen;
    auto destroyed = seen.destroyed.get_future();
    // The unnamed object belongs to its thread once started; the test follows it through seen
    // alone.
    ASSERT_TRUE((new Probe(seen, true))->start());
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(liveThreadsReaches(base));
    setDiagnosticLog(nullptr);
    std::lock_guard<std::mutex> guard(logMutex);
    // The level and a colon come from recordLog, the rest is the text as logged, ending in the
    // exception's message.
    EXPECT_EQ(logLines, std::vector<std::string>{"1:Thread::run: uncaught exception: boom"});
}

// Forks, runs check in the child and returns its exit status (0 = all well).
int inChild(int (*check)()) {
    // The child leaves with _exit, so it neither runs the remaining tests nor flushes output
    // buffers copied from the parent.
    pid_t pid = fork();
    if (pid == 0) _exit(check());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A check that returns 3 gives 3; a child killed by signal 11 gives 111, clear of the small
    // numbers the checks use.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class ThreadFork : public ::testing::Test {
  protected:
    void SetUp() override {
        Thread::initProcess();
        // The child inherits this count, and the renumbering test needs the main record to be the
        // sole one.
        ASSERT_EQ(Thread::liveThreads(), 1) << "another Thread is still alive";
    }
};

TEST_F(ThreadFork, RenumberGivesTheMainRecordTheChildPid) {
    EXPECT_EQ(inChild([] {
                  Thread* old = Thread::mainThread();
                  // The inherited record must still carry the parent's number, or the renumbering
                  // below would prove nothing.
                  if (old->threadNumber() == getpid()) return 1;
                  Thread::renumberAfterFork(getpid());
                  Thread* main = Thread::mainThread();
                  if (main == nullptr || main->threadNumber() != getpid()) return 2;
                  if (Thread::current() != main) return 3;
                  if (Thread::liveThreads() != 1) return 4;
                  Thread next;
                  if (next.threadNumber() != getpid() + 1) return 5;
                  Thread::renumberAfterFork(getpid());  // already numbered: nothing changes
                  if (Thread::mainThread() != main) return 6;
                  return 0;
              }),
              0);
}

TEST_F(ThreadFork, NoRenumberingWhileOtherThreadsLive) {
    EXPECT_EQ(inChild([] {
                  // Raises the live count to 2, which must keep the main record and its number as
                  // they are.
                  Thread extra;
                  Thread* main = Thread::mainThread();
                  const int32_t number = main->threadNumber();
                  Thread::renumberAfterFork(getpid());
                  if (Thread::mainThread() != main || main->threadNumber() != number) return 1;
                  return 0;
              }),
              0);
}

TEST_F(ThreadFork, ThreadStartedInAChildThatWasNotRenumberedCarriesTheChildPid) {
    EXPECT_EQ(inChild([] {
                  Seen seen;
                  auto destroyed = seen.destroyed.get_future();
                  if (!(new Probe(seen))->start()) return 1;
                  if (destroyed.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                      return 2;
                  // The Probe itself carries the child's pid here, not pid + 1 like a Thread made
                  // after renumberAfterFork.
                  return seen.number == getpid() ? 0 : 3;
              }),
              0);
}

}  // namespace
