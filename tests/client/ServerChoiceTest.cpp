// The choice among servers: a free writer for the job's medium first, then the shortest
// queue, then the lowest spool use; servers whose status is unknown last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ServerChoice.h"

namespace {

// The list of a DVD writer also names the CD media, so such a writer counts for CD jobs as well.
const char* const kCd = "CD-R, CD-RW";
const char* const kDvd = "CD-R, CD-RW, DVD-R, DVD+R, DVD+RW";

// Builds a state directly, without a status document, so that each case sets just the values the
// order depends on.
ServerState server(const std::string& name, std::vector<WriterState> writers, int queued,
                   int64_t spoolKB, bool known = true) {
    ServerState s;
    s.name = name;
    s.address = name + ":12411";
    s.writers = std::move(writers);
    s.queued = queued;
    s.spoolKB = spoolKB;
    s.known = known;
    return s;
}

// Reduces the servers to their names, so a wrong order is readable in the failure message.
std::vector<std::string> names(const std::vector<ServerState>& servers) {
    std::vector<std::string> out;
    for (const ServerState& s : servers) out.push_back(s.name);
    return out;
}

TEST(ServerChoiceTest, OrdersByFreeWriterThenQueueThenSpool) {
    struct Case {
        const char* what;
        std::vector<ServerState> servers;
        std::string medium;
        std::vector<std::string> order;
    };
    // The servers are given in the wrong order except where the given order has to stay. An empty
    // medium accepts a writer of any medium, but not one described as "-", even if its state is
    // free. For DVD+R the server cd has no free writer that fits and falls behind despite its
    // shorter queue; for CD-R both have one, and the queue of 1 beats 2.
    const std::vector<Case> cases = {
        {"a free writer beats a shorter queue",
         {server("busy", {{"writing", kDvd}}, 0, 0), server("free", {{"free", kDvd}}, 3, 900000)},
         "",
         {"free", "busy"}},
        {"the free writer must write the medium",
         {server("cd", {{"free", kCd}, {"writing", kDvd}}, 1, 0),
          server("dvd", {{"free", kDvd}}, 2, 500)},
         "DVD+R",
         {"dvd", "cd"}},
        {"for a CD any free CD writer counts",
         {server("cd", {{"free", kCd}, {"writing", kDvd}}, 1, 0),
          server("dvd", {{"free", kDvd}}, 2, 500)},
         "CD-R",
         {"cd", "dvd"}},
        {"a disabled writer is no free writer",
         {server("off", {{"free", "-"}}, 0, 0), server("on", {{"free", kCd}}, 4, 0)},
         "",
         {"on", "off"}},
        {"no free writer anywhere: the shortest queue",
         {server("long", {{"writing", kDvd}}, 3, 0), server("short", {{"reserved", kDvd}}, 1, 9)},
         "",
         {"short", "long"}},
        {"equal queues: the lowest spool use",
         {server("full", {{"free", kDvd}}, 0, 5000), server("empty", {{"free", kDvd}}, 0, 10)},
         "",
         {"empty", "full"}},
        {"all equal: the given order stays",
         {server("one", {{"free", kDvd}}, 0, 0), server("two", {{"free", kDvd}}, 0, 0)},
         "",
         {"one", "two"}},
        {"unknown status last, whatever it claims",
         {server("unknown", {{"free", kDvd}}, 0, 0, false),
          server("known", {{"writing", kDvd}}, 7, 7000)},
         "",
         {"known", "unknown"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(orderForJob(c.servers, c.medium)), c.order) << c.what;
}

TEST(ServerChoiceTest, ReadsTheStatusDocument) {
    ServerState s;
    // The queue length is the sum of the jobs over all writers: 0 + 2 = 2.
    parseStatus(R"({"writers":[{"state":"free","description":"CD-R, CD-RW"},
                               {"state":"writing","description":"CD-R, DVD+R"}],
                    "queues":[{"writer":0,"jobs":[]},{"writer":1,"jobs":[4,5]}],
                    "spool":{"usedKB":2048}})",
                s);
    // The fields mean something only for a known status, so the test stops here with the problem
    // if parsing failed.
    ASSERT_TRUE(s.known) << s.problem;
    EXPECT_EQ(s.writers.size(), 2u);
    EXPECT_EQ(s.queued, 2);
    EXPECT_EQ(s.spoolKB, 2048);
    EXPECT_EQ(s.freeWritersFor(""), 1);
    // The one free writer lists CD media only, and the other is busy, so nothing is free for a
    // DVD.
    EXPECT_EQ(s.freeWritersFor("DVD-R"), 0);
    EXPECT_EQ(choiceReason(s, "CD-R"), "a free CD writer");

    // A spool the server could not read is null: no use known, not an error.
    parseStatus(R"({"writers":[],"queues":[],"spool":null})", s);
    // The same object is used again, so the 2048 from the first document has to be replaced by 0.
    EXPECT_TRUE(s.known);
    EXPECT_EQ(s.spoolKB, 0);

    // No JSON, a member of the wrong type and a document without writers all make the status
    // unknown. s is still known when the first of them arrives, so parseStatus has to clear that
    // and report a problem instead of throwing.
    for (const char* bad : {"", "<html>", R"({"writers":[{"state":1}]})", R"({"queues":[]})"}) {
        parseStatus(bad, s);
        EXPECT_FALSE(s.known) << bad;
        EXPECT_FALSE(s.problem.empty()) << bad;
    }
}

}  // namespace
