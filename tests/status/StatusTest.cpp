// The status object's tables, about page and JSON, built from a history read from a real
// "sessions" file, the writer slot table and a configuration of its own; and the status
// port's redirect on a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/Values.h"
#include "base/Version.h"
#include "config/Config.h"
#include "net/Socket.h"
#include "scheduling/WriterQueues.h"
#include "scheduling/WriterSlot.h"
#include "spool/History.h"
#include "status/Status.h"
#include "status/StatusServer.h"
#include "tests/support/MessageOf.h"
#include "tests/support/TempTree.h"

namespace {

// The builders leave their i18n marks in the text, so the expected cells carry them untranslated.
// Whole rows can then be compared as plain strings.
const std::string kTD = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Nothing is escaped here, so a caller expecting escaped text has to pass it already escaped, such
// as &lt;b&gt;.
std::string td(const std::string& text) {
    return kTD + text + "</td>";
}

// The numbers of the rows of a history table, in page order.
std::vector<int> rowNumbers(const std::string& table) {
    std::vector<int> numbers;
    // A row counts only when a plain cell follows its <tr> directly, which leaves out a heading
    // row made of <th> cells.
    const std::string start = "<tr>" + kTD;
    // Each search resumes one character after the last hit, so the loop ends at the last row. atoi
    // stops at the "<" that closes the cell: "250</td>" gives 250.
    for (size_t at = table.find(start); at != std::string::npos; at = table.find(start, at + 1))
        numbers.push_back(std::atoi(table.c_str() + at + start.size()));
    return numbers;
}

// countDown(250, 10) gives 250 down to 241, the order of a page with the newest row first. A count
// of 0 gives an empty list.
std::vector<int> countDown(int from, int count) {
    std::vector<int> numbers;
    for (int i = 0; i < count; i++) numbers.push_back(from - i);
    return numbers;
}

// A row of the writers table: its cells carry the heading a phone shows beside them.
std::string writerRow(const std::vector<std::string>& cells) {
    // The headings are matched to the cells by index, so a caller may pass seven cells at most, in
    // this order.
    static const char* const kHeadings[] = {"No",      "Writer",   "Description", "State",
                                            "Held by", "Progress", "Waiting"};
    std::string row = "<tr>";
    for (size_t i = 0; i < cells.size(); i++)
        row += std::string("<td data-label=\"<i18n>") + kHeadings[i] +
               "</i18n>\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">" + cells[i] + "</td>";
    return row + "</tr>\n";
}

// The project texts are filled in but projectInfo is not set here, nor is showUser. A test that
// depends on either sets it on the returned row.
HistoryRow row(const std::string& result, int64_t sizeKB, const std::string& user = "ann@pc1") {
    HistoryRow r;
    r.date = "20261221";
    r.time = "10:00:00";
    r.user = user;
    r.sizeKB = sizeKB;
    r.result = result;
    r.project = {"from", "to", "label", "contents"};
    return r;
}

// Members are built in the order of their declaration, and status is last because it is given the
// config, ring, job counters and callbacks above it. It is built before SetUp adds the items,
// which works because the builders look items up when they are called.
class StatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        addItem("logDir", std::make_unique<String>(tree.sub("log") + "/"));
        addItem("askForProjectInfo", std::make_unique<Boolean>(false));
        addItem("showUsers", std::make_unique<Boolean>(true));
        addItem("historyLength", std::make_unique<Integer>(10));
        addItem("maxOpenSessions", std::make_unique<Integer>(3));
        addItem("maxOpenConnections", std::make_unique<Integer>(10));
    }
    // The slots are reached through a static call and outlive the fixture, so a reservation left
    // in place would show up in the next test. Indexes 0 and 1 are the two that the tests reserve.
    void TearDown() override {
        for (int i = 0; i < 2; i++) WriterSlot::at(i).release();
    }
    void addItem(const char* name, std::unique_ptr<Object> value) {
        config.addItem(std::make_unique<ConfigItem>(String(name), std::move(value)));
    }
    // The builders read the active value on each call, so a change made here shows in the next
    // table without a new Status.
    void set(const char* name, const Object& value) { config.requireItem(name).setActive(value); }

    // Two writers in the writer table.
    void addWriters() {
        // The numbers shown on the page start at 1 while the arrays and slots start at 0: writer 2
        // is writers[1] and WriterSlot::at(1). The angle brackets in the second name make its rows
        // show the escaping too.
        config.writersFound = 2;
        config.writers[0].no = 1;
        config.writers[0].identification = "SIM CD-RW 1.0";
        config.writers[0].description = "CD-R, CD-RW";
        config.writers[1].no = 2;
        config.writers[1].identification = "SIM <DVD> 1.0";
        config.writers[1].description = "DVD+R";
    }

    std::string text(String s) { return s.str(); }

    TempTree tree{"vzstatus"};
    Config config;
    // Status reads this through its clock callback, so a test moves time by assigning to it and
    // the expected times are exact.
    time_t now = 1'800'000'000;
    HistoryRing ring;
    // These queues are made while the configuration has no writers yet. Tests that put jobs in
    // line call addWriters first and then replace the object.
    std::shared_ptr<WriterQueues> queues = std::make_shared<WriterQueues>(config);
    // The callback returns the member as it is at the time of the call, so status sees queues that
    // a test puts in place later.
    Status::Queues queuesInForce = [this] { return queues; };
    JobCounters jobs;
    // The nullptr is the store, which the tables show as "?" when it is absent. The callbacks
    // after the queues give 2 open connections, 0 failed logins and the time.
    Status status{config,
                  ring,
                  jobs,
                  nullptr,
                  queuesInForce,
                  [] { return 2; },
                  [] { return int64_t{0}; },
                  [this] { return now; }};
};

