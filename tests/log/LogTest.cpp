/*
 * Checks the log by writing lines through it and reading back the file, the support log and the
 * connects file. The fixtures give a test a temporary directory and, for their own Log object, a
 * clock the test moves by hand, so prefixes and midnight rotation are predictable. A Log is
 * configured first, then opened, then written to. Helper functions strip the time, thread and
 * level prefix so that most comparisons see only the text. The last fixture works on the
 * process-wide Log instead and has to undo its changes after each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Diagnostics.h"
#include "base/Thread.h"
#include "log/Log.h"
#include "tests/support/TempTree.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file. Tests call this
// while the Log is still open, so a line must have reached the file by the time the log call
// returns.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A last line without a newline is returned like the others, so comparing these lines does not
// prove that the text ended with one.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Length of a leading "HHMMSS Tnnnnn Ln " prefix, or 0 when the line has none.
size_t prefixLength(const std::string& line) {
    // Returns the position just after a run of digits starting at from, or npos when the run is
    // shorter than min. The run is taken whole, however long it is.
    auto digits = [&](size_t from, size_t min) {
        size_t end = from;
        while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) end++;
        return end - from >= min ? end : std::string::npos;
    };
    // The time must be exactly six digits: a seventh would move pos to 7. npos also differs from
    // 6, so it never gets as far as compare, which would throw on it.
    size_t pos = digits(0, 6);
    if (pos != 6 || line.compare(pos, 2, " T") != 0) return 0;
    // Five is only the minimum, because zero padding does not cut a thread number above 99999.
    pos = digits(pos + 2, 5);
    if (pos == std::string::npos || line.compare(pos, 2, " L") != 0) return 0;
    pos = digits(pos + 2, 1);
    // The length check has to come before line[pos], as the level may be the last thing in the
    // line. For "123456 T00000 L3 hello" pos runs through 6, 13 and 16, and the result is 17,
    // where the text starts.
    if (pos == std::string::npos || pos >= line.size() || line[pos] != ' ') return 0;
    return pos + 1;
}

// The line without its prefix; lines without prefix stay whole.
std::string body(const std::string& line) {
    // Without a prefix the length is 0 and substr returns the whole line, so notices such as
    // "repeated 2 times" can stand in the same expected list as normal lines.
    return line.substr(prefixLength(line));
}

std::vector<std::string> bodies(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : linesOf(text)) out.push_back(body(line));
    return out;
}

// Builds the time in the zone of the process, so a prefix such as 123456 comes out the same
// wherever the tests run. struct tm counts years from 1900 and months from 0, hence the two
// subtractions.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime find out itself whether daylight saving time applies on that
    // date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Fixture with its own Log. The members are destroyed in reverse order, so log goes first, while
// the clock its callback reads and the directory it writes to still exist.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The callback reads the member at each call, so a test moves the time simply by assigning
        // to clock.
        log.setClock([this] { return clock; });
    }

    // Configures before opening, since the directory given to configure decides which file open
    // uses. A failed ASSERT leaves only this helper, and the calling test goes on.
    void start(int logLevel, bool supportForm = false, const char* debug = "") {
        log.configure(logLevel, supportForm, String(debug), String(dir.sub("log").c_str()));
        log.open(false);
        ASSERT_EQ(log.path(), dir.sub("log/log"));
    }
    std::vector<std::string> fileBodies() { return bodies(readFile(dir.sub("log/log"))); }

    TempTree dir{"vz-log"};
    time_t clock = localTime(2024, 3, 5, 12, 34, 56);
    Log log;
};

using Lines = std::vector<std::string>;

TEST_F(LogTest, PrefixHasTimeThreadAndLevel) {
    start(5);
    log.log(3, "hello");
    // The test thread has no Thread record: thread number 0.
    EXPECT_EQ(readFile(dir.sub("log/log")), "123456 T00000 L3 hello\n");
}

TEST_F(LogTest, ThreadNumberOfThreadRecordAppearsInPrefix) {
    start(5);
    // The object holds references to the test's log and promise, so the test must stay alive until
    // run() has used them. The test deletes the object itself only when the start failed.
    struct Logger : Thread {
        Logger(Log& log, std::promise<int32_t>& done) : log_(log), done_(done) {}
        void run() override {
            log_.log(2, "from thread");
            done_.set_value(threadNumber());
        }
        Log& log_;
        std::promise<int32_t>& done_;
    };
    std::promise<int32_t> done;
    auto* thread = new Logger(log, done);
    if (!thread->start()) {
        delete thread;
        FAIL() << "thread not started";
    }
    // Waiting here makes the file safe to read: run() sets the value after its log call has
    // returned. The number comes from the thread itself because it depends on the threads started
    // before.
    int32_t number = done.get_future().get();
    char expected[64];
    snprintf(expected, sizeof expected, "123456 T%05d L2 from thread\n", static_cast<int>(number));
    EXPECT_EQ(readFile(dir.sub("log/log")), expected);
}

TEST_F(LogTest, RepeatedLinesAreCountedOnce) {
    start(5);
    // The first of the three lines is written at once and the other two are only counted, which
    // gives "repeated 2 times" when the text changes.
    for (int i = 0; i < 3; i++) log.log(3, "same");
    EXPECT_EQ(fileBodies(), Lines({"same"}));  // nothing until a different line arrives
    log.log(3, "other");
    EXPECT_EQ(fileBodies(), Lines({"same", "repeated 2 times", "other"}));
    // The raw line is compared here, because body() would hide a prefix and the notice must have
    // none.
    EXPECT_EQ(linesOf(readFile(dir.sub("log/log")))[1], "repeated 2 times");
}

TEST_F(LogTest, RepeatNoticeFollowsTheLevelOfTheRepeatedLine) {
    start(9);
    for (int i = 0; i < 3; i++) log.log(7, "chatty");
    // The limit drops from 9 to 5 while two repeats of a level 7 line are pending. The notice is
    // judged by level 7, not by the level 1 line that triggers it, so it is left out. The file
    // stays open across configure.
    log.configure(5, false, String(""), String(dir.sub("log").c_str()));
    log.log(1, "next");
    EXPECT_EQ(fileBodies(), Lines({"chatty", "next"}));
}

TEST_F(LogTest, TextIsCleanedToOneLine) {
    start(5);
    struct Case {
        std::string in;
        const char* out;
    };
    // A newline becomes <br>, while other control characters and each byte from 0x80 up become one
    // underscore; 0x7f passes unchanged. The last input needs its length of 10, as the constructor
    // would otherwise stop at the NUL.
    const Case cases[] = {
        {"two\nlines", "two<br>lines"},
        {"tab\there", "tab_here"},
        {"cr\r", "cr_"},
        {"high \x80\xff bytes", "high __ bytes"},
        {"del \x7f stays", "del \x7f stays"},
        {std::string("nul\0inside", 10), "nul_inside"},
    };
    // The string_view carries the length along, so the text after the NUL is not lost on the way
    // into String.
    for (const auto& c : cases) log.log(3, String(std::string_view(c.in)));
    Lines expected;
    for (const auto& c : cases) expected.push_back(c.out);
    EXPECT_EQ(fileBodies(), expected);
}

// The limit counts the message without its prefix: of 2000 characters 1023 remain, and the line
// still ends properly, since the next two calls start lines of their own.
TEST_F(LogTest, FormatsAreCutAt1023Characters) {
    start(5);
    std::string longText(2000, 'x');
    log.logf(2, "%s", longText.c_str());
    log.log3("n=%d", 42);
    log.log4("s=%s", "four");
    auto lines = linesOf(readFile(dir.sub("log/log")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(body(lines[0]), std::string(1023, 'x'));
    EXPECT_EQ(lines[1], "123456 T00000 L3 n=42");
    EXPECT_EQ(lines[2], "123456 T00000 L4 s=four");
}

TEST_F(LogTest, LevelFilterWithAndWithoutSupportForm) {
    struct Case {
        bool supportForm;
        int level;
        bool inFile;
        bool inSupport;
    };
    // The file follows the configured level 2. With the support form on, the support log takes
    // lines up to level 5 regardless of that level, so levels 4 and 5 appear there alone; with the
    // form off it takes nothing.
    const Case cases[] = {
        {true, 2, true, true},   {true, 4, false, true},  {true, 5, false, true},
        {true, 6, false, false}, {false, 2, true, false}, {false, 4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("supportForm " + std::to_string(c.supportForm) + " level " +
                     std::to_string(c.level));
        // Each case gets a fresh directory and Log, so a line from one case cannot be found in the
        // next.
        TempTree d("vz-log");
        Log l;
        l.configure(2, c.supportForm, String(""), String(d.sub("log").c_str()));
        l.open(false);
        l.log(c.level, "line");
        EXPECT_EQ(readFile(d.sub("log/log")).find("line") != std::string::npos, c.inFile);
        EXPECT_EQ(l.takeSupportLog().str().find("line") != std::string::npos, c.inSupport);
    }
}

struct RotationCase {
    const char* name;
    std::vector<std::string> existing;  // dated names present before midnight
    std::string expected;               // the name the day's file gets
};

// GoogleTest finds this overload by the argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.name;
}

class LogRotationTest : public LogTest, public ::testing::WithParamInterface<RotationCase> {};

// Rotation happens inside the log call that first sees the new day. That call closes the old file
// with an "End of" line, moves it to the dated name and then writes its own line into a fresh
// file.
TEST_P(LogRotationTest, FirstLineAfterMidnightRotates) {
    const auto& c = GetParam();
    start(3);
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the log looks for a free name.
    for (const auto& name : c.existing) std::ofstream(dir.sub("log/" + name)) << "old\n";
    clock = localTime(2024, 3, 5, 23, 59, 50);
    log.log(2, "before");
    clock = localTime(2024, 3, 6, 0, 0, 5);
    log.log(2, "after");

    // The "End of" line carries the plain dated name even when that name is taken and the file
    // ends up as _2 or _3.
    std::string dated = dir.sub("log/log-20240305.txt");
    EXPECT_EQ(bodies(readFile(dir.sub("log/" + c.expected))),
              Lines({"before", std::string("End of ") + dated}));
    EXPECT_EQ(readFile(dir.sub("log/log")), "000005 T00000 L2 after\n");
    for (const auto& name : c.existing) EXPECT_EQ(readFile(dir.sub("log/" + name)), "old\n");
}

// Numbering starts at _2, and the next free number is used. GoogleTest builds test names from the
// case names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Names, LogRotationTest,
                         ::testing::Values(RotationCase{"free", {}, "log-20240305.txt"},
                                           RotationCase{
                                               "taken", {"log-20240305.txt"}, "log-20240305_2.txt"},
                                           RotationCase{"twice",
                                                        {"log-20240305.txt", "log-20240305_2.txt"},
                                                        "log-20240305_3.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The dated name belongs to the day that ended. From 00:30 on 2024-01-01 the step back crosses
// month and year and gives 20231231.
TEST_F(LogTest, RotationNamesTheDayBeforeAcrossMonthAndYear) {
    start(2);
    clock = localTime(2023, 12, 31, 22, 0, 0);
    log.log(1, "old year");
    clock = localTime(2024, 1, 1, 0, 30, 0);
    log.log(1, "new year");
    EXPECT_TRUE(fs::exists(dir.sub("log/log-20231231.txt")));
}

// Uses the same two times as the rotation test, so the level alone makes the difference: at 1 both
// lines stay in one file.
TEST_F(LogTest, LogLevelOneNeverRotates) {
    start(1);
    clock = localTime(2024, 3, 5, 23, 59, 50);
    log.log(1, "before");
    clock = localTime(2024, 3, 6, 0, 0, 5);
    log.log(1, "after");
    EXPECT_EQ(fileBodies(), Lines({"before", "after"}));
    EXPECT_FALSE(fs::exists(dir.sub("log/log-20240305.txt")));
}

TEST_F(LogTest, QuietHoursDoNotRotate) {
    start(3);
    clock = localTime(2024, 3, 5, 1, 0, 0);
    log.log(2, "one");
    clock = localTime(2024, 3, 5, 22, 0, 0);
    log.log(2, "two");
    EXPECT_EQ(fileBodies(), Lines({"one", "two"}));
    // Counting the directory entries catches a rotated file under whatever name, not just the
    // expected one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.sub("log")), fs::directory_iterator()), 1);
}

TEST_F(LogTest, ReopenAfterTheFileWasRenamedAway) {
    start(5);
    log.log(3, "first");
    fs::rename(dir.sub("log/log"), dir.sub("log/log.1"));
    log.log(3, "still old");  // the open descriptor follows the renamed file
    // reopen() goes by the path again, and as the name is now free, a new file is created there.
    log.reopen();
    log.log(3, "second");
    EXPECT_EQ(bodies(readFile(dir.sub("log/log.1"))), Lines({"first", "still old"}));
    EXPECT_EQ(fileBodies(), Lines({"second"}));
}

// open() does not create the directory, but the path is still set. The support form is on, and
// even so the dropped lines do not show up in the support log.
TEST_F(LogTest, UnopenableFileDropsLinesQuietly) {
    log.configure(5, true, String(""), String(dir.sub("log/missing/").c_str()));
    log.open(false);
    EXPECT_EQ(log.path(), dir.sub("log/missing/log"));
    log.log(1, "lost");
    log.reopen();
    log.log(1, "lost too");
    EXPECT_TRUE(log.takeSupportLog().isEmpty());
    EXPECT_FALSE(fs::exists(dir.sub("log/missing")));
}

TEST_F(LogTest, TrailingSlashesOfLogDirAreRemoved) {
    log.configure(5, false, String(""), String(dir.sub("log///").c_str()));
    log.open(false);
    EXPECT_EQ(log.path(), dir.sub("log/log"));
    // Closing also clears the path, and a line logged afterwards must not reach the file.
    log.close();
    EXPECT_EQ(log.path(), "");
    log.log(1, "after close");
    EXPECT_EQ(readFile(dir.sub("log/log")), "");
}

// The threads may interleave freely, but each line must be whole and the lines of one thread must
// keep their order. The texts all differ, so the repeat counting cannot fold any of them into a
// notice.
TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
    start(5);
    constexpr int kThreads = 4, kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; i++) log.logf(3, "thread %d line %d", t, i);
        });
    for (auto& th : threads) th.join();
    auto lines = linesOf(readFile(dir.sub("log/log")));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "123456 T00000 L3 thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // sscanf would accept extra text after the last number, so the line is also compared as a
        // whole with the next one due from this thread.
        EXPECT_EQ(line, "123456 T00000 L3 thread " + std::to_string(t) + " line " +
                            std::to_string(next[t]));
        // Continuing from the number just read makes one lost line fail once instead of failing
        // all the lines after it.
        next[t] = i + 1;
    }
}

// ---------------------------------------------------------------- support log

class SupportLogTest : public LogTest {
  protected:
    // The base SetUp must run first, because it installs the clock used for the lines that follow.
    void SetUp() override {
        LogTest::SetUp();
        start(5, true);
    }
    // Both ends are included. The numbers make the texts differ, so repeat counting does not
    // disturb the line counts of these tests.
    void logNumbered(int from, int to) {
        for (int i = from; i <= to; i++) log.logf(3, "line %d", i);
    }
    static Lines numbered(int from, int to) {
        Lines out;
        for (int i = from; i <= to; i++) out.push_back("line " + std::to_string(i));
        return out;
    }
    static Lines join(std::initializer_list<Lines> parts) {
        Lines out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(SupportLogTest, NoCutBeforeTheThousandthLine) {
    logNumbered(1, 999);
    Lines uncut = bodies(log.takeSupportLog().str());
    EXPECT_EQ(uncut, numbered(1, 999));
}

TEST_F(SupportLogTest, CutKeepsStartUpPartMarkerAndRecentLines) {
    logNumbered(1, 1000);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({numbered(1, 200), {"<-- cut -->"}, numbered(601, 1000)}));
}

TEST_F(SupportLogTest, WindowStaysBetween400And800Lines) {
    logNumbered(1, 1399);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({numbered(1, 200), {"<-- cut -->"}, numbered(601, 1399)}));
}

TEST_F(SupportLogTest, SecondCutReplacesTheFirstMarker) {
    logNumbered(1, 1400);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({numbered(1, 200), {"<-- cut -->"}, numbered(1001, 1400)}));
}

// The waiting line ends the start-up part early, here after two lines, and the count goes on from
// 200 as if the part were full. So 800 more lines make 1000, and the cut keeps 401 to 800.
TEST_F(SupportLogTest, WaitingForRequestEndsTheStartUpPart) {
    log.log(1, "banner");
    log.log(5, "waiting for request...");
    logNumbered(1, 800);  // the support count reaches 1000 with the last of these
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({{"banner", "waiting for request..."}, {"<-- cut -->"}, numbered(401, 800)}));
}

TEST_F(SupportLogTest, TakeReturnsCopyAndKeepsTheStartUpPart) {
    log.log(1, "banner");
    log.log(5, "waiting for request...");
    logNumbered(1, 3);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({{"banner", "waiting for request..."}, numbered(1, 3)}));
    logNumbered(4, 4);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({{"banner", "waiting for request..."}, numbered(4, 4)}));
}

TEST_F(SupportLogTest, TakeDuringTheWindowThenCutStaysConsistent) {
    log.log(5, "waiting for request...");
    logNumbered(1, 500);  // count 700: the cut end lies beyond what take keeps
    // Called for its effect alone: the window is emptied and the count goes back to 200. The next
    // 800 lines then reach 1000, and the cut keeps the last 400, 901 to 1300.
    log.takeSupportLog();
    logNumbered(501, 1300);
    EXPECT_EQ(bodies(log.takeSupportLog().str()),
              join({{"waiting for request..."}, {"<-- cut -->"}, numbered(901, 1300)}));
}

TEST_F(SupportLogTest, ErrorMarksTheSupportLog) {
    // The error marker goes to the support log only; the file gets just the message.
    log.logError("disk full");
    std::string support = log.takeSupportLog().str();
    EXPECT_EQ(bodies(support), Lines({"disk full", "--> error"}));
    EXPECT_EQ(fileBodies(), Lines({"disk full"}));
}

// ---------------------------------------------------------------- debug lines

struct DebugCase {
    const char* name;
    int logLevel;
    const char* debug;
    const char* category;
    bool logged;
};

void PrintTo(const DebugCase& c, std::ostream* os) {
    *os << c.name;
}

class DebugLogTest : public LogTest, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugLogTest, CategoryTest) {
    const auto& c = GetParam();
    start(c.logLevel, false, c.debug);
    EXPECT_EQ(log.debugEnabled(c.category), c.logged);
    log.debugLog(c.category, "value %d", 7);
    // The String on the left makes each + join text. Without it, "tmp " + 8 would be pointer
    // arithmetic on the literal.
    log.debugLog(c.category, emptyString + "tmp " + 8);
    if (c.logged) {
        // Debug lines have no level of their own: the prefix shows the configured one, for example
        // L1 in the Substring case.
        std::string prefix = "123456 T00000 L" + std::to_string(c.logLevel) + " ";
        EXPECT_EQ(linesOf(readFile(dir.sub("log/log"))),
                  Lines({prefix + c.category + " value 7", prefix + c.category + " tmp 8"}));
    } else {
        EXPECT_EQ(readFile(dir.sub("log/log")), "");
    }
}

// An empty list enables every category at level 9 and none at 8. A list with names works at lower
// levels too, and it is searched as plain text, so "HTTPRequest2" also enables HTTPRequest.
INSTANTIATE_TEST_SUITE_P(
    Categories, DebugLogTest,
    ::testing::Values(DebugCase{"EmptyAt9LogsAll", 9, "", "HTTPRequest", true},
                      DebugCase{"EmptyAt8LogsNone", 8, "", "HTTPRequest", false},
                      DebugCase{"FirstOfTwo", 5, "Process StatusServer", "Process", true},
                      DebugCase{"SecondOfTwo", 5, "Process StatusServer", "StatusServer", true},
                      DebugCase{"NotListed", 5, "Process StatusServer", "threads", false},
                      DebugCase{"Substring", 1, "HTTPRequest2", "HTTPRequest", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- process-wide log

class ProcessLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installLogDiagnostics();
        Log::the().configure(9, true, String(""), String(dir.sub("log").c_str()));
        Log::the().open(false);
    }
    // The process-wide Log and the two diagnostic hooks outlive the test, so the next one would
    // otherwise inherit a foreign clock and an open file in this test's directory.
    void TearDown() override {
        Log::the().setClock(nullptr);
        Log::the().close();
        setDiagnosticLog(nullptr);
        setDiagnosticDebug(nullptr);
    }
    TempTree dir{"vz-log"};
};

TEST_F(ProcessLogTest, DiagnosticsReachTheLog) {
    EXPECT_EQ(Log::the().path(), dir.sub("log/log"));
    diagnosticLog(1, "from the library");
    // The percent sign must come through unchanged, so the message may not be used as a format
    // string.
    diagnosticDebug("PrintWriter::write", "50% done");
    EXPECT_EQ(bodies(readFile(dir.sub("log/log"))),
              Lines({"from the library", "PrintWriter::write 50% done"}));
}

TEST_F(ProcessLogTest, DiagnosticRaisedInsideTheLogIsDroppedWithoutDeadlock) {
    // The log asks for the time while it is handling a line, so these three calls enter it again
    // on the same thread. They must be dropped: waiting for the line in progress would hang, and
    // logging would call the clock again without end.
    Log::the().setClock([] {
        diagnosticLog(1, "inner");
        diagnosticDebug("threads", "inner debug");
        Log::the().logError("inner error");
        return localTime(2024, 3, 5, 10, 0, 0);
    });
    Log::the().log(1, "outer");
    EXPECT_EQ(readFile(dir.sub("log/log")), "100000 T00000 L1 outer\n");
}

// ---------------------------------------------------------------- connects file

TEST(ConnectsLineTest, Format) {
    TempTree dir{"vz-log"};
    time_t start = localTime(2024, 3, 5, 7, 8, 9);
    struct Case {
        const char* user;
        long elapsed;
        unsigned long bytes;
        const char* line;
    };
    // The user is padded to 20 characters but not cut, and the bytes are right-aligned in 10. The
    // hours wrap at a day: 25 * 3600 + 61 seconds show as 01:01:01. Control characters in the user
    // become underscores, so one call cannot produce two lines, and a null user reads "unknown".
    const Case cases[] = {
        {"alice", 3723, 12345, "2024-03-05 07:08:09 alice                01:02:03      12345"},
        {"unknown", 0, 0, "2024-03-05 07:08:09 unknown              00:00:00          0"},
        {"bob", 25 * 3600 + 61, 7, "2024-03-05 07:08:09 bob                  01:01:01          7"},
        {"a-very-long-user-id-here", 59, 5000000000UL,
         "2024-03-05 07:08:09 a-very-long-user-id-here 00:00:59 5000000000"},
        {"evil\nuser\r\t", 1, 1, "2024-03-05 07:08:09 evil_user__          00:00:01          1"},
        {nullptr, 1, 1, "2024-03-05 07:08:09 unknown              00:00:01          1"},
    };
    Lines expected;
    for (const auto& c : cases) {
        // All cases go to the same file, which shows that each call appends.
        appendConnectsLine(dir.sub("log/").c_str(), start, c.user, c.elapsed, c.bytes);
        expected.push_back(c.line);
    }
    EXPECT_EQ(linesOf(readFile(dir.sub("log/connects"))), expected);
}

// A missing directory is neither created nor reported to the caller.
TEST(ConnectsLineTest, MissingDirectoryIsSkipped) {
    TempTree dir{"vz-log"};
    appendConnectsLine(dir.sub("log/missing").c_str(), 0, "alice", 1, 1);
    EXPECT_FALSE(fs::exists(dir.sub("log/missing")));
}

}  // namespace
