#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Version.h"
#include "tests/web/PageTestSupport.h"

namespace {

using pagetest::Answer;
using pagetest::PagesTest;

// A document root with a page for each template step, and the expected pieces of the answer.
struct PageCase {
    // Also becomes the last part of the test's name, so it must be unique and consist of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative path, content
    const char* configLines;
    const char* uri;
    const char* headers;
    const char* statusLine;
    // Searched for in the whole answer, so a piece may be a header such as Location or a part of
    // the page.
    std::vector<const char*> present;
    // Catches markers that should have been replaced and text from the wrong page, such as "main
    // site" when the host has a directory of its own.
    std::vector<const char*> absent;
};

// googletest finds this function by argument-dependent lookup, so it must stay in the namespace of
// PageCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const PageCase& c, std::ostream* os) {
    *os << c.name;
}

// PagesTest already brings the ::testing::Test base, so the parameter interface is added alone;
// TestWithParam would bring a second one.
class PageCaseTest : public PagesTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageCaseTest, Serves) {
    const PageCase& c = GetParam();
    // The files must exist before the request, since their presence decides whether a directory
    // answers with its index, its toc or the status page.
    for (const auto& [path, content] : c.files) page(path, content);
    loadConfig(c.configLines);
    Answer answer = get(c.uri, c.headers);
    EXPECT_EQ(answer.statusLine(), c.statusLine) << answer.text;
    for (const char* piece : c.present)
        EXPECT_NE(answer.text.find(piece), std::string::npos) << piece << "\n" << answer.text;
    for (const char* piece : c.absent)
        EXPECT_EQ(answer.text.find(piece), std::string::npos) << piece << "\n" << answer.text;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageCaseTest,
    ::testing::Values(
        PageCase{"StatusIntervalRefreshes",
                 {{"status.html", "<html><head><title>s</title></head></html>"}},
                 "portNo = 4711",
                 "/status.html?interval=5",
                 "Host: burner\r\n",
                 "HTTP/1.0 200 OK",
                 {"<head>\n<meta http-equiv=\"Refresh\" content=\"5; "
                  "url=http://burner:4711/status.html?interval=5\">"},
                 {"@SERVER@"}},
        PageCase{"DirectoryWithoutSlashIsRedirected",
                 {{"docs/index.html", "docs index"}},
                 "",
                 "/docs",
                 "",
                 "HTTP/1.0 301 Moved Permanently",
                 {"Location: /docs/\r\n"},
                 {}},
        PageCase{"DirectoryServesItsIndex",
                 {{"docs/index.html", "docs index"}, {"docs/toc.html", "docs toc"}},
                 "",
                 "/docs/",
                 "",
                 "HTTP/1.0 200 OK",
                 {"docs index"},
                 {}},
        PageCase{"DirectoryWithoutIndexServesItsToc",
                 {{"docs/toc.html", "docs toc"}},
                 "",
                 "/docs/",
                 "",
                 "HTTP/1.0 200 OK",
                 {"docs toc"},
                 {}},
        PageCase{"NoStartPageShowsTheStatusPage",
                 {{"status.html", "status page @STATUSNO@ <!-- writers --> <!-- connects -->"}},
                 "",
                 "/",
                 "",
                 "HTTP/1.0 200 OK",
                 {"status page ", "writers table", "connects table"},
                 {}},
        PageCase{"HostDirectoryIsTheSite",
                 {{"index.html", "main site"}, {"burner/index.html", "burner site"}},
                 "",
                 "/index.html",
                 "Host: Burner\r\n",
                 "HTTP/1.0 200 OK",
                 {"burner site"},
                 {"main site"}},
        PageCase{"HostWithDotsIsIgnored",
                 {{"index.html", "main site"}, {"x/index.html", "x site"}},
                 "",
                 "/index.html",
                 "Host: x/..\r\n",
                 "HTTP/1.0 200 OK",
                 {"main site"},
                 {}},
        PageCase{
            "ItemVariablesOnConfigurationPages",
            {{"config/a.html", "port @portNo@ none @noSuchKey@ far @aaaaaaaaaaaaaaaaaaaaaaaaaaa@"}},
            "portNo = 4711",
            "/config/a.html",
            "",
            "HTTP/1.0 200 OK",
            {"port 4711 none @noSuchKey@ far @aaaaaaaaaaaaaaaaaaaaaaaaaaa@"},
            {}},
        PageCase{"ItemVariablesOnlyOnConfigurationPages",
                 {{"a.html", "port @portNo@"}},
                 "portNo = 4711",
                 "/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"port @portNo@"},
                 {}},
        PageCase{"SelectShowsTheEditorValue",
                 {{"config/a.html", "<!-- SELECTverify -->"}},
                 "verify = 2",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"<select name=\"verify\" size=\"1\">\n\t<option value=\"0\">",
                  "\t<option selected value=\"2\">Option (on)</option>\n",
                  "\t<option value=\"3\">Always</option>\n</select>"},
                 {"selected value=\"0\"", "selected value=\"1\"", "selected value=\"3\""}},
        PageCase{
            "CheckBoxOfABooleanItem",
            {{"config/a.html", "<!-- showUsers --> <!-- ejectOnDone -->"}},
            "showUsers = off",
            "/config/a.html",
            "",
            "HTTP/1.0 200 OK",
            {"<input type=\"hidden\" name=\"showUsers\" value=\"off\"><input type=\"checkbox\" "
             "id=\"showUsers-box\" name=\"showUsers\" value=\"on\"> ",
             "id=\"ejectOnDone-box\" name=\"ejectOnDone\" value=\"on\" checked=\"checked\">"},
            // The page's label names the box; the item's name is not shown beside it.
            {"> showUsers", "> ejectOnDone"}},
        PageCase{
            "LongAndOrdinaryCommentsStay",
            {{"config/a.html",
              "<!-- portNo --> <!-- just a comment --> <!-- SELECTverify                       "
              "             -->"}},
            "",
            "/config/a.html",
            "",
            "HTTP/1.0 200 OK",
            {"<!-- portNo --> <!-- just a comment --> <!-- SELECTverify "},
            {"<select"}},
        PageCase{"ErrorCommentShowsTheRemark",
                 {{"config/a.html", "[<!-- passwordError -->][<!-- maxCopiesError -->]"}},
                 "",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"[][]"},
                 {"Error"}},
        PageCase{"UnknownSelectFailsThePage",
                 {{"config/a.html", "<!-- SELECTnoSuchKey -->"}},
                 "",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {}},
        PageCase{"UnknownErrorCommentFailsThePage",
                 {{"config/a.html", "<!-- noSuchKeyError -->"}},
                 "",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {}},
        PageCase{"ConfigDirGetsOneSlash",
                 {{"a.html", "<p>@CONFIGDIR@/x and @CONFIGDIR@</p>"}},
                 "",
                 "/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"/config/x and @CONFIGDIR@</p>"},
                 {"//x"}},
        PageCase{"FixedVariables",
                 {{"a.html", "@PRODUCT@ @VERSION@ @CD@ @PORT@ @LOCALES@ [@SERVER@]"}},
                 "portNo = 4711",
                 "/a.html",
                 "Accept-Language: de-DE, en;q=0.5\r\n",
                 "HTTP/1.0 200 OK",
                 {"VIZurarod " VZ_PRODUCT_VERSION " DVD 4711 de_DE, en [@SERVER@]"},
                 {}},
        PageCase{"HostIsEscaped",
                 {{"a.html", "[@SERVER@]"}},
                 "",
                 "/a.html",
                 "Host: \"><script>\r\n",
                 "HTTP/1.0 200 OK",
                 {"[&quot;&gt;&lt;script&gt;]"},
                 {"<script>"}},
        PageCase{"HeadHeaderAndFooterFiles",
                 {{"a.html", "<html><head><title>t</title></head><body>text</body></html>"},
                  {"head", "<head><link href=\"/default.css\">"},
                  {"header", "<body><div>HEADER</div>"},
                  {"footer", "<div>FOOTER</div></body>"}},
                 "CSSFile = /site.css",
                 "/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"<head><link href=\"/site.css\"><title>", "<body><div>HEADER</div>text",
                  "text<div>FOOTER</div></body>"},
                 {}},
        PageCase{"MissingIncludeFilesLeaveTheMarkers",
                 {{"config/a.html", "<body><!-- menu --><!-- writeBox --></body>"}},
                 "",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"<body><!-- menu --><!-- writeBox --></body>"},
                 {}},
        PageCase{"MenuAndWriteBoxOnConfigurationPages",
                 {{"config/a.html", "<!-- menu -->|<!-- writeBox -->"},
                  {"config/menu", "MENU"},
                  {"config/writeBox", "BOX"}},
                 "",
                 "/config/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"MENU|BOX"},
                 {}},
        PageCase{"MissingTemplateIsNotFound",
                 {},
                 "",
                 "/nothing.html",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {"<h1>Error 404: Not Found</h1>"},
                 {}},
        PageCase{"MissingJnlpIsNotFound",
                 {},
                 "",
                 "/start.jnlp?user=ann",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {}},
        PageCase{"DirectoryWithoutIndexOrTocIsNotFound",
                 {{"docs/a.txt", "a"}},
                 "",
                 "/docs/",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {}},
        PageCase{"PageOnlyInTheVisitorsLanguage",
                 {{"only_de.html", "nur deutsch"}},
                 "",
                 "/only.html",
                 "Accept-Language: de\r\n",
                 "HTTP/1.0 200 OK",
                 {"nur deutsch"},
                 {}},
        PageCase{"PageOnlyInAnotherLanguageIsNotFound",
                 {{"only_de.html", "nur deutsch"}},
                 "",
                 "/only.html",
                 "Accept-Language: fr\r\n",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {"nur deutsch"}},
        PageCase{"EnglishVariantLinkReachesTheBaseFile",
                 {{"a.html", "english"}},
                 "",
                 "/a_en.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"english"},
                 {}},
        PageCase{"MissingVariantIsNotFound",
                 {{"a.html", "english"}},
                 "",
                 "/a_de.html",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {"english"}},
        PageCase{"AboutPageNeedsNoFile",
                 {},
                 "",
                 "/about.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"<h1>About</h1>"},
                 {}},
        PageCase{"MissingPlainFileIsNotFound",
                 {},
                 "",
                 "/nothing.png",
                 "",
                 "HTTP/1.0 404 Not Found",
                 {},
                 {}},
        PageCase{"DocumentationIsRedirected",
                 {},
                 "",
                 "/quillStudio/doc/intro.html",
                 "",
                 "HTTP/1.0 301 Moved Permanently",
                 {"Location: https://vizurarod.example.org/doc/quillStudio/doc/intro.html\r\n"},
                 {}},
        PageCase{"DateTags",
                 {{"a.html", "[<yyyy/>-<mm/>-<dd/>] [<time/>]"}},
                 "",
                 "/a.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"] ["},
                 {"<yyyy/>", "<dd/>", "<time/>"}},
        PageCase{"AboutPageComesFromTheStatusObject",
                 {{"about.html", "ignored text"}, {"messages", "utf-8 = UTF-8 works\n"}},
                 "",
                 "/about.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"<h1>About</h1>UTF-8 works"},
                 {"ignored text"}},
        PageCase{"ClientPageWithoutArchiveShowsTheInformation",
                 {{"quillStudio/4pluginRSA/info.html", "INFO PAGE"},
                  {"x/4pluginIE.html", "PLUGIN PAGE"},
                  {"quillStudio/4pluginRSA/quillStudio.jar", "jar"}},
                 "",
                 "/x/4pluginIE.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"INFO PAGE"},
                 {"PLUGIN PAGE"}},
        PageCase{"ClientPageWithArchiveAndMarker",
                 {{"quillStudio/4pluginRSA/info.html", "INFO PAGE"},
                  {"x/4pluginIE.html", "PLUGIN PAGE"},
                  {"quillStudio/4pluginRSA/quillStudio.jar", "jar"},
                  {"quillStudio/4pluginRSA/version-2.6.8c", ""}},
                 "",
                 "/x/4pluginIE.html",
                 "",
                 "HTTP/1.0 200 OK",
                 {"PLUGIN PAGE"},
                 {"INFO PAGE"}},
        PageCase{
            "DirectoryListing",
            {{"files/toc.html", "<!-- directory -->"}, {"files/b.txt", "12345"}, {"files/a/x", ""}},
            "",
            "/files/",
            "",
            "HTTP/1.0 200 OK",
            {"<h1>Directory /files/</h1>", "<a href=\"../\">../</a>", "<a href=\"a/\">a/</a>",
             "<a href=\"b.txt\">b.txt</a></td><td align=\"right\">5</td>"},
            {"href=\"./\"", "toc.html"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PagesTest, HeadOfATemplateSendsItsLengthWithoutBody) {
    page("a.html", "<p>@PRODUCT@</p>");
    Answer answer = get("/a.html", "", "HEAD");
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    // The expected length is that of the text with the product name filled in, 3 + 9 + 4 = 16
    // characters. An answer to HEAD carries the headers of the matching GET, though no body
    // follows.
    EXPECT_EQ(answer.header("Content-Length"),
              std::to_string(std::string("<p>VIZurarod</p>").size()));
    EXPECT_EQ(answer.body(), "");
}

TEST_F(PagesTest, PlainFilesAreSentUnchangedWithTheirDate) {
    page("logo.css", "body { @PRODUCT@ }");
    Answer answer = get("/logo.css");
    // @PRODUCT@ stays because a .css file is sent as it is on disk, without the template steps.
    EXPECT_EQ(answer.body(), "body { @PRODUCT@ }");
    EXPECT_EQ(answer.header("Content-Type"), "text/css");
    EXPECT_FALSE(answer.header("Last-Modified").empty());
}

TEST_F(PagesTest, ConfigurationErrorBoxOnPagesWithHeader) {
    page("header", "<body>H");
    page("a.html", "<body>x");
    loadConfig();
    // The message contains tags to show that the box escapes them: they appear as text and are not
    // applied. The third argument becomes the target of the Solve link.
    config->setFirstError(100, "<b>broken</b> setting", "/config/error/x.html#y");
    Answer answer = get("/a.html");
    EXPECT_NE(answer.body().find("<table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
                                 "<tr><td><b>Server Configuration Error</b></td></tr>\n"
                                 "<tr><td>&lt;b&gt;broken&lt;/b&gt; setting&nbsp;&nbsp;<a "
                                 "href=\"/config/error/x.html#y\">Solve...</a></td></tr>\n"),
              std::string::npos)
        << answer.body();
    // The help page itself has no link to itself.
    page("config/error/x.html", "<body>x");
    // The link's target ends in #y, which is no part of the requested path, so the fragment must
    // not hinder the comparison of the two.
    EXPECT_EQ(get("/config/error/x.html").body().find("Solve"), std::string::npos);
}

// The notice of an outdated translation links to "status_en.html": every localized name of
// the status page gets its tables.
TEST_F(PagesTest, LocalizedNamesOfTheStatusPageGetTheTables) {
    page("status.html", "english @STATUSNO@ <!-- writers --> <!-- connects -->");
    page("status_de.html", "deutsch @STATUSNO@ <!-- writers -->");
    page("status_pt_BR.html", "brasil @STATUSNO@ <!-- writers -->");
    page("status_xyz.html", "other <!-- writers -->");
    page("statusx.html", "other <!-- writers -->");
    struct Case {
        const char* uri;
        const char* text;
    };
    for (const Case& c : {Case{"/status_en.html", "english "}, Case{"/status_de.html", "deutsch "},
                          Case{"/status_pt_BR.html", "brasil "}}) {
        std::string body = get(c.uri).body();
        EXPECT_EQ(body.rfind(c.text, 0), 0u) << c.uri << ": " << body;
        EXPECT_NE(body.find("writers table"), std::string::npos) << c.uri << ": " << body;
        EXPECT_EQ(body.find("@STATUSNO@"), std::string::npos) << c.uri << ": " << body;
    }
    // Other pages whose names only begin like it keep their markers.
    for (const char* uri : {"/status_xyz.html", "/statusx.html"})
        EXPECT_EQ(get(uri).body(), "other <!-- writers -->") << uri;
}

// The installed "/config.html" holds only the marker: the answer is the whole configuration
// page, dressed with the head, header and footer files like every page.
TEST_F(PagesTest, ConfigPageIsAWholePage) {
    page("config.html", "<!-- config -->\n");
    page("head", "<head><link rel=\"stylesheet\" href=\"/default.css\">");
    page("header", "<body><div>HEADER</div>");
    page("footer", "<div>FOOTER</div></body>");
    loadConfig("maxCopies = 7");
    Answer answer = get("/config.html");
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    std::string body = answer.body();
    EXPECT_EQ(body.rfind("<html>\n<head><link rel=\"stylesheet\"", 0), 0u) << body;
    for (const char* piece : {"<title>Configuration of VIZurarod</title></head>",
                              "<body><div>HEADER</div>", "<h1># Configuration of VIZurarod</h1>",
                              "maxCopies = 7<br>", "<div>FOOTER</div></body>\n</html>\n"})
        EXPECT_NE(body.find(piece), std::string::npos) << piece << "\n" << body;
}

TEST_F(PagesTest, StatusPageRetriesAFailedConfiguration) {
    page("status.html", "s");
    loadConfig();
    get("/status.html");
    // A configuration without an error is left alone. The error set below makes the next request
    // for the status page reload it, once.
    EXPECT_EQ(reloads, 0);
    config->setFirstError(100, "bad", "");
    get("/status.html");
    EXPECT_EQ(reloads, 1);
}

TEST_F(PagesTest, WriterRowsOfTheEditor) {
    std::string lines;
    // Eleven items are configured: no is 3 and the ten speeds are 8, as in device.X-1.CD-R = 8.
    for (const char* kind : {"no", "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R",
                             "DVD+R_DL", "DVD+RW", "DVD-RAM"})
        lines += std::string("device.X-1.") + kind + " = " +
                 (std::string(kind) == "no" ? "3" : "8") + "\n";
    loadConfig(lines);
    // The test fills in one found writer by hand instead of searching for devices. Its itemPrefix
    // ties it to the configuration lines above: device.X-1 with .no added is the key and the name
    // of the first select.
    config->writersFound = 1;
    config->writers[0].itemPrefix = "device.X-1";
    config->writers[0].identification = "VENDOR <b>";
    config->writers[0].writer = "/dev/sr0";
    page("config/writers.html", "<table><!-- writers --></table>");
    std::string body = get("/config/writers.html").body();
    // The value 0 is shown as a dash, and the configured 3 must be the selected option.
    EXPECT_NE(body.find("<tr><td bgcolor=\"colorTableCellBackground\"><select "
                        "name=\"device.X-1.no\" size=\"1\"><option value=\"0\">-</option><option "
                        "value=\"1\">1</option>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<option selected value=\"3\">3</option>"), std::string::npos);
    EXPECT_NE(body.find("VENDOR &lt;b&gt;</td>"), std::string::npos);
    // The page itself has no line break, so the breaks counted here come from the inserted row.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 11);  // one per select
}

struct SpeedCase {
    const char* capability;
    const char* last;  // the highest option offered
    // Searched for as it stands, so it includes the attribute and its quotes; a bare number could
    // match inside another one.
    const char* notOffered;
};

class SpeedSelectionTest : public PagesTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SpeedSelectionTest, OffersTheValuesOfItsKind) {
    // The speed 4 is offered for the four kinds tested and is below the highest of each, so the
    // selected option and the last one are different.
    loadConfig(std::string("device.X-1.") + GetParam().capability + " = 4\n");
    String html = config->speedSelection("device.X-1", GetParam().capability);
    std::string text = html.str();
    // The closing select tag right after the option shows that it is the last one, not merely one
    // of the list.
    EXPECT_NE(text.find(std::string("<option value=\"") + GetParam().last + "\">" +
                        GetParam().last + "x</option></select>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(GetParam().notOffered), std::string::npos) << text;
    EXPECT_NE(text.find("<option selected value=\"4\">4x</option>"), std::string::npos);
}

// 14 is below the CD-R maximum of 64, so it shows a gap in that list. 20, 36 and 10 lie above the
// maxima 16, 32 and 8 and show that those lists end there.
INSTANTIATE_TEST_SUITE_P(Kinds, SpeedSelectionTest,
                         ::testing::Values(SpeedCase{"CD-R", "64", "value=\"14\""},
                                           SpeedCase{"DVD+RW", "16", "value=\"20\""},
                                           SpeedCase{"DVD", "32", "value=\"36\""},
                                           SpeedCase{"DVD-RAM", "8", "value=\"10\""}));

TEST_F(PagesTest, SpeedSelectionOfAMissingOrMistypedItem) {
    loadConfig("device.X-1.no = 2\n");
    // The prefix is known but has no CD-R line. The call must throw rather than return a list
    // without a selected value.
    EXPECT_THROW(config->speedSelection("device.X-1", "CD-R"), Exception);
    try {
        // Prefix and capability are joined with a dot, so this asks for device.X-1.no, the item
        // configured above. When the call throws, the message must name the joined key.
        config->speedSelection("device", "X-1.no");
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage().str(), "device.X-1.no does not exist");
    }
}

TEST_F(PagesTest, Utf8CheckBoxFollowsTheImageTool) {
    // The page holds a single check box, so a search for the word checked is enough to tell its
    // state.
    page("config/a.html", "<!-- useUTF8 -->");
    loadConfig("useUTF8 = on");
    // The item is on for both requests, yet the box is checked just when the image tool supports
    // UTF-8 as well. The flag is read anew for the second request, without loading the
    // configuration again.
    config->mkisofsWithUTF8 = false;
    EXPECT_EQ(get("/config/a.html").body().find("checked"), std::string::npos);
    config->mkisofsWithUTF8 = true;
    EXPECT_NE(get("/config/a.html").body().find("checked=\"checked\""), std::string::npos);
}

TEST_F(PagesTest, OutdatedTranslationGetsTheNotice) {
    page("a.html", "<body bgcolor=\"white\">english");
    page("a_de.html", "<body bgcolor=\"white\">deutsch");
    // The notice depends on the file times. Both pages have just been written, so the translation
    // must be made older than the English base to count as outdated.
    pagetest::ageFile(root + "/a_de.html", 3600);
    std::string body = get("/a.html", "Accept-Language: de\r\n").body();
    // The notice goes right after the complete body tag with its attributes, ahead of the page's
    // own text.
    EXPECT_EQ(body.find("<body bgcolor=\"white\">\n<table bgcolor=\"#FFC0C0\""), 0u) << body;
    EXPECT_NE(body.find("<a href=\"a_en.html\">original</a>"), std::string::npos);
    EXPECT_NE(body.find("deutsch"), std::string::npos);
    // The link reaches the English base file.
    EXPECT_EQ(get("/a_en.html").body(), "<body bgcolor=\"white\">english");
}

TEST_F(PagesTest, JnlpArgumentsFromTheRequestPath) {
    page("start.jnlp", "<jnlp><application-desc><argument>-x</argument></application-desc></jnlp>");
    // The query is split at & into two arguments, which are put before the page's own -x. The
    // angle brackets around de must come out as entities, or they would read as a tag in the XML.
    Answer first = get("/start.jnlp?user=ann&lang=<de>", "", "GET", "10.0.0.7");
    EXPECT_EQ(first.header("Content-Type"), "application/x-java-jnlp-file");
    EXPECT_NE(first.body().find("<application-desc><argument>user=ann</argument>\n\t\t"
                                "<argument>lang=&lt;de&gt;</argument>\n\t\t<argument>-x"),
              std::string::npos)
        << first.body();
    now += 60;
    EXPECT_NE(get("/start.jnlp", "", "GET", "10.0.0.7").body().find("user=ann"), std::string::npos);
    EXPECT_EQ(get("/start.jnlp", "", "GET", "10.0.0.8").body().find("user=ann"), std::string::npos);
    // At 120 seconds after the first request the set has expired; the request at 60 seconds did
    // not keep it alive.
    now += 60;
    EXPECT_EQ(get("/start.jnlp", "", "GET", "10.0.0.7").body().find("user=ann"), std::string::npos);
}

TEST_F(PagesTest, SecondJnlpRequestWaitsForTheFirstSet) {
    std::string uri = "/a.jnlp?one";
    jnlp.storeFromUri(uri, "h");
    EXPECT_EQ(uri, "/a.jnlp");
    time_t before = now;
    uri = "/a.jnlp?two";
    jnlp.storeFromUri(uri, "h");
    EXPECT_EQ(now - before, 11);  // slept in 1-second steps until the first set was older than 10
    EXPECT_EQ(jnlp.argsForTest("h"), "<argument>two</argument>\n\t\t");
}

// A waiting request asks before every one-second sleep whether its client is still there,
// and ends when it has gone, storing nothing.
TEST_F(PagesTest, JnlpWaitEndsWhenTheClientLeaves) {
    std::string uri = "/a.jnlp?one";
    EXPECT_EQ(jnlp.storeFromUri(uri, "h"), JnlpStore::Stored::kStored);
    const time_t before = now;
    int asked = 0;
    uri = "/a.jnlp?two";
    EXPECT_EQ(jnlp.storeFromUri(uri, "h", [&] { return ++asked == 3; }),
              JnlpStore::Stored::kClientLeft);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(now - before, 2);
    EXPECT_EQ(jnlp.argsForTest("h"), "<argument>one</argument>\n\t\t");
    // A client that stays is asked once a second until the earlier set is old enough.
    asked = 0;
    uri = "/a.jnlp?two";
    EXPECT_EQ(jnlp.storeFromUri(uri, "h", [&] { return ++asked > 100; }),
              JnlpStore::Stored::kStored);
    EXPECT_EQ(asked, static_cast<int>(JnlpStore::kWaitSeconds) - 1);
    EXPECT_EQ(jnlp.argsForTest("h"), "<argument>two</argument>\n\t\t");
}

// Only a few requests wait, per host and in all: the others store their set at once.
TEST_F(PagesTest, OnlyAFewJnlpRequestsWait) {
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    int sleeping = 0;
    std::atomic<time_t> clock{now};
    // Sleeps last until the test releases them; then time runs on by their second.
    jnlp.setClock([&] { return clock.load(); },
                  [&] {
                      std::unique_lock<std::mutex> guard(lock);
                      sleeping++;
                      wake.notify_all();
                      wake.wait(guard, [&] { return released; });
                      sleeping--;
                      clock += 1;
                  });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            clock += JnlpStore::kWaitSeconds + 1;
            released = true;
        }
        wake.notify_all();
    };
    auto store = [&](const std::string& host, const std::string& query) {
        std::string uri = "/a.jnlp?" + query;
        return jnlp.storeFromUri(uri, String(std::string_view(host)));
    };
    const int hosts = JnlpStore::kMaxWaiting / JnlpStore::kMaxWaitingPerHost;
    for (int h = 0; h <= hosts; h++) store("h" + std::to_string(h), "first");

    std::vector<std::future<JnlpStore::Stored>> waiters;
    for (int h = 0; h < hosts; h++) {
        for (int i = 0; i < JnlpStore::kMaxWaitingPerHost; i++)
            waiters.push_back(std::async(std::launch::async, store, "h" + std::to_string(h),
                                         "waited" + std::to_string(i)));
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(wake.wait_for(guard, std::chrono::seconds(20), [&] {
            return sleeping == (h + 1) * JnlpStore::kMaxWaitingPerHost;
        }));
    }
    // One more of a host with its waiters, and one of a host without any: no wait.
    for (const std::string& host : {std::string("h0"), "h" + std::to_string(hosts)}) {
        auto beyond = std::async(std::launch::async, store, host, "atOnce");
        if (beyond.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << host << " waited";
            release();
        }
        EXPECT_EQ(beyond.get(), JnlpStore::Stored::kStored);
        EXPECT_EQ(jnlp.argsForTest(String(std::string_view(host))),
                  "<argument>atOnce</argument>\n\t\t");
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(sleeping, JnlpStore::kMaxWaiting);
    }
    release();
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), JnlpStore::Stored::kStored);
}

