// The parts of quillburn below its command line: server addresses, the progress bar text, the
// resume journal, the checks of the upload list, the job lines turned into events, and the
// pipelined upload against a scripted server on a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/Connect.h"
#include "client/Events.h"
#include "client/FollowerRecord.h"
#include "client/JobFollower.h"
#include "client/UploadJournal.h"
#include "client/UploadList.h"
#include "client/Uploader.h"
#include "tests/support/TempTree.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps what the code under test reports in one list in order of arrival. result() goes into that
// list too, so a test that counts the events also counts a final result.
class RecordingSink : public EventSink {
  public:
    void emit(const json& event) override { events.push_back(event); }
    void result(const json& result) override { events.push_back(result); }
    // An event without an "event" member reads as an empty kind, so it is skipped for each named
    // kind instead of throwing. The matches are copies, and a later emit() does not change them.
    std::vector<json> of(const std::string& kind) const {
        std::vector<json> out;
        for (const json& e : events)
            if (e.value("event", "") == kind) out.push_back(e);
        return out;
    }
    std::vector<json> events;
};

// Makes the parent directories first, because an ofstream creates only the file. An existing file
// is emptied before the text goes in, and the temporary stream closes at the end of the statement,
// so the content is there for the next line. Within this namespace the name hides the system call,
// which is why ScriptedServer calls ::write.
void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Without a port the address gets 12411. A text with several colons and no brackets, such as
// "::1", is all host; an IPv6 address needs brackets before a port can follow it.
TEST(ServerAddressTest, HostAndPortForms) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    for (const Case& c : {Case{"burner", "burner", 12411}, Case{"burner:99", "burner", 99},
                          Case{"[::1]:5000", "::1", 5000}, Case{"[fe80::1]", "fe80::1", 12411},
                          Case{"::1", "::1", 12411}}) {
        SCOPED_TRACE(c.text);
        ServerAddress a = ServerAddress::parse(c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
    }
    // Ports 0 and 70000 lie outside 1 to 65535, and "12x" starts as a number but does not end as
    // one. An empty host, an empty port and an open bracket are refused as well.
    for (const char* bad : {"", "burner:", "burner:0", "burner:70000", "burner:12x", "[::1", ":5"})
        EXPECT_THROW(ServerAddress::parse(bad), std::invalid_argument) << bad;
    // parse() strips the brackets from the host, so text() has to put them back, or the 7 would
    // read as part of the address.
    EXPECT_EQ(ServerAddress::parse("[::1]:7").text(), "[::1]:7");
}

TEST(ProgressLineTest, TheBarFillsWithThePercentageWithinTheWidth) {
    const std::string half = progressLine("write", 50, "1.0 MB/s", 60);
    EXPECT_EQ(half.size(), 60u) << half;
    const size_t open = half.find('['), close = half.find(']');
    const std::string bar = half.substr(open + 1, close - open - 1);
    // The division rounds down: a bar 31 cells wide has to show 15 marks at 50 percent.
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 2)) << half;
    EXPECT_NE(half.find(" 50%  1.0 MB/s"), std::string::npos) << half;
    // A percentage above 100 is drawn as 100. The first space from position 15 on has to be at the
    // same place in both lines.
    EXPECT_EQ(progressLine("x", 250, "", 40).find(' ', 15),
              progressLine("x", 100, "", 40).find(' ', 15));
    // A negative percentage stands for unknown progress: the bar then shows dots and no fill at
    // all, which differs from a bar at 0 percent.
    const std::string unknown = progressLine("medium", -1, "", 40);
    EXPECT_EQ(unknown.find('#'), std::string::npos);
    EXPECT_NE(unknown.find("...."), std::string::npos);
    // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds. A negative duration is
    // unknown, and a rate counts in millions of bytes, not in units of 1048576.
    EXPECT_EQ(formatDuration(3725), "1:02:05");
    EXPECT_EQ(formatDuration(-1), "--:--");
    EXPECT_EQ(formatRate(2500000), "2.5 MB/s");
}

