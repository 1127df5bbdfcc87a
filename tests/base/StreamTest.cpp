/*
 * Feeds the stream readers and the print writer through real pipes and socket pairs, so that short
 * reads, refills, time limits, closed ends and signals come from the kernel. A typical reader test
 * puts bytes into the write end of a Channel and compares what the reader returns from the other
 * end; the writer tests go the opposite way and read the pipe raw. Their fixture also collects
 * debug lines in a shared list. The last part blocks a call in a second thread, interrupts it with
 * a signal and expects it to go on waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/LineReader.h"
#include "base/MarkReader.h"
#include "base/PrintWriter.h"

namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and by then the kernel may have given that number to another file.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A write may take just part of the bytes, so the accepted part is cut off the front and the rest
// is tried again. A result of 0 also counts as a failure, which keeps the loop from spinning.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Both ends of a pipe, or of a stream socket pair.
struct Channel {
    Fd in;   // read here
    Fd out;  // write here
    explicit Channel(bool socket = false) {
        int fds[2];
        if (socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        }
        in.adopt(fds[0]);
        out.adopt(fds[1]);
    }
    void send(std::string_view bytes) { writeAll(out.get(), bytes); }
    // Closing the write end is what lets a reader see the end of data. The callers here start
    // reading afterwards, so the bytes must fit into the channel at once; the largest input, 40000
    // bytes, fits the 65536 of a default Linux pipe.
    void sendAndClose(std::string_view bytes) {
        send(bytes);
        out.reset();
    }
    // Fills the write end until nothing more fits.
    void fillUp() {
        fcntl(out.get(), F_SETPIPE_SZ, 4096);
        int flags = fcntl(out.get(), F_GETFL);
        // Non-blocking mode makes a write to the full pipe fail with EAGAIN, which ends both
        // loops; a blocking write would hang here.
        fcntl(out.get(), F_SETFL, flags | O_NONBLOCK);
        char block[4096] = {};
        while (::write(out.get(), block, sizeof block) > 0 || errno == EINTR) {
        }
        // A pipe takes a write of up to PIPE_BUF bytes whole or not at all, so room for less than
        // a block may remain. Single bytes use that up.
        while (::write(out.get(), block, 1) > 0 || errno == EINTR) {
        }
        // The mode is shared by duplicates of the descriptor, so it is put back before a
        // PrintWriter makes its own; otherwise the writer would work in non-blocking mode too.
        fcntl(out.get(), F_SETFL, flags);
    }
    // Reads what is there without waiting.
    std::string drain() {
        int flags = fcntl(in.get(), F_GETFL);
        // Without O_NONBLOCK the loop would wait at an empty pipe whose write end is open. It ends
        // on EAGAIN or, once the writers are closed, on 0.
        fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
        std::string all;
        char block[4096];
        ssize_t n;
        while ((n = ::read(in.get(), block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) all.append(block, static_cast<size_t>(n));
        fcntl(in.get(), F_SETFL, flags);
        return all;
    }
};

// Installs a signal disposition for the lifetime of the object.
class SignalScope {
  public:
    // A disposition belongs to the whole process, so it also covers threads the test starts.
    // Scopes for the same signal have to end in reverse order, or the wrong handler is put back.
    SignalScope(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
        sigaction(sig_, &sa, &old_);
    }
    ~SignalScope() { sigaction(sig_, &old_, nullptr); }

  private:
    int sig_;
    struct sigaction old_ {};
};

void readAllLines(LineReader& reader, std::vector<std::string>& lines) {
    while (const char* line = reader.readLine(5)) lines.emplace_back(line);
}

// ---------------------------------------------------------------- InputStream

struct ReadLineCase {
    const char* name;
    std::string input;
    // Space offered to readLine, the terminating zero included: 5 allows four characters, so
    // "abcdefg" comes out as "abcd" and "efg".
    size_t size;
    std::vector<std::string> lines;
};

class InputStreamReadLine : public ::testing::TestWithParam<ReadLineCase> {};

TEST_P(InputStreamReadLine, SplitsAsExpected) {
    const ReadLineCase& c = GetParam();
    Channel ch;
    ch.sendAndClose(c.input);
    InputStream in(ch.in.get(), 16384);
    // One '#' more than readLine is told about; it must still be there after the last line.
    std::vector<char> buffer(c.size + 1, '#');
    std::vector<std::string> lines;
    while (char* line = in.readLine(buffer.data(), c.size)) {
        ASSERT_EQ(line, buffer.data());
        lines.emplace_back(line);
        ASSERT_LT(lines.size(), 100u);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(buffer[c.size], '#') << "wrote beyond size";
}

// With size 5, "abcd" uses up the space before its line end is seen, so the next call finds the
// bare end and returns an empty line. The high-byte case guards against 0xff being taken for -1,
// the end mark of the byte read.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamReadLine,
    ::testing::Values(ReadLineCase{"LongLineInPieces", "abcdefg\nxy", 5, {"abcd", "efg", "xy"}},
                      ReadLineCase{
                          "ExactlySizeMinusOneLeavesEmptyRest", "abcd\nz\n", 5, {"abcd", "", "z"}},
                      ReadLineCase{"EmptyLinesKept", "a\n\nb\n", 16, {"a", "", "b"}},
                      ReadLineCase{"PartialLastLine", "one\ntwo", 16, {"one", "two"}},
                      ReadLineCase{"HighBytesKept", "\xff\x80x\n", 16, {"\xff\x80x"}},
                      ReadLineCase{"NothingAtAll", "", 16, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputStream, ReadLineAcrossRefillsOfASmallBuffer) {
    Channel ch;
    ch.sendAndClose("first line\nsecond\n");
    // Fills of three bytes bring "fir", "st ", "lin", then "e", the line end and "s": a line is
    // joined from several fills, and the "s" must be kept for the next call.
    InputStream in(ch.in.get(), 3);
    char buffer[64];
    ASSERT_STREQ(in.readLine(buffer, sizeof buffer), "first line");
    ASSERT_STREQ(in.readLine(buffer, sizeof buffer), "second");
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr);
}

TEST(InputStream, ByteReadGivesUnsignedValuesAndMinusOneOnlyAtEnd) {
    Channel ch;
    ch.sendAndClose(std::string("\xff\x00\x80\x7f", 4));
    InputStream in(ch.in.get(), 16384);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 0);
    EXPECT_EQ(in.read(), 128);
    EXPECT_EQ(in.read(), 127);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, BlockReadFillsOnceAndDoesNotWaitForMore) {
    Channel ch(true);
    ch.send("abc");
    // Non-blocking, so a second fill in the same call would come back as an error.
    fcntl(ch.in.get(), F_SETFL, fcntl(ch.in.get(), F_GETFL) | O_NONBLOCK);
    InputStream in(ch.in.get(), 16384);
    char buffer[16] = {};
    EXPECT_EQ(in.read(buffer, 2, 10), 3);
    EXPECT_EQ(std::string(buffer + 2, 3), "abc");
    EXPECT_LT(in.read(buffer, 0, 10), 0);  // EAGAIN passes through as the fill result
    ch.out.reset();
    // The block read reports the end of data as 0, the result of the fill, where the single-byte
    // read gives -1.
    EXPECT_EQ(in.read(buffer, 0, 10), 0);
}

TEST(InputStream, BlockReadAndSkipAcrossManyRefills) {
    std::string data;
    for (int i = 0; i < 40000; i++) data += static_cast<char>('a' + i % 26);
    Channel ch;
    ch.sendAndClose(data);
    // The 40000 bytes take three fills: 16384, 16384 and 7232. The alphabet repeats every 26
    // bytes, which does not divide 16384, so a lost or repeated fill would shift the letters.
    InputStream in(ch.in.get(), 16384);

    std::string got(100, '\0');
    ASSERT_EQ(in.read(got.data(), 0, 100), 100);
    EXPECT_EQ(got, data.substr(0, 100));
    EXPECT_EQ(in.skip(30000), 30000);
    EXPECT_EQ(in.read(), data[30100]);
    std::string rest;
    char block[5000];
    long n;
    while ((n = in.read(block, 0, sizeof block)) > 0) rest.append(block, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rest, data.substr(30101));
}

TEST(InputStream, SkipStopsAtTheEndOfData) {
    Channel ch;
    ch.sendAndClose(std::string(20000, 'x'));
    InputStream in(ch.in.get(), 16384);
    EXPECT_EQ(in.read(), 'x');
    EXPECT_EQ(in.skip(1000000), 19999);
    EXPECT_EQ(in.skip(5), 0);
}

// Replaces the fill step by a throw, so no real descriptor is needed. The message pointer is
// stored as given and must outlive the stream, as a literal does.
class ThrowingStream : public InputStream {
  public:
    explicit ThrowingStream(const char* message) : InputStream(-1, 16), message_(message) {}
    long fill() override { throw Exception(message_); }

  private:
    const char* message_;
};

TEST(InputStream, ClosedTlsConnectionReadsAsEndOfData) {
    // Both streams throw the same type and differ in the text alone: this one is turned into -1 or
    // null, while the other passes through read() to the caller.
    ThrowingStream closed("SSL connection error 6");
    EXPECT_EQ(closed.read(), -1);
    char buffer[8];
    EXPECT_EQ(closed.readLine(buffer, sizeof buffer), nullptr);

    ThrowingStream other("disk on fire");
    try {
        other.read();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cstr(), "disk on fire");
    }
}

TEST(BufferInputStream, PresentsTheWholeBlockOnEveryFill) {
    const char block[] = "hello";
    // The length 5 leaves out the literal's zero. The first read gets one fill of five although
    // eight are wanted; the next starts over with "hel", and the single read continues at the
    // fourth letter.
    BufferInputStream in(block, 5);
    char got[8] = {};
    EXPECT_EQ(in.read(got, 0, 8), 5);
    EXPECT_STREQ(got, "hello");
    EXPECT_EQ(in.read(got, 0, 3), 3);
    EXPECT_EQ(std::string(got, 3), "hel");
    EXPECT_EQ(in.read(), 'l');
}

// ---------------------------------------------------------------- MarkReader

TEST(MarkReader, ResetStepsBackToTheMark) {
    Channel ch;
    ch.sendAndClose("abcdef");
    MarkReader r(ch.in.get(), 4096);
    EXPECT_EQ(r.reset(), 0u);
    EXPECT_EQ(r.read(), 'a');
    r.mark(2);
    EXPECT_EQ(r.read(), 'b');
    EXPECT_EQ(r.read(), 'c');
    // The mark stays after a reset and the count starts again from it, so reading b, c and d below
    // exceeds the limit of 2.
    EXPECT_EQ(r.reset(), 2u);
    EXPECT_EQ(r.read(), 'b');
    EXPECT_EQ(r.read(), 'c');
    EXPECT_EQ(r.read(), 'd');
    // Three bytes since the mark, limit two: the mark is gone, the position stays.
    EXPECT_EQ(r.reset(), 0u);
    EXPECT_EQ(r.read(), 'e');
    EXPECT_EQ(r.reset(), 0u);
}

TEST(MarkReader, MarkedBytesSurviveRefills) {
    Channel ch(true);
    MarkReader r(ch.in.get(), 8);
    ch.send("01234567");
    for (char c : std::string("012345")) ASSERT_EQ(r.read(), c);
    r.mark(10);  // grows the buffer to 1034 and keeps the unread "67"
    EXPECT_GE(r.capacity(), 1034u);
    EXPECT_EQ(r.read(), '6');
    EXPECT_EQ(r.read(), '7');
    ch.send("89");
    EXPECT_EQ(r.read(), '8');  // refill moves the marked bytes to the front
    ch.send("AB");
    EXPECT_EQ(r.read(), '9');
    EXPECT_EQ(r.read(), 'A');
    // 6, 7, 8, 9 and A were read since the mark, which makes five steps back. B was buffered but
    // unread and follows as the sixth byte.
    EXPECT_EQ(r.reset(), 5u);
    std::string again;
    for (int i = 0; i < 6; i++) again += static_cast<char>(r.read());
    EXPECT_EQ(again, "6789AB");
}

TEST(MarkReader, ExpiredMarkIsDroppedAtTheRefill) {
    Channel ch(true);
    MarkReader r(ch.in.get(), 4);
    ch.send("abc");
    EXPECT_EQ(r.read(), 'a');
    // b and c make two bytes past a mark with limit 1, so the refill for d need not keep the
    // marked bytes in the small buffer.
    r.mark(1);
    EXPECT_EQ(r.read(), 'b');
    EXPECT_EQ(r.read(), 'c');
    ch.send("d");
    EXPECT_EQ(r.read(), 'd');
    EXPECT_EQ(r.reset(), 0u);
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(MarkReader, TakeBufferedHandsOutUnreadBytes) {
    Channel ch;
    ch.sendAndClose("GET /x");
    MarkReader r(ch.in.get(), 4096);
    EXPECT_EQ(r.read(), 'G');
    char out[16];
    ASSERT_EQ(r.takeBuffered(out, 3), 3u);
    EXPECT_EQ(std::string(out, 3), "ET ");
    EXPECT_EQ(r.takeBuffered(out, sizeof out), 2u);
    EXPECT_EQ(r.read(), -1);
}

TEST(MarkReader, WaitReadable) {
    Channel ch(true);
    MarkReader r(ch.in.get(), 4096);
    EXPECT_FALSE(r.waitReadable(20));
    ch.send("xy");
    EXPECT_TRUE(r.waitReadable(5000));
    // This read takes both bytes off the socket. For 'y' the descriptor alone would then look
    // silent, so the wait has to consult the buffer.
    EXPECT_EQ(r.read(), 'x');
    EXPECT_TRUE(r.waitReadable(0));  // 'y' is buffered
    EXPECT_EQ(r.read(), 'y');
    ch.out.reset();
    EXPECT_TRUE(r.waitReadable(5000));  // the end of data does not block a read either
    EXPECT_EQ(r.read(), -1);
}

TEST(MarkReader, ReadTimeLimitEndsASilentConnection) {
    Channel ch(true);
    MarkReader r(ch.in.get(), 4096);
    r.setReadTimeout(50);
    // -1 stands for the time limit as well as for the end of data; timedOut() tells them apart.
    EXPECT_EQ(r.read(), -1);
    EXPECT_TRUE(r.timedOut());

    r.setReadTimeout(10000);
    EXPECT_FALSE(r.timedOut());
    ch.send("z");
    EXPECT_EQ(r.read(), 'z');
    EXPECT_FALSE(r.timedOut());
    ch.out.reset();
    EXPECT_EQ(r.read(), -1);
    EXPECT_FALSE(r.timedOut()) << "the end of data is not a time-out";
}

TEST(MarkReader, BytesBeforeTheTimeLimitAreStillRead) {
    Channel ch(true);
    MarkReader r(ch.in.get(), 4096);
    r.setReadTimeout(50);
    ch.send("GE");
    EXPECT_EQ(r.read(), 'G');
    EXPECT_EQ(r.read(), 'E');
    EXPECT_EQ(r.read(), -1);
    EXPECT_TRUE(r.timedOut());
}

// ---------------------------------------------------------------- LineReader

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

class LineReaderLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderLines, AllAtOnce) {
    const LineCase& c = GetParam();
    Channel ch;
    ch.sendAndClose(c.input);
    LineReader reader(ch.in.get());
    std::vector<std::string> lines;
    readAllLines(reader, lines);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.readLine(0), nullptr);
}

// The same table in single bytes: the lines must not depend on where the reads split the input,
// such as between CR and LF.
TEST_P(LineReaderLines, OneByteAtATime) {
    const LineCase& c = GetParam();
    Channel ch(true);
    LineReader reader(ch.in.get());
    std::vector<std::string> lines;
    std::thread feeder([&] {
        for (char b : c.input) ch.send(std::string_view(&b, 1));
        ch.out.reset();
    });
    readAllLines(reader, lines);
    feeder.join();
    EXPECT_EQ(lines, c.lines);
}

// For the case with pending text: the 4000 letters are given out at the backspace, which then
// leaves 3999. 97 of the 200 q fill the area of 4096, and the other 103 make the last line.
const std::string k4000(4000, 'p');

// The first backspace gives out the text so far as a line; the backspaces then erase from it, and
// what is left begins the next line: "Track 01: 10%" loses three characters and grows into "Track
// 01: 20%". Backspaces beyond the start have no effect, and 5000 characters without an end split
// into 4096 and 904.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderLines,
    ::testing::Values(LineCase{"ProgressRedrawnWithBackspaces", "10%\b\b\b20%\n", {"10%", "20%"}},
                      LineCase{"BackspacesKeepTheUnchangedStart",
                               "Track 01: 10%\b\b\b20%\n",
                               {"Track 01: 10%", "Track 01: 20%"}},
                      LineCase{"BackspacesStopAtEmpty", "x\b\b\by\n", {"x", "y"}},
                      LineCase{"CarriageReturnLineFeedIsOneEnd", "a\r\nb\n", {"a", "b"}},
                      LineCase{"CarriageReturnAlone", "a\rb\r", {"a", "b"}},
                      LineCase{"EmptyLineKept", "a\n\nb\n", {"a", "", "b"}},
                      LineCase{"LastLineWithoutEnd", "one\ntail", {"one", "tail"}},
                      LineCase{"FullAreaIsALine",
                               std::string(5000, 'x'),
                               {std::string(4096, 'x'), std::string(904, 'x')}},
                      LineCase{"PendingTextCountsTowardsTheLimit",
                               k4000 + "\b" + std::string(200, 'q') + "\n",
                               {k4000, std::string(3999, 'p') + std::string(97, 'q'),
                                std::string(103, 'q')}},
                      LineCase{"Nothing", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReader, HasLineLooksAtBufferedBytesOnly) {
    Channel ch(true);
    LineReader reader(ch.in.get());
    EXPECT_FALSE(reader.hasLine());
    ch.send("abc\nrest");
    EXPECT_STREQ(reader.readLine(5), "abc");
    EXPECT_FALSE(reader.hasLine()) << "\"rest\" has no end yet";
    ch.send("\n");
    EXPECT_STREQ(reader.readLine(5), "rest");
}

TEST(LineReader, SilentDescriptorTimesOut) {
    // The write end stays open, so the silence is no end of data: it throws, while null is kept
    // for the end.
    Channel ch;
    LineReader reader(ch.in.get());
    try {
        reader.readLine(1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cstr(), "timeout");
    }
    // What arrives later is read normally.
    ch.sendAndClose("late\n");
    EXPECT_STREQ(reader.readLine(1), "late");
}

TEST(LineReader, IncompleteLineIsKeptOverATimeout) {
    Channel ch;
    LineReader reader(ch.in.get());
    ch.send("par");
    // "par" has already left the pipe when the limit strikes, so the reader must hold it for the
    // next call.
    EXPECT_THROW(reader.readLine(1), Exception);
    ch.sendAndClose("tial\n");
    EXPECT_STREQ(reader.readLine(1), "partial");
}

// Each step writes its bytes, then reads one line; the separate writes arrive in
// separate reads because every step waits for its line first.
TEST(LineReader, LineEndsSplitAcrossReads) {
    Channel ch(true);
    LineReader reader(ch.in.get());
    // The line is given out at the CR without waiting to see whether an LF follows; a reader that
    // waited would time out here.
    ch.send("a\r");
    EXPECT_STREQ(reader.readLine(5), "a");
    ch.send("\nb\n");
    EXPECT_STREQ(reader.readLine(5), "b") << "the LF after a CR in the previous read";
    ch.send("10%\b");
    EXPECT_STREQ(reader.readLine(5), "10%");
    ch.send("\b\b20%\n");
    EXPECT_STREQ(reader.readLine(5), "20%") << "no extra line for the rest of the backspaces";
    ch.sendAndClose("\r");
    EXPECT_STREQ(reader.readLine(5), "");
    EXPECT_EQ(reader.readLine(5), nullptr);
}

// ---------------------------------------------------------------- PrintWriter

std::mutex debugMutex;
std::vector<std::string> debugLines;
void recordDebug(const char* category, const char* text) {
    std::lock_guard<std::mutex> guard(debugMutex);
    debugLines.push_back(std::string(category) + "|" + text);
}

class PrintWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debugLines.clear();
        setDiagnosticDebug(recordDebug);
    }
    void TearDown() override { setDiagnosticDebug(nullptr); }
};

TEST_F(PrintWriterTest, WritesOnItsOwnDuplicate) {
    Channel ch;
    auto writer = std::make_unique<PrintWriter>(ch.out.get());
    EXPECT_NE(writer->descriptor(), ch.out.get());
    // A plain dup() does not carry the close-on-exec flag over, so the writer's copy needs it set
    // anew.
    EXPECT_TRUE(fcntl(writer->descriptor(), F_GETFD) & FD_CLOEXEC);
    ch.out.reset();  // the caller's close does not end the writer
    writer->print("one ");
    writer->print(String("two "));
    StringBuffer three("three");
    writer->print(three);
    writer->write("xx!yy", 2, 1);
    writer->print(static_cast<const char*>(nullptr));
    writer->flush();
    writer->close();
    EXPECT_EQ(writer->descriptor(), -1);
    writer->print("lost");  // writing on a closed writer does nothing harmful
    EXPECT_EQ(ch.drain(), "one two three!");
}

TEST_F(PrintWriterTest, DetachHandsTheDescriptorOverOpen) {
    Channel ch;
    int fd;
    {
        // The writer is destroyed at the end of this block while its number is still in use
        // outside, so after detach() the destructor must not close it.
        PrintWriter writer(ch.out.get());
        fd = writer.detach();
        EXPECT_EQ(writer.descriptor(), -1);
    }
    Fd owned(fd);
    ASSERT_GE(fcntl(fd, F_GETFD), 0) << "detached descriptor was closed";
    writeAll(fd, "still open");
    EXPECT_EQ(ch.drain(), "still open");
}

TEST_F(PrintWriterTest, DupFailureNamesTheError) {
    try {
        PrintWriter writer(-1);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), std::string("PrintWriter::PrintWriter: dup ") +
                                            std::to_string(EBADF) + " " + strerror(EBADF));
    }
}

TEST_F(PrintWriterTest, LargeWriteReachesASlowReader) {
    Channel ch;
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] {
        char block[1000];
        ssize_t n;
        while ((n = ::read(ch.in.get(), block, sizeof block)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) got.append(block, static_cast<size_t>(n));
    });
    {
        // The writer's duplicate must be closed as well as the channel's own end; while either is
        // open, the reader sees no end and join() does not return.
        PrintWriter writer(ch.out.get());
        writer.print(std::string_view(data));
    }
    ch.out.reset();
    reader.join();
    EXPECT_TRUE(got == data);
}

TEST_F(PrintWriterTest, FullPipeTimesOut) {
    Channel ch;
    ch.fillUp();
    PrintWriter writer(ch.out.get(), 1);
    try {
        writer.print("more");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cstr(), "timeout");
    }
}

TEST_F(PrintWriterTest, WriteErrorIsADebugLineNotAnException) {
    // By default SIGPIPE would end the whole test process; with the signal ignored, the write
    // fails with EPIPE.
    SignalScope ignore(SIGPIPE, SIG_IGN);
    Channel ch;
    ch.in.reset();
    PrintWriter writer(ch.out.get());
    EXPECT_NO_THROW(writer.print("nobody reads"));
    std::lock_guard<std::mutex> guard(debugMutex);
    ASSERT_EQ(debugLines.size(), 1u);
    EXPECT_EQ(debugLines[0], std::string("PrintWriter::write|write: errno = ") +
                                 std::to_string(EPIPE) + " <" + strerror(EPIPE) + ">");
}

// ---------------------------------------------------------------- interrupted calls

std::atomic<int> signalsSeen{0};
// Runs in signal context, so it does no more than add to an atomic. The count is not reset; users
// compare it with an earlier value.
void countSignal(int) {
    signalsSeen++;
}

pid_t currentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The kernel's state letter of one of our threads: 'S' while it sleeps in a call.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself hold ')' or blanks, so the last ')' is
    // the one to count from: in "77 (a) b) S 1" the state is two places after it. An unreadable
    // file gives '?'.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

bool waitUntilSleeping(pid_t tid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threadState(tid) != 'S') {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs call in a thread, interrupts it with a signal while it sleeps, checks that it
// went back to sleep instead of failing, then lets it finish through release.
std::string interruptWhileBlocked(const std::function<std::string()>& call,
                                  const std::function<void()>& release) {
    // Installed before the thread starts and removed after the join, since the default action of
    // SIGUSR1 would end the process.
    SignalScope handler(SIGUSR1, countSignal);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string result;
    std::thread worker([&] {
        tid = currentTid();
        result = call();
        done = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
    // The checks are EXPECT, so a failure does not skip release() and join(); without them the
    // worker would stay blocked.
    EXPECT_TRUE(waitUntilSleeping(tid));
    const int before = signalsSeen.load();
    // Aimed at the worker itself; a signal to the process could be handled by another thread and
    // leave the call undisturbed.
    pthread_kill(worker.native_handle(), SIGUSR1);
    while (signalsSeen.load() == before) std::this_thread::yield();
    // The count rises while the worker runs the handler, so an 'S' seen from here on is a new
    // sleep, not the old one.
    EXPECT_TRUE(waitUntilSleeping(tid));
    EXPECT_FALSE(done.load()) << "the interrupted call returned";
    release();
    worker.join();
    return result;
}

struct InterruptCase {
    const char* name;
    std::function<std::string(int fd)> call;
};

class Interrupted : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupted, CallIsRetried) {
    Channel ch(true);
    // The byte readers need just the x, the line readers also its end, so one text serves every
    // case.
    std::string got = interruptWhileBlocked([&] { return GetParam().call(ch.in.get()); },
                                            [&] { ch.send("x\n"); });
    EXPECT_EQ(got, "x");
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Interrupted,
    ::testing::Values(InterruptCase{"InputStreamRead",
                                    [](int fd) {
                                        InputStream in(fd, 16384);
                                        return std::string(1, static_cast<char>(in.read()));
                                    }},
                      InterruptCase{"MarkReaderRead",
                                    [](int fd) {
                                        MarkReader r(fd, 4096);
                                        return std::string(1, static_cast<char>(r.read()));
                                    }},
                      InterruptCase{"MarkReaderReadWithTimeLimit",
                                    [](int fd) {
                                        MarkReader r(fd, 4096);
                                        r.setReadTimeout(60000);
                                        int c = r.read();
                                        return c < 0 ? std::string("timed out")
                                                     : std::string(1, char(c));
                                    }},
                      InterruptCase{"LineReaderWithoutTimeout",
                                    [](int fd) {
                                        LineReader reader(fd);
                                        const char* line = reader.readLine(0);
                                        return std::string(line ? line : "(null)");
                                    }},
                      InterruptCase{"LineReaderWithTimeout",
                                    [](int fd) {
                                        LineReader reader(fd);
                                        const char* line = reader.readLine(60);
                                        return std::string(line ? line : "(null)");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrintWriterTest, InterruptedWaitIsRetried) {
    Channel ch;
    ch.fillUp();
    // fillUp() has put the blocking mode back and no limit is given, so print() sleeps until the
    // release drains the pipe.
    PrintWriter writer(ch.out.get());
    std::string drained;
    interruptWhileBlocked(
        [&] {
            writer.print("end");
            return std::string();
        },
        [&] { drained = ch.drain(); });
    // "end" may arrive during the first drain or after it; with the worker joined, a second one
    // collects the rest.
    drained += ch.drain();
    ASSERT_GE(drained.size(), 3u);
    EXPECT_EQ(drained.substr(drained.size() - 3), "end");
}

}  // namespace
