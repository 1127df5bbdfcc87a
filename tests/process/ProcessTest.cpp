#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/Exception.h"
#include "log/Log.h"
#include "process/Process.h"
#include "tests/support/TempTree.h"

namespace {

std::optional<TempTree> gTree;  // made and removed by the environment
std::string gLogDir;

constexpr int kLogLevel = 5;
// The trace directory of every child whose start-up is not under test.
constexpr const char* kUntraced = "";

class ProcessEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        gTree.emplace("vz-process");
        gLogDir = gTree->sub("log");
        configureLog(kLogLevel, "");
        Log::the().open(false);
        // As in the service: a write to a dead child fails instead of ending us.
        signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        Log::the().close();
        gTree.reset();
    }

    static void configureLog(int level, const char* debug) {
        Log::the().configure(level, false, String(debug), String(gLogDir.c_str()));
    }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string logText() {
    return readFile(gLogDir + "/log");
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string cancelFile(pid_t pid) {
    return "/tmp/XELcancel-" + std::to_string(pid);
}

// /bin/sh -c script; the script is test text, handed over as one argument.
std::unique_ptr<Process> shell(const char* script) {
    auto p = std::make_unique<Process>("/bin/sh", kUntraced);
    p->addArg("-c");
    p->addArg(String(script));
    return p;
}

std::vector<std::string> readAll(Process& p, int timeout = 10) {
    std::vector<std::string> lines;
    while (const char* line = p.readLine(timeout)) lines.emplace_back(line);
    return lines;
}

// Blocks until the child has exited, without reaping it, so that all its output
// is waiting in the pipes.
void waitForExit(pid_t pid) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------
// Result codes

struct ResultCase {
    const char* name;
    const char* program;
    const char* script;  // null: program without arguments
    const char* dir;
    int expected;
};

class ResultCodes : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultCodes, GetResultTurnsTheStatusIntoOneCode) {
    const ResultCase& c = GetParam();
    Process p(c.program, kUntraced);
    if (c.script) {
        p.addArg("-c");
        p.addArg(String(c.script));
    }
    p.start(c.dir, false);
    EXPECT_GT(p.getPid(), 0);
    EXPECT_EQ(readAll(p), std::vector<std::string>{});
    EXPECT_EQ(p.getResult(), c.expected);
    EXPECT_EQ(p.getResult(), c.expected) << "a known result is returned again";
}