// Text from the server cannot drive the terminal: control characters, the C1 range and
// bytes that are not UTF-8 are shown, other text is kept.
TEST(VisibleTextTest, ControlCharactersBecomeVisible) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CD-RW writer", "CD-RW writer"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBF", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\xBF"},
        {"\x1b]0;owned\x07title", "\\x1b]0;owned\\x07title"},
        {"red\x1b[31m\r\x7f\ttab", "red\\x1b[31m\\x0d\\x7f\\x09tab"},
        {"csi \xC2\x9B"
         "2J",
         "csi \\u009b2J"},
        {"lone \x9B"
         "2J",
         "lone \\x9b2J"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"two\nlines", "two\\x0alines"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(visibleText(text), shown) << shown;
    // With true as the second argument line breaks stay, for text that may span lines; the escape
    // character is still made visible.
    EXPECT_EQ(visibleText("two\nlines\x1b", true), "two\nlines\\x1b");
}

// What a terminal gets from the messages and the last line holds no control character of
// the server's.
TEST(VisibleTextTest, TheTerminalSinkPrintsServerTextVisibly) {
    // open_memstream allocates the buffer and sets text and size only on a flush or close. So both
    // are read after fclose, and the buffer is freed here once its content has been copied.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        // The block ends the sink's life before its stream is closed, so whatever the sink does at
        // its end still finds an open stream.
        TerminalSink sink(out, out, true, Display::kLines);
        sink.emit({{"event", "message"}, {"writer", 1}, {"text", "insert\x1b[2J a CD"}});
        sink.emit({{"event", "hint"}, {"writer", 1}, {"text", "\x1b]0;title\x07"}});
        sink.result({{"summary", "1 W\x1b[31mriter\n2 \xC2\x9Bother"}});
    }
    fclose(out);
    const std::string printed(text, size);
    free(text);
    // The line break within the summary is kept, while the escape and C1 characters around it are
    // spelled out.
    EXPECT_EQ(printed,
              "insert\\x1b[2J a CD\n\\x1b]0;title\\x07\n1 W\\x1b[31mriter\n2 \\u009bother\n");
}

// The record for "quillburn cancel" goes only into a directory of the user's own that nobody
// else can reach, never through a link, and leaves a planted link's target as it was.
TEST(FollowerRecordTest, OnlyAClosedDirectoryOfTheUsersOwnTakesTheRecord) {
    TempTree tree;
    const std::string victim = tree.sub("victim.txt");
    // plant prepares what stands at the path before FollowerRecord gets it, and written tells
    // whether the record may then be made.
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;
        bool written;
    };
    const std::vector<Case> cases = {
        {"a fresh directory", [](const std::string&) {}, true},
        {"the user's own closed directory with a stale record",
         [&](const std::string& dir) {
             fs::create_directory(dir);
             // The mode that create_directory gives depends on the umask, so chmod sets exactly
             // the one the case needs.
             chmod(dir.c_str(), 0700);
             write(dir + "/4242", "stale\n");
         },
         true},
        {"a directory open to everyone with a link as the record",
         [&](const std::string& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0777);
             fs::create_symlink(victim, dir + "/4242");
         },
         false},
        {"a link to a closed directory",
         [&](const std::string& dir) {
             // The directory behind the link is closed and the user's own, so the link itself is
             // the only ground for refusal. The second link inside would lead a careless write on
             // to the victim file.
             fs::create_directory(tree.sub("elsewhere"));
             chmod(tree.sub("elsewhere").c_str(), 0700);
             fs::create_symlink(victim, tree.sub("elsewhere/4242"));
             fs::create_directory_symlink(tree.sub("elsewhere"), dir);
         },
         false},
        {"a directory of another user",
         [&](const std::string& dir) {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0700);
             // Only root can give a directory away. For other users it stays their own and closed,
             // and the record is then expected to be written, which is why the last member of this
             // case depends on geteuid().
             if (geteuid() == 0) {
                 EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() != 0},  // only root can make one
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an intact victim and a directory path of its own, so damage from
        // one case cannot show up in the next.
        write(victim, "precious\n");
        const std::string dir = tree.sub("records" + std::to_string(++n));
        c.plant(dir);
        {
            // The record lives until the end of this block. The file named 4242 must be there
            // inside it and gone after it.
            FollowerRecord record(dir, 4242, "burn", "burner:12411");
            EXPECT_EQ(record.written(), c.written) << record.problem();
            EXPECT_EQ(record.problem().empty(), c.written) << record.problem();
            if (c.written) {
                // lstat looks at the path itself and not through a link. The mask leaves the
                // permission bits, which must be exactly 0700, also for the directory that the
                // record had to create.
                struct stat st {};
                ASSERT_EQ(lstat(dir.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0700u);
                std::ifstream in(dir + "/4242");
                std::string line;
                std::getline(in, line);
                // A stale first line left in front would not parse as JSON, so this also proves
                // that the old record was replaced.
                EXPECT_EQ(json::parse(line)["verb"], "burn") << line;
            }
        }
        // Read after the record's end, so this covers both its writing and its removal.
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
        if (c.written) {
            EXPECT_FALSE(fs::exists(dir + "/4242")) << "removed at the end";
        }
    }
}

