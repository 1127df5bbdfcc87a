// The web pages of the real service: template steps, localisation, the configuration
// editor, the ".jnlp" argument store and CGI, over TCP against the binary in a
// temporary tree with its own small document root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

std::string request(ServiceProcess& service, const std::string& text) {
    Connection c(service.port());
    c.send(text);
    return c.readAll();
}

std::string get(ServiceProcess& service, const std::string& uri, const std::string& headers = "") {
    return request(service, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

std::string post(ServiceProcess& service, const std::string& uri, const std::string& body) {
    return request(service, "POST " + uri + " HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

void writeDocument(const TempTree& tree, const std::string& relative, const std::string& text) {
    std::string path = tree.sub("http/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, text);
}

class WebPagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeDocument(tree, "status.html",
                      "<html><head><title>Status</title></head><body>page @STATUSNO@ of "
                      "@PRODUCT@ @VERSION@ on @SERVER@:@PORT@</body></html>");
        writeDocument(tree, "header", "<body><div class=\"top\">@PRODUCT@</div>");
        writeDocument(tree, "footer", "<div class=\"end\"><yyyy/>-<mm/>-<dd/></div></body>");
        writeDocument(tree, "sizes.html", "<body><i18n>Size</i18n>|<i18n>Date</i18n></body>");
        writeDocument(tree, "messages_de",
                      "Size = Gr\xC3\xB6\xC3\x9F"
                      "e\nDate = \\\n  Datum\n");
        writeDocument(tree, "config/options.html",
                      "<body><form>copies @maxCopies@ <!-- passwordError --></form></body>");
        writeDocument(
            tree, "start.jnlp",
            "<jnlp><application-desc><argument>-last</argument></application-desc></jnlp>");
        writeDocument(
            tree, "cgi-bin/hello",
            "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nhello %s\\n' \"$QUERY_STRING\"\n"
            "/usr/bin/env | /bin/grep -c HTTP_ || true\n");
        chmod(tree.sub("http/cgi-bin/hello").c_str(), 0755);
        writeFile(tree.sub("config/password"), "webpass\n");
    }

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
    EXPECT_NE(body.find("<div class=\"top\">VIZurarod</div>page 1 of VIZurarod 2.8.1.90.47 on "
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

TEST_F(WebPagesTest, GermanVisitorSeesGermanTexts) {
    ServiceProcess service(tree);
    service.start();
    EXPECT_NE(bodyOf(get(service, "/sizes.html", "Accept-Language: de-DE, de;q=0.9, en;q=0.5\r\n"))
                  .find("Gr\xC3\xB6\xC3\x9F"
                        "e|  Datum"),
              std::string::npos);
    EXPECT_NE(bodyOf(get(service, "/sizes.html", "Accept-Language: en, de\r\n")).find("Size|Date"),
              std::string::npos);
}

// The message files are kept between pages; an edit must still show on the next page, even
// one that keeps the size and the modification time, and so must a removal.
TEST_F(WebPagesTest, EditedMessageFileShowsOnTheNextPage) {
    namespace fs = std::filesystem;
    const std::string messages = tree.sub("http/messages_de");
    const fs::file_time_type old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(messages, old);
    // Files changed in the last two seconds are read on every page; this one is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ServiceProcess service(tree);
    service.start();
    auto sizes = [&] { return bodyOf(get(service, "/sizes.html", "Accept-Language: de\r\n")); };
    EXPECT_NE(sizes().find("Gr\xC3\xB6\xC3\x9F"
                           "e|  Datum"),
              std::string::npos);
    EXPECT_NE(sizes().find("Gr\xC3\xB6\xC3\x9F"
                           "e|  Datum"),
              std::string::npos);                                 // from the kept file
    writeFile(messages, "Size = Umfang\nDate = \\\n  Tag   \n");  // the same size
    fs::last_write_time(messages, old);
    EXPECT_NE(sizes().find("Umfang|  Tag   "), std::string::npos);
    fs::remove(messages);
    EXPECT_NE(sizes().find("Size|Date"), std::string::npos);
}

TEST_F(WebPagesTest, EditorChangesMaxCopiesAndKeepsTheComments) {
    ServiceProcess service(tree);
    service.useSimulation();
    service.addConfigLine("# Copies of one order; the editor must keep this comment");
    service.addConfigLine("#maxCopies=10");
    service.start();

    std::string page = bodyOf(get(service, "/config/options.html"));
    EXPECT_NE(page.find("copies 10 "), std::string::npos) << page;

    std::string answer =
        post(service, "/config/options.html", "password=webpass&maxCopies=4&showUsers=on&verify=2");
    EXPECT_NE(bodyOf(answer).find("copies 4 <font color=\"#008000\">OK</font>"), std::string::npos)
        << answer;
    std::string file = readFile(tree.sub("config/config"));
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
    EXPECT_NE(bodyOf(answer).find("<argument>user=ann</argument>\n\t\t<argument>lang=de</argument>"
                                  "\n\t\t<argument>-last</argument>"),
              std::string::npos)
        << answer;
    EXPECT_NE(bodyOf(get(service, "/start.jnlp")).find("user=ann"), std::string::npos);
    // A posted set replaces it.
    EXPECT_NE(bodyOf(post(service, "/start.jnlp", "user=bob%26x"))
                  .find("<argument>user=bob\nx</argument>"),
              std::string::npos);
    EXPECT_TRUE(service.waitForOutput("Insert args: <argument>user=bob"));
}

TEST_F(WebPagesTest, CgiScriptInTheDocumentRoot) {
    ServiceProcess service(tree);
    service.start();
    std::string answer = get(service, "/cgi-bin/hello?who=me", "X-Header: injected\r\nHost: h\r\n");
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nhello who=me\n0\n");
    EXPECT_EQ(get(service, "/cgi-bin/none").rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
    EXPECT_TRUE(service.waitForOutput("POST2 end"));
}

}  // namespace