TEST_F(StatusTest, HistoryOfTheFileShowsTheNewestRowsAndCountsOn) {
    std::string lines;
    // Each line has 1048576 bytes, which is shown as 1024 KB. All 250 together make 250 MB, less
    // than one GB, so the total of GB written is 0.
    for (int i = 1; i <= 250; i++)
        lines += "20261220 10:00:00 user" + std::to_string(i) +
                 "               00:01:00 00:02:00 1048576 S OK\n";
    // The word "many" stands where the size belongs. The line takes no row number either, as the
    // newest row below is still 250.
    lines += "20261220 10:00:00 broken 00:01:00 00:02:00 many S OK\n";  // skipped
    FILE* f = fopen(tree.sub("log/sessions").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(lines.c_str(), f);
    fclose(f);
    History history(config, "/bin/true");
    history.readHistoryFile();
    // This local object hides the fixture's status, because the rows and counters have to come
    // from the history that read the file.
    Status status(
        config, history.ring(), history.counters(), nullptr, queuesInForce, [] { return 2; },
        [] { return int64_t{0}; });

    const std::string table = text(status.sessions());
    // The file has 250 good rows but historyLength is 10, so the page shows 250 down to 241. The
    // statistics still count all 250.
    EXPECT_EQ(rowNumbers(table), countDown(250, 10));
    EXPECT_NE(table.find("<tr>" + td("250") + td("20261220") + td("10:00:00") +
                         "<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                         "user250</td><td align=\"right\" bgcolor=\"<i18n>"
                         "colorTableCellBackground</i18n>\" nowrap=\"nowrap\">1024 KB</td>" +
                         td("OK") + "</tr>\n"),
              std::string::npos)
        << table;
    // 250 earlier burns of 1 MB each; nothing since the start.
    EXPECT_EQ(text(status.statistics()),
              "<tr>" + td("<i18n>Sessions</i18n>") + td("0") + td("250") + "</tr>\n<tr>" +
                  td("<i18n>GB written</i18n>") + td("0") + td("0") + "</tr>\n");

    HistoryRecord next;
    next.now = now;
    next.result = "OK";
    next.clientUserName = "bob";
    next.peerName = "pc2";
    history.record(next);
    // The new record continues the numbering of the file as row 251, and the page moves on to 251
    // down to 242.
    EXPECT_EQ(rowNumbers(text(status.sessions())), countDown(251, 10));
    set("historyLength", Integer(3));
    // The shorter length takes effect on rows already in the ring: 251, 250 and 249 remain on the
    // page.
    EXPECT_EQ(rowNumbers(text(status.sessions())), countDown(251, 3));
}

TEST_F(StatusTest, SizeCellsSwitchToMegabytesAbove1024KB) {
    // 1024 itself is still shown in KB. Above it the size is divided by 1024 and cut, not rounded:
    // 2047 gives 1 MB and 2048 gives 2 MB.
    const struct {
        int64_t kb;
        const char* shown;
    } cases[] = {{0, "0 KB"}, {1024, "1024 KB"}, {1025, "1 MB"}, {2047, "1 MB"}, {2048, "2 MB"}};
    for (const auto& c : cases) {
        ring.add(row("OK", c.kb));
        const std::string table = text(status.sessions());
        EXPECT_NE(table.find(std::string(" nowrap=\"nowrap\">") + c.shown + "</td>"),
                  std::string::npos)
            << c.kb << "\n"
            << table;
    }
}

TEST_F(StatusTest, OnlyResultsContainingOKCountInTheTotals) {
    ring.add(row("OK", 2 * 1024 * 1024));  // before the start: 2 GB
    // Rows added before this call count in the overall column only; rows added after it count in
    // both columns.
    ring.closeStartUp();
    ring.add(row("OK", 1024 * 1024));                 // 1 GB
    // The result only has to contain "OK", so text around it does not keep a burn out of the
    // totals.
    ring.add(row("OK (verified)", 512 * 1024));       // 0.5 GB
    ring.add(row("write error", 4 * 1024 * 1024));    // a failure counts nothing
    ring.add(row("ok, said the user", 1024 * 1024));  // the case matters
    // Since the start there are 2 sessions with 1 + 0.5 GB, shown as 1. With the earlier 2 GB
    // there are 3 sessions and 3.5 GB, shown as 3. The fractions are cut only after the sum.
    EXPECT_EQ(text(status.statistics()), "<tr>" + td("<i18n>Sessions</i18n>") + td("2") + td("3") +
                                             "</tr>\n<tr>" + td("<i18n>GB written</i18n>") +
                                             td("1") + td("3") + "</tr>\n");
}

TEST_F(StatusTest, ProjectColumnsFollowTheSetting) {
    HistoryRow withProject = row("OK", 1);
    // The row's own flag decides whether its project cells appear, while the headings depend on
    // askForProjectInfo. The two are checked apart, since rows outlive a change of the setting.
    withProject.projectInfo = true;
    ring.add(withProject);
    std::string table = text(status.sessions());
    EXPECT_EQ(table.find("<th><i18n>Initiator</i18n></th>"), std::string::npos);
    // The row keeps the cells it was built with.
    EXPECT_NE(table.find(td("OK") + td("from") + td("to") + td("label") + td("contents") + "</tr>"),
              std::string::npos)
        << table;
    set("askForProjectInfo", Boolean(true));
    // The same row now stands under the four extra headings, without having been added again.
    table = text(status.sessions());
    EXPECT_NE(table.find("<th><i18n>Result</i18n></th><th><i18n>Initiator</i18n></th>"
                         "<th><i18n>Addressee</i18n></th><th><i18n>Project</i18n></th>"
                         "<th><i18n>Contents</i18n></th>\n</tr>\n"),
              std::string::npos)
        << table;
}

TEST_F(StatusTest, WithoutShowUsersNoNameIsShown) {
    addWriters();
    HistoryRow hidden = row("OK", 1, "secret@pc9");
    // The flag is stored with the row, beside the showUsers setting that is switched off further
    // down.
    hidden.showUser = false;
    ring.add(hidden);
    WriterSlot::at(0).reserve(nullptr, "10.0.0.7", "carol", now + 60);

    // First the name has to appear while the setting is on, so that its absence afterwards is due
    // to the setting.
    EXPECT_NE(text(status.writers()).find(">carol@10.0.0.7</td>"), std::string::npos);
    set("showUsers", Boolean(false));
    const std::string writers = text(status.writers());
    const std::string table = text(status.sessions());
    EXPECT_NE(table.find("colorTableCellBackground</i18n>\"><i18n>anonymous</i18n></td>"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("secret"), std::string::npos) << table;
    EXPECT_NE(writers.find(">&nbsp;</td>"), std::string::npos) << writers;
    EXPECT_EQ(writers.find("carol"), std::string::npos) << writers;
    const auto json = nlohmann::json::parse(text(status.statusJson()));
    // The two places hide a name differently: the writer's job has no "user" key at all, while a
    // history row keeps the key with null. A reader of the JSON has to cope with both.
    EXPECT_FALSE(json["writers"][0]["job"].contains("user"));
    EXPECT_TRUE(json["history"]["rows"][0]["user"].is_null());
}

TEST_F(StatusTest, WriterRowsShowStateHolderProgressAndTimeLeft) {
    addWriters();
    // Slot 0 stays free throughout this test, so this row is the unchanged first half of each
    // whole table compared below.
    const std::string free = writerRow(
        {"1", "SIM CD-RW 1.0", "CD-R, CD-RW", "<i18n>free</i18n>", "&nbsp;", "&nbsp;", "&nbsp;"});
    EXPECT_EQ(text(status.writers()),
              free + writerRow({"2", "SIM &lt;DVD&gt; 1.0", "DVD+R", "<i18n>free</i18n>", "&nbsp;",
                                "&nbsp;", "&nbsp;"}));

    WriterSlot& slot = WriterSlot::at(1);
    // 3661 seconds are one hour, one minute and one second, so each field of the expected 01:01:01
    // is tested with a value other than zero.
    slot.reserve(nullptr, "10.0.0.8", "dave", now + 3661);
    const std::string waits = "<i18n>waits for a medium</i18n>, ";
    EXPECT_EQ(text(status.writers()),
              free + writerRow({"2", "SIM &lt;DVD&gt; 1.0", "DVD+R", "<i18n>reserved</i18n>",
                                "dave@10.0.0.8", waits + "01:01:01 <i18n>left</i18n>", "&nbsp;"}));
    // A deadline in the past is shown as 00:00:00, not as a negative time.
    slot.deadline = now - 5;  // the wait for a medium is over
    EXPECT_NE(text(status.writers()).find(waits + "00:00:00 <i18n>left</i18n>"), std::string::npos);

    // The medium follows the state while writing, fixating, verifying and reading, but not while
    // blanking or creating an image. Only writing adds the buffer.
    const struct {
        SlotState state;
        const char* shown;
        const char* progress;
    } cases[] = {
        {SlotState::kBlanking, "<i18n>blanking CD-RW</i18n>", ""},
        {SlotState::kCreatingImage, "<i18n>creating image</i18n>", ""},
        // The buffer beside the progress while writing, below 100 percent.
        {SlotState::kWriting, "<i18n>writing</i18n> DVD+R", ", <i18n>buffer</i18n> 97%"},
        {SlotState::kFixating, "<i18n>fixating</i18n> DVD+R", ""},
        {SlotState::kVerifying, "<i18n>verifying</i18n> DVD+R", ""},
        {SlotState::kReading, "<i18n>reading</i18n> DVD+R", ""},
    };
    slot.medium.setMediumType("DVD+R");
    // Despite the names, secondPercent is the progress of the job and percent is the fill of the
    // buffer. The differing values 42 and 97 reveal a mix-up.
    slot.secondPercent = 42;
    slot.percent = 97;
    for (const auto& c : cases) {
        slot.state = c.state;
        // The deadline is still in the past here, but these states show progress in place of the
        // time left.
        EXPECT_EQ(text(status.writers()),
                  free + writerRow({"2", "SIM &lt;DVD&gt; 1.0", "DVD+R", c.shown, "dave@10.0.0.8",
                                    std::string("<progress max=\"100\" value=\"42\">42%</progress> "
                                                "42%") +
                                        c.progress,
                                    "&nbsp;"}));
    }
    // A full buffer is left out of the cell, so 100 removes the text that 97 produced.
    slot.percent = 100;
    slot.state = SlotState::kWriting;
    EXPECT_EQ(text(status.writers()).find("buffer"), std::string::npos);
    // Whole days are dropped: 86461 seconds are one day and 61 seconds, which leaves 00:01:01.
    EXPECT_EQ(Status::timeLeft(now + 86400 + 61, now), "00:01:01");  // hours of one day
}

// The job that holds a writer stands first in its line; the rest of the line waits for it.
// A job waiting for any of several writers stands in each of their lines.
TEST_F(StatusTest, WriterRowsNameTheHoldingJobAndTheJobsWaiting) {
    addWriters();
    // The queues have to be built again after addWriters, so that they are made for the two
    // writers whose labels are used below.
    queues = std::make_shared<WriterQueues>(config);
    ASSERT_EQ(queues->addForWriter(7, queues->label(1)), 1);
    // The result is 1 for the second job of the line as well, so it is not the job's place in the
    // line.
    ASSERT_EQ(queues->addForWriter(9, queues->label(1)), 1);
    ASSERT_EQ(queues->addForWriter(11, queues->label(0)), 1);
    // Job 11 enters both lines under the same number, and the page has to show it as waiting at
    // both writers.
    ASSERT_EQ(queues->addForWriter(11, queues->label(1)), 1);
    WriterSlot& slot = WriterSlot::at(1);
    slot.reserve(nullptr, "10.0.0.8", "dave", now + 60);
    slot.state = SlotState::kWriting;
    slot.medium.setMediumType("CD-R");
    slot.secondPercent = 5;
    const std::string writers = text(status.writers());
    // Writer 1 is free, so the first job in its line, 11, is still waiting. Writer 2 is held, so
    // the first in its line, 7, is named as the holder and only 9 and 11 wait.
    EXPECT_EQ(writers,
              writerRow({"1", "SIM CD-RW 1.0", "CD-R, CD-RW", "<i18n>free</i18n>", "&nbsp;",
                         "&nbsp;", "<i18n>job</i18n> 11"}) +
                  writerRow({"2", "SIM &lt;DVD&gt; 1.0", "DVD+R", "<i18n>writing</i18n> CD-R",
                             "<i18n>job</i18n> 7 <i18n>by</i18n> dave@10.0.0.8",
                             "<progress max=\"100\" value=\"5\">5%</progress> 5%",
                             "<i18n>job</i18n> 9, <i18n>job</i18n> 11"}));
    set("showUsers", Boolean(false));
    // Without names the job number stays and "by" goes along with the user and host. The leading
    // ">" and the closing tag make sure that nothing else is in the cell.
    EXPECT_NE(text(status.writers())
                  .find(">"
                        "<i18n>job</i18n> 7</td>"),
              std::string::npos);
}

TEST_F(StatusTest, ConnectsAndStoreWithoutAStore) {
    // The 2 comes from the callback, 10 and 3 from the settings. Only the number of projects needs
    // the store, so it alone is "?".
    EXPECT_EQ(text(status.connects()), "<tr>\n" + td("<i18n>Connections</i18n>") + td("2") +
                                           td("10") + "</tr><tr>\n" + td("<i18n>Projects</i18n>") +
                                           td("?") + td("3") + "</tr>\n");
    EXPECT_EQ(text(status.store()), "<tr>" + td("? <i18n>projects</i18n>") +
                                        td("? <i18n>MB</i18n> <i18n>per project</i18n>") +
                                        "</tr><tr>" + td("? <i18n>MB</i18n>") +
                                        td("? <i18n>MB</i18n>") + "</tr>\n");
    const auto json = nlohmann::json::parse(text(status.statusJson()));
    // The JSON gives null for the absent store, where the page shows question marks.
    EXPECT_TRUE(json["spool"].is_null());
    EXPECT_EQ(json["connections"], nlohmann::json({{"open", 2}, {"max", 10}}));
}

TEST_F(StatusTest, TextsFromClientsAreEscaped) {
    HistoryRow hostile = row("<script>alert(1)</script>", 1, "<i18n>x</i18n>@\"pc\"");
    // The user name contains the page's own i18n marks. If they were not escaped, a client's text
    // could pass for one of the marks the page is built with.
    hostile.projectInfo = true;
    hostile.project = {"a&b", "<b>", "-", "-"};
    ring.add(hostile);
    const std::string table = text(status.sessions());
    EXPECT_EQ(table.find("<script>"), std::string::npos);
    EXPECT_EQ(table.find("<i18n>x"), std::string::npos);
    EXPECT_NE(table.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(table.find("&lt;i18n&gt;x&lt;/i18n&gt;@&quot;pc&quot;"), std::string::npos);
    EXPECT_NE(table.find(td("a&amp;b") + td("&lt;b&gt;")), std::string::npos);
    // JSON carries the texts as they are, and bytes that are not UTF-8 do not break it.
    ring.add(row("bad \xff byte", 1));
    const auto json = nlohmann::json::parse(text(status.statusJson()));
    // Rows are listed newest first, so the hostile row added earlier is now at index 1.
    EXPECT_EQ(json["history"]["rows"][1]["result"], "<script>alert(1)</script>");
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD,
    // and the text around it is kept.
    EXPECT_EQ(json["history"]["rows"][0]["result"], "bad \xEF\xBF\xBD byte");
}

TEST_F(StatusTest, JsonAgreesWithTheSlotsTheQueuesAndTheHistory) {
    addWriters();
    // As the queues are made from the configuration, they are replaced after the writers are added
    // and before jobs 42 and 43 join the first line.
    queues = std::make_shared<WriterQueues>(config);
    queues->addForWriter(42, queues->label(0));
    queues->addForWriter(43, queues->label(0));
    ring.add(row("OK", 2048));
    ring.add(row("write error", 100));
    WriterSlot& slot = WriterSlot::at(0);
    slot.reserve(nullptr, "10.0.0.9", "erin", now + 600);
    slot.medium.setMediumType("CD-RW");
    slot.state = SlotState::kWriting;
    slot.secondPercent = 30;
    slot.percent = 88;

    const auto json = nlohmann::json::parse(text(status.statusJson()));
    ASSERT_EQ(json["writers"].size(), 2u);
    const auto& w0 = json["writers"][0];
    EXPECT_EQ(w0["state"], "writing");
    EXPECT_EQ(w0["stateCode"], 4);
    EXPECT_EQ(w0["medium"], "CD-RW");
    // Progress is taken from secondPercent and buffer from percent, the same assignment as on the
    // page.
    EXPECT_EQ(w0["progress"], 30);
    EXPECT_EQ(w0["buffer"], 88);
    EXPECT_EQ(w0["job"]["user"], "erin");
    EXPECT_EQ(w0["job"]["host"], "10.0.0.9");
    EXPECT_EQ(w0["job"]["id"], 42);  // first in its writer's line
    EXPECT_EQ(json["writers"][1]["state"], "free");
    EXPECT_TRUE(json["writers"][1]["job"].is_null());
    // Writers are counted from 0 here, unlike the numbers on the page. The list also keeps job 42,
    // which holds the writer, while the page's waiting column leaves the holder out.
    EXPECT_EQ(json["queues"], nlohmann::json::parse(R"([{"writer": 0, "jobs": [42, 43]},
                                                        {"writer": 1, "jobs": []}])"));
    EXPECT_EQ(json["sessions"]["max"], 3);
    const auto& h = json["history"];
    // The last row number counts failures too, so it is 2. closeStartUp was not called, so the
    // rows count as since the start: one success of 2048 KB, which is 2 MB.
    EXPECT_EQ(h["lastRow"], 2);
    EXPECT_EQ(h["successesSinceStart"], 1);
    EXPECT_EQ(h["mbSinceStart"], 2);
    ASSERT_EQ(h["rows"].size(), 2u);
    // Index 0 is the newest row, the failed burn with number 2.
    EXPECT_EQ(h["rows"][0]["no"], 2);
    EXPECT_EQ(h["rows"][0]["ok"], false);
    EXPECT_EQ(h["rows"][1]["sizeKB"], 2048);

    // Once the slot is only reserved, the JSON gives the 600 seconds up to the deadline. Progress
    // is null although secondPercent still holds 30.
    slot.state = SlotState::kReserved;
    const auto reserved = nlohmann::json::parse(text(status.statusJson()))["writers"][0];
    EXPECT_EQ(reserved["job"]["secondsLeft"], 600);
    EXPECT_TRUE(reserved["progress"].is_null());
}

// The metrics: the writers by state, the job counters, the sources' numbers and the uptime,
// with none of the names the status page shows.
TEST_F(StatusTest, MetricsCountWritersJobsAndLogins) {
    addWriters();
    WriterSlot& slot = WriterSlot::at(0);
    slot.reserve(nullptr, "10.0.0.9", "erin", now + 600);
    slot.medium.setMediumType("CD-RW");
    slot.state = SlotState::kWriting;
    HistoryRecord record;
    record.kind = "SD";
    record.result = "OK";
    // The account, client, host and project texts are filled in so that the search below would
    // find any of them that leaked into the metrics.
    record.userId = "erinaccount";
    record.clientUserName = "erin";
    record.peerName = "pc-of-erin";
    record.project = {"Frank", "Grace", "Holiday", "Photos"};
    // 1000 blocks of 2048 bytes with none remaining give the 2048000 written bytes expected below.
    record.blocksCurrent = 1000;
    record.sectorSize = 2048;
    record.blocksRemaining = 0;
    // The counters see only this record. The CD-RW in the slot has no part in it, and the job is
    // counted under dvd.
    jobs.count(record);
    // The fixture's status reports 0 failed logins, so a second one is built whose callback
    // returns 5 and makes that number visible.
    Status withLogins{config,
                      ring,
                      jobs,
                      nullptr,
                      queuesInForce,
                      [] { return 2; },
                      [] { return int64_t{5}; },
                      [this] { return now; }};
    // The clock moves only after the object is built. Its start time therefore stays at 1800000000
    // and the uptime is 90; moved earlier, the uptime would be 0.
    now += 90;

    const std::string page = text(withLogins.metrics());
    // States and kinds of job that have not occurred are listed with 0, not left out.
    for (const char* line : {
             "vizurarod_writers{state=\"free\"} 1\n",
             "vizurarod_writers{state=\"writing\"} 1\n",
             "vizurarod_writers{state=\"creating_image\"} 0\n",
             "vizurarod_queue_length{writer=\"1\"} 0\n",
             "vizurarod_jobs_total{kind=\"data\",medium=\"dvd\",result=\"ok\"} 1\n",
             "vizurarod_jobs_total{kind=\"data\",medium=\"cd\",result=\"ok\"} 0\n",
             "vizurarod_written_bytes_total 2048000\n",
             "vizurarod_discs_written_total 1\n",
             "vizurarod_verify_failures_total 0\n",
             "vizurarod_login_failures_total 5\n",
             "vizurarod_connections_open 2\n",
             "vizurarod_connections_max 10\n",
             "vizurarod_sessions_max 3\n",
             "vizurarod_uptime_seconds 90\n",
             "vizurarod_start_time_seconds 1800000000\n",
             "# TYPE vizurarod_jobs_total counter\n",
             "# TYPE vizurarod_writers gauge\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    for (const char* name : {"erin", "10.0.0.9", "pc-of", "Frank", "Holiday", "SIM", "spool_"})
        EXPECT_EQ(page.find(name), std::string::npos) << name << page;
    // With two writers there is a line for label 1 but none for 2, which fits the count from 0 in
    // the JSON's queues.
    EXPECT_EQ(page.find("vizurarod_queue_length{writer=\"2\"}"), std::string::npos) << page;
}

TEST_F(StatusTest, AboutPageNamesTheProgramsInUse) {
    std::string page = text(status.about());
    EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0),
              0u);
    EXPECT_NE(page.find("<title>VIZurarod - <i18n>About</i18n></title>"), std::string::npos);
    EXPECT_NE(page.find("<h2 align=\"center\">" VZ_PRODUCT_LINE "</h2>\n"), std::string::npos);
    EXPECT_NE(page.find("This product includes software developed by the OpenSSL Project for use "
                        "in the OpenSSL Toolkit"),
              std::string::npos);
    EXPECT_NE(page.find("This product includes cryptographic software written by Eric Young "
                        "(eay@cryptsoft.com)"),
              std::string::npos);
    EXPECT_NE(page.find(td("<i18n>Translator(s)</i18n>")), std::string::npos);
    EXPECT_EQ(page.find("cdrdao"), std::string::npos);  // no version, no row
    // Unlike cdrdao, cdrecord keeps its row and link while no version is known.
    EXPECT_NE(page.find(td("<a href=\"https://sourceforge.net/projects/cdrtools/\">cdrecord</a>")),
              std::string::npos);
    EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));

    config.cdrdaoVersion = "1.2.4";
    config.cdrecordVersion = "wodim 1.1.11";
    config.mkisofsVersion = "genisoimage 1.1.11";
    config.soxVersion = "v14.4.2";
    // The page is built anew on each call, so versions set after status was made appear in it.
    page = text(status.about());
    EXPECT_NE(page.find(td("<a href=\"https://cdrdao.sourceforge.net/\">cdrdao</a> 1.2.4")),
              std::string::npos);
    // The version text decides both the name shown and the link: wodim and genisoimage lead to
    // cdrkit in place of cdrtools.
    EXPECT_NE(page.find(td("<a href=\"https://tracker.debian.org/pkg/cdrkit\">wodim 1.1.11</a>")),
              std::string::npos);
    EXPECT_NE(
        page.find(td("<a href=\"https://tracker.debian.org/pkg/cdrkit\">genisoimage 1.1.11</a>")),
        std::string::npos);
    EXPECT_NE(page.find(">sox</a> v14.4.2"), std::string::npos);
    // cdrdao, cdrecord, sox, mkisofs in that order.
    EXPECT_LT(page.find("cdrdao"), page.find("wodim"));
    // The brackets around sox keep the search to the link text, as the bare letters could also be
    // part of an address. The checks above have already shown that each name is on the page.
    EXPECT_LT(page.find("wodim"), page.find(">sox<"));
    EXPECT_LT(page.find(">sox<"), page.find("genisoimage"));
    // A cdrecord under this other name is shown as it is, with a link to "/".
    config.cdrecordVersion = "cdrecord-dummy 1.0";
    EXPECT_NE(text(status.about()).find("<a href=\"/\">cdrecord-dummy 1.0</a>"), std::string::npos);
}

TEST_F(StatusTest, MissingItemsFailTheBuilder) {
    Config empty;
    // Building a Status on an empty configuration succeeds; an item is missed only when a builder
    // asks for it.
    Status bare(
        empty, ring, jobs, nullptr, queuesInForce, [] { return 0; }, [] { return int64_t{0}; });
    // The message names the first missing item, so these checks also depend on the order in which
    // a builder looks up its items.
    EXPECT_EQ(testsupport::messageOf([&] { bare.sessions(); }), "askForProjectInfo does not exist");
    EXPECT_EQ(testsupport::messageOf([&] { bare.connects(); }),
              "maxOpenConnections does not exist");
    EXPECT_EQ(testsupport::messageOf([&] { bare.statusJson(); }), "showUsers does not exist");
    empty.addItem(std::make_unique<ConfigItem>(String("askForProjectInfo"),
                                               std::make_unique<Boolean>(false)));
    // The item now exists but holds a text in place of a number, which fails with another message.
    // askForProjectInfo had to be added first, since sessions() stops there otherwise.
    empty.addItem(
        std::make_unique<ConfigItem>(String("historyLength"), std::make_unique<String>("ten")));
    EXPECT_EQ(testsupport::messageOf([&] { bare.sessions(); }), "invalid item in getActiveInt");
}

// Tables whose only text is a metrics line, for the status port.
class MetricsOnly : public StatusTables {
  public:
    // The empty tables keep the answers free of any other text, so a test can tell from the
    // metrics line alone which page was served.
    String connects() override { return ""; }
    String sessions() override { return ""; }
    String statistics() override { return ""; }
    String store() override { return ""; }
    String writers() override { return ""; }
    String about() override { return ""; }
    String statusJson() override { return ""; }
    String metrics() override { return "vizurarod_up 1\n"; }
};

class StatusServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The metrics are on by default for these tests, and the test of the switched-off case
        // changes this item.
        config.addItem(
            std::make_unique<ConfigItem>(String("metrics"), std::make_unique<Boolean>(true)));
    }
    // The whole answer of the status port to request.
    std::string exchange(const char* request) {
        int pair[2];
        // A socket pair lets one thread play both sides. Request and answer have to fit into the
        // socket's buffers, because nobody reads while the other side writes.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        Socket server(pair[0]);
        server.setDrainLimits(0, 0);
        EXPECT_EQ(write(pair[1], request, strlen(request)), static_cast<ssize_t>(strlen(request)));
        StatusServer::serve(server, 12411, config, status, 1000);
        // The server object still holds its end open, so without this the read loop would wait
        // forever after the last byte of the answer.
        shutdown(pair[0], SHUT_WR);
        std::string answer;
        char buffer[4096];
        // The loop ends when read returns 0 at the end of the answer, and also on an error, which
        // returns -1.
        for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
        close(pair[1]);
        return answer;
    }

    Config config;
    MetricsOnly status;
};

