/*
 * Posts editor forms and checks what becomes of them in three places: the configuration file, the
 * values held in memory and the page sent back. Two parameterised suites first cover the decoding
 * of form bodies alone. The other tests share a fixture with a commented configuration file, a
 * separate root file and a few pages. A post checks the password, takes the values, may rewrite
 * the file and builds the page, after which the editor values and remarks are reset, so many tests
 * look at the state both in the page and after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/web/PageTestSupport.h"
#include "web/ClientDelivery.h"
#include "web/PageServer.h"

namespace {

using pagetest::Answer;
using pagetest::PagesTest;
using pagetest::readText;

struct DecodeCase {
    const char* body;
    // When set, characters that came out of an escape act as separators too: `a%26b%2B%0Dc` gives
    // `a`, a line feed and `b c`. Without it `%26` and `%2B` stay a plain `&` and `+`.
    bool jnlp;
    const char* decoded;
};

class FormDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FormDecodeTest, Decodes) {
    EXPECT_EQ(clientdelivery::decodeFormBody(GetParam().body, GetParam().jnlp), GetParam().decoded);
}

// A complete escape with bad digits becomes `_`, as `%zz` does, while one cut short by the end of
// the body, `%4` or `%`, is kept as it stands. Unencoded CR LF and a lone CR both count as one
// line feed.
INSTANTIATE_TEST_SUITE_P(Bodies, FormDecodeTest,
                         ::testing::Values(DecodeCase{"a=1&b=x+y", false, "a=1\nb=x y"},
                                           DecodeCase{"a=1&b=%41%zz", false, "a=1\nb=A_"},
                                           DecodeCase{"a=%4", false, "a=%4"},
                                           DecodeCase{"a=%", false, "a=%"},
                                           DecodeCase{"a\r\nb\rc", false, "a\nb\nc"},
                                           DecodeCase{"a%26b%2B%0D", false, "a&b+\r"},
                                           DecodeCase{"a%26b%2B%0Dc", true, "a\nb c"},
                                           DecodeCase{"a%0d%0ab", true, "a\nb"}));

struct FieldsCase {
    const char* body;
    std::vector<FormField> fields;
};

// Lets a failure message show the body instead of the raw bytes of the struct.
void PrintTo(const FieldsCase& c, std::ostream* os) {
    *os << c.body;
}

class FormFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(FormFieldsTest, SplitsBeforeDecoding) {
    // Copied into pairs because std::pair brings the comparison and the printing that EXPECT_EQ
    // uses.
    std::vector<std::pair<std::string, std::string>> got;
    for (const FormField& f : PageServer::decodeFormFields(GetParam().body))
        got.emplace_back(f.key, f.value);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const FormField& f : GetParam().fields) wanted.emplace_back(f.key, f.value);
    EXPECT_EQ(got, wanted);
}

// The body is cut at `&`, line ends and the first `=` before any escape is decoded, so `a=%0Ab=2`
// is one field whose value holds a line feed, and `a=1=2` has the value `1=2`. In the long case
// just `+a+=1` survives: blanks around a key are trimmed, while a key with a blank inside, an
// empty key and a part without `=` are dropped.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FormFieldsTest,
    ::testing::Values(FieldsCase{"a=1&b=x+y%41%zz", {{"a", "1"}, {"b", "x yA_"}}},
                      FieldsCase{"a=%0Ab=2", {{"a", "\nb=2"}}},
                      FieldsCase{"a=%26b%3D2&c%3Dd=3", {{"a", "&b=2"}, {"c=d", "3"}}},
                      FieldsCase{"x%0Ab=2&%0D=1", {{"x\nb", "2"}, {"\r", "1"}}},
                      FieldsCase{"a=1=2\r\nb=%&c=%4", {{"a", "1=2"}, {"b", "%"}, {"c", "%4"}}},
                      FieldsCase{"+a+=1&a+b=2&=3&none&&", {{"a", "1"}}}, FieldsCase{"", {}}));

// An editor page and a configuration file with comments, so a rewrite can be checked.
class EditorFormTest : public PagesTest {
  protected:
    void SetUp() override {
        PagesTest::SetUp();
        page("config/options.html",
             "<body>copies @maxCopies@ <!-- passwordError --> org @organization@</body>");
        page("config/support.html", "<body>support <!-- passwordError --><!-- log --></body>");
        // The odd lines are there for a purpose. `portNo = 4711` has blanks that a rewrite
        // removes, `#maxCopies=10` is a commented-out setting that a new value replaces in place,
        // and the line of three blanks must survive.
        loadConfig(
            "# The service's settings\nportNo = 4711\n\n# copies per order\n#maxCopies=10\n"
            "   \n");
        rootFile = tree.sub("config/config-root");
        pagetest::writeText(rootFile, "# root only\n");
    }
    // A second settings file that no form may touch; tests compare it with the text written in
    // SetUp.
    std::string rootFile;
};

TEST_F(EditorFormTest, ChangesTheFileAndKeepsItsComments) {
    Answer answer = postForm("/config/options.html",
                             "password=secret&maxCopies=4&organization=Lab+%3Cb%3E&showUsers=off");
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    std::string file = readText(configFile());
    // maxCopies takes over its commented-out line, and settings without a line are appended. Their
    // order is not that of the form, which posted organization before showUsers.
    EXPECT_EQ(file,
              "# The service's settings\nportNo=4711\n\n# copies per order\nmaxCopies=4\n"
              "   \nshowUsers=off\norganization=Lab <b>\n");
    EXPECT_EQ(reloads, 1);
    // The page is built from the values just set, escaped, with the OK remark.
    EXPECT_NE(answer.body().find("copies 4 <font color=\"#008000\">OK</font> org Lab &lt;b&gt;"),
              std::string::npos)
        << answer.body();
    // Afterwards the editor values are the configured ones again and remarks are empty.
    EXPECT_EQ(config->editorText("password", nullptr).str(), "");
    EXPECT_EQ(config->requireItem("password").remark.str(), "");
    // The file now says 4, but the value in use stays 10 because the configuration has not been
    // loaded again here, hence the pending remark below.
    EXPECT_EQ(config->editorText("maxCopies", nullptr).str(), "10");
    EXPECT_EQ(config->firstError().str(), "Reload config pending");
    EXPECT_EQ(readText(rootFile), "# root only\n");
}

TEST_F(EditorFormTest, FormStartsFromTheConfiguredValues) {
    // A reload that failed early leaves editor values behind that the file never had.
    config->requireItem("portNo").setEditorFromText("1");
    // Password, debug and verify make up the three item fields that a rewrite takes. Finding
    // `portNo=4711` without blanks proves that it happened, as the file starts out with `portNo =
    // 4711`.
    postForm("/config/options.html", "password=secret&debug=x&verify=1");
    EXPECT_NE(readText(configFile()).find("portNo=4711\n"), std::string::npos)
        << readText(configFile());
}

TEST_F(EditorFormTest, PagesAndPostsAtTheSameTime) {
    page("config/fields.html", "@portNo@ @debug@ <!-- showUsers --> <!-- SELECTverify -->");
    // Pages that show the editor values are built while forms are changing them. Each post carries
    // a wrong password, so none of the port numbers 0 to 39 may stick.
    std::thread reader([this] {
        for (int i = 0; i < 40; i++) {
            Answer answer = get("/config/fields.html");
            EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
        }
    });
    for (int i = 0; i < 40; i++)
        postForm("/config/options.html",
                 "password=guess&portNo=" + std::to_string(i) + "&debug=x&showUsers=off&verify=3");
    // The join comes before the last check, so no page is being built while the value is read, and
    // the thread is finished before the fixture it uses goes away.
    reader.join();
    EXPECT_EQ(config->editorText("portNo", nullptr).str(), "4711");
}

TEST_F(EditorFormTest, WrongPasswordChangesNothing) {
    std::string before = readText(configFile());
    Answer answer = postForm("/config/options.html", "password=guess&maxCopies=4&portNo=1&debug=x");
    EXPECT_NE(answer.body().find("<font color=\"#FF0000\">Invalid password</font>"),
              std::string::npos);
    EXPECT_EQ(readText(configFile()), before);
    EXPECT_EQ(reloads, 0);
    // The value in memory is checked as well as the file, since a later save would write it out.
    EXPECT_EQ(config->requireItem("portNo").configuredValue().toString().str(), "4711");
    EXPECT_EQ(config->requireItem("password").remark.str(), "");
}

TEST_F(EditorFormTest, NewPasswordsMustMatch) {
    // The mismatch comes first: the next post signs in with `secret` again and would fail if this
    // one had changed the password.
    Answer answer =
        postForm("/config/options.html", "password=secret&newPassword=abc&newPassword2=abd");
    EXPECT_NE(answer.body().find("Do not match"), std::string::npos);
    EXPECT_TRUE(config->checkPassword("secret"));

    postForm("/config/options.html", "password=secret&newPassword=n3w&newPassword2=n3w");
    EXPECT_TRUE(config->checkPassword("n3w"));
    EXPECT_FALSE(config->checkPassword("secret"));
    EXPECT_NE(readText(tree.sub("config/password")), "n3w\n");  // stored hashed
}

TEST_F(EditorFormTest, FewItemFieldsDoNotRewriteTheFile) {
    std::string before = readText(configFile());
    // The password field counts: three item fields would rewrite.
    postForm("/config/options.html", "password=secret&portNo=4712");
    EXPECT_EQ(readText(configFile()), before);
    EXPECT_EQ(config->firstError().str(), "Reload config pending");
}

TEST_F(EditorFormTest, CheckBoxPairs) {
    // For a key posted twice the last value counts: ejectOnDone gets off, then on, and ends as on.
    // A page can so send off for a box and add on when it is ticked.
    postForm("/config/options.html",
             "password=secret&showUsers=off&ejectOnDone=off&ejectOnDone=on&x=1&debug=");
    std::string file = readText(configFile());
    EXPECT_NE(file.find("showUsers=off\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("ejectOnDone"), std::string::npos) << file;  // on is its default
}

struct HostileCase {
    // Becomes the end of the test's name, so it must be unique in the suite and consist of
    // letters, digits or underscores.
    const char* name;
    const char* body;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one the fixture already derives from.
class HostileFormTest : public EditorFormTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFormTest, ChangesNothingAndAnswers) {
    std::string before = readText(configFile());
    Answer answer = postForm("/config/options.html", GetParam().body);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    EXPECT_EQ(answer.body().find("<script>"), std::string::npos);
    EXPECT_EQ(readText(configFile()), before);
    EXPECT_EQ(readText(rootFile), "# root only\n");
    EXPECT_EQ(reloads, 0);
}

// The last form has five fields, more than a rewrite takes, so it is the wrong password that keeps
// the file unchanged. The script case posts an encoded `<script>` that must not appear unescaped
// in the page.
INSTANTIATE_TEST_SUITE_P(
    Forms, HostileFormTest,
    ::testing::Values(
        HostileCase{"NoFields", ""}, HostileCase{"NoEquals", "password secret\nmaxCopies"},
        HostileCase{"ScriptWithoutPassword", "organization=%3Cscript%3E&portNo=1&debug=1"},
        HostileCase{"BadValuesWithAWrongPassword",
                    "password=guess&debug=1&logLevel=ten&portNo=1&organization=a%00b"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value the file could not take back is refused with its remark beside the field; the
// rest of the form is saved, and the result says both at the top of the page.
struct RefusedCase {
    const char* name;
    const char* setting;
    // A std::string because the overlong case builds its 961 characters at run time.
    std::string value;  // as posted
    // The configured value and not the refused one: posting `-3` for maxCopies shows 10 again.
    const char* shown;  // the setting's value on the page afterwards
    const char* reason;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedValueTest : public EditorFormTest,
                         public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedValueTest, IsRefusedBesideItsFieldAndTheRestIsSaved) {
    const RefusedCase& c = GetParam();
    const std::string setting = c.setting;
    // The square brackets fence in the value and its remark, so one search proves that they stand
    // side by side with nothing else between them.
    page("config/field.html", "<body><h1>Field</h1><!-- editorResult --><form>[@" + setting +
                                  "@ <!-- " + setting + "Error -->]</form></body>");
    // The debug and portNo fields have two uses: they bring the form up to the size that rewrites
    // the file, and they are the rest that must be saved although one value is refused.
    Answer answer = postForm("/config/field.html",
                             "password=secret&debug=x&portNo=4712&" + setting + "=" + c.value);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 200 OK");
    const std::string body = answer.body();
    const std::string remark =
        std::string("[") + c.shown + " <font color=\"#FF0000\">Not saved: " + c.reason + "</font>]";
    EXPECT_NE(body.find(remark), std::string::npos) << body;
    const size_t result = body.find("<div class=\"result\" id=\"editorResult\">");
    // Also fails when the result is absent: find then returns npos, the largest size_t, which is
    // less than nothing.
    EXPECT_LT(result, body.find("<form>")) << body;
    EXPECT_NE(body.find("<font color=\"#FF0000\">Refused, see the remark beside the field: " +
                        setting + "</font>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<font color=\"#008000\">The other values were saved.</font>"),
              std::string::npos)
        << body;

    const std::string file = readText(configFile());
    EXPECT_NE(file.find("\nportNo=4712\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\ndebug=x\n"), std::string::npos) << file;
    // The leading line feed matters. The fixture's file may still hold `#maxCopies=10`, which a
    // search for `maxCopies=` alone would find.
    EXPECT_EQ(file.find("\n" + setting + "="), std::string::npos) << file;
    EXPECT_EQ(reloads, 1);
    // Remark and result belong to one exchange; left in place, they would show up on the next
    // page.
    EXPECT_EQ(config->editorRemark(c.setting).str(), "");
    EXPECT_EQ(config->editorResult().str(), "");
}

// Numbers are refused for their form (`ten`) or their range (-3, 70000), and the echoed text is
// escaped as `&lt;ten&gt;`. Control characters are refused because the file holds one setting per
// line: `Lab%0AcdrecordPath=/bin/sh` would otherwise be read back as two settings. 961 characters
// is one more than the longest value accepted.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedValueTest,
    ::testing::Values(
        RefusedCase{"NotANumber", "maxCopies", "ten", "10", "invalid integer &lt;ten&gt;"},
        RefusedCase{"NegativeCopies", "maxCopies", "-3", "10", "invalid integer value"},
        RefusedCase{"PortBeyond65535", "statusPortNo", "70000", "0", "invalid integer value"},
        RefusedCase{"NotAnItemNumber", "logLevel", "ten", "1", "invalid integer &lt;ten&gt;"},
        RefusedCase{"NotABoolean", "showUsers", "maybe", "true", "invalid boolean"},
        RefusedCase{"ControlCharacter", "organization", "a%00b", "unknown", "invalid character"},
        RefusedCase{"LineFeedBeforeAnotherItem", "organization", "Lab%0AcdrecordPath=/bin/sh",
                    "unknown", "invalid character"},
        RefusedCase{"CarriageReturn", "mkisofsArgs", "-a%0Db",
                    "-disable-deep-relocation -joliet-long", "invalid character"},
        RefusedCase{"OverLong", "organization", std::string(961, 'x'), "unknown",
                    "value too long"}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoded separator is part of its key or value: it never starts another field.
TEST_F(EditorFormTest, EncodedSeparatorsStayInsideTheirField) {
    // Three ways to carry cdrecordPath in. As part of the key `x%0AcdrecordPath` it names no
    // setting, behind `%26` it is ordinary text of organization, and behind `%0d%0a` it makes the
    // value of mkisofsArgs one with control characters, which is refused.
    postForm("/config/options.html",
             "password=secret&debug=x&portNo=4712&x%0AcdrecordPath=/bin/sh&"
             "organization=a%26cdrecordPath%3D/bin/sh&mkisofsArgs=-a%0d%0acdrecordPath=/bin/sh");
    const std::string file = readText(configFile());
    EXPECT_NE(file.find("\norganization=a&cdrecordPath=/bin/sh\n"), std::string::npos) << file;
    // The search starts at a line feed, because the same word stands legitimately inside the
    // organization line.
    EXPECT_EQ(file.find("\ncdrecordPath"), std::string::npos) << file;
    EXPECT_EQ(file.find("mkisofsArgs"), std::string::npos) << file;
    EXPECT_EQ(
        config->requireItem("cdrecordPath").configuredValue().toString().str().find("/bin/sh"),
        std::string::npos);
}

// The accepted side of the limit, next to the refused value of 961 characters.
TEST_F(EditorFormTest, ValueOf960BytesIsSaved) {
    postForm("/config/options.html",
             "password=secret&debug=1&portNo=1&organization=" + std::string(960, 'x'));
    EXPECT_NE(readText(configFile()).find("\norganization=" + std::string(960, 'x') + "\n"),
              std::string::npos);
}

// The password is checked before anything else: a wrong one shows no remark of the values,
// nothing is refused or saved, and the result says why.
TEST_F(EditorFormTest, WrongPasswordLooksAtNothingElse) {
    page("config/field.html",
         "<body><!-- editorResult -->[@maxCopies@ <!-- maxCopiesError -->]"
         "<!-- passwordError --></body>");
    std::string before = readText(configFile());
    Answer answer = postForm("/config/field.html", "password=guess&maxCopies=ten&portNo=4712");
    const std::string body = answer.body();
    // `[10 ]` is the configured value, a blank and an empty remark: `ten` was not even examined,
    // or a refusal would stand before the bracket.
    EXPECT_NE(body.find("<div class=\"result\" id=\"editorResult\"><p><font color=\"#FF0000\">"
                        "Wrong password: nothing was saved.</font></p></div>\n[10 ]"
                        "<font color=\"#FF0000\">Invalid password</font>"),
              std::string::npos)
        << body;
    EXPECT_EQ(readText(configFile()), before);
    EXPECT_EQ(reloads, 0);
}

// A file that cannot be written takes the whole form back: no later save may store what
// this one could not.
TEST_F(EditorFormTest, FileThatCannotBeWrittenTakesTheFormBack) {
    std::string before = readText(configFile());
    std::string message;
    {
        // The debug value of 200 characters alone is larger than 64, so the new file cannot fit.
        // The limit sits in a block of its own so that it ends before the later form, which has to
        // save.
        FileSizeLimit full(64);
        try {
            // Called directly, with the form already decoded to one `key=value` per line, so that
            // the test sees the exception itself and not a page made from it.
            config->applyEditorForm(String("password=secret\nportNo=4712\nmaxCopies=3\ndebug=" +
                                           std::string(200, 'd')));
        } catch (const Exception& e) {
            message = e.getMessage().str();
        }
    }
    EXPECT_EQ(message, "Cannot write " + configFile());
    EXPECT_EQ(readText(configFile()), before);
    EXPECT_EQ(config->requireItem("portNo").configuredValue().toString().str(), "4711");
    EXPECT_EQ(config->requireItem("debug").configuredValue().toString().str(), "");
    // The result is taken straight from the configuration, so it still carries the i18n tag.
    EXPECT_NE(config->editorResult().str().find("Not saved:</i18n> Cannot write " + configFile()),
              std::string::npos)
        << config->editorResult().str();
    EXPECT_NE(config->firstError().str(), "Reload config pending");

    // The next form that saves writes only its own change.
    config->resetEditorValues();
    postForm("/config/options.html", "password=secret&verify=1&showUsers=on");
    std::string file = readText(configFile());
    // Had the failed form left its values behind, this rewrite would store port 4712 and the long
    // debug value.
    EXPECT_NE(file.find("portNo=4711\n"), std::string::npos) << file;
    EXPECT_EQ(file.find("debug="), std::string::npos) << file;
}

TEST_F(EditorFormTest, SupportPageClearsTheWarning) {
    config->setFirstError(50, "a warning", "");
    // The right password is enough to clear the warning. The form has no other field, and no
    // reload is asked for.
    Answer answer = postForm("/config/support.html", "password=secret");
    EXPECT_EQ(config->firstError().str(), "");
    EXPECT_EQ(reloads, 0);
    EXPECT_NE(answer.body().find("support <font color=\"#008000\">OK</font>"), std::string::npos)
        << answer.body();
}

TEST_F(EditorFormTest, UserAndGroupAreNotEditable) {
    // Password, portNo, debug and verify are enough for a rewrite, so user and group are missing
    // because they were turned away and not because nothing was written.
    postForm("/config/options.html",
             "password=secret&user=root&group=root&portNo=1&debug=x&verify=1");
    std::string file = readText(configFile());
    EXPECT_EQ(file.find("user"), std::string::npos) << file;
    EXPECT_EQ(file.find("group"), std::string::npos) << file;
    EXPECT_EQ(readText(rootFile), "# root only\n");
}

TEST_F(EditorFormTest, FailedSupportFormShowsTheSupportPage) {
    page("support.html", "<body>top support <!-- passwordError --></body>");
    // The test creates no page at this path. The words `top support` tell the page at the root
    // from config/support.html, whose text is just `support`.
    Answer failed = postForm("/config/sub/support.html", "password=wrong");
    EXPECT_NE(failed.body().find("top support <font color=\"#FF0000\">Invalid password</font>"),
              std::string::npos)
        << failed.body();
}

TEST_F(EditorFormTest, PageThatFailsAfterThePostAnswers501AndResets) {
    // The mark names a key that does not exist, so building the page fails when the form has
    // already been applied. The posted password must be cleared on this path too.
    page("config/broken.html", "<!-- SELECTnoSuchKey -->");
    Answer answer = postForm("/config/broken.html", "password=secret&portNo=4712&debug=x");
    EXPECT_EQ(answer.statusLine(), "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(config->editorText("password", nullptr).str(), "");
}

}  // namespace