// holds() answers whether a file can be skipped on resuming: path, size, mtime and digest must all
// match the note. The second constructor argument decides whether the journal starts empty (true)
// or takes over what the file holds (false).
TEST(UploadJournalTest, ConfirmedFilesSurviveAndChangedOnesDoNot) {
    TempTree tree;
    const std::string path = tree.sub("state/s.journal");
    UploadEntry a;
    a.remotePath = "dir/a.txt";
    a.size = 10;
    a.mtime = 1000;
    {
        // The block closes this journal before the test appends to the same file by hand.
        UploadJournal journal(path, true);
        journal.record(a, "");
        UploadEntry b = a;
        b.remotePath = "b.txt";
        journal.record(b, "0123");
    }
    // A kill in the middle of a note leaves a cut line.
    std::ofstream(path, std::ios::app) << "{\"path\":\"c.t";
    // The two whole lines count and the cut third one is dropped without an error.
    UploadJournal again(path, false);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_TRUE(again.holds(a, ""));
    UploadEntry changed = a;
    // One second more, or one byte more below, is enough to make the note useless.
    changed.mtime = 1001;
    EXPECT_FALSE(again.holds(changed, ""));
    changed = a;
    changed.size = 11;
    EXPECT_FALSE(again.holds(changed, ""));
    EXPECT_FALSE(again.holds(a, "0123")) << "no digest was noted for a";
    UploadEntry b = a;
    b.remotePath = "b.txt";
    EXPECT_TRUE(again.holds(b, "0123"));
    EXPECT_FALSE(again.holds(b, "4567"));
    UploadJournal fresh(path, true);
    EXPECT_EQ(fresh.size(), 0u);
    // Opened without the wish for a fresh start, the journal is still empty: the line above
    // emptied the file itself and not just the list in memory.
    EXPECT_FALSE(UploadJournal(path, false).holds(a, ""));
}

TEST(UploadListTest, TreesAreMergedInNameOrderAndClashesRefused) {
    TempTree tree;
    write(tree.sub("one/b.txt"), "b");
    write(tree.sub("one/sub/c.txt"), "c");
    write(tree.sub("two/sub/d.txt"), "d");
    write(tree.sub("two/a.txt"), "a");
    write(tree.sub("three/sub"), "a file where one and two have a directory");
    fs::create_symlink(tree.sub("one"), tree.sub("one/sub/back"));
    std::vector<std::string> names;
    ScanOptions options;
    fs::remove(tree.sub("one/sub/back"));
    for (const UploadEntry& e : scanData({tree.sub("one"), tree.sub("two")}, options))
        names.push_back(e.remotePath);
    // Name order holds within each source, and the sources follow in the order given: a.txt of the
    // second comes after sub/c.txt of the first. The directory sub is in both but listed once.
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "sub", "sub/c.txt", "a.txt", "sub/d.txt"}));
    EXPECT_THROW(scanData({tree.sub("one"), tree.sub("three")}, options), InputError);
    // The same file given twice would land on one remote path, b.txt, and is refused even though
    // the content is equal.
    EXPECT_THROW(scanData({tree.sub("one/b.txt"), tree.sub("one/b.txt")}, options), InputError);
    // A link back up the tree stays inside it, but would never end.
    fs::create_symlink(tree.sub("one"), tree.sub("one/sub/back"));
    // A plain EXPECT_THROW would not show the message, and another InputError, such as one for a
    // clash, would pass unnoticed.
    try {
        scanData({tree.sub("one")}, options);
        ADD_FAILURE() << "the loop was not found";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find("loops back"), std::string::npos) << e.what();
    }
}