TEST_F(StatusServerTest, RedirectsToTheStatusPageOfTheMainPort) {
    // The host name is taken from the request and put in lower case, its port is replaced by
    // 12411, and the path and query are dropped: "Burner:8080" becomes "burner:12411".
    const struct {
        const char* request;
        const char* location;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: burner.example.org\r\n\r\n",
         "Location: http://burner.example.org:12411/status.html\r\n"},
        {"GET /anything?x=1 HTTP/1.1\r\nHost: Burner:8080\r\n\r\n",
         "Location: http://burner:12411/status.html\r\n"},
        // Only the path itself is the metrics page.
        {"GET /metrics.html HTTP/1.0\r\nHost: burner\r\n\r\n",
         "Location: http://burner:12411/status.html\r\n"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange(c.request);
        EXPECT_EQ(answer.rfind("HTTP/1.0 301 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.location), std::string::npos) << answer;
    }
}

TEST_F(StatusServerTest, AnswersTheMetricsWhileTheyAreOn) {
    // The metrics need no Host header, and a query after the path still leads to them, even one
    // with brackets.
    for (const char* request : {"GET /metrics HTTP/1.0\r\n\r\n",
                                "GET /metrics?name[]=x HTTP/1.1\r\nHost: burner\r\n\r\n"}) {
        const std::string answer = exchange(request);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                  std::string::npos)
            << answer;
        // The metrics line has 15 characters with its line end, so this checks that the body is
        // complete and that nothing follows it.
        EXPECT_EQ(answer.substr(answer.size() - 15), "vizurarod_up 1\n") << answer;
    }
    // HEAD gets the same status as GET but no body.
    const std::string head = exchange("HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 ", 0), 0u) << head;
    EXPECT_EQ(head.find("vizurarod_up"), std::string::npos) << head;

    // The setting is read for each request. While it is off, the metrics path is redirected like
    // any other path.
    config.requireItem("metrics").setActive(Boolean(false));
    const std::string off = exchange("GET /metrics HTTP/1.0\r\nHost: burner\r\n\r\n");
    EXPECT_EQ(off.rfind("HTTP/1.0 301 ", 0), 0u) << off;
}

TEST_F(StatusServerTest, ASilentClientEndsItsConnectionOnly) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Socket server(pair[0]);
    server.setDrainLimits(0, 0);
    // The client's end is open but sends nothing, so serve has to give up by itself. It does so
    // with an exception, which its caller has to catch to keep the other connections going.
    EXPECT_NE(
        testsupport::messageOf([&] { StatusServer::serve(server, 12411, config, status, 200); }),
        "<no exception>");
    // The client's end is closed only now; closed before serve, it would give the server an end of
    // input in place of silence.
    close(pair[1]);
}

}  // namespace
