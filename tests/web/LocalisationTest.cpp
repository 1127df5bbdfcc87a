/*
 * Tests how message files are parsed, how a page's language variant is chosen and how i18n markers
 * in page text are replaced. The table of message lines is checked twice, in memory with
 * lookupMessage and through translate with a file on disk, so both ways must agree. The remaining
 * tests write pages below the document root and either read a variant directly or request it with
 * an Accept-Language header.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/TempTree.h"
#include "tests/web/PageTestSupport.h"
#include "web/Localisation.h"

namespace {

using pagetest::PagesTest;

struct MessageCase {
    const char* file;
    const char* key;
    // nullopt means that no line matches; a translated page then shows the key itself.
    std::optional<std::string> value;
};

class MessageFileTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageFileTest, LooksUp) {
    EXPECT_EQ(localisation::lookupMessage(GetParam().file, GetParam().key), GetParam().value);
}

// The same lookups through a message file on disk, as pages translate them (the file is
// indexed by key); a key without a value stays as it is.
TEST_P(MessageFileTest, TranslatesFromTheFile) {
    TempTree tree("vz-messages");
    std::ofstream(tree.path() + "/messages") << GetParam().file;
    std::string text = std::string("<i18n>") + GetParam().key + "</i18n>";
    localisation::translate(AcceptLanguage(), text, tree.path());
    EXPECT_EQ(text, GetParam().value.value_or(GetParam().key));
}

// A key starts at the beginning of its line, and the value starts after the blanks that follow the
// =. A backslash at a line end joins the next line without trimming, so "one " and " two" keep two
// blanks between them; at the end of the text it stays. The key "Size " needs a blank of its own:
// "Size  = x" provides it, "Size= x" does not, and a tab is no substitute.
INSTANTIATE_TEST_SUITE_P(
    Lines, MessageFileTest,
    ::testing::Values(
        MessageCase{"Size = Größe\n", "Size", "Größe"}, MessageCase{"Size=Größe", "Size", "Größe"},
        MessageCase{"# comment\nSizes = x\nSize\t=  y z\n", "Size", "y z"},
        MessageCase{"size = x\n", "Size", std::nullopt},
        MessageCase{" Size = x\n", "Size", std::nullopt},
        MessageCase{"Size x\n", "Size", std::nullopt},
        MessageCase{"Long = one \\\n two\nNext = 3\n", "Long", "one  two"},
        MessageCase{"Long = one\\\n\nNext = 3\n", "Long", "one"},
        MessageCase{"Long = one\\\r\ntwo\r\n", "Long", "onetwo"},
        MessageCase{"Key = end\\", "Key", "end\\"}, MessageCase{"A = 1\n", "", std::nullopt},
        // Blanks and "=" inside keys, and the first of several matching lines.
        MessageCase{"Size  = x\n", "Size ", "x"}, MessageCase{"Size= x\n", "Size ", std::nullopt},
        MessageCase{"Size\t= a\nSize = b\n", "Size ", "b"},
        MessageCase{"Size = a\nSize = b\n", "Size", "a"}, MessageCase{"a=b = c\n", "a=b", "c"},
        MessageCase{"a=b = c\n", "a", "b = c"}, MessageCase{"Two words = w\n", "Two words", "w"}));

class LocalisedReadTest : public PagesTest {
  protected:
    std::string read(const std::string& languages, const std::string& file) {
        AcceptLanguage list;
        size_t start = 0;
        // Blanks are not trimmed. An empty string adds no language, and a comma at the end adds no
        // empty one.
        while (start < languages.size()) {
            size_t comma = languages.find(',', start);
            if (comma == std::string::npos) comma = languages.size();
            list.add(languages.substr(start, comma - start));
            start = comma + 1;
        }
        return localisation::readLocalized(list, root + "/" + file);
    }
};

TEST_F(LocalisedReadTest, ChoosesTheVariant) {
    page("index.html", "en");
    page("index_de.html", "de");
    page("index_fr_CA.html", "fr-CA");
    EXPECT_EQ(read("de-DE,en", "index.html"), "en");  // no index_de_DE, and en is the base
    EXPECT_EQ(read("de-DE,de", "index.html"), "de");
    // A plain fr is not widened to fr_CA, so the base file answers.
    EXPECT_EQ(read("fr", "index.html"), "en");
    EXPECT_EQ(read("fr-CA", "index.html"), "fr-CA");
    EXPECT_EQ(read("en,de", "index.html"), "en");
    // There is no index_en.html; the name leads to the base file, which counts as English.
    EXPECT_EQ(read("", "index_en.html"), "en");
    EXPECT_EQ(read("de", "index_de.html"), "de");
    EXPECT_EQ(read("de", "missing.html"), "");
}

TEST_F(LocalisedReadTest, TranslatesWithTheVisitorsMessageFiles) {
    // The value of color holds a marker itself, which is translated in turn and gives Größe!.
    page("messages_de", "Size = Größe\nName = Name\ncolor = <i18n>Size</i18n>!\n");
    page("messages", "Size = Size\nDate = Date\n");
    page("messages_fr", "Size = Taille\n");
    page("a.html", "<i18n>Size</i18n> <i18n>Date</i18n> <i18n>Unknown</i18n> <i18n>color</i18n>");
    EXPECT_EQ(get("/a.html", "Accept-Language: de-DE, de;q=0.8\r\n").body(),
              "Größe Date Unknown Größe!");
    // English first: German is never loaded for this visitor.
    EXPECT_EQ(get("/a.html", "Accept-Language: en, de\r\n").body(), "Size Date Unknown color");
    EXPECT_EQ(get("/a.html", "Accept-Language: fr\r\n").body(), "Taille Date Unknown color");
}

TEST_F(LocalisedReadTest, UnclosedMarkerEndsTheTranslation) {
    page("messages", "A = a\n");
    page("a.html", "<i18n>A</i18n> <i18n>A");
    // The unclosed marker is dropped and the text after it stays untranslated.
    EXPECT_EQ(get("/a.html").body(), "a A");
}

TEST_F(LocalisedReadTest, SelfReferencesEndAfterAThousandMarkers) {
    page("messages", "A = <i18n>A</i18n><i18n>A</i18n>\n");
    page("header", "<body><body>");
    page("a.html", "<body><i18n>A</i18n>");
    std::string body = get("/a.html").body();
    EXPECT_EQ(body.rfind("<body><body>", 0), 0u);  // an include is inserted once, not again
    // A replacement turns one marker of 14 characters into two, so a thousand of them add 14000
    // characters, well below this bound.
    EXPECT_LT(body.size(), 40000u);
    EXPECT_NE(body.find("<i18n>A</i18n>"), std::string::npos);
}

TEST_F(LocalisedReadTest, ClientLanguageFollowsTheInstalledBundles) {
    // The bundle is empty because its presence is what counts. Neither fr nor de-AT has one yet,
    // so de is taken; once Messages_de_AT exists, the earlier de-AT wins and sets the country too.
    page("quillStudio/i18n/Messages_de.properties", "");
    page("a.html", "[@LANGUAGE@|@COUNTRY@]");
    EXPECT_EQ(get("/a.html", "Accept-Language: fr, de-AT;q=0.9, de;q=0.8\r\n").body(), "[de|]");
    page("quillStudio/i18n/Messages_de_AT.properties", "");
    EXPECT_EQ(get("/a.html", "Accept-Language: fr, de-AT;q=0.9, de;q=0.8\r\n").body(), "[de|AT]");
    EXPECT_EQ(get("/a.html", "Accept-Language: fr\r\n").body(), "[|]");
}

TEST_F(LocalisedReadTest, MessageFilesComeFromTheConfiguredRootOnly) {
    page("burner/a.html", "<i18n>Size</i18n>");
    page("burner/messages_de", "Size = falsch\n");
    page("messages_de", "Size = Größe\n");
    // The host name selects the page below burner, yet the German text comes from the messages_de
    // in the root.
    EXPECT_EQ(get("/a.html", "Host: burner\r\nAccept-Language: de\r\n").body(), "Größe");
}

}  // namespace
