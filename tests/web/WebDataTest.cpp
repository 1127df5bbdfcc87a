// The installed web data in share/http: the help pages the checks point to, the
// translations of every "<i18n>" key, the files the pages include and link to, the names
// the editor pages give the server to fill in, and HTML whose main elements are balanced
// once the include files are in place.
// GCC 12 sees uninitialized members in std::regex's own automaton when it builds with the
// sanitizers (a known false report of libstdc++).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "tests/support/TempTree.h"
#include "tests/support/WebData.h"

namespace fs = std::filesystem;
using webdata::Messages;
using webdata::parseMessages;
using webdata::readText;
using webdata::replaceAll;

namespace {

const std::string kSource = VZ_SOURCE_DIR;
const std::string kHttp = kSource + "/share/http";

// The files the page server puts in place of "<head>", "<body>", "</body>" and the
// markers of the configuration pages.
const char* const kIncludes[] = {"head", "header", "footer", "config/menu", "config/writeBox"};

bool isTemplate(const fs::path& p) {
    std::string ext = p.extension().string();
    return ext == ".html" || ext == ".htm" || ext == ".jnlp";
}

// Paths below share/http ("config/general.html") of every template.
std::vector<std::string> templates() {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(kHttp))
        if (entry.is_regular_file() && isTemplate(entry.path()))
            out.push_back(fs::relative(entry.path(), kHttp).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern, int group = 1) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        out.insert((*it)[group].str());
    return out;
}

// ---------------------------------------------------------------------------------------
// Translation keys and the message files

std::set<std::string> pageKeys() {
    static const std::regex key("<i18n>(.*?)</i18n>");
    std::set<std::string> keys;
    for (const std::string& page : templates())
        for (const std::string& k : matches(readText(kHttp + "/" + page), key)) keys.insert(k);
    for (const char* include : kIncludes)
        for (const std::string& k : matches(readText(kHttp + "/" + include), key)) keys.insert(k);
    return keys;
}

