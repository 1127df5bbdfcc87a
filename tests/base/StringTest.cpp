/*
 * Checks the string class, the value classes, the tokenizer and the exception texts by small
 * direct calls. The string tests share a fixture that routes the library's log into one list,
 * emptied before each test, since misuse such as freeing a stored string or destroying one twice
 * is reported there instead of thrown. Concatenation yields marked temporaries; storing one
 * removes the mark, and the free() tests rely on that difference. The remaining tests use no hook
 * and look at results and exceptions.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/String.h"
#include "base/StringTokenizer.h"
#include "base/Values.h"

namespace {

std::vector<std::string> diagnostics;
void recordDiagnostic(int level, const char* text) {
    diagnostics.push_back(std::to_string(level) + ":" + text);
}

class StringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        diagnostics.clear();
        setDiagnosticLog(recordDiagnostic);
    }
    void TearDown() override { setDiagnosticLog(nullptr); }
};

TEST_F(StringTest, ConcatenationOnEmptyStringMakesOneTemporary) {
    EXPECT_TRUE((emptyString + "a").isTmp());
    // Numbers are appended as decimal text and 'c' as a character, which gives a, 5, b, -7, c.
    // emptyString is the shared start of such chains and must stay empty, so that the second one
    // begins afresh.
    String s = emptyString + "a" + 5 + "b" + int64_t{-7} + 'c';
    EXPECT_FALSE(s.isTmp());  // stored: a plain string now
    EXPECT_STREQ(s.cstr(), "a5b-7c");
    EXPECT_TRUE(emptyString.isEmpty());
    String again = emptyString + "x";
    EXPECT_STREQ(again.cstr(), "x");
    EXPECT_EQ(emptyString.length(), 0);
}

TEST_F(StringTest, NullTextReadsAsNullMarker) {
    const char* none = nullptr;
    EXPECT_STREQ(String(none).cstr(), "<null>");
    String s("x");
    s.append(none);
    EXPECT_STREQ(s.cstr(), "x<null>");
}

TEST_F(StringTest, FreeDeletesTemporariesAndReportsOthers) {
    String::free(nullptr);
    // On the heap because free() deletes a temporary. Neither the null before it nor this deletion
    // adds a report, so the single entry comes from the named string.
    auto* tmp = new TmpString(emptyString + "t");
    String::free(tmp);  // deleted; LeakSanitizer would report otherwise
    String named("keep");
    String::free(&named);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "1:String::free: non-tmp string: <keep>");
    EXPECT_STREQ(named.cstr(), "keep");
}

// Destroying twice is the misuse under test; the type sanitizer would stop at it.
__attribute__((no_sanitize("vptr"))) void destroyTwice(String* s) {
    // Qualified calls: the first destruction already reset the object's dynamic type.
    s->String::~String();
    s->String::~String();
}

TEST_F(StringTest, SecondDestructionIsReportedNotFreed) {
    // Raw storage keeps the compiler from adding a destruction of its own, so exactly the two in
    // destroyTwice() take place.
    alignas(String) unsigned char storage[sizeof(String)];
    destroyTwice(new (storage) String("twice"));
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "1:tried to free invalid String");
}

TEST_F(StringTest, BoundsErrorsCarryTheirTexts) {
    String s("abc");
    try {
        (void)s.substring(2, 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cstr(),
                     "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
    }
    try {
        (void)s.charAt(3);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.getMessage().cstr(), "StringBuffer::charAt: index = 3, len = 3");
    }
    StringBuffer b("abc");
    EXPECT_THROW(b.setCharAt(-1, 'x'), Exception);
    EXPECT_TRUE(b.equals("abc"));
}

TEST_F(StringTest, SearchAndCompare) {
    String s("abcabc");
    // An empty text matches at once: at 0 from the front, at the length from the back. The search
    // from 2 below passes over the match at 1.
    EXPECT_EQ(String("abc").indexOf("", 0), 0);
    EXPECT_EQ(String("abc").lastIndexOf(""), 3);
    EXPECT_EQ(s.indexOf("bc", 2), 4);
    EXPECT_EQ(s.indexOf("x"), -1);
    EXPECT_EQ(s.lastIndexOf("abc"), 3);
    EXPECT_TRUE(s.startsWith("") && s.endsWith("") && s.startsWith("ab") && s.endsWith("bc"));
    EXPECT_TRUE(String("MiXed").equalsIgnoreCase("mixed"));
    EXPECT_EQ(String("abc").compareToIgnoreCase("ABC"), 0);
    EXPECT_STREQ(String("a.b.c").replace('.', '/').cstr(), "a/b/c");
    EXPECT_STREQ(String("AbC").toLowerCase().cstr(), "abc");
}

TEST_F(StringTest, HighBytesSurviveAsSignedCharacters) {
    String s("\xE9");
    // 0xE9 is 233, and as a signed character 233 - 256 = -23.
    EXPECT_EQ(s.charAt(0), -23);
    EXPECT_EQ(static_cast<unsigned char>(s.cstr()[0]), 0xE9);
}

TEST_F(StringTest, CaseMappingKeepsHighBytesSignExtended) {
    EXPECT_TRUE(String("\xE9").toLowerCase().equals("\xE9"));
    EXPECT_TRUE(String("a\xE9").toUpperCase().equals("A\xE9"));
    EXPECT_EQ(String("x\xE9").toUpperCase().indexOf("\xE9"), 1);
}

TEST_F(StringTest, FreeNeverDeletesAStoredConcatenation) {
    String named = emptyString + "stored";
    String::free(&named);  // would be a delete of a stack object if still temporary
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0], "1:String::free: non-tmp string: <stored>");
}

TEST_F(StringTest, StripTrailingSlashesKeepsOne) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/var/x///", "/var/x"}, {"///", "/"}, {"/", "/"}, {"a", "a"}, {"", ""}};
    for (const auto& c : cases) {
        String s(c.in);
        EXPECT_STREQ(s.stripTrailingSlashes().cstr(), c.out) << c.in;
    }
}

TEST_F(StringTest, AssignmentAndCacheInvalidation) {
    String s("one");
    EXPECT_STREQ(s.cstr(), "one");
    // The cstr() call above made a terminated copy; append must discard it, or the next call would
    // still show "one".
    s.append("two");
    EXPECT_STREQ(s.cstr(), "onetwo");
    s = s;  // self-assignment is a no-op
    EXPECT_STREQ(s.cstr(), "onetwo");
    s = emptyString + "tmp" + 1;
    EXPECT_STREQ(s.cstr(), "tmp1");
    // Source and target are the same buffer, so the append must go by the old length, 4, and not
    // chase its own growing end.
    s.append(s);
    EXPECT_STREQ(s.cstr(), "tmp1tmp1");
}

// Workers of one order read the strings of their shared connection at the same time: each
// first read makes the zero-terminated copy, and every reader must get that one whole copy.
TEST_F(StringTest, ConcurrentReadersShareOneTerminatedCopy) {
    constexpr int kReaders = 8;
    for (int round = 0; round < 200; round++) {
        const String shared(("reader text " + std::to_string(round)).c_str());
        // Holds the readers in a spin until all eight have started, so that their first cstr()
        // calls fall together. Each round needs a new string because the copy is made at the first
        // read.
        std::atomic<int> ready{0};
        std::vector<const char*> seen(kReaders);
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; r++)
            readers.emplace_back([&, r] {
                ready++;
                while (ready.load() < kReaders) {
                }
                seen[r] = shared.cstr();
            });
        for (std::thread& t : readers) t.join();
        for (const char* text : seen) {
            // Compares addresses, not text: readers that had each made a copy would differ here.
            EXPECT_EQ(text, seen[0]) << "round " << round;
            EXPECT_STREQ(text, ("reader text " + std::to_string(round)).c_str());
        }
    }
}

TEST_F(StringTest, CensusReportsEveryHundredExisting) {
    // Other buffers may already exist, so the marks are relative: with 37 at the start, next is
    // 100. At 101 one report has come, at 200 still one, and the 201st brings the second. held
    // keeps the buffers alive, since the count is of existing ones.
    int64_t base = StringBuffer::existingCount();
    std::vector<std::unique_ptr<StringBuffer>> held;
    // Reach the next multiple of 100 above the current count, then one past it.
    int64_t next = (base / 100 + 1) * 100;
    while (StringBuffer::existingCount() <= next) held.push_back(std::make_unique<StringBuffer>());
    int reports = 0;
    for (const auto& d : diagnostics) reports += d.find("StringBuffer: no = ") != std::string::npos;
    EXPECT_EQ(reports, 1);
    while (StringBuffer::existingCount() <= next + 99)
        held.push_back(std::make_unique<StringBuffer>());
    reports = 0;
    for (const auto& d : diagnostics) reports += d.find("StringBuffer: no = ") != std::string::npos;
    EXPECT_EQ(reports, 1);
    held.push_back(std::make_unique<StringBuffer>());
    reports = 0;
    for (const auto& d : diagnostics) reports += d.find(" existing = ") != std::string::npos;
    EXPECT_EQ(reports, 2);
}

TEST_F(StringTest, BufferGrowsByIncrements) {
    StringBuffer b(4, 10);
    b.append("abcdef");
    // Six characters do not fit into 4, so one increment of 10 is added. The end 100 below is cut
    // to the length, 6.
    EXPECT_EQ(b.capacity(), 14);
    b.deleteRange(2, 100);
    EXPECT_TRUE(b.equals("ab"));
    b.insert(1, "XY");
    EXPECT_TRUE(b.equals("aXYb"));
    b.insertInt(0, -12);
    EXPECT_TRUE(b.equals("-12aXYb"));
}

TEST(IntegerParse, Table) {
    // Leading blanks are skipped, and nothing after blanks or a sign gives 0. The words on and off
    // decide the value whatever precedes them, so "12off" is 0 and "-on" is 1. 4294967297 is 2^32
    // + 1, of which 32 bits keep 1.
    struct Case {
        const char* text;
        int value;
    } cases[] = {{" 42", 42}, {"-7", -7}, {"on", 1}, {"off", 0}, {"12off", 0},
                 {"", 0},     {"   ", 0}, {"-", 0},  {"-on", 1}, {"4294967297", 1}};
    for (const auto& c : cases) EXPECT_EQ(Integer::parse(c.text), c.value) << c.text;
}

TEST(IntegerParse, ErrorsNameTheWholeText) {
    // Blanks are accepted in front but not behind or between digits; the message quotes the text
    // uncut, so a stray blank can be seen.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {{"42 ", "invalid integer <42 >"},
                 {"12 411", "invalid integer <12 411>"},
                 {"ten", "invalid integer <ten>"},
                 {"ox", "invalid integer <ox>"}};
    for (const auto& c : cases) {
        try {
            Integer::parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.getMessage().cstr(), c.message);
        }
    }
}

TEST(BooleanParse, Table) {
    EXPECT_TRUE(Boolean::parse(" TRUE\t"));
    EXPECT_TRUE(Boolean::parse("1"));
    EXPECT_TRUE(Boolean::parse("On"));
    EXPECT_FALSE(Boolean::parse("Off"));
    EXPECT_FALSE(Boolean::parse("false"));
    EXPECT_FALSE(Boolean::parse("0"));
    // Stricter than Integer::parse, which reads the empty text as 0: here it is refused, and so is
    // a number such as 2.
    for (const char* bad : {"yes", "", "tru", "2"}) {
        try {
            Boolean::parse(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.getMessage().cstr(), "invalid boolean");
        }
    }
}

TEST(Values, InstanceOfAndText) {
    Integer i(-5);
    Boolean b(true);
    String s("x");
    EXPECT_TRUE(i.isInstanceOf("Integer") && i.isInstanceOf("Object") && !i.isInstanceOf("String"));
    EXPECT_TRUE(b.isInstanceOf("Boolean") && !b.isInstanceOf("Integer"));
    EXPECT_TRUE(s.isInstanceOf("String") && s.isInstanceOf("Object"));
    EXPECT_STREQ(i.toString().cstr(), "-5");
    EXPECT_STREQ(Integer(0).toString().cstr(), "0");
    EXPECT_STREQ(b.toString().cstr(), "true");
    EXPECT_STREQ(Boolean(false).toString().cstr(), "false");
}

TEST(StringTokenizer, TokensAndDelimiterChange) {
    StringTokenizer t("  a b\tc=d  ");
    EXPECT_STREQ(t.nextToken(), "a");
    EXPECT_STREQ(t.nextToken(), "b");
    EXPECT_STREQ(t.nextToken("="), "c");  // the tab ended "b"
    // The "=" that ended "c" has been consumed; otherwise this token, split at blanks, would be
    // "=d".
    EXPECT_STREQ(t.nextToken(" "), "d");
    EXPECT_THROW(t.nextToken(), NoSuchElementException);
}

TEST(ExceptionFormat, FormatsAndCuts) {
    Exception e = Exception::format("dup %d %s", 9, "Bad file descriptor");
    EXPECT_STREQ(e.getMessage().cstr(), "dup 9 Bad file descriptor");
    // 5000 characters are cut to 4095. The plain constructor below does no formatting, so its %
    // stays as it is.
    std::string big(5000, 'x');
    Exception cut = Exception::format("%s", big.c_str());
    EXPECT_EQ(cut.getMessage().length(), 4095);
    Exception literal("100% sure");
    EXPECT_STREQ(literal.what(), "100% sure");
}

}  // namespace