// One line from the server and what its single event must hold: the kind, one member with its
// value, and the writer. A line without a W prefix belongs to writer 1.
struct LineCase {
    const char* line;
    const char* event;  // "" for the final line
    const char* member;
    json value;
    int writer;
};

TEST(JobFollowerTest, TheServersLinesBecomeEvents) {
    CommandClient unconnected(-1);  // line() reads nothing
    // 17 of 68 MB gives 25 percent; that line appears twice to check both percent and detail. The
    // RAReruzaz line yields a tool event although the followers here are built with false, unlike
    // the CDRECORD line further down.
    const std::vector<LineCase> cases = {
        {"HINT rank 2", "queued", "rank", 2, 1},
        {"HINT writer reserved", "stage", "stage", "reserved", 1},
        {"W2 HINT cdrecord started", "stage", "stage", "write", 2},
        {"W2 HINT percentDone 42.5", "progress", "percent", 42.5, 2},
        {"HINT fixating", "stage", "stage", "fixate", 1},
        {"INFO Please insert a CD-R(W)", "message", "text", "Please insert a CD-R(W)", 1},
        {"W1 101 cdrecord success (copy 1)", "copy", "ok", true, 1},
        {"401 write error", "copy", "ok", false, 1},
        {"904 no blank medium", "medium", "code", 904, 1},
        {"HINT Track 01: 1 MB", "hint", "text", "Track 01: 1 MB", 1},
        {"W2 HINT Track 01: 17 of 68", "progress", "percent", 25.0, 2},
        {"HINT Track 01: 17 of 68", "progress", "detail", "17 of 68 MB", 1},
        {"RAReruzaz verify OK", "tool", "text", "verify OK", 1},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A new sink and follower for each line, because a follower carries state from one line to
        // the next, as the buffer fill below shows.
        RecordingSink sink;
        JobFollower follower(unconnected, sink, false);
        JobOutcome outcome;
        EXPECT_TRUE(follower.line(c.line, outcome));
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0]["event"], c.event);
        EXPECT_EQ(sink.events[0][c.member], c.value);
        EXPECT_EQ(sink.events[0]["writer"], c.writer);
    }
    RecordingSink sink;
    JobFollower follower(unconnected, sink, false);
    JobOutcome outcome;
    // A finished copy does not end the job: line() returns true to go on, and the copy is counted
    // in the outcome.
    EXPECT_TRUE(follower.line("101 done", outcome));
    EXPECT_TRUE(follower.line(
        "CDRECORD Track 01:    1 of    2 MB written (fifo  97%) [buf  99%]   4.0x.", outcome));
    EXPECT_TRUE(sink.of("tool").empty()) << "tool lines only when verbose";
    // The buffer fill of cdrecord's line goes with the next track progress.
    EXPECT_TRUE(follower.line("HINT Track 01: 1 of 2", outcome));
    ASSERT_EQ(sink.of("progress").size(), 1u);
    // The value is the fifo figure, 97, and not the 99 that the same line gives as buf.
    EXPECT_EQ(sink.of("progress")[0]["buffer"], 97);
    EXPECT_EQ(sink.of("progress")[0]["detail"], "1 of 2 MB, buffer 97%");
    // ERR ends the job, so line() returns false. The outcome keeps the text without its prefix,
    // and the copy that succeeded before stays counted.
    EXPECT_FALSE(follower.line("W1 ERR write error", outcome));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "write error");
    EXPECT_EQ(outcome.copiesDone, 1);
}