// The keys the server's own texts use (tables, selections, notices), from the sources.
std::set<std::string> sourceKeys() {
    static const std::regex key("<i18n>([^<\"\\\\]+)</i18n>");
    std::set<std::string> keys;
    for (const char* dir : {"config", "web", "net", "service", "spool", "scheduling"}) {
        if (!fs::exists(kSource + "/" + dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(kSource + "/" + dir)) {
            std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            for (const std::string& k : matches(readText(entry.path().string()), key))
                keys.insert(k);
        }
    }
    return keys;
}

TEST(WebData, MessageFilesParseWithoutStrayLines) {
    for (const char* file : {"messages", "messages_de"}) {
        Messages m = parseMessages(kHttp + "/" + file);
        EXPECT_EQ(m.problems, std::vector<std::string>{}) << file;
        EXPECT_FALSE(m.entries.empty()) << file;
    }
}

TEST(WebData, EveryTranslationKeyHasAnEnglishAndAGermanEntry) {
    Messages english = parseMessages(kHttp + "/messages");
    Messages german = parseMessages(kHttp + "/messages_de");
    std::set<std::string> keys = pageKeys();
    ASSERT_GT(keys.size(), 20u);
    for (const std::string& k : sourceKeys()) keys.insert(k);
    // The character sets the pages and the about page declare, and the colours of the
    // server's tables.
    for (const char* k : {"utf-8", "iso-8859-1", "colorTableGrid", "colorTableHeaderBackground",
                          "colorTableCellBackground"})
        keys.insert(k);
    for (const std::string& k : keys) {
        EXPECT_TRUE(english.entries.count(k)) << "no English entry for: " << k;
        EXPECT_TRUE(german.entries.count(k)) << "no German entry for: " << k;
    }
    // Colours are HTML colours in both languages.
    for (const Messages* m : {&english, &german})
        for (const auto& [k, v] : m->entries)
            if (k.rfind("color", 0) == 0) {
                EXPECT_TRUE(std::regex_match(v, std::regex("#[0-9A-Fa-f]{6}"))) << k << " = " << v;
            }
}

TEST(WebData, ContinuationLinesJoinTheValue) {
    Messages german = parseMessages(kHttp + "/messages_de");
    // A value continued over two lines: the backslash and the line end are gone.
    const std::string& v =
        german.entries
            ["Send it files, directories, audio tracks or an image, and it burns them "
             "on one of its writers."];
    EXPECT_EQ(v,
              "Schicken Sie ihm Dateien, Verzeichnisse, Musikstücke oder ein Abbild, und er brennt "
              "sie auf einem seiner Brenner.");
}

// ---------------------------------------------------------------------------------------
// Help pages named by the checks

// Whether page (a path like "/config/tools.html") exists and has the anchor (may be empty).
std::string missingTarget(const std::string& page, const std::string& anchor) {
    std::string file = kHttp + page;
    if (!fs::is_regular_file(file)) return page + " does not exist";
    if (anchor.empty()) return "";
    std::string text = readText(file);
    if (text.find("id=\"" + anchor + "\"") == std::string::npos &&
        text.find("name=\"" + anchor + "\"") == std::string::npos)
        return page + " has no anchor #" + anchor;
    return "";
}

TEST(WebData, EveryHelpPathOfTheChecksHasItsPage) {
    std::string sources;
    for (const auto& entry : fs::directory_iterator(kSource + "/config"))
        if (entry.path().extension() == ".cpp") sources += readText(entry.path().string());

    // Help paths written out whole.
    static const std::regex literal(
        "\"(/config/[A-Za-z0-9_+./-]*\\.html)(#([A-Za-z0-9_]+))?\\\\?\"");
    std::vector<std::pair<std::string, std::string>> targets;
    for (std::sregex_iterator it(sources.begin(), sources.end(), literal), end; it != end; ++it)
        targets.emplace_back((*it)[1].str(), (*it)[3].str());
    ASSERT_GT(targets.size(), 5u);

    // Help paths made from a tool's name: "/config/error/" + tool + ".html" and
    // "/config/tools.html#" + tool, for every tool the checks name.
    std::set<std::string> tools;
    for (const char* call : {"toolCheck\\(", "testAudioTool\\(\\*this,", "checkForResMgrPatch\\("})
        for (const std::string& t :
             matches(sources, std::regex(std::string(call) + "\\s*\"([^\"]+)\"")))
            tools.insert(t);
    ASSERT_TRUE(tools.count("cdrecord") && tools.count("sox") && tools.count("mpg123"));
    if (sources.find("\"/config/error/\" + ") != std::string::npos)
        for (const std::string& tool : tools)
            targets.emplace_back("/config/error/" + tool + ".html", "");
    if (sources.find("\"/config/tools.html#\" + ") != std::string::npos)
        for (const std::string& tool : tools) targets.emplace_back("/config/tools.html", tool);
    // The page the error box links to when the help is advice rather than a path.
    targets.emplace_back("/config/error/help.html", "");

    for (const auto& [page, anchor] : targets) {
        std::string problem = missingTarget(page, anchor);
        EXPECT_EQ(problem, "");
    }
}

// ---------------------------------------------------------------------------------------
// Includes and links

TEST(WebData, IncludedAndLinkedFilesExist) {
    for (const char* include : kIncludes)
        EXPECT_TRUE(fs::is_regular_file(kHttp + "/" + include)) << include;
    // The default logo of the configuration and the style sheet.
    EXPECT_TRUE(fs::is_regular_file(kHttp + "/penguin.png"));
    EXPECT_TRUE(fs::is_regular_file(kHttp + "/default.css"));

    // Answered by the server itself, or installed with the client.
    const std::set<std::string> notFiles = {"/status.json",
                                            "/quillStudio/4pluginRSA/quillStudio.jar"};
    static const std::regex link("(href|src|action)=\"(/[^\"#?]*)(\\?[^\"#]*)?(#([^\"]*))?\"");
    std::vector<std::string> sources = templates();
    for (const char* include : kIncludes) sources.push_back(include);
    for (const std::string& page : sources) {
        std::string text = readText(kHttp + "/" + page);
        for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
            std::string target = (*it)[2].str();
            if (notFiles.count(target)) continue;
            if (target.back() == '/') target += "index.html";
            EXPECT_EQ(missingTarget(target, (*it)[5].str()), "") << "linked from " << page;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Names the server fills in on configuration pages

// A loaded configuration with its item table, in a throwaway tree.
class EditorPages : public ::testing::Test {
  protected:
    void SetUp() override {
        tree_.pointEnvironmentAt();
        setenv("BINDIR", VZ_BIN_DIR, 1);
        config_.load("");
    }
    // The item of that name, or nullptr.
    const ConfigItem* item(const std::string& name) const {
        int at = config_.findItem(name.c_str());
        return at < 0 ? nullptr : &config_.item(at);
    }

    TempTree tree_{"vz-webdata"};
    Config config_;
};

TEST_F(EditorPages, EveryWidgetVariableAndRemarkNamesAnItemOfTheRightClass) {
    // The markers of the page server itself, the variables it always fills in, and the
    // settings of the configuration file that Config keeps outside its item table.
    const std::set<std::string> markers = {"menu", "writeBox",       "writers",
                                           "log",  "firstErrorHelp", "directory",
                                           "logo", "config",         "editorResult"};
    const std::set<std::string> fixed = {"AUTHOR",
                                         "AUTHORHOME",
                                         "CD",
                                         "CONFIGDIR",
                                         "HTTPDIR",
                                         "LANGUAGE",
                                         "COUNTRY",
                                         "LOCALES",
                                         "SERVER",
                                         "PORT",
                                         "PRODUCT",
                                         "PROJECTHOME",
                                         "VERSION",
                                         "USER",
                                         "GROUP",
                                         "STATUSNO",
                                         "StringBufferExisting",
                                         "StringBufferNo"};
    const std::set<std::string> fileSettings = {"maxCopies"};

    int widgets = 0;
    for (const std::string& page : templates()) {
        if (!webdata::isConfigPage(page)) continue;
        std::string text = webdata::assembled(kHttp, page);

        // "<!-- name -->" comments short enough to be widgets.
        for (size_t at = text.find("<!-- "); at != std::string::npos;
             at = text.find("<!-- ", at + 1)) {
            size_t end = text.find("-->", at);
            ASSERT_NE(end, std::string::npos) << page;
            if (end - at > 45) continue;
            std::string name = text.substr(at + 5, end - at - 5);
            name.erase(name.find_last_not_of(' ') + 1);
            widgets++;
            if (name.rfind("SELECT", 0) == 0) {
                const ConfigItem* i = item(name.substr(6));
                ASSERT_TRUE(i) << page << ": " << name;
                EXPECT_STREQ(i->className(), "Integer") << page << ": " << name;
            } else if (const ConfigItem* i = item(name)) {
                EXPECT_STREQ(i->className(), "Boolean")
                    << page << ": " << name << " is no check box";
            } else if (name.size() > 5 && name.ends_with("Error")) {
                std::string setting = name.substr(0, name.size() - 5);
                EXPECT_TRUE(item(setting) || fileSettings.count(setting)) << page << ": " << name;
            } else {
                EXPECT_TRUE(markers.count(name)) << page << ": unknown marker " << name;
            }
        }

        // "@name@" pairs, scanned as the server scans them.
        for (size_t at = text.find('@'); at != std::string::npos;) {
            size_t end = text.find('@', at + 1);
            if (end == std::string::npos) break;
            if (end - at <= 23) {
                std::string name = text.substr(at + 1, end - at - 1);
                EXPECT_TRUE(item(name) || fixed.count(name) || fileSettings.count(name))
                    << page << ": @" << name << "@";
            }
            at = text.find('@', end + 1);
        }
    }
    EXPECT_GT(widgets, 20);
}

TEST(WebData, EditorFormsPostTheFieldsTheEditorReads) {
    std::string password = readText(kHttp + "/config/password.html");
    for (const char* field : {"password", "newPassword", "newPassword2"})
        EXPECT_NE(password.find(std::string("name=\"") + field + "\""), std::string::npos) << field;
    // Every other editor form carries the password field of the write box.
    for (const std::string& page : templates()) {
        if (page.rfind("config/", 0) != 0) continue;
        std::string text = readText(kHttp + "/" + page);
        if (text.find("<form") == std::string::npos) continue;
        EXPECT_NE(text.find("<form method=\"post\" action=\"/" + page + "\">"), std::string::npos)
            << page;
        if (page != "config/password.html" && page != "config/support.html") {
            EXPECT_NE(text.find("<!-- writeBox -->"), std::string::npos) << page;
        }
    }
    EXPECT_NE(readText(kHttp + "/config/support.html").find("<!-- log -->"), std::string::npos);
    EXPECT_NE(readText(kHttp + "/config/writers.html").find("<!-- writers -->"), std::string::npos);
}

TEST(WebData, TheStatusPageHasEveryTableAndTheRefreshLinks) {
    std::string text = readText(kHttp + "/status.html");
    for (const char* marker : {"<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->",
                               "<!-- store -->", "<!-- writers -->"})
        EXPECT_NE(text.find(marker), std::string::npos) << marker;
    EXPECT_NE(text.find("href=\"/status.html?interval="), std::string::npos);
}

TEST(WebData, TheClientInformationPageExplainsTheCommandLineClient) {
    std::string text = readText(kHttp + "/quillStudio/4pluginRSA/info.html");
    EXPECT_NE(text.find("quillburn --server @SERVER@:@PORT@"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Well-formed HTML

// The first unbalanced tag of the text (with "<i18n>" markers taken out), or "".
std::string unbalanced(std::string text) {
    static const std::set<std::string> voids = {"area",   "base",  "br",    "col",  "embed",
                                                "hr",     "img",   "input", "link", "meta",
                                                "source", "track", "wbr"};
    replaceAll(text, "<i18n>", "");
    replaceAll(text, "</i18n>", "");
    std::vector<std::string> open;
    size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        if (text.compare(at, 4, "<!--") == 0) {
            size_t end = text.find("-->", at);
            if (end == std::string::npos) return "unclosed comment";
            at = end + 3;
            continue;
        }
        // The tag runs to the first ">" outside quotes.
        size_t end = at + 1;
        char quote = 0;
        for (; end < text.size(); end++) {
            char c = text[end];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end >= text.size()) return "unclosed tag at " + text.substr(at, 40);
        std::string tag = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (tag.empty() || tag[0] == '!' || tag.back() == '/') continue;
        bool closing = tag[0] == '/';
        std::string name;
        for (size_t i = closing ? 1 : 0;
             i < tag.size() && isalnum(static_cast<unsigned char>(tag[i])); i++)
            name += static_cast<char>(tolower(static_cast<unsigned char>(tag[i])));
        if (name.empty()) return "a bare < in the text: <" + tag.substr(0, 30);
        if (voids.count(name)) continue;
        if (!closing) {
            open.push_back(name);
        } else if (open.empty() || open.back() != name) {
            return "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">");
        } else {
            open.pop_back();
        }
    }
    return open.empty() ? "" : "<" + open.back() + "> is not closed";
}

TEST(WebData, PagesAreBalancedAndReadableOnAPhone) {
    ASSERT_EQ(unbalanced("<div><p>a</p></div>"), "");
    ASSERT_NE(unbalanced("<div><p>a</div>"), "");
    for (const std::string& page : templates()) {
        std::string text = webdata::assembled(kHttp, page);
        EXPECT_EQ(unbalanced(text), "") << page;
        size_t opens = 0, closes = 0;
        for (size_t at = text.find("<i18n>"); at != std::string::npos;
             at = text.find("<i18n>", at + 1))
            opens++;
        for (size_t at = text.find("</i18n>"); at != std::string::npos;
             at = text.find("</i18n>", at + 1))
            closes++;
        EXPECT_EQ(opens, closes) << page;
        if (text.find("<html") == std::string::npos) continue;  // a page the server builds
        EXPECT_NE(text.find("<meta name=\"viewport\""), std::string::npos) << page;
        EXPECT_NE(text.find("<title>"), std::string::npos) << page;
        EXPECT_NE(text.find("charset=\"<i18n>utf-8</i18n>\""), std::string::npos) << page;
    }
}

}  // namespace