INSTANTIATE_TEST_SUITE_P(
    Process, ResultCodes,
    ::testing::Values(ResultCase{"true", "/bin/true", nullptr, nullptr, 0},
                      ResultCase{"false", "/bin/false", nullptr, nullptr, 1},
                      ResultCase{"exit255", "/bin/sh", "exit 255", nullptr, 255},
                      ResultCase{"sigkill", "/bin/sh", "kill -KILL $$", nullptr, 1009},
                      ResultCase{"sigterm", "/bin/sh", "kill -TERM $$", nullptr, 1015},
                      ResultCase{"missingProgram", "/nonexistent/program", nullptr, nullptr, 128},
                      ResultCase{"notExecutable", "/etc/passwd", nullptr, nullptr, 128},
                      ResultCase{"noPathSearch", "true", nullptr, nullptr, 128},
                      ResultCase{"missingDirectory", "/bin/true", nullptr, "/nonexistent/dir",
                                 129}),
    [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(Process, NotStartedIsHarmless) {
    Process p("/bin/true", kUntraced);
    EXPECT_EQ(p.getResult(), -1);
    EXPECT_EQ(p.readLine(1), nullptr);
    EXPECT_FALSE(p.hasLine());
    p.kill();
    EXPECT_EQ(p.terminate(), -1);
    EXPECT_EQ(p.getPid(), -1);
}

TEST(Process, RunReturnsTheResult) {
    auto p = shell("echo one; echo two >&2; exit 3");
    EXPECT_EQ(p->run(), 3);
}

TEST(Process, StartsInTheWorkingDirectory) {
    TempTree dir("vz-process-test");
    auto p = shell("pwd");
    p->start(dir.path().c_str(), false);
    EXPECT_EQ(readAll(*p),
              std::vector<std::string>{std::filesystem::canonical(dir.path()).string()});
    EXPECT_EQ(p->getResult(), 0);
}

TEST(Process, StartTwiceIsRefused) {
    Process p("/bin/true", kUntraced);
    p.start();
    EXPECT_THROW(p.start(), Exception);
    EXPECT_EQ(p.getResult(), 0);
}

// ---------------------------------------------------------------------------------------
// Argument and environment tables

TEST(ProcessTables, ArgumentTableHolds255Strings) {
    Process p("/bin/true", kUntraced);
    for (int i = 1; i < Process::kMaxArgs; i++) p.addArg("%d", i);
    EXPECT_EQ(p.argCount(), 255);
    EXPECT_STREQ(p.arg(254), "254");
    EXPECT_EQ(p.arg(255), nullptr);
    try {
        p.addArg("x");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Process::addArg: to many args");
    }
    EXPECT_THROW(p.addArg(String("y")), Exception);
    EXPECT_THROW(p.addArgs("z"), Exception);
    EXPECT_EQ(p.argCount(), 255);
    EXPECT_EQ(p.arg(255), nullptr);
    EXPECT_EQ(p.run(), 0) << "a full table still runs";
}

TEST(ProcessTables, EnvironmentTableHolds63Strings) {
    Process p("/bin/true", kUntraced);
    for (int i = 0; i < Process::kMaxEnvs; i++) p.addEnv("V%d=%d", i, i);
    EXPECT_EQ(p.envCount(), 63);
    EXPECT_EQ(p.env(63), nullptr);
    try {
        p.addEnv("X=1");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Process::addEnv: to many envs");
    }
    EXPECT_EQ(p.envCount(), 63);
}

TEST(ProcessTables, AddArgsSplitsAtBlanksAndTabs) {
    Process p("/bin/true", kUntraced);
    p.addArgs("  -a\t-b  ");
    p.addArgs("");
    p.addArgs(static_cast<const char*>(nullptr));
    ASSERT_EQ(p.argCount(), 3);
    EXPECT_STREQ(p.arg(1), "-a");
    EXPECT_STREQ(p.arg(2), "-b");
}

// Arguments reach the program exactly as given: no shell sees them, formatted ones
// are cut at 1023 bytes, text ones are kept whole.
TEST(ProcessTables, ArgumentsArriveVerbatim) {
    const std::string longText(2000, 'x');
    auto p = shell("for a; do printf '[%s]\\n' \"$a\"; done");
    p->addArg("sh");
    p->addArg(String("a b"));
    p->addArg(String("$(touch /tmp/vz-process-injected); *"));
    p->addArg("%s", longText.c_str());
    p->addArg(String(longText.c_str()));
    p->addArgs("w1 'w2");
    p->start();
    std::vector<std::string> lines = readAll(*p);
    EXPECT_EQ(p->getResult(), 0);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[a b]");
    EXPECT_EQ(lines[1], "[$(touch /tmp/vz-process-injected); *]");
    EXPECT_EQ(lines[2], "[" + std::string(1023, 'x') + "]");
    EXPECT_EQ(lines[3], "[" + longText + "]");
    EXPECT_EQ(lines[4], "[w1]");
    EXPECT_EQ(lines[5], "['w2]");
    EXPECT_FALSE(exists("/tmp/vz-process-injected"));
}

TEST(ProcessTables, EnvironmentIsInheritedOrExactlyTheAddedOne) {
    setenv("VZ_PROCESS_TEST", "inherited", 1);
    auto inherit = shell("echo \"$VZ_PROCESS_TEST\"");
    inherit->start();
    EXPECT_EQ(readAll(*inherit), std::vector<std::string>{"inherited"});

    Process exact("/usr/bin/env", kUntraced);
    exact.addEnv("FOO=%d", 5);
    exact.addEnv(String("BAR=a b"));
    exact.start();
    EXPECT_EQ(readAll(exact), (std::vector<std::string>{"FOO=5", "BAR=a b"}));
    EXPECT_EQ(exact.getResult(), 0);
    unsetenv("VZ_PROCESS_TEST");
}

// ---------------------------------------------------------------------------------------
// Reading lines

TEST(ProcessLines, StandardErrorComesFirstWhenBothAreReady) {
    auto p = shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
    p->start();
    waitForExit(p->getPid());
    std::vector<std::string> lines;
    const char* line = p->readLine(5);
    ASSERT_NE(line, nullptr);
    lines.emplace_back(line);
    EXPECT_TRUE(p->hasLine()) << "err2 is buffered";
    while ((line = p->readLine(5))) lines.emplace_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"err1", "err2", "out1", "out2"}));
    EXPECT_EQ(p->readLine(5), nullptr) << "stays at the end";
    EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessLines, LineEndsAndBackspaces) {
    auto p = shell("printf 'a\\r\\nb\\rc\\n10%%\\b\\b\\b20%%\\nlast'");
    p->start();
    EXPECT_EQ(readAll(*p), (std::vector<std::string>{"a", "b", "c", "10%", "20%", "last"}));
}

