// The job history: the "sessions" and "CDinfos" lines, the failure mail through a recording
// mail program, the status page's ring and its start-up read, and the tool log names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Values.h"
#include "config/Config.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"
#include "tests/spool/SpoolTestSupport.h"
#include "tests/support/MessageOf.h"
#include "tests/support/TempTree.h"

namespace {

namespace fs = std::filesystem;

using spooltest::readText;
using spooltest::writeText;

// getline drops the line end, and a text that ends with one gives no extra empty line, so the size
// of the result is the number of lines in the file.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A time given in local time, as the files show it.
time_t localAt(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    // mktime wants years since 1900 and months from 0. The tm_isdst of -1 below lets it find out
    // itself whether summer time applies, which a fixed 0 would get wrong for summer dates.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A successful CD job of alice that wrote 500000 KB, ended 2008-12-24 17:05:09, waited 3:12
// between its job stamps and used its writer for 2:40.
HistoryRecord aliceRecord() {
    // The expected values follow from these numbers: jobStart - sinceStamp is 192 s or 3:12, now -
    // slotStart is 160 s or 2:40, and 250000 blocks of 2048 bytes are 512000000 bytes.
    // connectionStart, 17:02:00, shows up in the failure mail and not in the sessions line.
    HistoryRecord r;
    r.now = localAt(2008, 12, 24, 17, 5, 9);
    r.userId = "alice";
    r.connectionStart = localAt(2008, 12, 24, 17, 2, 0);
    r.sinceStamp = r.now - 400;
    r.jobStart = r.sinceStamp + 192;
    r.slotStart = r.now - 160;
    r.blocksTotal = 359849;
    r.blocksCurrent = 250000;
    r.blocksRemaining = 0;
    r.sectorSize = 2048;
    r.manufacturerIndex = 3;
    r.erasable = false;
    r.writeSpeed = 16;
    r.writerIndex = 1;
    r.kind = "S";
    r.result = "OK";
    r.clientUserName = "Alice";
    r.peerName = "pc1.example.org";
    return r;
}

// The fields are date, time, user ID padded to 20 places, wait, writer time, bytes, kind and
// result, then the project texts if asked for. Blanks, line breaks and tabs inside a result or
// project text become underscores, since blanks separate the fields; an empty project text becomes
// "-" so that the later ones keep their places.
TEST(HistoryLines, SessionsLineFormats) {
    const std::string head = "20081224 17:05:09 ";
    struct Case {
        const char* name;
        void (*change)(HistoryRecord&);
        bool projectInfo;
        std::string line;
    } cases[] = {
        {"plain", [](HistoryRecord&) {}, false,
         head + "alice                00:03:12 00:02:40 512000000 S OK\n"},
        {"long user ID written whole",
         [](HistoryRecord& r) { r.userId = "abcdefghijklmnopqrstuvwxy"; }, false,
         head + "abcdefghijklmnopqrstuvwxy 00:03:12 00:02:40 512000000 S OK\n"},
        {"user ID of exactly 20", [](HistoryRecord& r) { r.userId = "abcdefghijklmnopqrst"; },
         false, head + "abcdefghijklmnopqrst 00:03:12 00:02:40 512000000 S OK\n"},
        {"project texts with blanks",
         [](HistoryRecord& r) {
             r.project = {"Bob", "Carol Smith", "My holiday", "-"};
         },
         true,
         head + "alice                00:03:12 00:02:40 512000000 S OK Bob Carol_Smith My_holiday "
                "-\n"},
        {"project texts left out",
         [](HistoryRecord& r) {
             r.project = {"Bob", "Carol", "My holiday", "-"};
         },
         false, head + "alice                00:03:12 00:02:40 512000000 S OK\n"},
        {"failure text", [](HistoryRecord& r) { r.result = "write error at block 7"; }, false,
         head + "alice                00:03:12 00:02:40 512000000 S write_error_at_block_7\n"},
        {"line breaks and tabs stay inside the word",
         [](HistoryRecord& r) { r.result = "bad\nline\tend"; }, false,
         head + "alice                00:03:12 00:02:40 512000000 S bad_line_end\n"},
        {"empty project text keeps its word",
         [](HistoryRecord& r) {
             r.project = {"", "to", "", "x"};
         },
         true, head + "alice                00:03:12 00:02:40 512000000 S OK - to - x\n"},
        {"DVD copy of 200000 - 150000 blocks",
         [](HistoryRecord& r) {
             r.kind = "CD";
             r.blocksCurrent = 200000;
             r.blocksRemaining = 150000;
         },
         false, head + "alice                00:03:12 00:02:40 102400000 CD OK\n"},
        {"long durations",
         [](HistoryRecord& r) {
             // 100 hours and 61 s are 100:01:01: the hours field grows past two digits instead of
             // wrapping at 24.
             r.sinceStamp = r.jobStart - (100 * 3600 + 61);
             // A start after the end would give a negative time; it is shown as 00:00:00.
             r.slotStart = r.now + 5;  // a clock that went back
         },
         false, head + "alice                100:01:01 00:00:00 512000000 S OK\n"},
        {"no session was ever opened", [](HistoryRecord& r) { r.sinceStamp = 0; }, false,
         head + "alice                00:00:00 00:02:40 512000000 S OK\n"},
        {"job stamp never set", [](HistoryRecord& r) { r.jobStart = 0; }, false,
         head + "alice                00:00:00 00:02:40 512000000 S OK\n"},
        {"no writer was ever held", [](HistoryRecord& r) { r.slotStart = 0; }, false,
         head + "alice                00:03:12 00:00:00 512000000 S OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryRecord r = aliceRecord();
        c.change(r);
        EXPECT_EQ(History::sessionsLine(r, c.projectInfo), c.line);
    }
}

// The size is (current - remaining) * (sector / 512) / 2 in integers, and 0 when that is negative.
// So 1001 * 1 / 2 gives 500, and a sector of 2352 bytes counts like one of 2048. In the last case
// the product before the halving is 8000000000, so the multiplication itself needs 64 bits.
TEST(HistoryLines, SizeInKB) {
    struct Case {
        int current, remaining, sector;
        int64_t kb;
    } cases[] = {
        {200000, 150000, 2048, 100000},  // 2048 / 512 = 4, / 2
        {250000, 0, 2048, 500000},
        {1000, 999, 2048, 2},
        {1000, 1000, 2048, 0},  // nothing written
        {1000, 2000, 2048, 0},
        {1001, 0, 512, 500},                // integer halves
        {1000, 0, 2352, 2000},              // 2352 / 512 is 4
        {2000000000, 0, 2048, 4000000000},  // beyond 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.remaining));
        EXPECT_EQ(History::sizeInKB(c.current, c.remaining, c.sector), c.kb);
    }
}

// Columns have minimum widths: a block count of 7 digits or an index of 5 widens its column rather
// than being cut. The two -1 and the word unknown are the same in all three cases. RW marks an
// erasable medium and R another; blanks in the result become underscores.
TEST(HistoryLines, CDinfosLineFormats) {
    struct Case {
        void (*change)(HistoryRecord&);
        const char* line;
    } cases[] = {
        {[](HistoryRecord& r) {
             r.erasable = true;
             r.blocksCurrent = 200000;
             r.blocksRemaining = 150000;
         },
         "3      -1   -1        unknown RW 359849 200000 150000 16 OK\n"},
        {[](HistoryRecord& r) {
             r.manufacturerIndex = -2;
             r.blocksTotal = r.blocksCurrent = r.blocksRemaining = 0;
             r.writeSpeed = 1;
             r.result = "no disc";
         },
         "-2     -1   -1        unknown  R      0      0      0  1 no_disc\n"},
        {[](HistoryRecord& r) {
             r.manufacturerIndex = 12345;
             r.blocksTotal = r.blocksCurrent = 2295104;
             r.blocksRemaining = 1234567;
             r.writeSpeed = 8;
         },
         "12345   -1   -1        unknown  R 2295104 2295104 1234567  8 OK\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        HistoryRecord r = aliceRecord();
        c.change(r);
        EXPECT_EQ(History::cdInfosLine(r), c.line);
    }
}

// The name is made of the log directory, the user ID, the start in local time and a number padded
// to three digits, which grows for 1234. An empty ID, ".." or one with a path in it is replaced by
// unknown, which keeps these logs under the log directory.
TEST(HistoryLines, ToolLogNames) {
    const time_t start = localAt(2008, 12, 24, 17, 2, 0);
    struct Case {
        const char* userId;
        int n;
        const char* name;
    } cases[] = {
        {"alice", 7, "/var/log/VIZurarod/alice/20081224170200.007"},
        {"alice", 5, "/var/log/VIZurarod/alice/20081224170200.005"},
        {"bob", 1234, "/var/log/VIZurarod/bob/20081224170200.1234"},
        {"../etc", 1, "/var/log/VIZurarod/unknown/20081224170200.001"},
        {"..", 1, "/var/log/VIZurarod/unknown/20081224170200.001"},
        {"", 1, "/var/log/VIZurarod/unknown/20081224170200.001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(History::toolLogName("/var/log/VIZurarod", c.userId, start, c.n), c.name);
    }
}

// The parser splits at blanks or tabs, turns bytes into whole KB (1023 gives 0) and underscores
// back into blanks. The fields up to the size are required, and the size must be a number that
// fits 64 bits; kind and result may be missing, as the last case shows.
TEST(HistoryLines, SessionsLineParsing) {
    struct Case {
        const char* line;
        bool parsed;
        int64_t sizeKB;
        const char* result;
        const char* label;
    } cases[] = {
        {"20081224 17:05:09 alice                00:03:12 00:02:40 512000000 S OK\n", true, 500000,
         "OK", ""},
        {"20081224\t17:05:09 bob 00:00:01 00:00:01 1023 S write_error Bob Carol My_holiday -", true,
         0, "write error", "My holiday"},
        {"20081224 17:05:09 bob 00:00:01 00:00:01 12x S OK", false, 0, "", ""},
        {"20081224 17:05:09 bob 00:00:01 00:00:01 S OK", false, 0, "", ""},
        {"20081224 17:05:09 bob 00:00:01 00:00:01", false, 0, "", ""},
        {"", false, 0, "", ""},
        {"20081224 17:05:09 bob 00:00:01 00:00:01 99999999999999999999 S OK", false, 0, "", ""},
        {"20081224 17:05:09 bob 00:00:01 00:00:01 2048", true, 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<HistoryRow> row = History::parseSessionsLine(c.line);
        ASSERT_EQ(row.has_value(), c.parsed);
        // A rejected line has no row to look into; reading through an empty optional is undefined.
        if (!row) continue;
        EXPECT_EQ(row->date, "20081224");
        EXPECT_EQ(row->time, "17:05:09");
        EXPECT_EQ(row->sizeKB, c.sizeKB);
        EXPECT_EQ(row->result, c.result);
        EXPECT_EQ(row->project[2], c.label);
    }
}

// An address is refused if its first character could make a mail program take it for an option, a
// pipe, a file or a folder, and also for a slash, an exclamation mark or a quote further in. A
// plus sign is allowed inside, but not in front.
TEST(HistoryLines, PlainAddresses) {
    struct Case {
        const char* address;
        bool plain;
    } cases[] = {
        {"ops@example.org", true},
        {"root", true},
        {"first.last+cd@x.org", true},
        {"_admin", true},
        {"-oQ/tmp/q@x.org", false},
        {"-f", false},
        {"|/bin/sh", false},
        {"/tmp/mailbox", false},
        {"+folder", false},
        {"~root", false},
        {"a/b@x.org", false},
        {"a!b", false},
        {"a\"b@x.org", false},
        {"", false},
        {".hidden@x.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(History::isPlainAddress(c.address), c.plain);
    }
    // Blanks, commas and tabs all separate, and several of them in a row or at the end give no
    // empty recipient.
    EXPECT_EQ(History::mailRecipients(" a@x.org, b@y.org\troot,,"),
              (std::vector<std::string>{"a@x.org", "b@y.org", "root"}));
}

// ---------------------------------------------------------------------------------------
// The ring

HistoryRow rowOf(const std::string& result, int64_t sizeKB) {
    HistoryRow row;
    row.date = "20081224";
    row.time = "17:05:09";
    row.user = "u";
    row.result = result;
    row.sizeKB = sizeKB;
    return row;
}

std::vector<int> numbersOf(const std::vector<HistoryRow>& rows) {
    std::vector<int> numbers;
    for (const HistoryRow& row : rows) numbers.push_back(row.number);
    return numbers;
}

// countDown(250, 10) gives 250 to 241, the order in which newest returns the numbers.
std::vector<int> countDown(int from, int count) {
    std::vector<int> numbers;
    for (int i = 0; i < count; i++) numbers.push_back(from - i);
    return numbers;
}

// Numbers start at 1 and go on when old rows are overwritten. With 250 rows added and 51 the
// oldest kept, the ring holds 200; the 251st row brings the overwrites to 251 - 200 = 51. Asking
// for more rows than there are gives what is there, and 0 or less gives nothing.
TEST(HistoryRingTest, KeepsTheNewestRowsNewestFirst) {
    HistoryRing ring;
    EXPECT_TRUE(ring.newest(10).empty());
    for (int i = 1; i <= 3; i++) ring.add(rowOf("OK", i));
    EXPECT_EQ(numbersOf(ring.newest(10)), countDown(3, 3));
    EXPECT_EQ(ring.newest(10)[0].sizeKB, 3);

    for (int i = 4; i <= 250; i++) ring.add(rowOf("OK", i));
    EXPECT_EQ(numbersOf(ring.newest(10)), countDown(250, 10));
    EXPECT_EQ(numbersOf(ring.newest(1000)), countDown(250, HistoryRing::kSize));
    EXPECT_EQ(ring.newest(1000).back().sizeKB, 51);  // row 51 is the oldest kept
    EXPECT_TRUE(ring.newest(0).empty());
    EXPECT_TRUE(ring.newest(-1).empty());

    ring.add(rowOf("OK", 251));
    EXPECT_EQ(ring.newest(1)[0].number, 251);
    const HistoryRing::Totals totals = ring.totals();
    EXPECT_EQ(totals.rows, 251);
    EXPECT_EQ(totals.fill, HistoryRing::kSize);
    EXPECT_EQ(totals.overwrites, 51);
}

// Each row is cut down to whole MB before it is added: 2047 KB gives 1, 1024 * 700 gives 700 and
// 1023 gives 0, so 701. Adding the KB first would give 702.
TEST(HistoryRingTest, CountsSuccessesAndMegabytes) {
    HistoryRing ring;
    ring.add(rowOf("OK", 2047));                 // 1 MB
    ring.add(rowOf("OK (copy 2)", 1024 * 700));  // contains "OK": 700 MB
    ring.add(rowOf("ok", 4096));                 // the case matters
    ring.add(rowOf("write error", 4096));
    ring.add(rowOf("OK", 1023));  // 0 MB
    HistoryRing::Totals totals = ring.totals();
    EXPECT_EQ(totals.successesSinceStart, 3);
    EXPECT_EQ(totals.mbSinceStart, 701);
    EXPECT_EQ(totals.successesBeforeStart, 0);

    // Until this call the counts gather under "since start"; it moves them to "before start" and
    // begins again at 0, while the number of rows goes on to 6.
    ring.closeStartUp();
    ring.add(rowOf("OK", 3072));
    totals = ring.totals();
    EXPECT_EQ(totals.successesBeforeStart, 3);
    EXPECT_EQ(totals.mbBeforeStart, 701);
    EXPECT_EQ(totals.successesSinceStart, 1);
    EXPECT_EQ(totals.mbSinceStart, 3);
    EXPECT_EQ(totals.rows, 6);
}

// ---------------------------------------------------------------------------------------
// Records in a temporary log directory

class HistoryTest : public ::testing::Test {
  protected:
    // The member initialisers have already made the history at this point, so it cannot have read
    // these items yet; it looks them up when it is used. The slash at the end of logDir must not
    // disturb the file names.
    void SetUp() override {
        addItem("logDir", std::make_unique<String>(logDir + "/"));
        addItem("askForProjectInfo", std::make_unique<Boolean>(false));
        addItem("showUsers", std::make_unique<Boolean>(true));
        // Records every call: its arguments one per line, then its input, then "#".
        const std::string mail = tree.sub("bin/mail");
        writeText(mail,
                  "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                  "echo ---; cat; echo '#'; } >> '" +
                      mailLog + "'\n");
        // The script is started as a program of its own, so it needs the execute bit; without it
        // the mail would be missing and record would still go on.
        chmod(mail.c_str(), 0755);
    }
    void addItem(const char* name, std::unique_ptr<Object> value) {
        config.addItem(std::make_unique<ConfigItem>(String(name), std::move(value)));
    }
    void setBool(const char* name, bool value) {
        config.requireItem(name).setActive(Boolean(value));
    }
    std::string sessions() const { return readText(logDir + "/sessions"); }
    std::string cdInfos() const { return readText(logDir + "/CDinfos"); }
    std::string mails() const { return readText(mailLog); }

    // Members are made in this order and destroyed in reverse: the paths need the tree, and the
    // history needs the configuration. Tests change config after this point and rely on the
    // history seeing the new values.
    TempTree tree{"vzhistory"};
    std::string logDir = tree.sub("log");
    std::string mailLog = tree.sub("mails");
    Config config;
    std::unique_ptr<History> history = std::make_unique<History>(config, tree.sub("bin/mail"));
};

// The sessions file has the user ID and writes blanks as underscores; the row for the status page
// has the client's name and host instead and keeps the blanks.
TEST_F(HistoryTest, RecordWritesBothFilesAndARow) {
    HistoryRecord r = aliceRecord();
    r.project = {"Bob", "Carol", "My holiday", "-"};
    history->record(r);
    r.result = "write error";
    r.userId = "bob";
    history->record(r);

    const std::vector<std::string> lines = linesOf(sessions());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0] + "\n", History::sessionsLine(aliceRecord(), false));
    EXPECT_EQ(lines[1],
              "20081224 17:05:09 bob                  00:03:12 00:02:40 512000000 S "
              "write_error");
    EXPECT_EQ(cdInfos(), History::cdInfosLine(aliceRecord()) + History::cdInfosLine(r));

    const std::vector<HistoryRow> rows = history->ring().newest(10);
    ASSERT_EQ(rows.size(), 2u);
    HistoryRow expected;
    expected.number = 2;
    expected.date = "20081224";
    expected.time = "17:05:09";
    expected.user = "Alice@pc1.example.org";
    expected.sizeKB = 500000;
    expected.result = "write error";  // blanks kept
    expected.project = {"Bob", "Carol", "My holiday", "-"};
    expected.showUser = true;
    expected.projectInfo = false;
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(rows[1].result, "OK");
    EXPECT_EQ(history->ring().totals().successesSinceStart, 1);
    // 500000 / 1024 gives 488 whole MB; the failed record has the same size but adds nothing.
    EXPECT_EQ(history->ring().totals().mbSinceStart, 488);
}

TEST_F(HistoryTest, ProjectInfoAndShowUsersAreReadAtEachRecord) {
    HistoryRecord r = aliceRecord();
    r.project = {"Bob", "Carol", "My holiday", "-"};
    setBool("askForProjectInfo", true);
    setBool("showUsers", false);
    history->record(r);
    const std::vector<std::string> lines = linesOf(sessions());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" S OK Bob Carol My_holiday -")) << lines[0];
    const HistoryRow row = history->ring().newest(1).at(0);
    EXPECT_TRUE(row.projectInfo);
    EXPECT_FALSE(row.showUser);
}

// The sessions file comes first, and when it cannot be opened no row, no CDinfos line and no mail
// follow, though the result is a failure and an address is set.
TEST_F(HistoryTest, NothingHappensWhenTheHistoryFileCannotBeOpened) {
    config.eMailOnError = "ops@example.org";
    config.requireItem("logDir").setActive(String(tree.sub("missing")));
    HistoryRecord r = aliceRecord();
    r.result = "write error";
    history->record(r);
    EXPECT_TRUE(history->ring().newest(10).empty());
    EXPECT_FALSE(fs::exists(tree.sub("missing/CDinfos")));
    EXPECT_FALSE(fs::exists(mailLog));
}

// A missing item is not treated like a missing file: the exception leaves record, and its text
// names the item.
TEST(HistoryConfigTest, MissingItemsReachTheCaller) {
    Config empty;
    History bare(empty, "/bin/true");
    EXPECT_EQ(testsupport::messageOf([&] { bare.record(aliceRecord()); }), "logDir does not exist");
}

// The mail gives the time the connection started, 17:02:00, not the end of the job. The user ID
// and the result hold shell syntax that must arrive as plain text; the "--" before the address
// ends the options of the mail program.
TEST_F(HistoryTest, FailureMailRunsTheProgramWithoutAShell) {
    config.eMailOnError = "ops@example.org";
    HistoryRecord r = aliceRecord();
    r.userId = "$(touch pwned)";
    r.result = "write error; touch pwned2";
    history->record(r);
    EXPECT_EQ(mails(),
              "-s\nCD-Writer-Error\n--\nops@example.org\n---\n"
              "20081224 17:02:00 $(touch pwned) S write error; touch pwned2\n#\n");
    // A shell would have made the files in its working directory, so that is checked as well as
    // the temporary tree.
    EXPECT_FALSE(fs::exists(tree.sub("pwned")));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
    // The record went on after the mail.
    EXPECT_EQ(history->ring().newest(10).size(), 1u);
    EXPECT_EQ(linesOf(cdInfos()).size(), 1u);
}

TEST_F(HistoryTest, NoMailForSuccessOrWithoutAddress) {
    HistoryRecord r = aliceRecord();
    r.result = "write error";
    history->record(r);  // no address configured
    config.eMailOnError = "ops@example.org";
    // No mail is sent when the whole result is OK in capitals or small letters, whereas the ring
    // counts a success only if the result contains OK in capitals.
    for (const char* ok : {"OK", "ok", "Ok", "oK"}) {
        r.result = ok;
        history->record(r);
    }
    EXPECT_FALSE(fs::exists(mailLog));
    EXPECT_EQ(linesOf(sessions()).size(), 5u);
}

TEST_F(HistoryTest, RecipientsThatLookLikeOptionsOrCommandsAreRefused) {
    HistoryRecord r = aliceRecord();
    r.result = "failed";
    struct Case {
        const char* configured;
        const char* arguments;  // "" when no mail is to be run
    } cases[] = {
        {"-oQ/tmp/x@example.org", ""},
        {"|/bin/sh", ""},
        {"/tmp/mailbox +folder", ""},
        {"root, -f ops@example.org", "-s\nCD-Writer-Error\n--\nroot\nops@example.org\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        fs::remove(mailLog);
        config.eMailOnError = c.configured;
        history->record(r);
        if (*c.arguments == '\0') {
            EXPECT_FALSE(fs::exists(mailLog));
        } else {
            EXPECT_TRUE(mails().starts_with(std::string(c.arguments) + "---\n")) << mails();
        }
    }
    EXPECT_EQ(history->ring().totals().rows, 4);
}

// Some mail programs obey a line that starts with a tilde or end the message at a lone dot, so
// line breaks in the result become blanks. The 7 lines are four arguments, the "---", the body and
// the "#", which puts the body at index 5.
TEST_F(HistoryTest, TheMailBodyIsOneLine) {
    config.eMailOnError = "ops@example.org";
    HistoryRecord r = aliceRecord();
    r.result = "failed\n~! touch pwned\n.";
    history->record(r);
    const std::vector<std::string> lines = linesOf(mails());
    ASSERT_EQ(lines.size(), 7u) << mails();
    EXPECT_EQ(lines[5], "20081224 17:02:00 alice S failed ~! touch pwned .");
}

// A program that cannot be started must cost only the mail: the row and the CDinfos line still
// appear.
TEST_F(HistoryTest, AMailProgramThatCannotRunDoesNotStopTheRecord) {
    config.eMailOnError = "ops@example.org";
    History noMail(config, tree.sub("bin/no-such-mail"));
    HistoryRecord r = aliceRecord();
    r.result = "failed";
    noMail.record(r);
    EXPECT_EQ(noMail.ring().newest(10).size(), 1u);
    EXPECT_EQ(linesOf(cdInfos()).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The start-up read

TEST_F(HistoryTest, StartUpReadsTheFileAndSkipsMalformedLines) {
    // 250 good lines with a size of i MB each, and four malformed ones after each 50th: a single
    // word, an empty line, a bad size and a line that ends too early. Rejected lines must take no
    // number, or the newest row would not be 250.
    std::string file;
    for (int i = 1; i <= 250; i++) {
        file += "20081224 17:05:09 user" + std::to_string(i) + " 00:00:01 00:00:01 " +
                std::to_string(i * 1024 * 1024) + " S " + (i % 5 == 0 ? "write_error" : "OK") +
                " Bob Carol My_holiday -\n";
        if (i % 50 == 0) {
            file += "garbage\n\n";
            file += "20081224 17:05:09 bad 00:00:01 00:00:01 12x S OK\n";
            file += "20081224 17:05:09 short 00:00:01\n";
        }
    }
    writeText(logDir + "/sessions", file);
    setBool("askForProjectInfo", true);
    history->readHistoryFile();

    const std::vector<HistoryRow> rows = history->ring().newest(10);
    EXPECT_EQ(numbersOf(rows), countDown(250, 10));
    EXPECT_EQ(rows[0].user, "user250");
    EXPECT_EQ(rows[0].result, "write error");
    EXPECT_EQ(rows[0].sizeKB, 250 * 1024);
    EXPECT_EQ(rows[0].project, (std::array<std::string, 4>{"Bob", "Carol", "My holiday", "-"}));
    EXPECT_TRUE(rows[0].projectInfo);
    EXPECT_EQ(rows[1].result, "OK");

    HistoryRing::Totals totals = history->ring().totals();
    EXPECT_EQ(totals.rows, 250);
    // The totals include the 50 rows that the ring has already overwritten. Every fifth line is a
    // failure, which leaves 200 successes with 31375 - 6375 = 25000 MB.
    EXPECT_EQ(totals.successesBeforeStart, 200);
    int64_t mb = 0;
    for (int i = 1; i <= 250; i++)
        if (i % 5 != 0) mb += i;
    EXPECT_EQ(totals.mbBeforeStart, mb);
    EXPECT_EQ(totals.successesSinceStart, 0);
    EXPECT_EQ(totals.mbSinceStart, 0);

    // The next burn continues the numbers; the file keeps growing.
    history->record(aliceRecord());
    EXPECT_EQ(history->ring().newest(1)[0].number, 251);
    EXPECT_EQ(history->ring().totals().successesSinceStart, 1);
    EXPECT_TRUE(sessions().starts_with(file));
}

TEST_F(HistoryTest, StartUpWithoutAFileIsEmpty) {
    history->readHistoryFile();
    EXPECT_TRUE(history->ring().newest(10).empty());
    EXPECT_EQ(history->ring().totals().rows, 0);
}

TEST_F(HistoryTest, AnOverlongLineIsOneLine) {
    // Past the part that is read, a long line holds what looks like a line of its own.
    std::string line = "20081224 17:05:09 long 00:00:01 00:00:01 2048 S OK ";
    // Fills the line to exactly kMaxLineRead characters, so the text that looks like a line of eve
    // starts just past the limit. The reader must skip on to the real line end; if it took the
    // remainder for a new line, a third row could appear.
    line += std::string(History::kMaxLineRead - line.size(), 'x');
    line += " 20081224 17:05:09 eve 00:00:01 00:00:01 4096 S OK\n";
    writeText(logDir + "/sessions", line + "20081224 17:05:10 next 00:00:01 00:00:01 0 S OK\n");
    history->readHistoryFile();
    const std::vector<HistoryRow> rows = history->ring().newest(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].user, "next");
    EXPECT_EQ(rows[1].user, "long");
}

TEST_F(HistoryTest, RecordsReadBackAfterARestart) {
    setBool("askForProjectInfo", true);
    HistoryRecord r = aliceRecord();
    r.result = "medium too small";
    r.project = {"Bob Smith", "Carol", "My holiday", "-"};
    // With 29 characters the ID overflows its column of 20 places; reading it back works because
    // the fields are split at blanks and not by position.
    r.userId = "a-very-long-user-id-of-thirty";
    history->record(r);

    History restarted(config, tree.sub("bin/mail"));
    restarted.readHistoryFile();
    const std::vector<HistoryRow> rows = restarted.ring().newest(10);
    ASSERT_EQ(rows.size(), 1u);
    HistoryRow expected = history->ring().newest(1)[0];
    expected.user = r.userId;  // the file holds the user ID
    EXPECT_EQ(rows[0], expected);
    EXPECT_EQ(restarted.ring().totals().successesBeforeStart, 0);
}

// ---------------------------------------------------------------------------------------
// Threads

TEST_F(HistoryTest, ConcurrentRecordsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            // An ASSERT inside a lambda leaves only the lambda, so a failure ends this thread
            // while the test still goes on to its joins.
            for (const HistoryRow& row : history->ring().newest(HistoryRing::kSize))
                ASSERT_TRUE(row.user.starts_with("Alice")) << row.user;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                HistoryRecord r = aliceRecord();
                r.userId = "user" + std::to_string(t);
                r.clientUserName = "Alice" + std::to_string(t);
                r.result = "OK copy " + std::to_string(i);
                history->record(r);
            }
        });
    }
    // The writers are joined first so that the reader runs beside them to their end. Only then is
    // it told to stop, and it must be joined before its thread object is destroyed.
    for (std::thread& w : writers) w.join();
    done.store(true);
    reader.join();