// Each host has its own set: another host neither waits behind it nor replaces it.
TEST_F(PagesTest, JnlpArgumentsOfEachHostAreTheirOwn) {
    page("start.jnlp", "<argument>-x</argument>");
    std::string uri = "/start.jnlp?ann";
    jnlp.storeFromUri(uri, "10.0.0.7");
    const time_t before = now;
    EXPECT_NE(get("/start.jnlp?bob", "", "GET", "10.0.0.8").body().find("<argument>bob</argument>"),
              std::string::npos);
    EXPECT_EQ(now, before);  // no sleep
    std::string first = get("/start.jnlp", "", "GET", "10.0.0.7").body();
    EXPECT_EQ(first, "<argument>ann</argument>\n\t\t<argument>-x</argument>");
    // A post replaces its own host's set only.
    exchange(
        "POST /start.jnlp HTTP/1.0\r\nContent-Length: 3\r\n\r\ncid",
        [](PageServer& s, HTTPRequest& r, MarkReader& m, PrintWriter& w) {
            s.handleJnlpPost(r, m, w);
        },
        "10.0.0.9");
    EXPECT_EQ(jnlp.argsForTest("10.0.0.9"), "<argument>cid</argument>\n\t\t");
    EXPECT_EQ(jnlp.argsForTest("10.0.0.7"), "<argument>ann</argument>\n\t\t");
    EXPECT_EQ(jnlp.argsForTest("10.0.0.8"), "<argument>bob</argument>\n\t\t");
    // Sets that can no longer be used are dropped as others are stored.
    now += JnlpStore::kUsableSeconds + 1;
    uri = "/start.jnlp?dan";
    jnlp.storeFromUri(uri, "10.0.0.10");
    EXPECT_EQ(jnlp.argsForTest("10.0.0.7"), "");
}

TEST_F(PagesTest, PostedJnlpArgumentsReplaceTheStore) {
    page("start.jnlp", "<argument>-x</argument>");
    // These are the 7 characters announced in Content-Length. %26 is an encoded &, so it does not
    // split the arguments; it comes out as a line break inside the single argument.
    std::string body = "a%26b=1";
    // exchange runs the given function on the request, so the POST reaches handleJnlpPost
    // directly.
    Answer answer = exchange("POST /start.jnlp HTTP/1.0\r\nContent-Length: 7\r\n\r\n" + body,
                             [](PageServer& s, HTTPRequest& r, MarkReader& m, PrintWriter& w) {
                                 s.handleJnlpPost(r, m, w);
                             });
    // The posted argument goes before the page's own, here in a page without an application-desc
    // element.
    EXPECT_EQ(answer.body(), "<argument>a\nb=1</argument>\n\t\t<argument>-x</argument>");
}

}  // namespace