// A partial line on standard error must not hold back the lines of standard output,
// and it is completed later.
TEST(ProcessLines, PartialErrorLineDoesNotStarveOutput) {
    auto p = shell("printf part >&2; echo out1; read x; printf 'ial\\n' >&2");
    p->start();
    const char* line = p->readLine(10);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "out1");
    ASSERT_EQ(p->writeStdin("go\n", 3), 3);
    line = p->readLine(10);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "partial");
    EXPECT_EQ(p->readLine(10), nullptr);
    EXPECT_EQ(p->getResult(), 0);
}

class ProcessTimeout : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessTimeout, SilentChildRaisesTimeout) {
    const bool errorOnly = GetParam();
    Process p("/bin/sleep", kUntraced);
    p.addArg("30");
    p.start(nullptr, errorOnly);
    const auto begin = std::chrono::steady_clock::now();
    try {
        p.readLine(1);
        FAIL() << "no timeout";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(990));
    EXPECT_EQ(p.terminate(), 1015);
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessTimeout, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "errorOnly" : "merged";
                         });

TEST(ProcessLines, ZeroTimeoutWaitsForSlowOutput) {
    // Output arrives only after the child read its input: readLine(0) must wait.
    auto p = shell("read x; echo late");
    p->start();
    ASSERT_EQ(p->writeStdin("x\n", 2), 2);
    const char* line = p->readLine(0);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "late");
}

