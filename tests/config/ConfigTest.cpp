/*
 * Checks Config from the item table and its defaults through parsing, reloading, listing and
 * rewriting of the configuration file, to the password file and the user lookups. Most tests write
 * a configuration into a temporary tree, load a fresh Config from it and compare active values,
 * the first error or the files left on disk. The fixture points environment variables at that tree
 * before loading, because the defaults and the file paths are derived from them. Changes made to
 * items reach the disk through updateConfigFile() and are read back with reload(). Tests that
 * depend on permissions or on system accounts skip themselves where the machine cannot show the
 * effect.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/TempTree.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison in the test and not as an exception here.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the old content. The stream is closed on return, so the text is on disk before a
// following load() or reload() reads it.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Keeps the permission bits with setuid, setgid and sticky, and masks out the file type. A failed
// stat gives 0, which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Saves environment variables and puts them back afterwards.
class EnvGuard {
  public:
    void set(const char* name, const std::string& value) {
        // Saving comes before the change, otherwise the destructor would put back the test's own
        // value.
        save(name);
        setenv(name, value.c_str(), 1);
    }
    // Saves the variable without changing it.
    void save(const char* name) {
        // The first save of a name wins. A test may set the same variable several times and still
        // get back the value from before the fixture touched it.
        if (saved_.count(name)) return;
        const char* v = getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    // A variable that did not exist is removed again instead of being set to empty text, since
    // getenv() tells the two apart.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    // An entry without a value records that the variable was unset when it was saved.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary tree with the directories of the configuration, pointed at by the
// environment variables, and a fresh Config for each test.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The BINDIR tools present, so that their defaults do not depend on the machine.
        for (const char* tool :
             {"dvd+rw-format", "dvd+rw-mediainfo", "growisofs", "madplay", "ogg123", "sox"})
            writeText(bin + "/" + tool, "");
        // The variables are saved before the tree is put into the environment; in the other order
        // the guard would record the temporary paths and restore those.
        for (const auto& entry : TempTree::kVariables) env.save(entry.first);
        env.save("VIZurarodConfig");
        tree.pointEnvironmentAt();
        env.set("BINDIR", bin);
        // Sets HOME to the value it already has, or to a slash when there is none. This records it
        // in the guard, so that a test whose configuration changes HOME does not affect later
        // tests.
        env.set("HOME", getenv("HOME") ? getenv("HOME") : "/");
    }

    // Loads with the given main file (and root file when given).
    std::unique_ptr<Config> load(const std::string& main, const char* rootFile = nullptr) {
        // The main file is rewritten on each call, but a root file written by an earlier call in
        // the same test stays in place when none is given. The Config is made after both files are
        // written and loaded once, so the caller sees the state after a start, not after a reload.
        writeText(configPath, main);
        if (rootFile) writeText(configPath + "-root", rootFile);
        auto config = std::make_unique<Config>();
        config->load("");
        return config;
    }

    // Members are initialised in the order they are declared, so the tree has to come before the
    // paths taken from it, and configDir before configPath.
    TempTree tree{"vzconfig"};
    std::string root = tree.path(), configDir = tree.sub("config"), bin = tree.sub("bin"),
                tools = tree.sub("tools"), configPath = configDir + "/config";
    // Declared last and therefore destroyed first: the environment is put back while the tree
    // object still exists.
    EnvGuard env;
};

// Gives the value in force as text, whatever the class of the item, so that one table of strings
// can check numbers, booleans and paths. An unknown key raises the exception of requireItem().
std::string activeText(const Config& c, const char* key) {
    return c.requireItem(key).activeValue().toString().str();
}

// Turns an Exception into its message so that it can be compared like any value. Other exception
// types pass through and fail the test; the fixed text at the end stands for a normal return.
std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "(no exception)";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The item table

TEST_F(ConfigTest, DeclaresEveryItemInCaseInsensitiveOrder) {
    // The order ignores case, which is why ATAPIRawDeviceSupport follows askForProjectInfo and
    // loginGraceSeconds stands between logDir and logLevel. A new item has to be entered here at
    // its place, with the total and the class counts below adjusted.
    const std::vector<std::string> expected = {"announce",
                                               "announceName",
                                               "anonymousUse",
                                               "askForProjectInfo",
                                               "ATAPIRawDeviceSupport",
                                               "audioCDSupport",
                                               "binDir",
                                               "burnProof",
                                               "cdrdao",
                                               "cdrdaoArgs",
                                               "cdrdaoInternalPath",
                                               "cdrdaoPath",
                                               "cdrdaoSimulationPath",
                                               "cdrecordArgs",
                                               "cdrecordInternalPath",
                                               "cdrecordPath",
                                               "cdrecordSimulationPath",
                                               "cdrecordWantsTAO",
                                               "checksumsFile",
                                               "copySupport",
                                               "CSSFile",
                                               "debug",
                                               "defaultFilesDir",
                                               "defaultSpeed",
                                               "defaultSpeedAudio",
                                               "defaultSpeedCD-RW",
                                               "devices",
                                               "dvd+rw-formatPath",
                                               "dvd+rw-formatSimulationPath",
                                               "dvd+rw-mediainfoPath",
                                               "dvd+rw-mediainfoSimulationPath",
                                               "DVDSupport",
                                               "ejectOnDone",
                                               "ejectOnReservation",
                                               "exportArchive",
                                               "exportDir",
                                               "exportOnly",
                                               "failoverRetries",
                                               "feature.calculateMD5",
                                               "gracetime",
                                               "growisofsPath",
                                               "growisofsSimulationPath",
                                               "historyLength",
                                               "httpDir",
                                               "httpHeaderSeconds",
                                               "imageOnTheFly",
                                               "importImageSupport",
                                               "internalCertificateFile",
                                               "listenBacklog",
                                               "logDir",
                                               "loginGraceSeconds",
                                               "logLevel",
                                               "logoURL",
                                               "managedAccounts",
                                               "maxConnectionsPerAddress",
                                               "maxConnectionThreads",
                                               "maxIdleSeconds",
                                               "maxLineStrFiles",
                                               "maxMBytesInSpoolDir",
                                               "maxMBytesPerSession",
                                               "maxOpenConnections",
                                               "maxOpenSessions",
                                               "metrics",
                                               "mkisofsArgs",
                                               "mkisofsInternalPath",
                                               "mkisofsPath",
                                               "MP3decoding",
                                               "mpg123Args",
                                               "mpg123Path",
                                               "ogg123Path",
                                               "oggDecoding",
                                               "overburnSupport",
                                               "overburnSupportArgs",
                                               "PAM",
                                               "pamSystemAccounts",
                                               "password",
                                               "portNo",
                                               "projectsDir",
                                               "quillStudioDir",
                                               "readcdInternalPath",
                                               "readcdPath",
                                               "readcdSimulationPath",
                                               "reservedMBytes",
                                               "rootGatePath",
                                               "saveImageAs",
                                               "showUsers",
                                               "simulation",
                                               "simulationDir",
                                               "soxPath",
                                               "spoolDir",
                                               "SSL",
                                               "supportForm",
                                               "transferLimitMB",
                                               "tryPatchedCdrecord",
                                               "useBurnFree",
                                               "useUTF8",
                                               "verify",
                                               "verifyPath",
                                               "verifySimulationPath",
                                               "waitForCD",
                                               "writeProtection"};
    auto config = load("");
    // Has to stop the test on failure: the loop uses the item index on the expected list, and a
    // larger table would read past its end.
    ASSERT_EQ(config->itemCount(), 101);
    std::map<std::string, int> classes;
    for (int i = 0; i < config->itemCount(); i++) {
        const ConfigItem& item = config->item(i);
        EXPECT_EQ(item.name().str(), expected[static_cast<size_t>(i)]);
        if (i > 0) {
            // Strictly smaller also rules out two names that differ in case alone, which a lookup
            // could not tell apart.
            EXPECT_LT(strcasecmp(config->item(i - 1).name().cstr(), item.name().cstr()), 0);
        }
        classes[item.className()]++;
        EXPECT_EQ(config->findItem(item.name().cstr()), i);
    }
    // The three counts add up to the table size, 46 + 31 + 24 = 101, so an item of some other
    // class would be noticed.
    EXPECT_EQ(classes["String"], 46);
    EXPECT_EQ(classes["Boolean"], 31);
    EXPECT_EQ(classes["Integer"], 24);
}

TEST_F(ConfigTest, DefaultsFollowTheEnvironment) {
    auto c = load("");
    // The expected paths come from the directories of the temporary tree. For mpg123Path the
    // default is madplay in BINDIR, found because SetUp created an empty file of that name;
    // existence is enough, the file need not be executable.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"binDir", bin},
        {"exportDir", root + "/export"},
        {"httpDir", root + "/http"},
        {"logDir", root + "/log"},
        {"projectsDir", root + "/projects"},
        {"spoolDir", root + "/spool"},
        {"defaultFilesDir", configDir + "/default_files"},
        {"internalCertificateFile", configDir + "/VIZurarod.pem"},
        // Tools directory paths are taken whether or not the file exists.
        {"cdrecordInternalPath", tools + "/cdrecord"},
        {"mkisofsInternalPath", tools + "/mkisofs"},
        {"growisofsPath", bin + "/growisofs"},
        {"mpg123Path", bin + "/madplay"},
        {"portNo", "12411"},
        {"maxOpenSessions", "3"},
        {"metrics", "true"},
        {"maxConnectionThreads", "256"},
        {"httpHeaderSeconds", "10"},
        {"listenBacklog", "5"},
        {"maxIdleSeconds", "1800"},
        {"loginGraceSeconds", "60"},
        {"maxConnectionsPerAddress", "0"},
        {"maxLineStrFiles", "1000"},
        {"verify", "2"},
        {"feature.calculateMD5", "2"},
        {"failoverRetries", "1"},
        {"devices", "auto"},
        {"logoURL", "http://@SERVER@:@PORT@/penguin.png"},
        {"mpg123Args", "-q -b 16 -R 44100 -S -o raw:- -"},
        {"cdrdaoArgs", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc"},
        {"imageOnTheFly", "true"},
        {"simulation", "false"},
        // The dummies of simulation mode get it from here (see simulation/README.md).
        {"simulationDir", root + "/sim"},
    };
    for (const auto& [key, value] : cases) EXPECT_EQ(activeText(*c, key), value) << key;

    // The expected value is worked out from the running kernel, as the default depends on it.
    // Searching backwards from position 0 is a test for the prefix.
    bool atapi = readText("/proc/version").rfind("Linux version 2.6.", 0) == 0;
    EXPECT_EQ(c->getActiveBoolean("ATAPIRawDeviceSupport"), atapi);
    // These limits are read as plain members of Config, not through a getter, so the members have
    // to follow the item defaults.
    EXPECT_EQ(c->maxMBytesInSpoolDir, 4000);
    EXPECT_EQ(c->reservedMBytes, 100);
}

TEST_F(ConfigTest, DefaultToolPathSearchesBinDirThenUsrBinThenUsrLocalBin) {
    // The three directories stand in for BINDIR, /usr/bin and /usr/local/bin, so the search can be
    // tested without touching the system ones.
    std::string a = root + "/a", b = root + "/b", l = root + "/l";
    for (const auto& d : {a, b, l}) fs::create_directories(d);
    writeText(a + "/one", "");
    writeText(b + "/one", "");
    writeText(b + "/two", "");
    writeText(l + "/two", "");
    writeText(l + "/three", "");
    auto path = [&](const char* name) {
        return Config::defaultToolPath(name, a.c_str(), b.c_str(), l.c_str()).str();
    };
    // The tool is in the first and the second directory; the first has to win.
    EXPECT_EQ(path("one"), a + "/one");
    EXPECT_EQ(path("two"), b + "/two");
    EXPECT_EQ(path("three"), l + "/three");
    // A tool found nowhere still gets a path, in the first directory. The caller receives a usable
    // name for an error message, but cannot conclude from it that the file exists.
    EXPECT_EQ(path("four"), a + "/four");
}

TEST_F(ConfigTest, MissingToolInBinDirFallsBackToTheSystemCopy) {
    // Undoes what SetUp did for this one tool. Where the machine has no copy in /usr/bin, the
    // first check is left out.
    fs::remove(bin + "/sox");
    auto c = load("");
    if (fs::exists("/usr/bin/sox")) {
        EXPECT_EQ(activeText(*c, "soxPath"), "/usr/bin/sox");
    }
    // No file of this name was put into BINDIR, yet the default points there.
    EXPECT_EQ(activeText(*c, "cdrecordSimulationPath"), bin + "/cdrecord-dummy");
}

TEST_F(ConfigTest, LookupIsCaseInsensitiveAndAddKeepsTheOrder) {
    auto c = load("");
    EXPECT_EQ(c->findItem("PORTNO"), c->findItem("portNo"));
    EXPECT_EQ(c->findItem("noSuchKey"), -1);
    EXPECT_EQ(messageOf([&] { c->requireItem("noSuchKey"); }), "noSuchKey does not exist");
    // The new name differs from the existing item in case alone and is still refused; the message
    // shows the spelling that was passed in.
    EXPECT_EQ(messageOf([&] {
                  c->addItem(std::make_unique<ConfigItem>("PortNo", std::make_unique<Integer>(1)));
              }),
              "PortNo already exists");

    // addItem() returns the index of the new item. The dot sorts before the letter s, so
    // device.0.CD lands directly before devices, and the later items move up by one. An index kept
    // from before an insertion may therefore name another item afterwards.
    int at = c->addItem(std::make_unique<ConfigItem>("device.0.CD", std::make_unique<Integer>(0)));
    EXPECT_EQ(c->item(at - 1).name().str(), "defaultSpeedCD-RW");
    EXPECT_EQ(c->item(at + 1).name().str(), "devices");
    EXPECT_EQ(c->findItem("device.0.cd"), at);
}

TEST_F(ConfigTest, TheTableHoldsAtMostMaxItems) {
    auto c = load("");
    int n = c->itemCount();
    // Fills the table from its declared size up to the limit. The running number keeps the names
    // distinct, since a duplicate would be refused before the limit is reached.
    for (int i = 0; n < Config::kMaxItems; i++, n++)
        c->addItem(std::make_unique<ConfigItem>(String(("device.9." + std::to_string(i)).c_str()),
                                                std::make_unique<Integer>(0)));
    EXPECT_EQ(c->itemCount(), Config::kMaxItems);
    // The message has to name both the refused item and the limit, so that the reader of the log
    // knows which line was too much.
    std::string message = messageOf([&] {
        c->addItem(std::make_unique<ConfigItem>("device.last", std::make_unique<Integer>(0)));
    });
    EXPECT_NE(message.find("device.last"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(Config::kMaxItems)), std::string::npos) << message;
    // A refused item leaves the table as it was.
    EXPECT_EQ(c->itemCount(), Config::kMaxItems);
}

TEST_F(ConfigTest, GettersRejectWrongClassesAndUnknownKeys) {
    auto c = load("");
    // Each getter serves one item class: asking for a Boolean as a number is an error, not a
    // conversion. An unknown key has its own message, which shows that existence is checked before
    // the class. The last case shows that getToolPath() builds the key by appending Path to the
    // tool name.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[&] { c->getActiveInt("useUTF8"); }, "invalid item in getActiveInt"},
        {[&] { c->getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[&] { c->getActiveBoolean("debug"); }, "invalid item in getActiveBoolean"},
        {[&] { c->getEditorBoolean("portNo"); }, "invalid item in getEditorBoolean"},
        {[&] { c->getEditorInt("SSL"); }, "invalid item in getEditorInt"},
        {[&] { c->getActiveValue("nope"); }, "nope does not exist"},
        {[&] { c->getActiveBoolean("nope"); }, "nope does not exist"},
        {[&] { c->getToolPath("nope"); }, "nopePath does not exist"},
    };
    for (const auto& [fn, message] : cases) EXPECT_EQ(messageOf(fn), message);
    EXPECT_EQ(c->getActiveInt("portNo"), 12411);
    EXPECT_TRUE(c->getEditorBoolean("SSL"));
}

TEST_F(ConfigTest, ToolPathFollowsSimulationMode) {
    // Tools that have an internal path item use it in normal operation; growisofs and verify have
    // none and use their ordinary path item.
    const std::vector<std::pair<const char*, const char*>> real = {
        {"mkisofs", "mkisofsInternalPath"},   {"readcd", "readcdInternalPath"},
        {"cdrecord", "cdrecordInternalPath"}, {"cdrdao", "cdrdaoInternalPath"},
        {"growisofs", "growisofsPath"},       {"verify", "verifyPath"}};
    // In simulation mkisofs keeps its real path, while the tools that talk to a drive are replaced
    // by their simulation paths.
    const std::vector<std::pair<const char*, const char*>> simulated = {
        {"mkisofs", "mkisofsInternalPath"},
        {"readcd", "readcdSimulationPath"},
        {"cdrecord", "cdrecordSimulationPath"},
        {"growisofs", "growisofsSimulationPath"},
        {"verify", "verifySimulationPath"},
        {"dvd+rw-mediainfo", "dvd+rw-mediainfoSimulationPath"}};
    auto c = load("");
    for (const auto& [tool, key] : real)
        EXPECT_EQ(c->getToolPath(tool).str(), activeText(*c, key)) << tool;
    c = load("simulation = on\n");
    for (const auto& [tool, key] : simulated)
        EXPECT_EQ(c->getToolPath(tool).str(), activeText(*c, key)) << tool;
}

// ---------------------------------------------------------------------------------------
// File syntax

struct LineCase {
    // The whole text of the main file for this case, which may hold several lines.
    const char* text;
    const char* error;  // after "Error in <file>", "" for none
    // Checks the values after loading; null when the error text alone matters.
    std::function<void(const Config&)> check;
};

TEST_F(ConfigTest, LinesAreSplitAndParsedByTheItemClass) {
    // A key ends at a blank or an equals sign, and further separators before the value are
    // skipped, so "SSL == off" works. Blanks inside a value stay, those at its end go. Errors
    // quote the line rebuilt as key=value. A comment needs its # in the first column: an indented
    // one is read as a key named #. After an error the earlier value or the default stays in
    // force.
    const std::vector<LineCase> cases = {
        {"useUTF8 = TRUE\n", "",
         [](const Config& c) { EXPECT_TRUE(c.getActiveBoolean("useUTF8")); }},
        {"useUTF8 on\n", "", [](const Config& c) { EXPECT_TRUE(c.getActiveBoolean("useUTF8")); }},
        {"useUTF8=1\n", "", [](const Config& c) { EXPECT_TRUE(c.getActiveBoolean("useUTF8")); }},
        {"SSL == off\n", "", [](const Config& c) { EXPECT_FALSE(c.getActiveBoolean("SSL")); }},
        {"useUTF8 = yes\n", ": line 1: \"useUTF8=yes\": invalid boolean",
         [](const Config& c) { EXPECT_FALSE(c.getActiveBoolean("useUTF8")); }},
        {"portNo = 12412 \n", "",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 12412); }},
        {"portNo = 12 411\n", ": line 1: \"portNo=12 411\": invalid integer <12 411>",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 12411); }},
        {"MaxOpenSessions = 4\n", "",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 4); }},
        {"maxOpenSessions = 5\nmaxopensessions = auto\n",
         ": line 2: \"maxopensessions=auto\": maxopensessions already set in line 1",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 5); }},
        {"logLevel=4\nmaxOpenSessions = auto\n", "",
         [](const Config& c) {
             // The word auto keeps the default but still records the line of the file, so the key
             // counts as set. That is why a second line for the same key is refused above even
             // though it says auto.
             EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3);
             EXPECT_EQ(c.requireItem("maxOpenSessions").line, 2);
         }},
        {"maxSpeed = 2\nMAXVERIFYSPEED 4\n", "", [](const Config& c) { EXPECT_EQ(c.maxSpeed, 8); }},
        {"  # indented\n", ": line 1: \"#=indented\": unknown symbol", nullptr},
        {"# comment\n\n \t \nportNo 1\n#portNo 2\n", "",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 1); }},
        {"portNo=1\nportNo=2\n", ": line 2: \"portNo=2\": portNo already set in line 1",
         [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 1); }},
        {"bogus = 1\n", ": line 1: \"bogus=1\": unknown symbol", nullptr},
        {"burnProof = on\nexportArchive off\n", "", nullptr},
        {"mkisofsArgs =  -a   -b \t\n", "",
         [](const Config& c) { EXPECT_EQ(activeText(c, "mkisofsArgs"), "-a   -b"); }},
        {"cdrecordArgs\n", "",
         [](const Config& c) { EXPECT_EQ(activeText(c, "cdrecordArgs"), ""); }},
        {"imageFile=/x\n", ": line 1: \"imageFile=/x\": now internal, remove line", nullptr},
        {"maxStoreMBs=5\n",
         ": line 1: \"maxStoreMBs=5\": : use maxMBytesInSpoolDir (see VIZurarod/config.eg)",
         nullptr},
        {"\n\nmaxCopies=ten\n", ": line 3: \"maxCopies=ten\": invalid integer value",
         [](const Config& c) { EXPECT_EQ(c.maxCopies, 10); }},
        {"MAXCOPIES = 5\n", "", [](const Config& c) { EXPECT_EQ(c.maxCopies, 5); }},
        {"statusPortNo 8080\n", "", [](const Config& c) { EXPECT_EQ(c.statusPortNo, 8080); }},
        {"statusPortNo 70000\n", ": line 1: \"statusPortNo=70000\": invalid integer value",
         [](const Config& c) { EXPECT_EQ(c.statusPortNo, 0); }},
        {"logVerbose=on\n", "", [](const Config& c) { EXPECT_EQ(c.logLevel, 4); }},
        {"logLevel=5\nlogRequests=on\n", "", [](const Config& c) { EXPECT_EQ(c.logLevel, 5); }},
        {"CDwriters = 0,0,0\nCDROM /dev/sr0\ncdrecordDevArg x\n", "", nullptr},
        {"eMailOnError = root@example.org\norganization = ACME Corp\nlaser off\n"
         "removeSessions on\nsetuid 0\n",
         "",
         [](const Config& c) {
             // The next five settings are plain members of Config and not entries of the item
             // table, yet they are read by the same line syntax.
             EXPECT_EQ(c.eMailOnError.str(), "root@example.org");
             EXPECT_EQ(c.organization.str(), "ACME Corp");
             EXPECT_FALSE(c.laser);
             EXPECT_TRUE(c.removeSessions);
             EXPECT_FALSE(c.setuid);
         }},
        {"debug = POST,HTTP\nsupportForm off\nimageOnTheFly off\nmaxMBytesPerSession 9\n", "",
         [](const Config& c) {
             // These members mirror items of the table, so they have to be updated when the file
             // is read, not just when the defaults are set.
             EXPECT_EQ(c.debug.str(), "POST,HTTP");
             EXPECT_FALSE(c.supportForm);
             EXPECT_FALSE(c.imageOnTheFly);
             EXPECT_EQ(c.maxMBytesPerSession, 9);
         }},
    };
    for (const LineCase& test : cases) {
        // Adds the configuration text to each failure message, as the loop runs all cases from the
        // same source lines.
        SCOPED_TRACE(test.text);
        auto c = load(test.text);
        if (*test.error) {
            // The cases hold just the part after the file name, because the path of the temporary
            // tree differs between runs.
            EXPECT_EQ(c->firstError().str(), "Error in "s + configPath + test.error);
            EXPECT_EQ(c->firstErrorLevel(), 100);
        } else {
            EXPECT_EQ(c->firstError().str(), "");
            EXPECT_EQ(c->firstErrorLevel(), 0);
        }
        if (test.check) test.check(*c);
    }
}

TEST_F(ConfigTest, LongLinesAreReadInPiecesOf1023Bytes) {
    auto c = load("organization=" + std::string(1100, 'x') + "\nportNo=5\n");
    EXPECT_EQ(c->organization.length(), 1023 - 13);
    EXPECT_EQ(c->firstError().str(), "Error in "s + configPath + ": line 2: \"" +
                                         std::string(1100 + 13 - 1023, 'x') +
                                         "=\": unknown symbol");
    EXPECT_EQ(c->getActiveInt("portNo"), 5);
}

TEST_F(ConfigTest, HomeDirSetsTheEnvironment) {
    // Loading changes the environment of the whole process here; the guard of the fixture restores
    // HOME after the test.
    auto c = load("homeDir = /srv/burner\n");
    EXPECT_STREQ(getenv("HOME"), "/srv/burner");
}

TEST_F(ConfigTest, DeviceLinesDeclareIntegerItems) {
    // Device keys are not in the table beforehand; a valid line adds an item. The fourth line has
    // a bad number and has to leave no item behind.
    auto c = load("device.0.no = 3\ndevice.0.CD-R = 16\ndevice.1.no=5\ndevice.2.no = x\n");
    EXPECT_EQ(c->firstError().str(),
              "Error in "s + configPath + ": line 4: \"device.2.no=x\": invalid integer <x>");
    EXPECT_EQ(c->findItem("device.2.no"), -1);
    const ConfigItem& no = c->requireItem("device.0.no");
    EXPECT_STREQ(no.className(), "Integer");
    // The default of a writer number is 99 and that of a speed is 0, so the default depends on the
    // last part of the key.
    EXPECT_EQ(no.defaultValue().toString().str(), "99");
    // Stays at -1 although the value came from the file, so this field does not tell whether a
    // device item was configured.
    EXPECT_EQ(no.line, -1);
    EXPECT_EQ(c->getActiveInt("device.0.no"), 3);
    EXPECT_EQ(c->requireItem("device.0.CD-R").defaultValue().toString().str(), "0");
    EXPECT_EQ(c->getActiveInt("device.0.CD-R"), 16);
    // The highest of the numbers given, 3 and 5; the failed line does not count.
    EXPECT_EQ(c->highestWriterNo, 5);
    // The 101 declared items plus the three device lines that were valid.
    EXPECT_EQ(c->itemCount(), 104);
}

TEST_F(ConfigTest, WriterNumbersFromTheFileCountAfterAReload) {
    // The part between the dots need not be a number: the writer number comes from the value of
    // the line.
    auto c = load("device.X-1.no = 4\n");
    EXPECT_EQ(c->highestWriterNo, 4);
    c->reload();  // the item exists now; its line still raises the highest number
    EXPECT_EQ(c->highestWriterNo, 4);
}

TEST_F(ConfigTest, ValuesStayReadableWhileAReloadReplacesThem) {
    auto c = load("spoolDir = /a\n");
    std::atomic<bool> done{false};
    // Reads without any lock of its own while the main thread reloads, so Config itself has to
    // keep readers and the reload apart. A failed assertion in the lambda ends this thread alone;
    // the main thread still finishes its loop and joins.
    std::thread reader([&] {
        while (!done) {
            std::string v = c->getActiveValue("spoolDir").str();
            // Both texts are valid at any moment, but nothing else is: the default or an empty
            // value would mean that the reader saw a reload half done.
            ASSERT_TRUE(v == "/a" || v == "/b") << v;
            (void)c->mimeTypesText();
        }
    });
    // Even rounds write /b and odd ones /a, so each reload really changes the values. The files
    // are complete before reload() starts, because the same thread writes them.
    for (int i = 0; i < 50; i++) {
        writeText(configPath, i % 2 ? "spoolDir = /a\n" : "spoolDir = /b\n");
        writeText(configDir + "/mime.types", i % 2 ? "text/a a\n" : "text/b b\n");
        c->reload();
    }
    // Has to come before join(), as the reader loops until it sees the flag.
    done = true;
    reader.join();
}

// ---------------------------------------------------------------------------------------
// Root file and first error

TEST_F(ConfigTest, UserAndGroupTakeEffectOnlyInTheRootFile) {
    struct passwd* pw = getpwnam("daemon");
    struct group* gr = getgrnam("daemon");
    if (!pw || !gr) GTEST_SKIP() << "no user and group daemon on this machine";
    // The numbers are copied at once because getpwnam() and getgrnam() return storage that later
    // lookups, such as those made while loading, may overwrite.
    uid_t daemonUid = pw->pw_uid;
    gid_t daemonGid = gr->gr_gid;

    // In the main file the two keys are accepted without an error but have no effect.
    auto c = load("user = daemon\ngroup = daemon\n");
    EXPECT_NE(c->user.str(), "daemon");
    EXPECT_NE(c->group.str(), "daemon");
    EXPECT_EQ(c->firstErrorLevel(), 0);

    // The comment keeps the main file from being empty. An empty one would be replaced by the
    // default text, which sets spoolDir itself, and the line in the root file would then be
    // refused as a second setting.
    c = load("#\n", "user = daemon\ngroup = daemon\nspoolDir = /srv/spool\n");
    EXPECT_EQ(c->user.str(), "daemon");
    EXPECT_EQ(c->uid, daemonUid);
    EXPECT_EQ(c->group.str(), "daemon");
    EXPECT_EQ(c->gid, daemonGid);
    EXPECT_EQ(activeText(*c, "spoolDir"), "/srv/spool");
    EXPECT_EQ(c->firstErrorLevel(), 0);

    // The key is matched without regard to case, and the message names the root file and counts
    // its lines from 1 again.
    c = load("#\n", "USER nosuchuser4711\n");
    EXPECT_EQ(c->firstError().str(), "Error in "s + configPath +
                                         "-root: line 1: \"USER=nosuchuser4711\": Unknown user: "
                                         "nosuchuser4711");
}

TEST_F(ConfigTest, UnknownServiceUserFallsBackToRoot) {
    // The fallback can be seen only where the account is missing. Then the id becomes 0 and the
    // name is looked up from that id, so that the two still belong together.
    if (getpwnam("xelserve")) GTEST_SKIP() << "the service user exists on this machine";
    auto c = load("");
    EXPECT_EQ(c->uid, 0u);
    EXPECT_EQ(c->user.str(), Config::lookupUserName(0).str());
    EXPECT_FALSE(c->user.isEmpty());
}

// The first error and the editor after a whole reload, whose checks need a simulated
// writer, are tested in tests/config/devices/ReloadTest.cpp.

TEST_F(ConfigTest, KeySetInBothFilesFailsInTheRootFile) {
    auto c = load("\nportNo = 1\n", "portNo = 2\n");
    EXPECT_EQ(
        c->firstError().str(),
        "Error in "s + configPath + "-root: line 1: \"portNo=2\": portNo already set in line 2");
    EXPECT_EQ(c->getActiveInt("portNo"), 1);
}

TEST_F(ConfigTest, ConfigFileFromEnvironmentAndArgument) {
    fs::create_directories(root + "/other");
    // The slash at the end is dropped before the path is split. The directory of the file then
    // also decides where the accounts and password files are looked for.
    env.set("VIZurarodConfig", root + "/other/my.conf/");
    // The helper of the fixture is not used, because it writes the file in the usual place; here
    // loading has to create the missing file itself.
    Config c;
    c.load("");
    EXPECT_EQ(c.configFile.str(), root + "/other/my.conf");
    EXPECT_EQ(c.configDir.str(), root + "/other");
    EXPECT_EQ(c.accountsFile.str(), root + "/other/accounts");
    EXPECT_EQ(c.passwordFile().str(), root + "/other/password");
    EXPECT_TRUE(fs::exists(root + "/other/my.conf"));

    writeText(root + "/given", "portNo 3\n");
    Config d;
    // An explicit path replaces the file alone. The directory still comes from the environment, so
    // the other files are not searched beside the given one.
    d.load((root + "/given").c_str());
    EXPECT_EQ(d.configFile.str(), root + "/given");
    EXPECT_EQ(d.configDir.str(), root + "/other");
    EXPECT_EQ(d.getActiveInt("portNo"), 3);
}

TEST_F(ConfigTest, LoadReportsWhatItCannotDo) {
    env.set("CONFIGDIR", root + "/missing");
    // The password problem is printed on standard output and not kept as an error, so the output
    // has to be captured around load().
    testing::internal::CaptureStdout();
    Config c;
    c.load("");
    std::string out = testing::internal::GetCapturedStdout();
    // Two things fail here, but just the config file is reported through firstError(); the missing
    // directory does not make load() throw.
    EXPECT_EQ(c.firstError().str(), "Cannot open the config file "s + root + "/missing/config");
    EXPECT_EQ(c.firstErrorLevel(), 100);
    EXPECT_EQ(out, "Config::load(): Cannot write password to "s + root + "/missing/password\n");
    // The defaults stay in force.
    EXPECT_EQ(c.getActiveInt("portNo"), 12411);
}

// ---------------------------------------------------------------------------------------
// Default files and listing

TEST_F(ConfigTest, MissingFilesAreCreatedWithTheDefaultTexts) {
    // Nothing has been written to the configuration directory, so load() has to create the files
    // and then read its own text without an error.
    Config c;
    c.load("");
    EXPECT_EQ(c.firstErrorLevel(), 0) << c.firstError().str();
    // The whole text is compared, so a changed default or a new listed item has to be entered
    // here. User and group are taken from the loaded object because they depend on the accounts of
    // the machine; the paths come from the temporary tree.
    const std::string expected =
        "# Configuration of VIZurarod\n# See config.html for details\n\n"
        "\n# 1. Features\n\n"
        "audioCDSupport=on\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\nlaser=on\n"
        "MP3decoding=off\nsimulation=off\nuseUTF8=off\nverify=2\n"
        "\n# 2. Server\n\n"
        "group=" +
        c.group.str() + "\nuser=" + c.user.str() +
        "\nportNo=12411\nstatusPortNo=0\n"
        "maxOpenConnections=10\n"
        "\n# 3. Directories\n\n"
        "exportDir=" +
        root + "/export\nlogDir=" + root + "/log\nprojectsDir=" + root +
        "/projects\nspoolDir=" + root +
        "/spool\n"
        "\n# 4. Cache\n\n"
        "maxMBytesInSpoolDir=4000\nmaxMBytesPerSession=800\nmaxOpenSessions=3\nreservedMBytes=100\n"
        "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
        "defaultSpeed=0\nmaxSpeed=8\nuseBurnFree=on\n"
        "\n# 6. Programs\n\n"
        "cdrdaoPath=" +
        tools + "/cdrdao\ncdrecordPath=" + tools +
        "/cdrecord\n"
        "dvd+rw-formatPath=" +
        bin + "/dvd+rw-format\ndvd+rw-mediainfoPath=" + bin +
        "/dvd+rw-mediainfo\ngrowisofsPath=" + bin + "/growisofs\nmkisofsPath=" + tools +
        "/mkisofs\nmpg123Path=" + bin + "/madplay\nogg123Path=" + bin +
        "/ogg123\nreadcdPath=" + tools + "/readcd\nsoxPath=" + bin +
        "/sox\n"
        "\n# 7. Options\n\n"
        "anonymousUse=on\ncdrecordArgs=\ndebug=\ndefaultFilesDir=" +
        configDir +
        "/default_files\n"
        "ejectOnDone=on\nejectOnReservation=on\n#eMailOnError=admin@example.com\nlogLevel=1\n"
        "logoURL=http://@SERVER@:@PORT@/penguin.png\nmaxCopies=10\n"
        "mkisofsArgs=-disable-deep-relocation -joliet-long\norganization=unknown\n"
        "removeSessions=off\nshowUsers=on\nwaitForCD=10\n";
    EXPECT_EQ(readText(configPath), expected);
    EXPECT_EQ(readText(configDir + "/greeting"),
              "Welcome to VIZurarod.\n\nThis is the contents of greeting.\n")
        << "the configuration directory stays unnamed to clients";
    // The words between @ signs have to reach the file unreplaced. Unlike the greeting, this file
    // does name its own path, in a comment for whoever edits it.
    EXPECT_EQ(readText(configDir + "/insertCD.html"),
              "<!-- To change this default message edit the file "s + configDir +
                  "/insertCD.html on the server. -->\n"
                  "The CD-writer No. @NO@ (@NAME@) was reserved for @MINUTES@ minutes.\n"
                  "Please insert a CD-R(W) and wait until it is ejected!\n");
}

TEST_F(ConfigTest, EmptyFilesAreReplacedAndOthersKept) {
    // An existing file of length zero is treated like a missing one, whereas a file with any text
    // of the administrator is left alone.
    writeText(configDir + "/greeting", "");
    writeText(configDir + "/insertCD.html", "Insert a disc.\n");
    auto c = load("");
    EXPECT_NE(readText(configPath).find("# 1. Features"), std::string::npos);
    EXPECT_EQ(readText(configDir + "/greeting").rfind("Welcome to VIZurarod.\n", 0), 0u);
    EXPECT_EQ(readText(configDir + "/insertCD.html"), "Insert a disc.\n");
    // A reload runs over the same files and must not bring the default text back.
    c->reload();
    EXPECT_EQ(readText(configDir + "/insertCD.html"), "Insert a disc.\n");
}

TEST_F(ConfigTest, ListingFollowsTheConfiguration) {
    auto c = load(
        "simulation = on\nDVDSupport = off\nmkisofsArgs = -a <b>\n"
        "eMailOnError = ops@example.org\n");
    std::string page = c->configPage().str();
    EXPECT_EQ(page.rfind("<html>\n<head><title>Configuration of VIZurarod</title></head><body>\n\n"
                         "<h1># Configuration of VIZurarod</h1>\n\n<h2># 1. Features</h2>\n"
                         "audioCDSupport = on<br>\n",
                         0),
              0u);
    EXPECT_NE(page.find("simulation = on<br>\n"), std::string::npos);
    // The page shows under the ordinary key the program that is really run, here the dummy.
    EXPECT_NE(page.find("cdrecordPath = " + activeText(*c, "cdrecordSimulationPath") + "<br>\n"),
              std::string::npos);
    // Values are escaped for HTML, so angle brackets in an option do not become a tag.
    EXPECT_NE(page.find("mkisofsArgs = -a &lt;b&gt;<br>\n"), std::string::npos);
    EXPECT_NE(page.find("eMailOnError = ops@example.org<br>\n"), std::string::npos);
    // With DVD support off the DVD programs are left out of the page.
    EXPECT_EQ(page.find("growisofsPath"), std::string::npos);
    // The service user is left out as well, although the default file lists it.
    EXPECT_EQ(page.find("user = "), std::string::npos);
    // The closing tags with their line feeds are 16 characters long, so this compares exactly the
    // end of the page.
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
}

// ---------------------------------------------------------------------------------------
// Rewriting the file

TEST_F(ConfigTest, UpdateKeepsCommentsAndReplacesLines) {
    // Mixes the kinds of line that the rewrite has to tell apart: free comments, commented-out
    // settings, device lines, an unknown key, and a last line without a line feed.
    const std::string original =
        "# my settings\n"
        "  portNo = 12411\n"
        "device.0.no=1\n"
        "device.0.CD-R=16\n"
        "unknownKey = 5\n"
        "#defaultSpeedAudio=0\n"
        "#waitForCD=10\n"
        "\n"
        "gracetime=9\n"
        "useUTF8=off";
    auto c = load(original);
    // Changes the configured value of an item; the file follows with updateConfigFile().
    auto set = [&](const char* key, const char* value) {
        c->requireItem(key).setConfiguredFromText(value);
    };
    set("portNo", "12500");
    set("waitForCD", "20");
    set("device.0.CD-R", "0");
    set("defaultSpeed", "4");
    set("showUsers", "off");
    set("gracetime", "30");
    set("cdrecordWantsTAO", "on");
    set("password", "secret");
    c->updateConfigFile();
    // Changed keys are rewritten in place, losing their indentation, and a commented-out setting
    // becomes active when its value changed. Device lines are taken out and written again at the
    // end, where device.0.CD-R is missing because 0 is its default. New keys follow in table
    // order. The gracetime line stays at 9, and cdrecordWantsTAO and password are not added, so
    // the update does not write these three.
    EXPECT_EQ(readText(configPath),
              "# my settings\n"
              "portNo=12500\n"
              "unknownKey = 5\n"
              "#defaultSpeedAudio=0\n"
              "waitForCD=20\n"
              "\n"
              "gracetime=9\n"
              "useUTF8=off\n"
              "defaultSpeed=4\n"
              "device.0.no=1\n"
              "showUsers=off\n");

    // The extra unknown key is an error for the parser, but the lines written by the update still
    // have to be read.
    writeText(configPath, readText(configPath) + "unknownKey2 = 1\n");
    c->reload();
    EXPECT_EQ(c->getActiveInt("portNo"), 12500);
    EXPECT_EQ(c->getActiveInt("waitForCD"), 20);
    EXPECT_FALSE(c->getActiveBoolean("showUsers"));
}

TEST_F(ConfigTest, UpdateOfMissingFileFails) {
    auto c = load("");
    // The rewrite works from the existing text, so a missing file is an error and is not created
    // anew.
    fs::remove(configPath);
    EXPECT_EQ(messageOf([&] { c->updateConfigFile(); }), "Cannot open "s + configPath);
}

namespace {

// Gives the bare names as a set, because the order in which a directory is read is not fixed.
// Comparing two such sets shows whether a temporary file was left behind.
std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// A failed call is reported with the path and gives a zeroed structure, so the test goes on to its
// other checks.
struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

}  // namespace

// The rewrite replaces the file whole: a new file with the old one's mode and owner, nothing
// left beside it; a link to the file stays a link.
TEST_F(ConfigTest, UpdateReplacesTheFileWithItsModeAndOwner) {
    auto c = load("# mine\nportNo = 12411\n");
    ASSERT_EQ(chmod(configPath.c_str(), 0640), 0);
    // Root may give the file to someone else; the rewrite must keep that owner.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(configPath.c_str(), 65534, 65534), 0);
    }
    // Taken after the mode and owner were changed, since these are the values the new file has to
    // show.
    const struct stat before = statOf(configPath);
    const std::set<std::string> names = namesIn(configDir);

    c->requireItem("portNo").setConfiguredFromText("12500");
    c->updateConfigFile();
    EXPECT_EQ(readText(configPath), "# mine\nportNo=12500\n");
    const struct stat after = statOf(configPath);
    // A different inode proves that a new file took the old one's place instead of the old one
    // being overwritten.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(namesIn(configDir), names);

    const std::string real = configDir + "/config.real";
    fs::rename(configPath, real);
    // The link target is relative to the directory of the link. The update has to follow it and
    // replace the real file; replacing the path it was given would turn the link into a plain
    // file.
    fs::create_symlink("config.real", configPath);
    c->requireItem("portNo").setConfiguredFromText("12600");
    c->updateConfigFile();
    EXPECT_TRUE(fs::is_symlink(configPath));
    EXPECT_EQ(readText(real), "# mine\nportNo=12600\n");
}

namespace {

struct ObstacleCase {
    const char* name;
    bool fullDisk;         // the new text is longer than the file size limit, the old one shorter
    bool closedDirectory;  // no new file can be made beside the old one
    // The file itself refuses writing while its directory may still accept new files.
    bool readOnlyFile;
};

// GoogleTest finds this function through the namespace of the type and prints the case name
// instead of the raw bytes of the structure.
void PrintTo(const ObstacleCase& c, std::ostream* os) {
    *os << c.name;
}

// Joins the fixture with a parameter, so that each obstacle runs as its own test with a tree of
// its own.
class ConfigRewriteObstacleTest : public ConfigTest,
                                  public ::testing::WithParamInterface<ObstacleCase> {};

}  // namespace

// A rewrite that cannot be done whole leaves the old file as it was, and nothing beside it.
TEST_P(ConfigRewriteObstacleTest, LeavesTheOldFileWhole) {
    const ObstacleCase obstacle = GetParam();
    if ((obstacle.closedDirectory || obstacle.readOnlyFile) && geteuid() == 0)
        GTEST_SKIP() << "root writes into a closed directory and a read-only file all the same";
    // The old text has 324 bytes and so fits below the limit of 512 set further down. The 600
    // characters set for mkisofsArgs alone push the new text over it, so writing starts but cannot
    // be completed.
    const std::string original = "# mine\nportNo = 12411\n#" + std::string(300, '-') + "\n";
    auto c = load(original);
    c->requireItem("portNo").setConfiguredFromText("12500");
    c->requireItem("mkisofsArgs").setConfiguredFromText(std::string(600, 'a').c_str());
    // Recorded before the obstacle is put up, as the file has to come out of the failed update
    // with the same inode and the directory with the same names.
    const struct stat before = statOf(configPath);
    const std::set<std::string> names = namesIn(configDir);

    // The directory stays open in this case, so a new file could be moved over the old one; a
    // read-only file still has to be left alone.
    if (obstacle.readOnlyFile) {
        ASSERT_EQ(chmod(configPath.c_str(), 0444), 0);
    }
    if (obstacle.closedDirectory) {
        ASSERT_EQ(chmod(configDir.c_str(), 0555), 0);
    }
    std::string message;
    {
        // The limit lives just as long as this block. The checks and the output of the test
        // framework after it must not run into it.
        std::optional<FileSizeLimit> full;
        if (obstacle.fullDisk) full.emplace(512);
        message = messageOf([&] { c->updateConfigFile(); });
    }
    // Done before the checks so that the tree can be removed even when one of them fails. In the
    // cases that left the directory open it should change nothing that matters to them.
    chmod(configDir.c_str(), 0755);
    EXPECT_EQ(message, "Cannot write " + configPath);
    EXPECT_EQ(readText(configPath), original);
    EXPECT_EQ(statOf(configPath).st_ino, before.st_ino);
    EXPECT_EQ(namesIn(configDir), names);
}

// With the directory closed the update has to write into the old file itself, so the second case
// checks that a write error there does not leave a shortened text.
INSTANTIATE_TEST_SUITE_P(Obstacles, ConfigRewriteObstacleTest,
                         ::testing::Values(ObstacleCase{"WriteError", true, false, false},
                                           ObstacleCase{"ClosedDirectoryAndWriteError", true, true,
                                                        false},
                                           ObstacleCase{"ReadOnlyFile", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The installed layout gives the service the file but not its directory: the file is
// rewritten in place there.
TEST_F(ConfigTest, FileInAClosedDirectoryIsRewrittenInPlace) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a closed directory all the same";
    auto c = load("# mine\nportNo = 12411\n#" + std::string(300, '-') + "\n");
    c->requireItem("portNo").setConfiguredFromText("12500");
    const struct stat before = statOf(configPath);
    const std::set<std::string> names = namesIn(configDir);
    // Closed after loading, because load() creates its default files in this directory.
    ASSERT_EQ(chmod(configDir.c_str(), 0555), 0);
    const std::string message = messageOf([&] { c->updateConfigFile(); });
    chmod(configDir.c_str(), 0755);
    EXPECT_EQ(message, "(no exception)");
    EXPECT_EQ(readText(configPath), "# mine\nportNo=12500\n#" + std::string(300, '-') + "\n");
    // The same inode as before, in contrast to the open directory, where the update brings in a
    // new file.
    EXPECT_EQ(statOf(configPath).st_ino, before.st_ino);
    EXPECT_EQ(namesIn(configDir), names);
}

// ---------------------------------------------------------------------------------------
// Editor password

// The generated password is stored hashed only; it is handed out once, for the log.
TEST_F(ConfigTest, GeneratedPasswordIsEightCharactersAndStoredHashed) {
    std::string password = configDir + "/password";
    std::set<std::string> seen;
    for (int round = 0; round < 3; round++) {
        // Without the file the next load has to generate a password again, so each round sees a
        // fresh one.
        fs::remove(password);
        auto c = load("");
        std::string plain = c->takeGeneratedPassword().str();
        // Checked first and fatally, since the later steps take a part of this text.
        ASSERT_EQ(plain.size(), 8u) << plain;
        for (char ch : plain) {
            EXPECT_GE(ch, '0');
            EXPECT_LE(ch, 'z');
        }
        // The first call hands the plain text out and clears it; a second call gets nothing.
        EXPECT_EQ(c->takeGeneratedPassword().str(), "");
        std::string text = readText(password);
        // The prefix is the one crypt uses for yescrypt hashes, which shows the kind of text
        // stored without fixing the hash itself.
        EXPECT_EQ(text.rfind("$y$", 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find(plain), std::string::npos) << text;
        EXPECT_EQ(modeOf(password), 0600u);
        EXPECT_TRUE(c->checkPassword(plain.c_str()));
        EXPECT_FALSE(c->checkPassword((plain + "x").c_str()));
        // A correct beginning is not enough: the whole password has to match.
        EXPECT_FALSE(c->checkPassword(plain.substr(0, 7).c_str()));
        EXPECT_FALSE(c->checkPassword(""));
        // The stored hash must not work as a password, otherwise reading the file would be as good
        // as knowing the password.
        EXPECT_FALSE(c->checkPassword(c->readPassword().cstr()));
        seen.insert(plain);
    }
    // More than one distinct value in three rounds shows that the password is not a constant.
    EXPECT_GT(seen.size(), 1u);

    // A second start keeps the password and generates none.
    std::string before = readText(password);
    auto again = load("");
    EXPECT_EQ(readText(password), before);
    EXPECT_EQ(again->takeGeneratedPassword().str(), "");
}

TEST_F(ConfigTest, WrittenPasswordIsHashedAndChecked) {
    auto c = load("");
    std::string password = configDir + "/password";
    // Opens the mode on purpose, so that the check for 0600 below proves that writing a password
    // tightens it again, even on an existing file.
    chmod(password.c_str(), 0644);
    c->writePassword("n3w$ecret");
    std::string text = readText(password);
    EXPECT_EQ(text.rfind("$y$", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("n3w$ecret"), std::string::npos);
    EXPECT_EQ(modeOf(password), 0600u);
    EXPECT_TRUE(c->checkPassword("n3w$ecret"));
    EXPECT_FALSE(c->checkPassword("n3w$ecreT"));
    EXPECT_FALSE(c->checkPassword(""));
    EXPECT_FALSE(c->checkPassword(c->readPassword().cstr()));

    // Hashes differ by their salt.
    c->writePassword("n3w$ecret");
    EXPECT_NE(readText(password), text);
    EXPECT_TRUE(c->checkPassword("n3w$ecret"));
}

TEST_F(ConfigTest, PlainPasswordFileWrittenByHand) {
    auto c = load("");
    std::string password = configDir + "/password";
    // The password ends at the first tab, carriage return or line feed. Text starting with a
    // dollar sign is still plain, and so is one that has the prefix of a hash but is no complete
    // hash. The loop checks that the cut text is accepted and the full line is not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc\tdef\n", "abc"},
        {"$plain$word\r\n", "$plain$word"},
        {"$y$notahash\n", "$y$notahash"}};
    for (const auto& [content, stored] : cases) {
        writeText(password, content);
        EXPECT_EQ(c->readPassword().str(), stored);
        EXPECT_TRUE(c->checkPassword(stored.c_str())) << content;
        EXPECT_FALSE(c->checkPassword(content.c_str())) << content;
    }
    // An empty first line means that no password is stored. It must match neither an empty attempt
    // nor the text of the next line.
    writeText(password, "\nsecond line\n");
    EXPECT_FALSE(c->checkPassword(""));
    EXPECT_FALSE(c->checkPassword("second line"));
}

TEST_F(ConfigTest, PasswordFileWithoutPasswordIsRegenerated) {
    // The file is not empty, yet it holds no password, so its size alone cannot decide. Loading
    // has to write a hash and set the mode to 0600 even though the file existed with a wider one.
    writeText(configDir + "/password", "\n");
    chmod((configDir + "/password").c_str(), 0644);
    auto c = load("");
    EXPECT_EQ(readText(configDir + "/password").rfind("$y$", 0), 0u);
    EXPECT_EQ(modeOf(configDir + "/password"), 0600u);
    EXPECT_TRUE(c->checkPassword(c->takeGeneratedPassword().cstr()));
}

// ---------------------------------------------------------------------------------------
// User and group files

TEST_F(ConfigTest, LookupsReadPasswdStyleFiles) {
    std::string file = root + "/passwd";
    // The entry named long starts with 11 characters and is padded to 1023, so the text
    // "bob:x:77:" opens the next piece that is read. Taken for an entry it would give bob the
    // number 77; the expected 1001 shows that the piece was skipped.
    writeText(file,
              "root:x:0:0:root:/root:/bin/sh\n"
              // a continuation piece of an overlong line is no entry
              "long:x:5:5:" +
                  std::string(1023 - 11, 'g') +
                  "bob:x:77:\n"
                  "alice:x:1000:1000::/home/alice:/bin/sh\n"
                  "bob:x:1001:1001::/home/bob:/bin/sh\n"
                  "bad:x:oops:1::/:/bin/sh\n");
    EXPECT_EQ(Config::lookupIdInFile(file.c_str(), "alice", "Unknown user: "), 1000);
    EXPECT_EQ(Config::lookupIdInFile(file.c_str(), "bob", "Unknown user: "), 1001);
    EXPECT_EQ(messageOf([&] { Config::lookupIdInFile(file.c_str(), "carol", "Unknown user: "); }),
              "Unknown user: carol");
    // The name is found, but its number is not one. The error speaks of the number and not of an
    // unknown user, so the two causes can be told apart.
    EXPECT_EQ(messageOf([&] { Config::lookupIdInFile(file.c_str(), "bad", "Unknown user: "); }),
              "invalid integer <oops>");
    // A file that cannot be opened gives the same message as a name that is not listed; the third
    // argument supplies its beginning.
    EXPECT_EQ(messageOf([&] {
                  Config::lookupIdInFile((root + "/none").c_str(), "x", "Unknown group: ");
              }),
              "Unknown group: x");
    EXPECT_EQ(Config::lookupNameInFile(file.c_str(), 1001).str(), "bob");
    EXPECT_EQ(Config::lookupNameInFile(file.c_str(), 0).str(), "root");
    // The lookup by number answers an unknown one with empty text, whereas the lookup by name
    // throws.
    EXPECT_EQ(Config::lookupNameInFile(file.c_str(), 4242).str(), "");
    EXPECT_EQ(Config::lookupGroupId("root"), 0);
}