    const std::vector<std::string> lines = linesOf(sessions());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> perThread(kThreads);
    for (const std::string& line : lines) {
        std::optional<HistoryRow> row = History::parseSessionsLine(line);
        ASSERT_TRUE(row) << line;
        ASSERT_TRUE(row->user.starts_with("user")) << line;
        // "user3" gives index 3; at throws for a number outside the 8 threads instead of writing
        // past the vector.
        perThread.at(static_cast<size_t>(std::stoi(row->user.substr(4))))++;
    }
    for (int count : perThread) EXPECT_EQ(count, kEach);
    EXPECT_EQ(linesOf(cdInfos()).size(), static_cast<size_t>(kThreads * kEach));
    // 320 records leave the numbers 320 down to 121 in a ring of 200 rows.
    EXPECT_EQ(numbersOf(history->ring().newest(1000)),
              countDown(kThreads * kEach, HistoryRing::kSize));
    EXPECT_EQ(history->ring().totals().successesSinceStart, kThreads * kEach);
}

// ---------------------------------------------------------------------------------------
// The writer slot's part

// ---------------------------------------------------------------------------------------
// The job counters of the metrics page

TEST(JobCountersTest, CountsEachRecordByKindMediumAndResult) {
    // The table is indexed by kind (S, I, A, C, anything else), by medium (1 when a D follows the
    // kind) and by result (0 for OK in capitals or small letters, 1 failed, 2 cancelled). So "ID"
    // with "verify failed: 1 error" lands in cell [1][1][1]. A disc counts only for OK, a verify
    // failure only for a failed result with the verifying flag set.
    const struct {
        const char* kind;
        const char* result;
        bool verifying;
        size_t k, m, r;  // the cell of the jobs table
        int64_t discs, verifyFailures;
    } cases[] = {
        {"S", "OK", false, 0, 0, 0, 1, 0},
        {"SD", "ok", false, 0, 1, 0, 1, 0},
        {"I", "write error", false, 1, 0, 1, 0, 0},
        {"A", "cdrecord cancelled", false, 2, 0, 2, 0, 0},
        // A verify that was stopped proves nothing either way: no verify failure.
        {"C", "verify cancelled", true, 3, 0, 2, 0, 0},
        {"CD", "3 verify errors", true, 3, 1, 1, 0, 1},
        {"ID", "verify failed: 1 error", true, 1, 1, 1, 0, 1},
        {"X", "OK", false, 4, 0, 0, 1, 0},
        {"", "failed", false, 4, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.result);
        JobCounters counters;
        HistoryRecord r = aliceRecord();
        r.kind = c.kind;
        r.result = c.result;
        r.verifying = c.verifying;
        counters.count(r);
        const JobCounters::Snapshot got = counters.snapshot();
        JobCounters::Snapshot::Jobs expected{};
        expected[c.k][c.m][c.r] = 1;
        EXPECT_EQ(got.jobs, expected);
        EXPECT_EQ(got.discsWritten, c.discs);
        EXPECT_EQ(got.verifyFailures, c.verifyFailures);
        // Bytes are counted for failed and cancelled jobs too, the full 500000 KB in each case.
        EXPECT_EQ(got.bytesWritten, 500000 * 1024);
    }
}

