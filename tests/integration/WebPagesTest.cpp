// The web pages of the real service: template steps, localisation, the configuration
// editor, the ".jnlp" argument store and CGI, over TCP against the binary in a
// temporary tree with its own small document root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/Version.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

// Requests pages from a service started in a small document tree and compares the answers, the
// configuration file on disk and the service's output. SetUp writes the templates, message file,
// script and password before each test; the test then creates its own service, adds configuration
// lines if it needs them, and starts it. The get and post helpers build the raw HTTP text and pass
// it here, where a new connection sends it and reads the whole answer. State that outlasts a
// request, such as stored arguments or an edited setting, therefore lives in the service or its
// tree.
std::string request(ServiceProcess& service, const std::string& text) {
    Connection c(service.port());
    c.send(text);
    return c.readAll();
}

// A request from a chosen client host, to a chosen address of the service (raw bytes: a
// header left out is absent).
std::string requestAt(ServiceProcess& service, const std::string& address,
                      const std::string& source, const std::string& text) {
    Connection c(address, service.port(), source);
    c.send(text);
    return c.readAll();
}

// Each header passed in must bring its own "\r\n", because the blank line that ends the request is
// added directly after them.
std::string get(ServiceProcess& service, const std::string& uri, const std::string& headers = "") {
    return request(service, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

// The body must already be form-encoded; the length counts the encoded bytes, 12 for
// "user=bob%26x".
std::string post(ServiceProcess& service, const std::string& uri, const std::string& body) {
    return request(service, "POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Every byte as "%XX", so that a form field decodes to exactly these bytes.
std::string percentEncoded(const std::string& text) {
    std::string encoded;
    for (char ch : text) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
        encoded += hex;
    }
    return encoded;
}

std::string bodyOf(const std::string& answer) {
    // Finds a blank line with "\r\n" ends only, so it returns nothing for the CGI answer, which
    // uses bare "\n".
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

void writeDocument(const TempTree& tree, const std::string& relative, const std::string& text) {
    std::string path = tree.sub("http/" + relative);
    // Creates missing folders such as http/cgi-bin, so documents can be written in any order.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, text);
}

class WebPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeDocument(tree, "status.html",
                      "<html><head><title>Status</title></head><body>page @STATUSNO@ of "
                      "@PRODUCT@ @VERSION@ on @SERVER@:@PORT@</body></html>");
        // The header brings the opening body tag and the footer the closing one; the tests expect
        // the page text directly after the header.
        writeDocument(tree, "header", "<body><div class=\"top\">@PRODUCT@</div>");
        writeDocument(tree, "footer", "<div class=\"end\"><yyyy/>-<mm/>-<dd/></div></body>");
        writeDocument(tree, "sizes.html", "<body><i18n>Size</i18n>|<i18n>Date</i18n></body>");
        // The literal is split before the "e" because a hex escape takes all hex digits that
        // follow, and "\x9Fe" would be read as one number. The entry for Date continues on the
        // next line, whose two leading blanks belong to the text.
        writeDocument(tree, "messages_de",
                      "Size = Gr\xC3\xB6\xC3\x9F"
                      "e\nDate = \\\n  Datum\n");
        writeDocument(tree, "config/options.html",
                      "<body><form>copies @maxCopies@ <!-- passwordError --></form></body>");
        writeDocument(
            tree, "start.jnlp",
            "<jnlp><application-desc><argument>-last</argument></application-desc></jnlp>");
        // The last command counts environment entries with HTTP_ in them. grep exits with 1 when
        // it counts none, so "|| true" keeps the script's exit status at 0.
        writeDocument(
            tree, "cgi-bin/hello",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nhello %s\\n' \"$QUERY_STRING\"\n"
            "/usr/bin/env | /bin/grep -c HTTP_ || true\n");
        // The script can be run only with its execute permission set.
        chmod(tree.sub("http/cgi-bin/hello").c_str(), 0755);
        writeFile(tree.sub("config/password"), "webpass\n");
    }

    // The services are local to the tests, so they are gone before this tree is removed.
    TempTree tree{"vz-web"};
};

TEST_F(WebPagesTest, TemplateStepsOfTheStatusPage) {
    ServiceProcess service(tree);
    service.useSimulation();  // a configuration that passes its checks: no error box
    service.start();
    // No start page: the status page, with header, footer and the fixed variables.
    std::string answer = get(service, "/", "Host: burner\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    std::string body = bodyOf(answer);
    EXPECT_NE(
        body.find("<div class=\"top\">VIZurarod</div>page 1 of VIZurarod " VZ_PRODUCT_VERSION " on "
                  "burner:" +
                  std::to_string(service.port())),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("<div class=\"end\">20"), std::string::npos) << body;
    EXPECT_EQ(body.find("Server Configuration"), std::string::npos) << body;
    EXPECT_NE(bodyOf(get(service, "/status.html?interval=7", "Host: burner\r\n"))
                  .find("<meta http-equiv=\"Refresh\" content=\"7; url=http://burner:" +
                        std::to_string(service.port()) + "/status.html?interval=7\">"),
              std::string::npos);
    EXPECT_EQ(get(service, "/config")
                  .rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: /config/\r\n", 0),
              0u);
    EXPECT_TRUE(service.waitForOutput("\"GET /config HTTP/1.0\" 301"));
}

// Without a Host header the pages name the address the visitor reached; a bracketed IPv6
// host is taken whole.
TEST_F(WebPagesTest, PagesNameTheServerWithoutOrWithAnIpv6Host) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    ASSERT_EQ(listeningAddress(service.port()), "0.0.0.0")
        << "the service listens on all addresses";
    const std::string port = std::to_string(service.port());
    struct Case {
        const char* address;  // where the client connects
        const char* host;     // the Host line; nullptr: none
        const char* server;   // what the page shows for the server
    };
    for (const Case& c :
         {Case{"127.0.0.1", nullptr, "127.0.0.1"}, Case{"127.0.0.2", nullptr, "127.0.0.2"},
          Case{"127.0.0.1", "[::1]:12411", "[::1]"}, Case{"127.0.0.1", "[FE80::2]", "[fe80::2]"}}) {
        const std::string hostLine = c.host ? std::string("Host: ") + c.host + "\r\n" : "";
        const std::string answer = requestAt(
            service, c.address, "", "GET /status.html?interval=5 HTTP/1.0\r\n" + hostLine + "\r\n");
        const std::string body = bodyOf(answer);
        EXPECT_NE(body.find(std::string("on ") + c.server + ":" + port + "<div class=\"end\">"),
                  std::string::npos)
            << c.address << " " << (c.host ? c.host : "-") << "\n"
            << answer;
        EXPECT_NE(body.find(std::string("url=http://") + c.server + ":" + port +
                            "/status.html?interval=5\">"),
                  std::string::npos)
            << body;
        EXPECT_EQ(body.find("@SERVER@"), std::string::npos) << body;
    }
}

// A page that is not there is "404 Not Found", as a missing plain file is; a form post to a
// missing editor page is "501".
TEST_F(WebPagesTest, MissingPageIsNotFound) {
    ServiceProcess service(tree);
    service.start();
    for (const char* method : {"GET", "HEAD"}) {
        const std::string answer =
            request(service, std::string(method) + " /nothere.html HTTP/1.0\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << answer;
    }
    EXPECT_NE(bodyOf(get(service, "/nothere.html")).find("<h1>Error 404: Not Found</h1>"),
              std::string::npos);
    EXPECT_EQ(get(service, "/docs/").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(post(service, "/config/nothere.html", "password=webpass")
                  .rfind("HTTP/1.0 501 Not Implemented\r\n", 0),
              0u);
    EXPECT_TRUE(service.waitForOutput("\"GET /nothere.html HTTP/1.0\" 404"));
    // What is there still comes.
    EXPECT_EQ(get(service, "/sizes.html").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

// A %-encoded line end in the path never reaches a header line of the answer: the
// documentation redirect names the path, so such a path is not found.
TEST_F(WebPagesTest, LineEndsInThePathAddNoHeaderLines) {
    std::filesystem::create_directories(tree.sub("http/docs"));
    ServiceProcess service(tree);
    service.start();
    for (const char* uri :
         {"/quillStudio/doc/%0d%0aSet-Cookie:%20pwned=1%0d%0aLocation:%20http://evil.example/",
          "/quillStudio/doc/a%0aSet-Cookie:%20pwned=1",
          "/quillStudio/doc/a%0dSet-Cookie:%20pwned=1", "/docs%0d%0aSet-Cookie:%20pwned=1"}) {
        for (const char* method : {"GET", "HEAD"}) {
            const std::string answer =
                request(service, std::string(method) + " " + uri + " HTTP/1.0\r\n\r\n");
            const std::string header = answer.substr(0, answer.find("\r\n\r\n"));
            EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << uri << "\n" << answer;
            EXPECT_EQ(header.find("Set-Cookie"), std::string::npos) << uri << "\n" << answer;
            EXPECT_EQ(header.find("evil.example"), std::string::npos) << uri << "\n" << answer;
        }
    }
    // The documentation and the directory redirects go on.
    EXPECT_NE(get(service, "/quillStudio/doc/intro.html")
                  .find("\r\nLocation: https://vizurarod.example.org/doc/quillStudio/doc/"
                        "intro.html\r\n"),
              std::string::npos);
    EXPECT_NE(get(service, "/docs").find("\r\nLocation: /docs/\r\n"), std::string::npos);
}

TEST_F(WebPagesTest, GermanVisitorSeesGermanTexts) {
    ServiceProcess service(tree);
    service.start();
    EXPECT_NE(bodyOf(get(service, "/sizes.html", "Accept-Language: de-DE, de;q=0.9, en;q=0.5\r\n"))
                  .find("Gr\xC3\xB6\xC3\x9F"
                        "e|  Datum"),
              std::string::npos);
    // English comes first and has no message file, so the texts of the page itself are shown;
    // German in second place is not used instead.
    EXPECT_NE(bodyOf(get(service, "/sizes.html", "Accept-Language: en, de\r\n")).find("Size|Date"),
              std::string::npos);
}

// The message files are kept between pages; an edit must still show on the next page, even
// one that keeps the size and the modification time, and so must a removal.
TEST_F(WebPagesTest, EditedMessageFileShowsOnTheNextPage) {
    namespace fs = std::filesystem;
    const std::string messages = tree.sub("http/messages_de");
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // Setting the modification time back counts as a change of the file's status at this moment,
    // which is why the pause below is still needed.
    fs::last_write_time(messages, old);
    // Files changed in the last two seconds are read on every page; this one is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ServiceProcess service(tree);
    service.start();
    // Every call is a new request to the same running service, so a kept message file is carried
    // from one call to the next.
    auto sizes = [&] { return bodyOf(get(service, "/sizes.html", "Accept-Language: de\r\n")); };
    EXPECT_NE(sizes().find("Gr\xC3\xB6\xC3\x9F"
                           "e|  Datum"),
              std::string::npos);
    EXPECT_NE(sizes().find("Gr\xC3\xB6\xC3\x9F"
                           "e|  Datum"),
              std::string::npos);                                 // from the kept file
    // Both versions have 32 bytes: "Umfang" is one byte shorter than the UTF-8 word it replaces,
    // and "  Tag   " with its blanks is one byte longer than "  Datum".
    writeFile(messages, "Size = Umfang\nDate = \\\n  Tag   \n");  // the same size
    // With the old time restored, neither size nor modification time tells the edit apart.
    fs::last_write_time(messages, old);
    EXPECT_NE(sizes().find("Umfang|  Tag   "), std::string::npos);
    fs::remove(messages);
    EXPECT_NE(sizes().find("Size|Date"), std::string::npos);
}

TEST_F(WebPagesTest, EditorChangesMaxCopiesAndKeepsTheComments) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("# Copies of one order; the editor must keep this comment");
    // A commented-out setting, which the editor is expected to turn into an active line at the
    // same place.
    service.addConfigLine("#maxCopies=10");
    service.start();

    std::string page = bodyOf(get(service, "/config/options.html"));
    EXPECT_NE(page.find("copies 10 "), std::string::npos) << page;

    std::string answer =
        post(service, "/config/options.html", "password=webpass&maxCopies=4&showUsers=on&verify=2");
    // The result of the password check takes the place of the passwordError comment in the
    // template.
    EXPECT_NE(bodyOf(answer).find("copies 4 <font color=\"#008000\">OK</font>"), std::string::npos)
        << answer;
    std::string file = readFile(tree.sub("config/config"));
    // Searching for both lines as one string proves that the new setting stands directly below its
    // comment.
    EXPECT_NE(file.find("# Copies of one order; the editor must keep this comment\nmaxCopies=4\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("#maxCopies"), std::string::npos) << file;
    EXPECT_TRUE(service.waitForOutput("Config::reload() started"));

    // Active after the reload: the greeting of a command session announces it.
    auto client = CommandClient::connect("127.0.0.1", service.port(), 20000);
    EXPECT_TRUE(client->greeting().hasMessage("HINT", "maxCopies 4"));
    client.reset();
    EXPECT_NE(bodyOf(get(service, "/config/options.html")).find("copies 4 "), std::string::npos);
}

TEST_F(WebPagesTest, WrongPasswordChangesNothing) {
    ServiceProcess service(tree);
    service.start();
    std::string before = readFile(tree.sub("config/config"));
    // Nothing but the password is looked at: the page shows the settings as they are.
    std::string answer =
        post(service, "/config/options.html", "password=guess&maxCopies=4&showUsers=off&verify=1");
    EXPECT_NE(bodyOf(answer).find("copies 10 <font color=\"#FF0000\">Invalid password</font>"),
              std::string::npos)
        << answer;
    EXPECT_EQ(readFile(tree.sub("config/config")), before);
    EXPECT_NE(bodyOf(get(service, "/config/options.html")).find("copies 10 </form>"),
              std::string::npos);
}

// A wrong editor password is counted against its address before the answer: its answer
// waits, and so does every later one from that address, the right one too; a client that
// hangs up before its answer changes nothing. Only lower bounds of the waits are checked.
TEST_F(WebPagesTest, WrongEditorPasswordDelaysTheAnswersToItsAddress) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    const std::string configPath = tree.sub("config/config");
    using Clock = std::chrono::steady_clock;
    auto timedPost = [&](const std::string& body, std::string& answer) {
        const Clock::time_point start = Clock::now();
        answer = post(service, "/config/options.html", body);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    };
    std::string answer;
    EXPECT_GE(timedPost("password=guess&maxCopies=4&showUsers=on&verify=2", answer).count(), 900);
    EXPECT_NE(bodyOf(answer).find("Invalid password"), std::string::npos) << answer;

    // Hanging up before the answer leaves the form unapplied.
    const std::string before = readFile(configPath);
    {
        const std::string body = "password=webpass&maxCopies=5&showUsers=on&verify=2";
        Connection c(service.port());
        c.send("POST /config/options.html HTTP/1.0\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    EXPECT_TRUE(
        service.waitForOutput("POST /config/options.html: the client left before the answer"));
    EXPECT_EQ(readFile(configPath), before);

    // The right password waits what a second failure would (2 s) and is then accepted.
    EXPECT_GE(timedPost("password=webpass&maxCopies=4&showUsers=on&verify=2", answer).count(),
              1500);
    EXPECT_NE(bodyOf(answer).find("copies 4 <font color=\"#008000\">OK</font>"), std::string::npos)
        << answer;
    EXPECT_NE(readFile(configPath).find("\nmaxCopies=4\n"), std::string::npos);
}

// Without a password file the service makes one that holds only a hash; the password is
// in the log once, and it opens the editor, also after a restart.
TEST_F(WebPagesTest, GeneratedEditorPasswordIsLoggedOnceAndStoredHashed) {
    std::filesystem::remove(tree.sub("config/password"));
    const std::string marker = "New editor password generated: ";
    std::string password;
    {
        ServiceProcess service(tree);
        service.start();
        ASSERT_TRUE(service.waitForOutput(marker));
        const std::string output = service.output();
        password = output.substr(output.find(marker) + marker.size(), 8);
        EXPECT_EQ(output.find(marker + password + " (stored hashed in " +
                              tree.sub("config/password") + ";"),
                  output.find(marker))
            << output;
        const std::string file = readFile(tree.sub("config/password"));
        EXPECT_EQ(file.rfind("$y$", 0), 0u) << file;
        EXPECT_EQ(file.find(password), std::string::npos) << file;
        EXPECT_NE(
            bodyOf(post(service, "/config/options.html", "password=" + percentEncoded(password)))
                .find("<font color=\"#008000\">OK</font>"),
            std::string::npos);
        const std::string after = service.output();
        EXPECT_EQ(after.find(password), after.rfind(password)) << after;
    }
    // The first run's output goes, so that the start waits for the second's.
    std::filesystem::remove(tree.sub("stdout.txt"));
    ServiceProcess again(tree);
    again.start();
    EXPECT_EQ(again.output().find(marker), std::string::npos);
    EXPECT_NE(bodyOf(post(again, "/config/options.html", "password=" + percentEncoded(password)))
                  .find("<font color=\"#008000\">OK</font>"),
              std::string::npos);
}

// An encoded line feed stays inside its value (and key): it never makes another setting.
TEST_F(WebPagesTest, EncodedLineFeedMakesNoFurtherSetting) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    const std::string page =
        bodyOf(post(service, "/config/options.html",
                    "password=webpass&organization=Lab%0AcdrecordPath=/bin/sh&maxCopies=4&"
                    "x%0AcdrecordPath=/bin/sh&verify=2"));
    EXPECT_NE(page.find("OK"), std::string::npos) << page;
    const std::string file = readFile(tree.sub("config/config"));
    EXPECT_EQ(file.find("cdrecordPath"), std::string::npos) << file;
    EXPECT_EQ(file.find("organization"), std::string::npos) << file;
    EXPECT_NE(file.find("\nmaxCopies=4\n"), std::string::npos) << file;
    EXPECT_TRUE(service.waitForOutput(
        " L3 Config::applyEditorForm: organization refused: invalid character"));
}

// A value the configuration cannot take is refused beside its field and in the log, the rest
// of the form is saved, and the page says so at its top; a wrong password looks at nothing.
TEST_F(WebPagesTest, EditorRefusesABadValueAndSavesTheRest) {
    writeDocument(tree, "config/jobs.html",
                  "<body><h1>Jobs</h1><!-- editorResult --><form>copies @maxCopies@ "
                  "<!-- maxCopiesError -->| org @organization@ <!-- organizationError -->| "
                  "<!-- passwordError --></form></body>");
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    const std::string configPath = tree.sub("config/config");

    std::string before = readFile(configPath);
    std::string wrong = bodyOf(post(service, "/config/jobs.html",
                                    "password=guess&maxCopies=ten&organization=Evil&verify=x"));
    EXPECT_NE(wrong.find("<h1>Jobs</h1><div class=\"result\" id=\"editorResult\"><p><font "
                         "color=\"#FF0000\">Wrong password: nothing was saved.</font></p></div>"),
              std::string::npos)
        << wrong;
    EXPECT_NE(wrong.find("copies 10 | org unknown | <font color=\"#FF0000\">Invalid password"),
              std::string::npos)
        << wrong;
    EXPECT_EQ(readFile(configPath), before);

    std::string page =
        bodyOf(post(service, "/config/jobs.html",
                    "password=webpass&maxCopies=ten&organization=Lab+A&showUsers=on"));
    EXPECT_NE(page.find("<h1>Jobs</h1><div class=\"result\" id=\"editorResult\"><p><font "
                        "color=\"#FF0000\">Refused, see the remark beside the field: "
                        "maxCopies</font></p><p><font color=\"#008000\">The other values were "
                        "saved.</font></p></div>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("copies 10 <font color=\"#FF0000\">Not saved: invalid integer "
                        "&lt;ten&gt;</font>| org Lab A | <font color=\"#008000\">OK</font>"),
              std::string::npos)
        << page;
    std::string file = readFile(configPath);
    EXPECT_NE(file.find("\norganization=Lab A\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("maxCopies"), std::string::npos) << file;
    EXPECT_TRUE(service.waitForOutput(
        " L3 Config::applyEditorForm: maxCopies refused: invalid integer <ten>"));
    EXPECT_EQ(service.output().find("refused: invalid integer <x>"), std::string::npos);

    // The saved value is in force after the reload; the next page has no result and no
    // remark.
    EXPECT_TRUE(service.waitForOutput("Config::reload() started"));
    std::string later = bodyOf(get(service, "/config/jobs.html"));
    EXPECT_NE(later.find("<h1>Jobs</h1><form>copies 10 | org Lab A | </form>"), std::string::npos)
        << later;
}

TEST_F(WebPagesTest, JnlpArgumentsReachTheNextJnlpOfTheSameHost) {
    ServiceProcess service(tree);
    service.start();
    std::string answer = get(service, "/start.jnlp?user=ann&lang=de");
    EXPECT_NE(answer.find("\r\nContent-Type: application/x-java-jnlp-file\r\n"), std::string::npos);
    // The arguments keep the order of the query and are put before the one already in the
    // document.
    EXPECT_NE(bodyOf(answer).find("<argument>user=ann</argument>\n\t\t<argument>lang=de</argument>"
                                  "\n\t\t<argument>-last</argument>"),
              std::string::npos)
        << answer;
    // This request has no query, so the arguments can only come from the set stored by the
    // previous one.
    EXPECT_NE(bodyOf(get(service, "/start.jnlp")).find("user=ann"), std::string::npos);
    // A posted set replaces it.
    EXPECT_NE(bodyOf(post(service, "/start.jnlp", "user=bob%26x"))
                  .find("<argument>user=bob\nx</argument>"),
              std::string::npos);
    // The encoded ampersand in the posted value comes out as a newline, so the text waited for
    // stops before it.
    EXPECT_TRUE(service.waitForOutput("Insert args: <argument>user=bob"));
}

// Each client host has its own arguments: a second host is not held behind the first one's
// set and does not replace it. The second host is 127.0.0.2, which reaches the service
// through the loopback interface like 127.0.0.1.
TEST_F(WebPagesTest, JnlpArgumentsOfTwoHostsAreKeptApart) {
    ServiceProcess service(tree);
    service.start();
    ASSERT_EQ(listeningAddress(service.port()), "0.0.0.0")
        << "the service listens on all addresses";
    auto jnlpFrom = [&](const std::string& source, const std::string& uri) {
        return bodyOf(requestAt(service, "127.0.0.1", source, "GET " + uri + " HTTP/1.0\r\n\r\n"));
    };
    EXPECT_NE(jnlpFrom("127.0.0.1", "/start.jnlp?user=ann").find("<argument>user=ann</argument>"),
              std::string::npos);
    EXPECT_NE(jnlpFrom("127.0.0.2", "/start.jnlp?user=bob").find("<argument>user=bob</argument>"),
              std::string::npos);
    const std::string first = jnlpFrom("127.0.0.1", "/start.jnlp");
    EXPECT_NE(first.find("<argument>user=ann</argument>"), std::string::npos) << first;
    EXPECT_EQ(first.find("user=bob"), std::string::npos) << first;
    const std::string second = jnlpFrom("127.0.0.2", "/start.jnlp");
    EXPECT_NE(second.find("<argument>user=bob</argument>"), std::string::npos) << second;
    EXPECT_EQ(second.find("user=ann"), std::string::npos) << second;
}

// A ".jnlp" request that waits behind its host's earlier arguments notices when its client
// hangs up: it ends without storing anything and gives its thread back.
TEST_F(WebPagesTest, AJnlpRequestWhoseClientLeftStopsWaiting) {
    ServiceProcess service(tree);
    // Room for the two waiting requests, and for the first one while its thread ends.
    service.addConfigLine("maxConnectionThreads = 3");
    service.start();
    EXPECT_NE(bodyOf(get(service, "/start.jnlp?user=ann")).find("user=ann"), std::string::npos);
    for (const char* user : {"bob", "cid"}) {
        Connection waiting(service.port());
        waiting.send(std::string("GET /start.jnlp?user=") + user + " HTTP/1.0\r\n\r\n");
    }
    auto ended = [&] {
        const std::string log = service.output();
        size_t n = 0;
        for (size_t at = log.find("left while its arguments waited"); at != std::string::npos;
             at = log.find("left while its arguments waited", at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 600 && ended() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended(), 2u);
    // Both threads are free again, and nothing of the two was stored.
    std::string answer;
    for (int i = 0; i < 300 && answer.empty(); i++) {
        answer = get(service, "/start.jnlp");
        if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(bodyOf(answer).find("<argument>user=ann</argument>"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("user=bob"), std::string::npos);
    EXPECT_EQ(answer.find("user=cid"), std::string::npos);
}

TEST_F(WebPagesTest, CgiScriptInTheDocumentRoot) {
    ServiceProcess service(tree);
    service.start();
    std::string answer = get(service, "/cgi-bin/hello?who=me", "X-Header: injected\r\nHost: h\r\n");
    // The whole answer is compared. The final 0 is the script's count and shows that neither
    // request header reached its environment as an HTTP_ variable.
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello who=me\n0\n");
    // A script that does not exist gives 501 here, not the 404 of a missing file.
    EXPECT_EQ(get(service, "/cgi-bin/none").rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
    EXPECT_TRUE(service.waitForOutput("POST2 end"));
}

// A script that reads its input to the end before it answers gets the end at once when the
// request has no body, and answers long before the 60-second silence limit.
TEST_F(WebPagesTest, CgiScriptReadingItsInputOfAGet) {
    writeDocument(tree, "cgi-bin/drain",
                  "#!/bin/sh\n/bin/cat > /dev/null\nprintf 'Content-Type: text/plain\\n\\n"
                  "%s done\\n' \"$REQUEST_METHOD\"\n");
    chmod(tree.sub("http/cgi-bin/drain").c_str(), 0755);
    ServiceProcess service(tree);
    service.start();
    for (const char* method : {"GET", "POST"}) {
        Connection c(service.port());
        c.send(std::string(method) + " /cgi-bin/drain?x HTTP/1.0\r\n\r\n");
        // Generous for a slow machine, and well short of the silence limit.
        EXPECT_EQ(
            c.readAll(std::chrono::seconds(30)),
            std::string("HTTP/1.0 200 OK\nContent-Type: text/plain\n\n") + method + " done\n");
    }
}

// The pages as installed: the configuration page is a whole page, and the English link of
// the outdated-translation notice shows the status page with its tables.
class InstalledWebPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy(std::string(VZ_SOURCE_DIR) + "/share/http", tree.sub("http"),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }
    TempTree tree{"vz-web-installed"};
};

TEST_F(InstalledWebPagesTest, ConfigurationPageIsWhole) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    const std::string answer = get(service, "/config.html", "Host: burner\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    const std::string body = bodyOf(answer);
    EXPECT_EQ(body.rfind("<html>\n<head>\n<meta charset=", 0), 0u) << body;
    for (const std::string& piece :
         {std::string("<link rel=\"stylesheet\" type=\"text/css\" href=\"/default.css\">"),
          std::string("<title>Configuration of VIZurarod</title></head>"),
          std::string("<div class=\"top\">"), std::string("<h1># Configuration of VIZurarod</h1>"),
          "portNo = " + std::to_string(service.port()) + "<br>",
          std::string("<div class=\"foot\">VIZurarod " VZ_PRODUCT_VERSION " &middot; burner:"),
          std::string("</div>\n</body>\n")})
        EXPECT_NE(body.find(piece), std::string::npos) << piece << "\n" << body;
    EXPECT_GT(body.rfind("</html>"), body.rfind("</body>")) << body;
}

TEST_F(InstalledWebPagesTest, EnglishLinkOfTheStatusPageHasItsTables) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    ASSERT_TRUE(service.waitForOutput("writers = 2"));
    for (const char* uri : {"/status.html", "/status_en.html"}) {
        const std::string answer = get(service, uri);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << uri << "\n" << answer;
        const std::string body = bodyOf(answer);
        for (const char* marker :
             {"<!-- writers -->", "<!-- connects -->", "<!-- store -->", "<!-- statistics -->",
              "<!-- sessions -->", "@STATUSNO@", "@SERVER@"})
            EXPECT_EQ(body.find(marker), std::string::npos) << uri << ": " << marker << "\n"
                                                            << body;
        // The writers' rows (the CD-RW writer of the simulation).
        EXPECT_NE(body.find(">VIZSIM CD-RW "), std::string::npos) << uri << "\n" << body;
    }
}

}  // namespace
