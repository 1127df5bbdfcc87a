// A real headless Chromium against the real service in simulation mode, with the web data
// of share/http as its document root: the status page after a burn, with a reserved
// writer, an open connection and a session; the German texts for a German browser; the
// configuration editor saving a change with the editor password and refusing a wrong one.
// Every case saves screenshots to the screenshots folder of the build (VZ_SCREENSHOT_DIR).
//
// Without chromium and chromium-driver every case is skipped.
// GCC 12 sees uninitialized members in std::regex's own automaton when it builds with the
// sanitizers (a known false report of libstdc++).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Version.h"
#include "client/CommandClient.h"
#include "tests/browser/WebDriver.h"
#include "tests/integration/ServerFixture.h"
#include "tests/support/WebData.h"

namespace fs = std::filesystem;

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The label of the CD-RW writer at protocol level 4.
const char* const kCdWriter = "setWriter 1%20CD-R,%20CD-RW";

Browser::Options phoneScreen() {
    Browser::Options options;
    options.width = 390;
    options.height = 844;
    options.phone = true;
    return options;
}

Browser::Options language(const std::string& name) {
    Browser::Options options;
    options.language = name;
    return options;
}

bool isPng(const std::string& path) {
    return readFile(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

class BrowserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kSigpipeIgnored);
        install_ = ChromiumInstall::find();
        if (!install_.present())
            GTEST_SKIP() << "chromium and chromium-driver are not installed "
                            "(scripts/install-deps installs them)";
        fs::create_directories(VZ_SCREENSHOT_DIR);
    }

    // The service with the two virtual writers and the installed web data.
    void start(const std::vector<std::string>& config = {}) {
        fs::remove_all(tree_.sub("http"));
        fs::copy(VZ_SHARE_HTTP, tree_.sub("http"), fs::copy_options::recursive);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : config) service_->addConfigLine(line);
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = 2")) << service_->output();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(service_->port()) + path;
    }

    static std::string shot(const std::string& name) {
        return std::string(VZ_SCREENSHOT_DIR) + "/" + name;
    }

    std::string simdrive(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {programPath("simdrive")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(runProgram(argv, "", out, {{"SIMDIR", tree_.sub("sim")}}), 0) << out;
        return out;
    }

    // A connection at protocol level 4 with an open session on the CD-RW writer.
    std::unique_ptr<CommandClient> session() {
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        EXPECT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(c->command("newSession").finalLine, "OK ");
        EXPECT_EQ(c->command(kCdWriter).finalLine, "OK ");
        return c;
    }

    static void put(CommandClient& c, const std::string& name, const std::string& data) {
        ASSERT_EQ(c.command("putFileStart " + name).finalLine, "OK file created");
        ASSERT_EQ(c.upload("putFileContinue " + std::to_string(data.size()), data).finalLine,
                  "OK file continued");
        ASSERT_EQ(c.command("putFileEnd 644 1700000000").finalLine, "OK file closed");
    }

    // The password generated at the start: the file holds only its hash, the log shows it.
    std::string editorPassword() const {
        const std::string marker = "New editor password generated: ";
        const std::string output = service_->output();
        const size_t at = output.find(marker);
        EXPECT_NE(at, std::string::npos) << output;
        return at == std::string::npos ? "" : output.substr(at + marker.size(), 8);
    }

    // Loads the page until its text matches (the server ends a closed connection's session
    // a moment after the close); returns the last text.
    std::string waitForText(Browser& browser, const std::string& path, const std::string& pattern) {
        std::string text;
        for (int i = 0; i < 50; i++) {
            browser.open(url(path));
            text = browser.text();
            if (std::regex_search(text, std::regex(pattern))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return text;
    }

    // The text of the remark beside the editor password.
    static std::string passwordRemark(Browser& browser) {
        return browser.script("return document.querySelector('.writebox .remark').innerText;")
            .get<std::string>();
    }

    // The number of rows of a table of the page.
    int rows(Browser& browser, const std::string& table) {
        return browser.script("return document.querySelectorAll('#" + table + " tr').length;")
            .get<int>();
    }

    // The tables of the page wider than the box they stand in (a cut-off column, or one the
    // reader must scroll to), as "id: table width > box width"; empty when all fit.
    static std::string tablesCutOff(Browser& browser) {
        return browser
            .script(
                "return [...document.querySelectorAll('table')]"
                ".filter(t => t.scrollWidth > t.parentElement.clientWidth ||"
                "  t.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)"
                ".map(t => (t.id || t.className) + ': ' + t.scrollWidth + ' > ' +"
                "  t.parentElement.clientWidth).join('; ');")
            .get<std::string>();
    }

    ChromiumInstall install_;
    TempTree tree_{"vz-browser"};
    std::unique_ptr<ServiceProcess> service_;
};

// The harness itself: a page of the real server, in the real browser, as a screenshot.
TEST_F(BrowserTest, TheBrowserShowsTheServersAnswerAndSavesAScreenshot) {
    start();
    Browser browser(install_, {});
    browser.open(url("/no-such-picture.png"));
    EXPECT_EQ(browser.title(), "Not Found");
    EXPECT_NE(browser.text().find("Error 404: Not Found"), std::string::npos) << browser.text();
    browser.screenshot(shot("harness-not-found.png"));
    EXPECT_TRUE(isPng(shot("harness-not-found.png")));
}

// The web data alone, put together and translated as the server does, from files: the
// style sheet applies and the pages fit a phone's width in both languages.
TEST_F(BrowserTest, TheWebDataReadsWellOnAPhoneInBothLanguages) {
    const std::string root = VZ_SHARE_HTTP;
    const std::string out = tree_.sub("pages");
    fs::create_directories(out);
    Browser phone(install_, phoneScreen());
    for (const char* lang : {"en", "de"}) {
        webdata::Messages messages = webdata::parseMessages(
            root + (std::string(lang) == "de" ? "/messages_de" : "/messages"));
        for (const char* page : {"index.html", "status.html", "config/options.html",
                                 "config/writers.html", "quillStudio/4pluginRSA/info.html"}) {
            std::string text = webdata::translated(webdata::assembled(root, page), messages);
            webdata::replaceAll(text, "href=\"/default.css\"",
                                "href=\"file://" + root + "/default.css\"");
            webdata::replaceAll(text, "src=\"/logo.svg\"", "src=\"file://" + root + "/logo.svg\"");
            for (const auto& [variable, value] : {std::pair{"@PRODUCT@", "VIZurarod"},
                                                  {"@VERSION@", VZ_PRODUCT_VERSION},
                                                  {"@SERVER@", "localhost"},
                                                  {"@PORT@", "12411"}})
                webdata::replaceAll(text, variable, value);
            std::string name = std::regex_replace(std::string(page), std::regex("[/.]"), "-");
            std::string file = out + "/" + name + "-" + lang + ".html";
            writeFile(file, text);
            phone.open("file://" + file);
            phone.screenshot(shot("data-" + name + "-" + lang + "-phone.png"));
            EXPECT_EQ(phone
                          .script("return getComputedStyle(document.querySelector('.top'))"
                                  ".backgroundColor;")
                          .get<std::string>(),
                      "rgb(34, 50, 77)")
                << page << ": the style sheet is not applied";
            EXPECT_LE(phone.script("return document.documentElement.scrollWidth;").get<int>(),
                      phone.script("return window.innerWidth;").get<int>())
                << page << " (" << lang << ") is wider than the phone";
            EXPECT_EQ(phone.text().find("<i18n>"), std::string::npos) << page;
        }
    }
}

TEST_F(BrowserTest, TheStatusPageShowsWritersSessionsConnectionsSpoolAndHistory) {
    start();
    {
        auto c = session();
        put(*c, "readme.txt", "burnt before the page is looked at\n");
        ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");
    }
    // A second order that waits for a medium holds the CD-RW writer; its connection and
    // session stay open while the page is looked at.
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    auto waiting = session();
    put(*waiting, "a.txt", "waits for a disc\n");
    waiting->sendLine("burnSession");
    for (std::string line = waiting->readLine(); line != "HINT writer reserved";
         line = waiting->readLine())
        ASSERT_FALSE(CommandClient::isFinalLine(line)) << line;

    // A third order for the same writer waits in its line.
    auto queued = session();
    put(*queued, "b.txt", "waits for the writer\n");
    queued->sendLine("burnSession");

    Browser browser(install_, {});
    std::string text = waitForText(browser, "/status.html", "Connections\\s+2\\s");
    browser.screenshot(shot("status.png"));
    EXPECT_EQ(rows(browser, "writerTable"), 3) << text;  // the heading and both writers
    EXPECT_NE(text.find("reserved"), std::string::npos) << text;
    EXPECT_NE(text.find("free"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Connections\\s+2\\s"))) << text;
    EXPECT_EQ(tablesCutOff(browser), "");
    // The CD-RW writer's row: who holds it, for how long, and the order behind.
    const std::string writer =
        browser.script("return document.querySelectorAll('#writerTable tr')[1].innerText;")
            .get<std::string>();
    EXPECT_TRUE(
        std::regex_search(writer, std::regex("reserved\\s+job \\d+ by \\S+@127\\.0\\.0\\.1"
                                             "\\s+waits for a medium, \\d\\d:\\d\\d:\\d\\d left"
                                             "\\s+job \\d+")))
        << writer;
    EXPECT_TRUE(std::regex_search(text, std::regex("Projects\\s+2\\s"))) << text;
    EXPECT_NE(text.find(" MB"), std::string::npos) << text;  // the spool use
    EXPECT_GE(rows(browser, "historyTable"), 2) << text;     // the heading and the burn
    EXPECT_NE(text.find("GB written"), std::string::npos) << text;

    // A phone: the page fits its width, and no table hides a column; the writers stand as
    // blocks with each value under its heading.
    Browser phone(install_, phoneScreen());
    phone.open(url("/status.html"));
    phone.screenshot(shot("status-phone.png"));
    EXPECT_LE(phone.script("return document.documentElement.scrollWidth;").get<int>(),
              phone.script("return window.innerWidth;").get<int>());
    EXPECT_EQ(tablesCutOff(phone), "");
    const std::string stacked =
        phone.script("return document.querySelectorAll('#writerTable tr')[1].innerText;")
            .get<std::string>();
    for (const char* heading : {"Held by", "Progress", "Waiting"})
        EXPECT_NE(phone
                      .script("return getComputedStyle(document.querySelector("
                              "'#writerTable td[data-label=\"" +
                              std::string(heading) + "\"]'), '::before').content;")
                      .get<std::string>()
                      .find(heading),
                  std::string::npos)
            << heading << " in:\n"
            << stacked;

    queued->sendLine("cancel");
    queued->readReply();
    waiting->sendLine("cancel");
    waiting->readReply();
}

// The editor's pages at a desk's width: every check box is named by its label, not by the
// item's name, and the writers table fits the page.
TEST_F(BrowserTest, EditorPagesLabelTheirCheckBoxesAndFitTheDesk) {
    start();
    Browser browser(install_, {});
    for (const char* page : {"general", "directories", "tools", "writers", "options"}) {
        SCOPED_TRACE(page);
        browser.open(url(std::string("/config/") + page + ".html"));
        browser.screenshot(shot(std::string("editor-") + page + ".png"));
        EXPECT_EQ(browser
                      .script("return [...document.querySelectorAll('input[type=checkbox]')]"
                              ".filter(c => c.labels.length == 0 ||"
                              "  c.labels[0].innerText.trim() == '' ||"
                              "  c.labels[0].innerText.trim() == c.name ||"
                              "  (c.nextSibling && c.nextSibling.textContent.includes(c.name)))"
                              ".map(c => c.name).join(' ');")
                      .get<std::string>(),
                  "");
        EXPECT_EQ(tablesCutOff(browser), "");
    }
    browser.open(url("/config/options.html"));
    EXPECT_GE(browser.script("return document.querySelectorAll('input[type=checkbox]').length;")
                  .get<int>(),
              5);
    // A click on the label ticks its box.
    const bool before =
        browser.script("return document.getElementById('showUsers-box').checked;").get<bool>();
    browser.click(browser.element("label[for=showUsers-box]"));
    EXPECT_NE(
        browser.script("return document.getElementById('showUsers-box').checked;").get<bool>(),
        before);

    // The writers: a device's name on one line, or two.
    browser.open(url("/config/writers.html"));
    const double ratio =
        browser
            .script(
                "const cell = document.querySelectorAll('#writerTable tr')[1].cells[1];"
                "return cell.getBoundingClientRect().height /"
                "  parseFloat(getComputedStyle(cell).lineHeight);")
            .get<double>();
    EXPECT_LT(ratio, 3.0) << "the device name takes " << ratio << " lines";
}

TEST_F(BrowserTest, AGermanBrowserSeesTheGermanTexts) {
    start();
    Browser german(install_, language("de"));
    german.open(url("/status.html"));
    german.screenshot(shot("status-de.png"));
    std::string text = german.text();
    for (const char* word : {"Brenner", "Verbindungen", "Verlauf", "Neu laden alle"})
        EXPECT_NE(text.find(word), std::string::npos) << word << " in:\n" << text;
    EXPECT_EQ(german.script("return document.documentElement.lang;").get<std::string>(), "de");

    Browser english(install_, language("en"));
    english.open(url("/status.html"));
    EXPECT_EQ(english.text().find("Verbindungen"), std::string::npos);
    EXPECT_NE(english.text().find("Connections"), std::string::npos);
}

class EditorTest : public BrowserTest {
  protected:
    void SetUp() override {
        BrowserTest::SetUp();
        if (IsSkipped()) return;
        start({"# Copies: the administrator's note, which the editor keeps", "#maxCopies=10"});
        before_ = readFile(tree_.sub("config/config"));
    }

    // Types the value of maxCopies and the password into the options page and saves.
    void save(Browser& browser, const std::string& copies, const std::string& password) {
        browser.open(url("/config/options.html"));
        std::string field = browser.element("#maxCopies");
        browser.clear(field);
        browser.type(field, copies);
        browser.type(browser.element("#password"), password);
        browser.click(browser.element("#save"));
    }

    // The editor's result when it stands in the first screen of the page, above the form.
    static std::string resultAtTheTop(Browser& browser) {
        return browser
            .script(
                "const r = document.getElementById('editorResult');"
                "const form = document.querySelector('form');"
                "if (!r) return 'no result';"
                "const box = r.getBoundingClientRect();"
                "if (box.bottom > window.innerHeight) return 'below the first screen';"
                "if (form && box.top > form.getBoundingClientRect().top) return 'below the form';"
                "return r.innerText.trim();")
            .get<std::string>();
    }

    std::string before_;
};

TEST_F(EditorTest, TheEditorSavesMaxCopiesWithThePasswordAndTheReloadMakesItActive) {
    Browser browser(install_, {});
    browser.open(url("/config/options.html"));
    browser.screenshot(shot("editor.png"));
    save(browser, "4", editorPassword());
    browser.screenshot(shot("editor-saved.png"));
    EXPECT_EQ(passwordRemark(browser), "OK") << browser.text();
    EXPECT_EQ(resultAtTheTop(browser), "Saved.");

    std::string after = readFile(tree_.sub("config/config"));
    EXPECT_NE(after.find("maxCopies=4\n"), std::string::npos) << after;
    EXPECT_NE(after.find("# Copies: the administrator's note, which the editor keeps\n"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("#maxCopies=10"), std::string::npos) << "the commented line became it";

    // No command session was open, so the reload ran at once: a new client hears of it.
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    EXPECT_TRUE(c->greeting().hasMessage("HINT", "maxCopies 4"))
        << testing::PrintToString(c->greeting().lines);
    browser.open(url("/config/options.html"));
    EXPECT_EQ(
        browser.script("return document.getElementById('maxCopies').value;").get<std::string>(),
        "4");
}

TEST_F(EditorTest, AWrongPasswordChangesNothingAndSaysSo) {
    Browser browser(install_, {});
    save(browser, "7", editorPassword() + "x");
    browser.screenshot(shot("editor-invalid-password.png"));
    EXPECT_EQ(passwordRemark(browser), "Invalid password") << browser.text();
    EXPECT_EQ(resultAtTheTop(browser), "Wrong password: nothing was saved.");
    EXPECT_EQ(readFile(tree_.sub("config/config")), before_);
    auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
    EXPECT_TRUE(c->greeting().hasMessage("HINT", "maxCopies 10"))
        << testing::PrintToString(c->greeting().lines);
}

}  // namespace