// The counters count every job that ended since start, also one whose history file is
// missing; the rows read at start-up are no jobs of this run.
TEST_F(HistoryTest, RecordsAreCountedAndTheStartUpReadIsNot) {
    writeText(logDir + "/sessions", "20081224 17:05:09 user1 00:00:01 00:00:01 1048576 S OK\n");
    history->readHistoryFile();
    EXPECT_EQ(history->counters().snapshot().discsWritten, 0);

    history->record(aliceRecord());
    config.requireItem("logDir").setActive(String(tree.sub("missing")));
    HistoryRecord failed = aliceRecord();
    failed.result = "write error";
    failed.blocksCurrent = 200000;
    // 200000 - 150000 blocks of 2048 bytes are 100000 KB, added to the 500000 of the first record
    // although this job failed.
    failed.blocksRemaining = 150000;
    history->record(failed);

    const JobCounters::Snapshot got = history->counters().snapshot();
    EXPECT_EQ(got.jobs[0][0][0], 1);
    EXPECT_EQ(got.jobs[0][0][1], 1);
    EXPECT_EQ(got.discsWritten, 1);
    EXPECT_EQ(got.bytesWritten, (500000 + 100000) * int64_t{1024});
}

TEST(HistoryRecordTest, TakesTheSlotsMediumInformation) {
    // The slot is shared by the whole process and outlives the test, so its state, medium and
    // start time are put back below.
    WriterSlot& slot = WriterSlot::at(3);
    slot.startTime.store(1234567);
    slot.medium.blocksTotal = 359849;
    slot.medium.blocksCurrent = 200000;
    slot.medium.blocksRemaining = 150000;
    slot.medium.sectorSize = 2352;
    slot.medium.manufacturerIndex = 7;
    slot.medium.erasable = true;
    slot.medium.writeSpeed = 24;
    // The verifying flag comes from the slot's state at the moment of takeSlot, so a record taken
    // after the slot has gone back to kReserved no longer has it.
    slot.state = SlotState::kVerifying;
    HistoryRecord r;
    r.takeSlot(slot);
    slot.state = SlotState::kReserved;
    HistoryRecord afterVerify;
    afterVerify.takeSlot(slot);
    slot.state = SlotState::kFree;
    // Resetting the medium before the checks also shows that the record holds copies and does not
    // look into the slot later.
    slot.medium.reset();
    slot.startTime.store(0);
    EXPECT_EQ(r.slotStart, 1234567);
    EXPECT_EQ(r.blocksTotal, 359849);
    EXPECT_EQ(r.blocksCurrent, 200000);
    EXPECT_EQ(r.blocksRemaining, 150000);
    EXPECT_EQ(r.sectorSize, 2352);
    EXPECT_EQ(r.manufacturerIndex, 7);
    EXPECT_TRUE(r.erasable);
    EXPECT_EQ(r.writeSpeed, 24);
    EXPECT_EQ(r.writerIndex, 3);
    EXPECT_TRUE(r.verifying);
    EXPECT_FALSE(afterVerify.verifying);
}

}  // namespace
