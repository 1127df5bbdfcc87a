/*
 * Feeds raw bytes through a pipe into the request parser and checks the fields it fills, the
 * errors it throws and the bytes it leaves unread. The tests go from the inside out: first the
 * tokenizer that cuts words and line ends, then whole requests with their host, escapes and
 * failures, then language lists and dates. What remains in the reader matters as much as the
 * parsed fields, because a body or another protocol's lines are read from the same reader
 * afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/MarkReader.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

namespace {

// A writer whose reader has gone gets EPIPE instead of the signal.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Bytes arriving on a descriptor, as from a client that sends them and closes.
class Feed {
  public:
    // After the bytes the write end is closed, so the parser meets a real end of input and cannot
    // wait forever.
    explicit Feed(std::string bytes) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        readFd_ = fds[0];
        // Small inputs are written before any read, so the reads see them whole.
        if (bytes.size() <= 32768) {
            writeAll(fds[1], bytes);
            ::close(fds[1]);
        } else {
            // A pipe holds a limited amount, and write blocks once it is full. Larger inputs
            // therefore need a thread of their own, as the reading starts after the constructor
            // returns.
            writer_ = std::thread([fd = fds[1], data = std::move(bytes)] {
                writeAll(fd, data);
                ::close(fd);
            });
        }
        // The buffer size of 4096 is what the test of a word ending at the read boundary counts
        // on.
        reader_ = std::make_unique<MarkReader>(readFd_, 4096);
    }
    ~Feed() {
        // The order matters: the reader goes before the descriptor it reads from, and the
        // descriptor is closed before the join. Joining first would hang if the parser stopped
        // early and the writer still waited for room in the pipe.
        reader_.reset();
        ::close(readFd_);  // a writer still blocked gets EPIPE
        if (writer_.joinable()) writer_.join();
    }
    static void writeAll(int fd, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            // A closed read end makes write return -1, as SIGPIPE is ignored, and the writer's
            // thread can finish.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    MarkReader& reader() { return *reader_; }
    // Returns what the parser left, including bytes the reader had already buffered. A negative
    // value from read marks the end.
    std::string rest() {
        std::string out;
        for (int c; (c = reader_->read()) >= 0;) out.push_back(static_cast<char>(c));
        return out;
    }

  private:
    int readFd_;
    std::thread writer_;
    std::unique_ptr<MarkReader> reader_;
};

// An empty result means the request was parsed without an error.
std::string errorOf(const std::string& bytes) {
    Feed feed(bytes);
    try {
        HTTPRequest request(feed.reader());
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "";
}

std::vector<std::string> tokensOf(const std::string& bytes) {
    Feed feed(bytes);
    HTTPTokenizer tokenizer(feed.reader(), 0);
    std::vector<std::string> out;
    for (;;) {
        HTTPTokenizer::Kind kind = tokenizer.next();
        if (kind == HTTPTokenizer::kEndOfInput) break;
        // The word is asked for only when the token is not a line end; `:` and `,` come back as
        // words of one character.
        out.push_back(kind == HTTPTokenizer::kEndOfLine ? "<EOL>" : tokenizer.word());
    }
    return out;
}

struct TokenCase {
    const char* name;
    // A std::string and not a char pointer, because one input contains a zero byte.
    std::string input;
    std::vector<std::string> tokens;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
    *os << c.name;
}

class TokenizerTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizerTest, CutsWordsAndLineEnds) {
    EXPECT_EQ(tokensOf(GetParam().input), GetParam().tokens);
}

// The control case gives its length of 8 since a zero byte would end the string early, and its
// literals are split after `\xff` so that the `b` is not taken as another hex digit. Bytes 1 and 0
// separate words, while 0x7f and 0xff belong to them. A word counts once a byte after it has ended
// it, so `bc` at the end of input is lost. 1030 characters come out as 1024 and 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizerTest,
    ::testing::Values(
        TokenCase{"Blanks", "  GET\t/x  HTTP/1.0 \r\n", {"GET", "/x", "HTTP/1.0", "<EOL>"}},
        TokenCase{"ColonAndComma", "a:b,c :,", {"a", ":", "b", ",", "c", ":", ","}},
        TokenCase{"LoneLf", "a\nb\n", {"a", "<EOL>", "b", "<EOL>"}},
        TokenCase{"CrWithoutLf", "a\rb\r\n\r\n", {"a", "<EOL>", "b", "<EOL>", "<EOL>"}},
        TokenCase{"ControlBytesSeparate",
                  std::string("a\x01\x7f\xff"
                              "b\0c\n",
                              8),
                  {"a",
                   "\x7f\xff"
                   "b",
                   "c", "<EOL>"}},
        TokenCase{"PartialWordLost", "a bc", {"a"}},
        TokenCase{"LongWordCut",
                  std::string(1030, 'x') + " ",
                  {std::string(1024, 'x'), std::string(6, 'x')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestTest, ParsesRequestLineAndStopsAfterHeaders) {
    Feed feed(
        "GET /index.html HTTP/1.0\r\nHost: WWW.Example.COM:8080\r\n"
        "Content-Length: 4\r\nX-Other: a b c\r\n\r\nBODY");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.method.str(), "GET");
    EXPECT_EQ(request.uri.str(), "/index.html");
    EXPECT_EQ(request.protocol.str(), "HTTP/1.0");
    EXPECT_EQ(request.host.str(), "www.example.com");
    EXPECT_EQ(request.contentLength, 4);
    EXPECT_EQ(request.ifModifiedSince, 0);
    // The parser stops right behind the blank line, so the four bytes of the body are still there
    // to be read.
    EXPECT_EQ(feed.rest(), "BODY");
}

struct HostCase {
    const char* name;
    const char* header;  // the Host line's value; nullptr: no Host line
    // In lower case and without the port. It can hold text even when wellFormed is false, so a
    // caller has to look at both.
    const char* host;
    bool wellFormed;  // a host name or address with an optional port, nothing else
};

void PrintTo(const HostCase& c, std::ostream* os) {
    *os << c.name;
}

class HostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTest, HostWithoutItsPort) {
    const HostCase& c = GetParam();
    // The line is left out entirely when there is no value, which differs from a Host line with an
    // empty one.
    std::string headers = c.header ? std::string("Host: ") + c.header + "\r\n" : "";
    Feed feed("GET / HTTP/1.0\r\n" + headers + "\r\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.host.str(), c.host);
    EXPECT_EQ(request.hostWellFormed, c.wellFormed);
}

// Colons inside brackets belong to the address, so `[FE80::1:2:3]:8080` loses just the 8080. A bad
// port still leaves the name, as `a:80:90` gives `a`, but clears the flag. A bracket that is never
// closed gives no host at all.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostTest,
    ::testing::Values(
        HostCase{"Absent", nullptr, "", false}, HostCase{"Name", "burner", "burner", true},
        HostCase{"NameAndPort", "Burner.Example:12411", "burner.example", true},
        HostCase{"Ipv4AndPort", "10.0.0.7:80", "10.0.0.7", true},
        HostCase{"Ipv6Loopback", "[::1]", "[::1]", true},
        HostCase{"Ipv6AndPort", "[::1]:12411", "[::1]", true},
        HostCase{"Ipv6Long", "[FE80::1:2:3]:8080", "[fe80::1:2:3]", true},
        HostCase{"Ipv6Mapped", "[::ffff:10.0.0.7]:1", "[::ffff:10.0.0.7]", true},
        HostCase{"BracketNotClosed", "[::1:12411", "", false},
        HostCase{"PathInName", "evil.example/x?", "evil.example/x?", false},
        HostCase{"UserInName", "a@evil.example", "a@evil.example", false},
        HostCase{"TwoWords", "a b", "a", false}, HostCase{"TwoPorts", "a:80:90", "a", false},
        HostCase{"PortNotANumber", "a:8x", "a", false}, HostCase{"EmptyPort", "a:", "a", false},
        HostCase{"AfterTheBracket", "[::1]x", "[::1]", false},
        HostCase{"NotHexInBrackets", "[::g]", "[::g]", false},
        HostCase{"NonAscii", "b\xC3\xA4r", "b\xC3\xA4r", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestTest, MethodComparesWithoutCase) {
    Feed feed("get /a http/1.0\n\n");
    HTTPRequest request(feed.reader());
    EXPECT_TRUE(request.isGet());
    // The method keeps the spelling the client sent; isGet does the comparison without case.
    EXPECT_EQ(request.method.str(), "get");
    EXPECT_EQ(request.uri.str(), "/a");
}

TEST(HTTPRequestTest, OtherMethodStopsRightAfterTheWord) {
    // A method like this one is not followed by a URI and headers. Parsing ends with the word
    // itself and leaves even the line feed, so that the lines behind it can be read by other code.
    Feed feed("xelps\nlogin ann\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.method.str(), "xelps");
    EXPECT_TRUE(request.uri.isEmpty());
    EXPECT_EQ(feed.rest(), "\nlogin ann\n");
}

TEST(HTTPRequestTest, PathWithColonsComesBackWhole) {
    // The tokenizer cuts at every colon, so this URI arrives in pieces and has to be joined again,
    // with the two adjacent colons kept.
    Feed feed("GET http://h:80/a::b HTTP/1.0\r\n\r\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.uri.str(), "http://h:80/a::b");
    EXPECT_EQ(request.protocol.str(), "HTTP/1.0");
}

TEST(HTTPRequestTest, CrBeforeBodyLeavesTheBodyByte) {
    // Lone CRs end the lines here. To tell CR from CR LF the parser must look at the next byte,
    // and when that is `Z` it belongs to the body and must be given back.
    Feed feed("POST /p HTTP/1.0\rContent-Length: 1\r\rZ");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.contentLength, 1);
    EXPECT_EQ(feed.rest(), "Z");
}

// A header name that ends exactly where the first 4096-byte read ends: the byte looked
// at after it comes from the next read and must not be lost.
TEST(HTTPRequestTest, WordEndingAtReadBufferBoundary) {
    std::string head = "GET / HTTP/1.0\r\nX-Pad: ";
    std::string tail = "\r\nHost";
    // The head has 23 bytes and the tail 6, which leaves 4067 bytes of padding to end `Host`
    // exactly at byte 4096.
    head += std::string(4096 - head.size() - tail.size(), 'p');
    head += tail;
    ASSERT_EQ(head.size(), 4096u);
    Feed feed(head + ": value\r\n\r\n!");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.host.str(), "value");
    EXPECT_EQ(feed.rest(), "!");
}

TEST(HTTPRequestTest, VeryLongHeaderLineIsReadToItsEnd) {
    std::string line = "X-Many:";
    // The line grows to 6007 bytes, more than one read of 4096, and the Host header behind it must
    // still be found.
    for (int i = 0; i < 3000; i++) line += " t";
    Feed feed(std::string("GET / HTTP/1.0\r\n") + line + "\r\nHost: h\r\n\r\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.host.str(), "h");
}

struct DecodeCase {
    const char* in;
    const char* out;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesPercentEscapes) {
    Feed feed(std::string("GET ") + GetParam().in + " HTTP/1.0\r\n\r\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.uri.str(), GetParam().out);
}

// Escapes with bad digits become `_`: in `/%%41` the first `%` takes `%4` with it, which leaves
// `/_1`. `%00` also becomes `_`, so a decoded name never contains a zero byte that would cut it
// short. `/%2e%2e/x` decodes to `/../x`, so whoever maps the URI to a file must deal with the dots
// after decoding.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest,
                         ::testing::Values(DecodeCase{"/a%20b.html", "/a b.html"},
                                           DecodeCase{"/%41%6a%4A", "/AjJ"},
                                           DecodeCase{"/a%zzb", "/a_b"}, DecodeCase{"/a%4", "/a%4"},
                                           DecodeCase{"/a%", "/a%"}, DecodeCase{"/%%41", "/_1"},
                                           DecodeCase{"/%2e%2e/x", "/../x"},
                                           DecodeCase{"/x.html%00.png", "/x.html_.png"}));

struct ErrorCase {
    const char* name;
    std::string input;
    std::string error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RequestErrorTest, Fails) {
    EXPECT_EQ(errorOf(GetParam().input), GetParam().error);
}

// Each message names the part that was missing. `HTTP/1.0` at the very end of input is an
// unfinished word and gives `protocol expected`; with a blank behind it the word counts and the
// line end is missing. Headers must be closed by a blank line, so input that ends after `Host: a`
// fails while looking for another header. In the date the colons separate words, which is why the
// message quotes only `4x`.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestErrorTest,
    ::testing::Values(
        ErrorCase{"Nothing", "", "method expected"},
        ErrorCase{"EmptyLine", "\r\nGET / HTTP/1.0\r\n\r\n", "method expected"},
        ErrorCase{"MagicWordWithoutEnd", "XELP", "method expected"},
        ErrorCase{"NoUri", "GET\r\n", "URI expected"},
        ErrorCase{"NoProtocol", "GET /\r\n", "protocol expected"},
        ErrorCase{"FourthWord", "GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
        ErrorCase{"EndInProtocol", "GET / HTTP/1.0", "protocol expected"},
        ErrorCase{"EndAfterProtocol", "GET / HTTP/1.0 ", "EOL expected"},
        ErrorCase{"HeaderWithoutColon", "GET / HTTP/1.0\r\nHost x\r\n\r\n", ": expected"},
        ErrorCase{"HeaderNameAlone", "GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
        ErrorCase{"EndInHeaders", "GET / HTTP/1.0\r\nHost: a\r\n", ": expected"},
        ErrorCase{"ContentLengthNotNumber", "GET / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n",
                  "invalid integer <12x>"},
        ErrorCase{"DateNotNumber",
                  "GET / HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:4x:37 GMT\r\n\r\n",
                  "invalid integer <4x>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPRequestTest, AcceptLanguageSortedByQuality) {
    Feed feed("GET / HTTP/1.0\r\nAccept-Language: de-DE, en;q=0.5, fr;q=0.8\r\n\r\n");
    HTTPRequest request(feed.reader());
    const AcceptLanguage& l = request.languages;
    ASSERT_EQ(l.count(), 3);
    EXPECT_EQ(l.entryText(0).str(), "de-DE");
    // Quality is kept in hundredths as a whole number, and an entry without `q` counts as 100.
    EXPECT_EQ(l.entry(0).quality, 100);
    EXPECT_EQ(l.entryText(1).str(), "fr");
    EXPECT_EQ(l.entry(1).quality, 80);
    EXPECT_EQ(l.entryText(2).str(), "en");
    EXPECT_EQ(l.entry(2).quality, 50);
}

struct LanguageCase {
    const char* token;
    const char* text;  // "" when ignored
    int quality;
};

class AcceptLanguageAddTest : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(AcceptLanguageAddTest, ReadsOneToken) {
    AcceptLanguage list;
    list.add(GetParam().token);
    // An ignored token must leave no entry at all, so there is nothing further to compare.
    if (*GetParam().text == 0) {
        EXPECT_EQ(list.count(), 0);
        return;
    }
    ASSERT_EQ(list.count(), 1);
    EXPECT_EQ(list.entryText(0).str(), GetParam().text);
    EXPECT_EQ(list.entry(0).quality, GetParam().quality);
}

// Case and separator are unified, so `pt_BR` becomes `pt-BR`. A region of one letter is dropped
// and the language kept, as with `de-D`, whereas `de-1x` discards the whole token. `q=0` keeps its
// entry with quality 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptLanguageAddTest,
    ::testing::Values(LanguageCase{"de", "de", 100}, LanguageCase{"DE", "de", 100},
                      LanguageCase{"de-de", "de-DE", 100}, LanguageCase{"pt_BR;q=0.3", "pt-BR", 30},
                      LanguageCase{"en;q=0.75", "en", 75}, LanguageCase{"en;q=1.0", "en", 100},
                      LanguageCase{"en;q=0.05", "en", 5}, LanguageCase{"en;q=0", "en", 0},
                      LanguageCase{"de-D", "de", 100}, LanguageCase{"d", "", 0},
                      LanguageCase{"*", "", 0}, LanguageCase{"1e", "", 0},
                      LanguageCase{"de-1x", "", 0}));

TEST(AcceptLanguageTest, KeepsArrivalOrderForEqualQualityAndStopsAtTwenty) {
    AcceptLanguage list;
    list.add("aa;q=0.5");
    list.add("bb");
    list.add("cc;q=0.5");
    list.add("dd");
    ASSERT_EQ(list.count(), 4);
    EXPECT_EQ(list.entryText(0).str(), "bb");
    EXPECT_EQ(list.entryText(1).str(), "dd");
    EXPECT_EQ(list.entryText(2).str(), "aa");
    EXPECT_EQ(list.entryText(3).str(), "cc");
    // With quality 100 each `zz` goes in behind `bb` and `dd` but ahead of the two at 50. Sixteen
    // fit before the list is full at twenty; the rest are dropped, and `cc` is still last instead
    // of being pushed out.
    for (int i = 0; i < 30; i++) list.add("zz");
    EXPECT_EQ(list.count(), AcceptLanguage::kMaxEntries);
    EXPECT_EQ(list.entryText(19).str(), "cc");
}

struct DateCase {
    const char* value;
    // Seconds since the start of 1970 in UTC; 0 also stands for no usable date.
    int seconds;
};

class IfModifiedSinceTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(IfModifiedSinceTest, ReadsRfc1123Date) {
    Feed feed(std::string("GET / HTTP/1.0\r\nIf-Modified-Since: ") + GetParam().value + "\r\n\r\n");
    HTTPRequest request(feed.reader());
    EXPECT_EQ(request.ifModifiedSince, GetParam().seconds);
}

// The weekday may be missing, and `Dez` is read as December. A time without seconds and a date
// before 1970 both give 0, while the year 3000 is held at 2147483647, the largest 32-bit int. The
// two dates of 2004 lie twelve hours apart across the leap day.
INSTANTIATE_TEST_SUITE_P(Cases, IfModifiedSinceTest,
                         ::testing::Values(DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                                           DateCase{"06 Nov 1994 08:49:37 GMT", 784111777},
                                           DateCase{"Mon, 01 Mar 2004 00:00:00 GMT", 1078099200},
                                           DateCase{"Sun, 29 Feb 2004 12:00:00 GMT", 1078056000},
                                           DateCase{"Fri, 01 Dez 2000 00:00:00 GMT", 975628800},
                                           DateCase{"Sun, 06 Nov 1994 08:49", 0},
                                           DateCase{"Thu, 01 Jan 1960 00:00:00 GMT", 0},
                                           DateCase{"Thu, 01 Jan 3000 00:00:00 GMT", 2147483647}));

TEST(HTTPRequestTest, SilentClientRunsIntoTheTimeLimit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stays open, so the reader sees neither more bytes nor an end, and the limit of
    // 200 is all that can stop the wait. `HT` was never ended by another byte, so the error is the
    // same as for input that ends there.
    ASSERT_EQ(::write(fds[1], "GET /x HT", 9), 9);
    MarkReader reader(fds[0], 4096);
    std::string error;
    try {
        HTTPRequest request(reader, 200);
    } catch (const Exception& e) {
        error = e.getMessage().str();
    }
    EXPECT_EQ(error, "protocol expected");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