// A server on the other end of a socket pair that reads every putFile with its data and
// answers from a script; it reads everything before it answers anything, which only a
// pipelined client survives.
class ScriptedServer {
  public:
    // refuse is the position, counted from 1, of the file to answer with ERR; 0 refuses none. The
    // object takes over fd and closes it at its end.
    ScriptedServer(int fd, size_t files, size_t refuse) : fd_(fd) {
        thread_ = std::thread([this, files, refuse] {
            std::string in, out;
            size_t seen = 0;
            char buffer[65536];
            while (seen < files) {
                // A command is a line with verb, name and size, followed by that many raw bytes. A
                // read may end anywhere in it, so the loop parses from the start of the buffer
                // again after each read.
                size_t end = in.find('\n');
                if (end == std::string::npos) {
                    ssize_t n = ::read(fd_, buffer, sizeof buffer);
                    if (n <= 0) return;
                    in.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                std::istringstream words(in.substr(0, end));
                std::string command, name;
                long size = 0;
                words >> command >> name >> size;
                // The line, its line break and the data must all be there: a line of 17 characters
                // with size 100 needs 17 + 1 + 100 = 118 bytes.
                if (in.size() < end + 1 + static_cast<size_t>(size)) {
                    ssize_t n = ::read(fd_, buffer, sizeof buffer);
                    if (n <= 0) return;
                    in.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                names.push_back(name);
                // Only this command is removed; what follows is already the start of the next one,
                // since the client does not wait.
                in.erase(0, end + 1 + static_cast<size_t>(size));
                // seen is raised before the comparison, so the first file is 1 and never equals a
                // refuse of 0.
                out += ++seen == refuse ? "ERR session too big\n" : "OK file stored\n";
            }
            // A write to a socket may take only part of the bytes, so the loop goes on from where
            // it stopped.
            for (size_t done = 0; done < out.size();) {
                ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        });
    }
    ~ScriptedServer() {
        shutdown(fd_, SHUT_RDWR);  // a server still waiting for data gives up
        // The thread has to be gone before close(), or it could use a descriptor number that is
        // closed or already given to something else.
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    // Filled by the thread before it writes its first reply, so the list is complete for a test
    // whose client has received all replies.
    std::vector<std::string> names;

  private:
    int fd_;
    std::thread thread_;
};

class UploaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        for (size_t i = 0; i < kFiles; i++) {
            // Names run from f1000 to f1299, all with four digits, so name order is also number
            // order. Sizes run from 100 to 399 bytes.
            write(tree_.sub("data/f" + std::to_string(1000 + i)), std::string(100 + i, 'x'));
        }
        entries_ = scanData({tree_.sub("data")}, ScanOptions{});
    }
    // The client end of the pair, with a fresh journal.
    Uploader& uploader() {
        client_ = std::make_unique<CommandClient>(fds_[0], 10000);
        journal_ = std::make_unique<UploadJournal>(tree_.sub("journal"), true);
        // The uploader uses the client, sink and journal without owning them. Its member is
        // declared after theirs and so is destroyed first.
        uploader_ =
            std::make_unique<Uploader>(*client_, sink_, journal_.get(), Uploader::Options{});
        return *uploader_;
    }
    static constexpr size_t kFiles = 300;
    TempTree tree_;
    int fds_[2];
    std::vector<UploadEntry> entries_;
    RecordingSink sink_;
    std::unique_ptr<CommandClient> client_;
    std::unique_ptr<UploadJournal> journal_;
    std::unique_ptr<Uploader> uploader_;
};

TEST_F(UploaderTest, CommandsGoOutWithoutWaitingAndEveryReplyMeetsItsFile) {
    ScriptedServer server(fds_[1], kFiles, 0);
    UploadStats stats = uploader().run(entries_);
    EXPECT_EQ(stats.files, static_cast<int64_t>(kFiles));
    ASSERT_EQ(server.names.size(), kFiles);
    EXPECT_EQ(server.names.front(), "f1000");
    EXPECT_EQ(sink_.of("file").size(), kFiles);
    EXPECT_EQ(journal_->size(), kFiles);
}

// The fifth file in name order is f1004. The four before it are confirmed and noted.
TEST_F(UploaderTest, ARefusedFileStopsTheUploadWithItsNameAndOnlyConfirmedOnesAreNoted) {
    ScriptedServer server(fds_[1], kFiles, 5);
    try {
        uploader().run(entries_);
        ADD_FAILURE() << "no refusal";
    } catch (const UploadRefused& e) {
        // The client adds the file's name, which the reply does not contain, and drops the ERR
        // prefix.
        EXPECT_STREQ(e.what(), "the server refused f1004: session too big");
    }
    EXPECT_EQ(journal_->size(), 4u);
    EXPECT_TRUE(journal_->holds(entries_[3], ""));
    // The server has read f1005 too and answers OK for it, but that reply comes after the refusal
    // and must not be noted.
    EXPECT_FALSE(journal_->holds(entries_[5], ""));
}

}  // namespace
