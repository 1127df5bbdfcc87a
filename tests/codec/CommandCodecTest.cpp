// Word splitting, argument decoding, name encoding, the path check and the number
// forms of the command protocol; the reset values of the burn options.
#include <gtest/gtest.h>

#include "codec/CommandCodec.h"
#include "protocol/BurnOptions.h"

namespace {

using namespace CommandCodec;

TEST(CommandCodec, SplitsAtBlanksTabsAndLineFeedsIntoAtMostSixWords) {
    EXPECT_EQ(splitWords("  putFile  a\tb\nc "),
              (std::vector<std::string>{"putFile", "a", "b", "c"}));
    // The seventh and eighth words are dropped rather than joined to the sixth, so text past the
    // limit is lost to the caller.
    EXPECT_EQ(splitWords("a b c d e f g h"),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_TRUE(splitWords("   ").empty());
}

struct DecodeCase {
    const char* word;
    int level;
    bool utf8;
    std::string expected;
};

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesTheExpectedBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decodeArgument(c.word, c.level, c.utf8), c.expected)
        << c.word << " level " << c.level;
}

// Levels 1 to 3 here undo backslash escapes and leave percent signs alone; levels 4 and 6 do the
// reverse. A bad escape becomes one underscore and swallows the text up to and including its first
// wrong digit: %zz1 gives _z1, %uZZZZ gives _ZZZ. A zero byte, or a code above one byte when UTF-8
// is off, also becomes an underscore.
INSTANTIATE_TEST_SUITE_P(
    Levels, Decoding,
    ::testing::Values(
        DecodeCase{"My\\_Disc", 2, false, "My Disc"}, DecodeCase{"a\\\\b\\%", 3, false, "a\\b%"},
        DecodeCase{"end\\", 1, false, "end"}, DecodeCase{"My%20Disc", 2, false, "My%20Disc"},
        DecodeCase{"My%20Disc", 4, false, "My Disc"}, DecodeCase{"a\\_b", 4, false, "a\\_b"},
        DecodeCase{"%41%u0042", 4, false, "AB"}, DecodeCase{"x%00y", 4, false, "x_y"},
        DecodeCase{"%zz1", 4, false, "_z1"}, DecodeCase{"%uZZZZ", 4, false, "_ZZZ"},
        DecodeCase{"tail%", 4, false, "tail_"}, DecodeCase{"tail%4", 4, false, "tail_"},
        DecodeCase{"%E9", 4, false, "\xE9"}, DecodeCase{"%u00E9", 4, true, "\xC3\xA9"},
        DecodeCase{"%u20AC", 4, false, "_"}, DecodeCase{"%u20AC", 6, true, "\xE2\x82\xAC"},
        DecodeCase{"%u07FF", 4, true, "\xDF\xBF"}));

TEST(CommandCodec, EncodesNamesForReplies) {
    EXPECT_EQ(encodeName("plain-Name_1.txt"), "plain-Name_1.txt");
    EXPECT_EQ(encodeName("a b%c"), "a%20b%25c");
    // The two bytes C3 A9 are decoded to the single code E9 first, so the reply carries one short
    // escape. A code that needs more than two hex digits takes the %u form, as 20AC does below.
    EXPECT_EQ(encodeName("caf\xC3\xA9"), "caf%E9");
    EXPECT_EQ(encodeName("\xE2\x82\xAC"), "%u20AC");
    EXPECT_EQ(encodeName("\xE9\x01"), "%E9%01");                // not UTF-8: bytes
    EXPECT_EQ(encodeName("\xC0\x80"), "%C0%80");                // overlong form: bytes
    EXPECT_EQ(encodeName("\xF0\x9F\x98\x80"), "%F0%9F%98%80");  // four bytes: bytes
}

TEST(CommandCodec, PathCheckFindsParentComponentsOnly) {
    // Just a component that is exactly two dots counts, wherever it stands; dots inside a longer
    // name do not.
    for (const char* bad : {"..", "a/../b", "../x", "x/..", "/..//y"})
        EXPECT_TRUE(hasParentComponent(bad)) << bad;
    for (const char* good : {"a..b", "...", "a/..b/c", "", "/abs/path", "x/.hidden"})
        EXPECT_FALSE(hasParentComponent(good)) << good;
}

TEST(CommandCodec, NumbersMustBeWholeWords) {
    long long v = 0;
    EXPECT_TRUE(parseDecimal("1234", v));
    EXPECT_EQ(v, 1234);
    EXPECT_FALSE(parseDecimal("12a", v));
    // A sign is refused unless the third argument allows it.
    EXPECT_FALSE(parseDecimal("-5", v));
    EXPECT_TRUE(parseDecimal("-5", v, true));
    EXPECT_EQ(v, -5);
    EXPECT_FALSE(parseDecimal("", v));
    // Twenty digits exceed the range of long long, and overflow has to be reported as failure, not
    // wrapped.
    EXPECT_FALSE(parseDecimal("99999999999999999999", v));
    EXPECT_TRUE(parseOctal("0644", v));
    EXPECT_EQ(v, 0644);
    // The octal form takes -1 without any extra argument, unlike the decimal one.
    EXPECT_TRUE(parseOctal("-1", v));
    EXPECT_EQ(v, -1);
    EXPECT_FALSE(parseOctal("0648", v));
}

TEST(BurnOptions, ResetDependsOnTheProtocolLevelAndKeepsLevelAndTrackInformation) {
    BurnOptions o;
    EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 3);
    EXPECT_EQ(o.copies, 1);
    EXPECT_EQ(o.projectFrom.str(), "-");
    // The level has to be set before reset(), which reads it to choose the flags: the sum of the
    // three falls from 3 to 0 at level 4.
    o.protocolLevel = 4;
    o.trackInformation = 1;
    o.speed = 8;
    o.volumeID = "x";
    o.reset();
    EXPECT_EQ(o.closeCD + o.joliet + o.rockRidge, 0);
    EXPECT_EQ(o.protocolLevel, 4);
    EXPECT_EQ(o.trackInformation, 1);
    EXPECT_EQ(o.speed, 0);
    EXPECT_TRUE(o.volumeID.isEmpty());
}

}  // namespace