TEST(ProcessLines, ErrorOnlyModeLeavesStandardOutputRaw) {
    auto p = shell("printf 'data\\0\\001'; echo msg >&2");
    p->start(nullptr, true);
    EXPECT_EQ(readAll(*p), std::vector<std::string>{"msg"});
    std::string data;
    char buffer[64];
    for (;;) {
        ssize_t n = p->readStdout(buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            ASSERT_TRUE(p->waitIO(10000));
            continue;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(data, std::string("data\0\001", 6));
    EXPECT_EQ(p->getResult(), 0);
}

// ---------------------------------------------------------------------------------------
// Descriptors

TEST(ProcessIO, NonBlockingPumpThroughCat) {
    Process p("/bin/cat", kUntraced);
    p.start(nullptr, true);
    ASSERT_GE(p.getInFd(), 0);
    EXPECT_EQ(p.writeStdin("hello\n", 6), 6);
    p.closeStdin();
    EXPECT_EQ(p.getInFd(), -1);
    std::string data;
    char buffer[16];
    while (true) {
        ASSERT_TRUE(p.waitIO(10000));
        ssize_t n = p.readStdout(buffer, sizeof buffer);
        if (n == 0) break;
        if (n > 0) data.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(data, "hello\n");
    EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessIO, NothingToMoveYet) {
    Process p("/bin/sleep", kUntraced);
    p.addArg("30");
    p.start(nullptr, true);
    p.closeStdin();
    char buffer[16];
    EXPECT_EQ(p.readStdout(buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(p.waitIO(50));
    EXPECT_EQ(p.writeStdin("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ProcessIO, DescriptorsAboveTwoAreClosedInTheChild) {
    int leak[2];
    ASSERT_EQ(pipe(leak), 0);  // deliberately without close-on-exec
    const std::string script = "for f in " + std::to_string(leak[0]) + " " +
                               std::to_string(leak[1]) +
                               "; do if [ -e /proc/$$/fd/$f ]; then echo open; else echo closed; "
                               "fi; done";
    auto p = shell(script.c_str());
    p->start();
    EXPECT_EQ(readAll(*p), (std::vector<std::string>{"closed", "closed"}));
    close(leak[0]);
    close(leak[1]);
}

TEST(ProcessIO, GetResultClosesStandardInput) {
    Process p("/bin/cat", kUntraced);
    p.setWaitLimit(20);
    p.start();
    EXPECT_EQ(p.getResult(), 0) << "cat ends at the end of its input";
}

// mkisofs into cdrecord: one process's output becomes another's input.
TEST(ProcessIO, ChainingWithSetStdin) {
    auto producer = shell("printf 'a\\nb\\n'; echo note >&2");
    producer->start(nullptr, true);
    const int source = dup(producer->getOutFd());
    ASSERT_GE(source, 0);

    Process consumer("/bin/cat", kUntraced);
    consumer.setStdin(source);
    consumer.start();
    EXPECT_EQ(consumer.getInFd(), -1) << "no input pipe with a stdin source";
    EXPECT_EQ(fcntl(source, F_GETFD), -1) << "the source is closed in the parent";

    EXPECT_EQ(readAll(consumer), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(readAll(*producer), std::vector<std::string>{"note"});
    EXPECT_EQ(producer->getResult(), 0);
    EXPECT_EQ(consumer.getResult(), 0);
}

TEST(ProcessIO, UnusedStdinSourceIsClosedByTheDestructor) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        Process p("/bin/true", kUntraced);
        p.setStdin(ends[0]);
    }
    EXPECT_EQ(fcntl(ends[0], F_GETFD), -1);
    close(ends[1]);
}

// ---------------------------------------------------------------------------------------
// Stopping the child

TEST(ProcessStop, DestructorEndsARunningChild) {
    pid_t pid;
    {
        Process p("/bin/sleep", kUntraced);
        p.addArg("30");
        p.start();
        pid = p.getPid();
        ASSERT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
}

TEST(ProcessStop, DestructorKillsAChildThatIgnoresTerm) {
    pid_t pid;
    {
        auto p = shell("trap '' TERM; echo ready; exec /bin/sleep 30");
        p->start();
        const char* line = p->readLine(10);
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line, "ready");
        pid = p->getPid();
    }
    EXPECT_FALSE(alive(pid));
}

TEST(ProcessStop, GetResultStopsAChildThatOutlivesTheWaitLimit) {
    auto p = shell("trap '' TERM; echo ready; exec /bin/sleep 30");
    p->setWaitLimit(1);
    p->start();
    ASSERT_NE(p->readLine(10), nullptr);
    EXPECT_EQ(p->getResult(), 1009);
    EXPECT_FALSE(alive(p->getPid()));
}

TEST(ProcessStop, KillSendsTerm) {
    Process p("/bin/sleep", kUntraced);
    p.addArg("30");
    p.start();
    p.kill();
    EXPECT_EQ(readAll(p), std::vector<std::string>{});
    EXPECT_EQ(p.getResult(), 1015);
    EXPECT_FALSE(exists(cancelFile(p.getPid())));
    p.kill();  // already reaped: nothing happens
    EXPECT_EQ(p.getResult(), 1015);
    EXPECT_FALSE(exists(cancelFile(p.getPid())));
}

TEST(ProcessStop, TerminateOfAnEndedChildKeepsItsStatus) {
    Process p("/bin/false", kUntraced);
    p.start();
    waitForExit(p.getPid());
    EXPECT_EQ(p.terminate(), 1);
}

// A tool that forks leaves its children when only the tool itself is signalled.
// Every way the runner ends a child must end the tool's whole process group.

// Gone, or a zombie that only waits for its new parent to reap it.
bool gone(pid_t pid) {
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// A signal is delivered asynchronously; give the kernel a moment.
bool goneSoon(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

struct Grandchild {
    const char* name;
    const char* script;  // prints the pid of its background child, then waits
};

const Grandchild kGrandchildren[] = {
    {"plain", "/bin/sleep 30 >/dev/null 2>&1 & echo $!; wait"},
    // Needs the SIGKILL after the grace, although the tool itself ended at SIGTERM.
    {"ignoresTerm", "(trap '' TERM; exec /bin/sleep 30) >/dev/null 2>&1 & echo $!; wait"},
};

struct Ending {
    const char* name;
    // Ends the running p; sets result when the path reports one.
    void (*end)(std::unique_ptr<Process>& p, int& result);
};

const Ending kEndings[] = {
    {"terminate", [](std::unique_ptr<Process>& p, int& result) { result = p->terminate(); }},
    {"destructor", [](std::unique_ptr<Process>& p, int&) { p.reset(); }},
    {"waitLimit",
     [](std::unique_ptr<Process>& p, int& result) {
         p->setWaitLimit(1);
         result = p->getResult();
     }},
    // A driver's readLine throws "timeout" and the destructor ends the child.
    {"readTimeout",
     [](std::unique_ptr<Process>& p, int&) {
         EXPECT_THROW(p->readLine(1), Exception);
         p.reset();
     }},
    {"cancel",
     [](std::unique_ptr<Process>& p, int& result) {
         p->kill();
         EXPECT_EQ(readAll(*p), std::vector<std::string>{});
         result = p->getResult();
     }},
};

class ProcessGroupStop
    : public ::testing::TestWithParam<std::tuple<const Ending*, const Grandchild*>> {};

TEST_P(ProcessGroupStop, LeavesNoChildOfTheTool) {
    const Ending& ending = *std::get<0>(GetParam());
    auto p = shell(std::get<1>(GetParam())->script);
    p->start();
    const pid_t tool = p->getPid();
    EXPECT_EQ(getpgid(tool), tool) << "the tool leads a process group of its own";
    const char* line = p->readLine(10);
    ASSERT_NE(line, nullptr);
    const pid_t child = static_cast<pid_t>(atoi(line));
    ASSERT_GT(child, 0);
    ASSERT_FALSE(gone(child));

    int result = -1;
    ending.end(p, result);
    if (p) {
        EXPECT_EQ(result, 1015);
    }
    EXPECT_TRUE(gone(tool));
    EXPECT_TRUE(goneSoon(child)) << "the tool's child " << child << " outlived the run";
    if (!gone(child)) ::kill(child, SIGKILL);  // not left to the next test
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessGroupStop,
                         ::testing::Combine(::testing::ValuesIn([] {
                                                std::vector<const Ending*> v;
                                                for (const Ending& e : kEndings) v.push_back(&e);
                                                return v;
                                            }()),
                                            ::testing::ValuesIn([] {
                                                std::vector<const Grandchild*> v;
                                                for (const Grandchild& g : kGrandchildren)
                                                    v.push_back(&g);
                                                return v;
                                            }())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)->name) + "_" +
                                    std::get<1>(info.param)->name;
                         });

// A tool that ends by itself while a program it started still runs does not leave that
// program behind: its group is ended before the tool is reaped (afterwards the id may
// name another group).
class ProcessGroupAfterNormalEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessGroupAfterNormalEnd, LeavesNoChildOfTheTool) {
    auto p = shell(GetParam());
    p->start();
    const char* line = p->readLine(10);
    ASSERT_NE(line, nullptr);
    const pid_t child = static_cast<pid_t>(atoi(line));
    ASSERT_GT(child, 0);
    EXPECT_EQ(p->getResult(), 0);
    EXPECT_TRUE(goneSoon(child)) << "the tool's child " << child << " outlived the tool";
    if (!gone(child)) ::kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessGroupAfterNormalEnd,
    ::testing::Values("/bin/sleep 30 >/dev/null 2>&1 & echo $!",
                      "(trap '' TERM; exec /bin/sleep 30) >/dev/null 2>&1 & echo $!"),
    [](const auto& info) { return info.index == 0 ? "plain" : "ignoresTerm"; });

// A tool that leaves nothing running ends without a wait for its group.
TEST(ProcessStop, NormalEndWithoutChildrenTakesNoGrace) {
    auto p = shell("echo done");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p->run(10), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Runs fn in a forked child (as root) and returns its exit status; fn starts what
// must run as root and then drops to another user itself.
int inSubprocess(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        int code = fn();
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

bool dropToNobody() {
    return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// The companion protocol: a child under another user polls for its cancel file.
constexpr const char* kCompanion = "while [ ! -e /tmp/XELcancel-$$ ]; do sleep 0.05; done; exit 7";

TEST(ProcessStop, KillCreatesTheCancelFileWhenTheSignalIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another user";
    int code = inSubprocess([] {
        auto p = shell(kCompanion);
        p->start();  // the child runs as root
        if (!dropToNobody()) return 10;
        const std::string name = cancelFile(p->getPid());
        p->kill();
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) return 11;
        if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_uid != 65534) return 12;
        if (p->getResult() != 7) return 13;
        if (exists(name)) return 14;  // removed once the child was reaped
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(ProcessStop, CancelFileIsNeverWrittenThroughAPlantedLink) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another user";
    TempTree dir("vz-process-test");
    const std::string target = dir.path() + "/target";
    std::ofstream(target) << "keep";
    // A file the service user may write, linked by that same user, so that the
    // kernel's protection of links in /tmp does not step in for the runner.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    chmod(dir.path().c_str(), 0755);
    int code = inSubprocess([&] {
        auto p = shell(kCompanion);
        p->start();
        const std::string name = cancelFile(p->getPid());
        if (!dropToNobody()) return 21;
        if (symlink(target.c_str(), name.c_str()) != 0) return 20;
        p->kill();
        if (p->getResult() != 7) return 22;  // the companion saw the planted name
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 23;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(readFile(target), "keep");
    // The link carries the subprocess child's pid; find and remove it.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (entry.path().filename().string().rfind("XELcancel-", 0) == 0 && entry.is_symlink() &&
            std::filesystem::read_symlink(entry.path()) == target)
            std::filesystem::remove(entry.path());
    }
}

// ---------------------------------------------------------------------------------------
// Signals and the runner's own process

// Where the handler below notes that it ran; opened by name, so it works in a forked child
// whatever descriptors it has closed.
std::string gHandlerNote;

void noteTerm(int) {
    int fd = open(gHandlerNote.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    char pid[16];
    int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
    ssize_t ignored = write(fd, pid, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

// A child signalled before it has executed its program (a cancel right after the start)
// must end by the signal, never run the parent's handler: the service's handler would
// report a termination of the service through the service's own signal pipe.
TEST(ProcessSignals, ASignalBeforeTheProgramRunsNeverReachesTheParentsHandler) {
    gHandlerNote = gLogDir + "/handler-note";
    std::ofstream(gHandlerNote).close();
    struct sigaction note {
    }, saved{};
    note.sa_handler = noteTerm;
    sigemptyset(&note.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &note, &saved), 0);
    int faults = 0;
    for (int i = 0; i < 200 && faults == 0; i++) {
        Process p("/bin/cat", kUntraced);  // ends at once when it is not stopped by the signal
        p.start();
        p.kill();
        if (p.getResult() != 1015) faults++;
    }
    sigaction(SIGTERM, &saved, nullptr);
    EXPECT_EQ(readFile(gHandlerNote), "") << "the handler ran in a child";
    EXPECT_EQ(faults, 0) << "a child outlived the SIGTERM sent right after its start";
}

// A process of the test with the given id (through ns_last_pid, as root), leading a group
// of its own with SIGTERM blocked, so that a signal sent to it stays visible as pending;
// -1 when the id cannot be had (another process took it first).
pid_t impostorWithId(pid_t id) {
    for (int attempt = 0; attempt < 20; attempt++) {
        int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        const std::string last = std::to_string(id - 1);
        const bool written = write(fd, last.data(), last.size()) == ssize_t(last.size());
        close(fd);
        if (!written) return -1;
        sigset_t term, saved;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, &saved);
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            for (;;) pause();
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        if (pid == id) {
            setpgid(pid, pid);
            return pid;
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    return -1;
}

// The signals pending for the process (its own and its whole group's), or "gone".
std::string pendingSignals(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line, pending, state;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) state = line;
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) pending += line + " ";
    }
    if (state.empty() || state.find('Z') != std::string::npos) return "gone";
    return pending;
}

// Once a child is reaped its id may name another process at once: nothing the runner does
// afterwards (a late cancel, terminate, the end of the service) reaches that process.
TEST(ProcessSignals, AReapedChildsIdIsNeverSignalledAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a new process a chosen id";
    Process p("/bin/true", kUntraced);
    p.start();
    ASSERT_EQ(p.getResult(), 0);
    const pid_t impostor = impostorWithId(p.getPid());
    if (impostor < 0) GTEST_SKIP() << "the reaped id was taken by another process";
    const std::string before = pendingSignals(impostor);
    p.kill();
    EXPECT_EQ(p.terminate(), 0);
    Process::endAllGroups(0);
    EXPECT_EQ(pendingSignals(impostor), before);
    ::kill(impostor, SIGKILL);
    waitpid(impostor, nullptr, 0);
}

// ---------------------------------------------------------------------------------------
// Logging

class ProcessLog : public ::testing::Test {
  protected:
    void TearDown() override { ProcessEnvironment::configureLog(kLogLevel, ""); }
};

constexpr const char* kProgress =
    "echo 'addr: 10240'; echo 'addr: 5120'; echo 'addr: 10241'; echo other";

TEST_F(ProcessLog, OutputFileSkipsProgressBetweenSteps) {
    ProcessEnvironment::configureLog(10, "");
    TempTree dir("vz-process-test");
    const std::string file = dir.path() + "/alice/sub/20081224170200.007";
    auto p = shell(kProgress);
    p->setLogFile(file.c_str());
    p->start();
    EXPECT_EQ(readAll(*p),
              (std::vector<std::string>{"addr: 10240", "addr: 5120", "addr: 10241", "other"}));
    EXPECT_EQ(p->getResult(), 0);
    EXPECT_EQ(readFile(file), "addr: 10240\naddr: 5120\nother\n");
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/alice/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProcessLog, BelowLevel10LinesGoThroughTheLog) {
    TempTree dir("vz-process-test");
    const std::string file = dir.path() + "/never/created";
    auto p = shell(kProgress);
    p->setLogFile(file.c_str());
    p->start();
    EXPECT_EQ(readAll(*p).size(), 4u);
    char tag[16];
    snprintf(tag, sizeof tag, "S%05d ", static_cast<int>(p->getPid()));
    const std::string log = logText();
    EXPECT_NE(log.find(std::string(" L5 ") + tag + "addr: 10240\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(" L5 ") + tag + "addr: 5120\n"), std::string::npos);
    EXPECT_NE(log.find(std::string(" L5 ") + tag + "other\n"), std::string::npos);
    EXPECT_EQ(log.find(std::string(tag) + "addr: 10241"), std::string::npos);
    EXPECT_FALSE(exists(dir.path() + "/never"));
}

TEST_F(ProcessLog, WithoutSetLogFileNothingIsCopied) {
    auto p = shell("echo vz-uncopied-line");
    p->start();
    EXPECT_EQ(readAll(*p).size(), 1u);
    EXPECT_EQ(logText().find("vz-uncopied-line"), std::string::npos);
}

TEST_F(ProcessLog, CommandLineOneEntryPerArgument) {
    Process p("/bin/vz-listed", kUntraced);
    for (char c = 'a'; c <= 'l'; c++) p.addArg("%c", c);
    p.logCommandLine();
    const std::string log = logText();
    EXPECT_NE(log.find(" L4 Process: \"/bin/vz-listed\"\n"), std::string::npos);
    EXPECT_NE(log.find(" L4        2: \"b\"\n"), std::string::npos);  // seven blanks
    EXPECT_NE(log.find(" L4       12: \"l\"\n"), std::string::npos);  // six blanks
}

TEST_F(ProcessLog, ChildTraceFileWhenDebugIsOn) {
    ProcessEnvironment::configureLog(kLogLevel, "Process::start");
    TempTree traceDir("vz-process-test");
    const std::string childs = traceDir.path() + "/childs/";
    Process ok("/bin/true", traceDir.path().c_str());
    ok.start();
    EXPECT_EQ(ok.getResult(), 0);
    EXPECT_EQ(readFile(childs + std::to_string(ok.getPid())), "1\n2\n3\n4\n");

    Process missing("/nonexistent/program", String(traceDir.path().c_str()));
    missing.start();
    EXPECT_EQ(missing.getResult(), 128);
    EXPECT_EQ(readFile(childs + std::to_string(missing.getPid())), "1\n2\n3\n4\n5\n");
    const std::string log = logText();
    EXPECT_NE(log.find("Process start() /bin/true " + std::to_string(ok.getPid())),
              std::string::npos);
    // The trace goes where the caller said, not beside the log.
    EXPECT_FALSE(exists(gLogDir + "/childs"));
}

TEST_F(ProcessLog, WithoutTraceDirectoryNothingIsTraced) {
    ProcessEnvironment::configureLog(kLogLevel, "Process::start");
    // An empty directory must not become the file system's root.
    const bool hadRootChilds = exists("/childs");
    Process p("/bin/true", kUntraced);
    p.start();
    EXPECT_EQ(p.getResult(), 0);
    EXPECT_FALSE(exists("/childs/" + std::to_string(p.getPid())));
    EXPECT_EQ(exists("/childs"), hadRootChilds);
}

}  // namespace
