// Command sessions of the real service binary: the connection limit, logins (accounts made
// by the account tool, old DES entries, PAM through the root helper), argument decoding,
// project recording, unknown lines, option commands, "cancel" outside a job and TLS.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/Version.h"
#include "client/CommandClient.h"
#include "net/TLSSettings.h"
#include "tests/integration/ServerFixture.h"

namespace fs = std::filesystem;

namespace {

// Each test starts its own service process in a private temporary tree, talks to it over loopback
// and compares replies, files and output exactly. Service holds the tree and the process: the
// constructor only writes configuration, start() launches the process, and connect() or
// rawClient() then opens a session. CommandClient does the line protocol on plain sockets, while
// TlsSession does its own reading and writing through OpenSSL. Accounts are added while the
// service is already running, so a login depends on the accounts file as it stands at that moment.
// Checks that some text is missing from the output come after a wait for a known log line or after
// later replies, since output still on its way would make them pass for nothing.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Must stay above the 15 seconds that the connection limit test allows for a refusal; otherwise a
// slow refusal would show up as a client timeout and not as a failed bound.
constexpr int kTimeoutMs = 20000;

// A plain TCP connection to the service that has sent the magic word; the client
// adopts it without reading anything, so the greeting can be read step by step.
std::unique_ptr<CommandClient> rawClient(int port, const std::string& magic = "XELP\n") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The magic word is sent only if connect succeeded, and a short send counts as a failure too,
    // so both cases share the one cleanup below.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, magic.data(), magic.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(magic.size())) {
        // Until the client takes the descriptor over, this function owns it and has to close it
        // before throwing.
        close(fd);
        throw std::runtime_error("connect failed");
    }
    return std::make_unique<CommandClient>(fd, kTimeoutMs);
}

// A service in simulation mode with the given extra configuration lines.
struct Service {
    // Declared before process, which is built from it. Members are destroyed in reverse order, so
    // the process object goes while the tree still exists.
    TempTree tree;
    ServiceProcess process{tree};
    // Nothing is launched here. A test can therefore still put files into the tree, such as
    // config/ssl.pem, before it calls start().
    explicit Service(const std::vector<std::string>& lines = {}) {
        process.useSimulation();  // a configuration without writers refuses clients
        for (const auto& line : lines) process.addConfigLine(line);
    }
    void start() { process.start(); }
    std::unique_ptr<CommandClient> connect() {
        return CommandClient::connect("127.0.0.1", process.port(), kTimeoutMs);
    }
    std::string accounts() const { return tree.sub("config/accounts"); }
    // Only builds the path where the service is expected to keep a user's project; it creates
    // nothing.
    std::string project(const std::string& user, const std::string& name) const {
        return tree.sub("projects/" + user + "/" + name);
    }
    // Adds an account with the account tool, as an administrator would.
    void addAccount(const std::string& user, const std::string& password) {
        std::string out;
        // The tool reads the password as a line on its standard input, and CONFIGDIR points it at
        // this service's own tree, so the accounts of the machine stay untouched.
        int status = runProgram({programPath("VURodizada"), user}, password + "\n", out,
                                {{"CONFIGDIR", tree.sub("config")}});
        // A fatal assertion leaves only this helper, not the calling test. After a failure here
        // the test runs on and its logins fail as well.
        ASSERT_EQ(status, 0) << out;
    }
};

// Builds the hash field of an old accounts entry. crypt_r puts the two salt characters in front of
// the hash, and substr(2) drops them, leaving 11 characters. The entry thus carries no salt, so
// the "Qv" here has to agree with what the service uses when it checks such an entry. Traditional
// DES looks at the first 8 characters of a password only.
std::string desHash(const std::string& password) {
    crypt_data data{};
    const char* full = crypt_r(password.c_str(), "Qv", &data);
    return full ? std::string(full).substr(2) : std::string();
}

// The hash field of user's line in the accounts text.
std::string hashOf(const std::string& accounts, const std::string& user) {
    std::istringstream in(accounts);
    for (std::string line; std::getline(in, line);) {
        // The colon belongs to the comparison: without it, looking for "al" would also match the
        // line of "alice".
        if (!line.starts_with(user + ":")) continue;
        std::string rest = line.substr(user.size() + 1);
        // For "alice:HASH:" the rest is "HASH:" and the result "HASH". Without a second colon,
        // find gives npos and the whole rest is returned.
        return rest.substr(0, rest.find(':'));
    }
    // An unknown user gives an empty string, so a caller's check for the "$y$" prefix fails rather
    // than passing by accident.
    return "";
}

// Both arguments are encoded so that special characters cannot split the line into more words.
// Callers switch to protocol level 4 first, because at a low level the reply says nothing about
// the password.
std::string login(CommandClient& client, const std::string& user, const std::string& password) {
    return client
        .command("login " + CommandClient::encodeArgument(user) + " " +
                 CommandClient::encodeArgument(password))
        .finalLine;
}

// ---------------------------------------------------------------------------------------
// Connection limit

TEST(ProtocolConnectionLimit, SecondClientIsRefusedAfterAboutFiveSeconds) {
    Service service({"maxOpenConnections = 1"});
    service.start();
    auto first = service.connect();
    // Reading the greeting proves that the first session holds the only place before the second
    // one connects.
    EXPECT_EQ(first->greeting().finalLine, "OK connected");

    auto second = rawClient(service.process.port());
    // The clock starts after the connection is made and covers the whole refusal, from the product
    // line to the final line.
    auto begin = std::chrono::steady_clock::now();
    Reply refused = second->readReply();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_FALSE(refused.lines.empty());
    EXPECT_EQ(refused.lines.front(), "INFO " VZ_PRODUCT_LINE);
    EXPECT_EQ(refused.finalLine, "ERR 1 users (the maximum) are already connected");
    // The bounds are wide on purpose for the roughly five second wait: 4 seconds still rules out
    // an immediate refusal, and 15 leaves room for a loaded machine.
    EXPECT_GE(seconds, 4.0);
    EXPECT_LE(seconds, 15.0);
    EXPECT_THROW(second->readLine(), Exception);  // the refused session has ended
    second.reset();

    // The first session is untouched, and once it is gone the place is free again.
    EXPECT_EQ(first->command("noop").finalLine, "OK ");
    EXPECT_EQ(first->command("quit").finalLine, "OK ");
    first.reset();
    // Waits until the service itself has noticed the end of the first session; connecting sooner
    // could meet a place that is still taken.
    ASSERT_TRUE(service.process.waitForOutput("connection terminated by client"));
    bool admitted = false;
    // Each attempt uses a temporary client that is destroyed at the end of the statement, so a
    // failed attempt does not hold a connection during the next one.
    for (int attempt = 0; attempt < 3 && !admitted; attempt++)
        admitted = service.connect()->greeting().finalLine == "OK connected";
    EXPECT_TRUE(admitted);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ProtocolConnectionLimit, WaitingClientIsAdmittedWhenTheFirstLeaves) {
    Service service({"maxOpenConnections = 1"});
    service.start();
    auto first = service.connect();
    auto second = rawClient(service.process.port());
    // The product line comes before the wait for a free place: the second session waits now.
    EXPECT_EQ(second->readLine(), "INFO " VZ_PRODUCT_LINE);
    EXPECT_EQ(first->command("quit").finalLine, "OK ");
    first.reset();
    // The product line was already consumed above, so this reads the remainder of the same
    // greeting, which arrives once the place is free.
    EXPECT_EQ(second->readReply().finalLine, "OK connected");
    EXPECT_EQ(second->command("noop").finalLine, "OK ");
    second.reset();
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------------------
// Accounts and the anonymous rule

TEST(ProtocolLogin, AccountsOfTheToolOldDesEntriesAndTheAnonymousRule) {
    Service service({"anonymousUse = off"});
    service.start();
    service.addAccount("alice", "secretpw1X");
    // "$y$" marks a yescrypt hash. The assertion is fatal because the comparisons with the
    // converted old entry further down rest on this form.
    ASSERT_TRUE(hashOf(readFile(service.accounts()), "alice").starts_with("$y$"))
        << readFile(service.accounts());
    {
        std::string text = readFile(service.accounts());
        // The file is written back whole with one more line, of the form name, hash and an empty
        // last field, while the service is running.
        writeFile(service.accounts(), text + "olduser:" + desHash("oldpass8") + ":\n");
    }

    auto client = service.connect();
    // Without login only a few commands pass.
    EXPECT_EQ(client->command("noop").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client->command("listWriters").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client->command("system Linux 6.1").finalLine, "OK ");
    EXPECT_EQ(client->command("client locale de").finalLine, "OK ");
    EXPECT_EQ(client->command("vm").finalLine, "OK ");
    // Below protocol level 3 "login" answers without checking and logs nobody in.
    EXPECT_EQ(client->command("login alice nonsense").finalLine, "OK LOGIN completed");
    EXPECT_EQ(client->command("noop").finalLine, "ERR Anonymous use is not permitted.");

    EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    // At level 4 a missing password is an error, in contrast to the unchecked answer given a few
    // lines above.
    EXPECT_EQ(client->command("login alice").finalLine, "ERR error in command");
    EXPECT_EQ(login(*client, "alice", "wrong"), "ERR Invalid password.");
    EXPECT_EQ(login(*client, "alice", "secretpwZX"), "ERR Invalid password.")
        << "only the first 8 characters of the password were compared";
    // A nine character prefix of the right ten. It would pass if the check compared only as many
    // characters as were sent.
    EXPECT_EQ(login(*client, "alice", "secretpw1"), "ERR Invalid password.");
    EXPECT_EQ(login(*client, "nobody-here", "secretpw1X"), "ERR Unknown user.");
    // None of the failed attempts may have changed the state of the session.
    EXPECT_EQ(client->command("noop").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(login(*client, "alice", "secretpw1X"), "OK LOGIN completed");
    EXPECT_EQ(client->command("noop").finalLine, "OK ");
    // Command names ignore case, and a session that is already logged in may log in again.
    EXPECT_EQ(client->command("LOGIN alice secretpw1X").finalLine, "OK LOGIN completed");

    // An entry of the old DES form still logs in and gets a new hash.
    EXPECT_EQ(login(*client, "olduser", "oldpass9"), "ERR Invalid password.");
    EXPECT_EQ(login(*client, "olduser", "oldpass8"), "OK LOGIN completed");
    // Read after the successful login, which has to have replaced the DES hash by the time its
    // reply arrives.
    std::string after = readFile(service.accounts());
    EXPECT_TRUE(hashOf(after, "olduser").starts_with("$y$")) << after;
    // Rewriting one entry must leave the entries of other users intact.
    EXPECT_TRUE(hashOf(after, "alice").starts_with("$y$")) << after;
    EXPECT_EQ(after.find("oldpass8"), std::string::npos);
    // This login is checked against the new hash, so it shows that the conversion stored a usable
    // one.
    EXPECT_EQ(login(*client, "olduser", "oldpass8"), "OK LOGIN completed");
    // The ninth character would be ignored by DES. A new hash made from the full password has to
    // reject it.
    EXPECT_EQ(login(*client, "olduser", "oldpass8X"), "ERR Invalid password.")
        << "the new hash must count every character";

    // No password reaches the log.
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    client.reset();
    // The session writes this line when it ends. Only then is its output complete enough for the
    // searches below to mean something.
    ASSERT_TRUE(service.process.waitForOutput("Server::~Server terminated "));
    std::string log = service.process.output();
    // The common beginning covers every variant tried above: "secretpw1X", "secretpwZX" and
    // "secretpw1".
    EXPECT_EQ(log.find("secretpw"), std::string::npos);
    EXPECT_EQ(log.find("oldpass"), std::string::npos);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// A local account with a known password, removed again afterwards (needs root).
class LocalAccount {
  public:
    LocalAccount() {
        std::string out;
        for (int attempt = 0; attempt < 5 && !created_; attempt++) {
            created_ = runProgram({"/usr/sbin/useradd", "--no-create-home", "--no-user-group",
                                   "--shell", "/usr/sbin/nologin", name_},
                                  "", out) == 0;
            // Only a failure whose output mentions a lock is worth repeating; any other error
            // would come back the same. With five attempts and pauses of 200 ms, the waiting adds
            // up to one second at most.
            if (!created_ && out.find("lock") == std::string::npos) break;
            if (!created_) usleep(200000);  // another process holds the account files' lock
        }
        if (!created_) {
            ADD_FAILURE() << "useradd: " << out;
            return;
        }
        // If setting the password fails, created_ is already true, so the destructor still removes
        // the account.
        EXPECT_EQ(runProgram({"/usr/sbin/chpasswd"}, name_ + ":" + password_ + "\n", out), 0)
            << out;
    }
    ~LocalAccount() {
        std::string out;
        // Without this condition a failed useradd could be followed by deleting an account that
        // this object did not create.
        if (created_) runProgram({"/usr/sbin/userdel", name_}, "", out);
    }
    // A copy would delete the same account a second time.
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;
    bool created() const { return created_; }
    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }

  private:
    // The process id keeps test runs going on at the same time from colliding. Process 4321 gets
    // the account "vzpa4321" and the password "Pq4-pw-4321x".
    std::string name_ = "vzpa" + std::to_string(getpid());
    std::string password_ = "Pq4-pw-" + std::to_string(getpid()) + "x";
    bool created_ = false;
};

// The root helper's PAM service file, installed for the test when the system has none.
class PamServiceFile {
  public:
    PamServiceFile() {
        if (fs::exists(path_)) return;
        fs::copy_file(std::string(VZ_SOURCE_DIR) + "/helpers/rootgate/VIZurarod.pam", path_);
        installed_ = true;
    }
    ~PamServiceFile() {
        if (installed_) unlink(path_.c_str());
    }
    PamServiceFile(const PamServiceFile&) = delete;
    PamServiceFile& operator=(const PamServiceFile&) = delete;

  private:
    std::string path_ = "/etc/pam.d/VIZurarod";
    bool installed_ = false;
};

TEST(ProtocolLogin, PamLoginThroughTheRootHelper) {
    // Skips before any object below is built, so nothing on the system has been changed at that
    // point.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a local account and runs PAM";
    // The order of these objects matters on the way out: the service goes first, then the account
    // and finally the PAM file, so nothing is removed while the service may still use it.
    PamServiceFile pamService;
    LocalAccount account;
    ASSERT_TRUE(account.created());
    Service service({"PAM = on", "anonymousUse = off"});
    service.start();

    auto client = service.connect();
    EXPECT_TRUE(client->greeting().hasMessage("HINT", "managedAccounts"));
    EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    // This wrong password contains the right one, so the search of the output at the end covers
    // the failed attempt too.
    EXPECT_EQ(login(*client, account.name(), "wrong-" + account.password()),
              "ERR Could not authenticate with PAM");
    // The text before the process id is seven characters long, so eight characters take in just
    // its first digit: "Pq4-pw-4" for process 4321. The closing "x" makes the real password longer
    // in every case.
    EXPECT_EQ(login(*client, account.name(), account.password().substr(0, 8)),
              "ERR Could not authenticate with PAM");
    EXPECT_EQ(client->command("noop").finalLine, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(login(*client, account.name(), account.password()), "OK LOGIN completed");
    EXPECT_EQ(client->command("noop").finalLine, "OK ");
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    client.reset();
    ASSERT_TRUE(service.process.waitForOutput("Server::~Server terminated "));
    EXPECT_EQ(service.process.output().find(account.password()), std::string::npos);
    EXPECT_FALSE(fileExists(service.accounts())) << "PAM logins touch no accounts file";
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------------------
// Argument decoding and project recording

TEST(ProtocolArguments, DecodedByTheProtocolLevel) {
    Service service;
    service.start();
    service.addAccount("bob", "bobspass");
    auto client = service.connect();
    ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    ASSERT_EQ(login(*client, "bob", "bobspass"), "OK LOGIN completed");

    // The decoded name becomes the project file's name.
    struct Case {
        int level;
        std::string word;
        std::string name;
    };
    // At level 4 percent sequences are decoded: %41 gives "A", %u0042 gives "B", and a NUL byte
    // becomes "_" so that it cannot cut the name short. A backslash has no meaning there. At level
    // 2 the backslash is the escape and a percent sign is plain text: backslash and underscore
    // give a space, a doubled backslash gives one, a backslash before another character is
    // dropped, and so is a single one at the end.
    const std::vector<Case> cases = {
        {4, "My%20Disc", "My Disc"},         {4, "%41%u0042c", "ABc"},    {4, "nul%00x", "nul_x"},
        {4, "back\\_slash", "back\\_slash"}, {2, "My\\_Disc", "My Disc"}, {2, "a\\%20b", "a%20b"},
        {2, "x\\\\y\\z\\", "x\\yz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The level can be changed in the middle of a session without losing the login.
        ASSERT_EQ(client->command("setProtocol " + std::to_string(c.level)).finalLine, "OK ");
        EXPECT_EQ(client->command("saveProject " + c.word).finalLine, "OK ");
        // Checked before the next command, so the file has to exist as soon as recording starts.
        EXPECT_TRUE(fileExists(service.project("bob", c.name)));
        EXPECT_EQ(client->command("noop").finalLine, "OK ");  // ends the recording
    }
    EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    // Decodes to "../escape". The check has to look at the decoded name, because the encoded word
    // contains no slash.
    EXPECT_EQ(client->command("saveProject ..%2Fescape").finalLine, "ERR file name contains /../");
    // The place the name would reach from the user's own directory, projects/bob.
    EXPECT_FALSE(fileExists(service.tree.sub("projects/escape")));
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ProtocolProjects, RecordsTheTreeCommandsUntilAnotherCommand) {
    Service service;
    service.start();
    service.addAccount("carol", "carolpw1");
    auto client = service.connect();
    ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    // Projects are stored per user, so a session without a login has nowhere to save one.
    EXPECT_EQ(client->command("saveProject first").finalLine, "ERR Not logged in.");
    ASSERT_EQ(login(*client, "carol", "carolpw1"), "OK LOGIN completed");

    ASSERT_EQ(client->command("saveProject disc1").finalLine, "OK ");
    // The lines mix upper case and percent encoding because the file must hold them exactly as
    // sent, neither decoded nor changed in case.
    const std::vector<std::string> recorded = {"mkdir My%20Dir 755 1700000000",
                                               "add a/b.txt 12",
                                               "MV a b",
                                               "rm x",
                                               "type data",
                                               "boot img",
                                               "medium CD-R"};
    // These commands are answered with "OK " although no session is open, which shows that they
    // are recorded and not carried out.
    for (const auto& line : recorded) EXPECT_EQ(client->command(line).finalLine, "OK ") << line;
    // The "list" command is answered normally and is missing from the expected file below, yet the
    // "rm y" after it is still recorded.
    EXPECT_EQ(client->command("list .").finalLine, "OK list done");  // keeps recording
    EXPECT_EQ(client->command("rm y").finalLine, "OK ");
    EXPECT_EQ(client->command("noop").finalLine, "OK ");  // ends the recording
    // Now mkdir runs for real: without a session it fails.
    EXPECT_EQ(client->command("mkdir d 755 0").finalLine, "ERR no open session");

    std::string expected;
    for (const auto& line : recorded) expected += line + "\n";
    expected += "rm y\n";
    EXPECT_EQ(readFile(service.project("carol", "disc1")), expected);

    Reply loaded = client->command("loadProject disc1");
    EXPECT_EQ(loaded.finalLine, "OK ");
    std::vector<std::string> lines = recorded;
    lines.push_back("rm y");
    // Each stored line comes back as one HINT message. Comparing whole vectors checks order and
    // number as well as the text.
    EXPECT_EQ(loaded.messages("HINT"), lines);
    EXPECT_EQ(client->command("loadProject nothing").finalLine,
              "ERR Cannot open " + service.project("carol", "nothing"));
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------------------
// Unknown lines, option commands, cancel

TEST(ProtocolCommands, UnknownLineIsSavedAsItsFirstWordAndWordCount) {
    Service service;
    service.start();
    service.addAccount("dave", "davepass");
    auto client = service.connect();
    ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
    // A longer line first, so that stale bytes of the line buffer would show.
    ASSERT_EQ(login(*client, "dave", "davepass"), "OK LOGIN completed");
    // Two words, so the saved text below names the first and counts one more, in the singular. The
    // argument itself is not kept.
    EXPECT_EQ(client->command("Zap 1").finalLine, "ERR unknown command");
    EXPECT_EQ(client->command("noop").finalLine, "OK ");

    std::vector<fs::path> saved;
    for (const auto& entry : fs::directory_iterator(service.tree.sub("log/lineStr")))
        saved.push_back(entry.path());
    // Fatal, since saved[0] is used next. It also shows that the login and the known commands left
    // no file here.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(readFile(saved[0].string()), "Zap (1 more word)");
    EXPECT_TRUE(saved[0].filename().string().starts_with("pid"));
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// Mistyped and malformed password lines, from a client before and after its login: no
// password text reaches the log or the saved unknown lines.
TEST(ProtocolCommands, HostileLoginLinesLeaveNoPasswordBehind) {
    Service service;
    service.start();
    service.addAccount("dave", "davepass");
    // Every password here begins with "Hostile", so one search finds any of them. The lines cover
    // misspelt commands, a missing space, missing or surplus arguments, a writer prefix and an
    // encoded space.
    const std::vector<std::string> lines = {
        "lgoin alice Hostile1pw",      "loginalice Hostile2pw",
        "passwd Hostile3pw",           "login Hostile4pw",
        "Wlogin alice Hostile5pw",     "W1 login alice Hostile6pw",
        "changePassword a Hostile7pw", "LOGIN Hostile8pw",
        "W2 passwd Hostile9pw",        "login alice Hostile10pw extra",
        "lgoin alice Hostile%2011pw",  "changepasswd Hostile12pw",
    };
    for (bool loggedIn : {false, true}) {
        // A new session for each state, so the second round begins with a fresh login and nothing
        // left from the first.
        auto client = service.connect();
        ASSERT_EQ(client->command("setProtocol 4").finalLine, "OK ");
        if (loggedIn) {
            ASSERT_EQ(login(*client, "dave", "davepass"), "OK LOGIN completed");
        }
        for (const std::string& line : lines) {
            // The first letter is enough to tell them apart, as only the lines with a writer
            // prefix start with a capital W.
            if (line[0] == 'W')
                client->sendLine(line);  // addressed to a writer: no reply of its own
            else
                EXPECT_TRUE(client->command(line).finalLine.starts_with("ERR ")) << line;
        }
        // Shows that the service has worked through the lines without a reply and that the session
        // is still usable.
        EXPECT_EQ(client->command("noop").finalLine, "OK ");
    }
    // "lgoin alice Hostile1pw" is logged as its first word and a count of two. Finding it proves
    // that the log does mention such lines, so the search below is not run on output that skipped
    // them.
    EXPECT_TRUE(service.process.waitForOutput("command: <lgoin (2 more words)>"));
    EXPECT_EQ(service.process.output().find("Hostile"), std::string::npos)
        << service.process.output();
    size_t saved = 0;
    for (const auto& entry : fs::recursive_directory_iterator(service.tree.sub("log"))) {
        if (!entry.is_regular_file()) continue;
        // Counts only files directly inside a lineStr directory, while every regular file under
        // log is searched for the password.
        saved += entry.path().parent_path().filename() == "lineStr" ? 1 : 0;
        EXPECT_EQ(readFile(entry.path().string()).find("Hostile"), std::string::npos)
            << entry.path();
    }
    // Without a minimum, the search would also succeed if no line had been saved at all.
    EXPECT_GE(saved, 5u);
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ProtocolCommands, OptionCommandsCheckTheirArguments) {
    Service service({"maxCopies = 3"});
    service.start();
    auto client = service.connect();
    struct Case {
        std::string line;
        std::string reply;
    };
    // All lines go through one session, so each refusal must leave it able to take the next
    // command. With maxCopies at 3 the accepted copies are 1 to 3, and both 0 and 4 are refused.
    // The replies are compared in full, including the space after a bare "OK". In the medium list
    // "DVD+R%20DL" is encoded because a plain space would make it two words.
    const std::vector<Case> cases = {
        {"setCopies 1", "OK "},
        {"setCopies 3", "OK "},
        {"setCopies 4", "ERR missing or invalid argument"},
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies", "ERR missing or invalid argument"},
        {"setCopies 2 2", "ERR missing or invalid argument"},
        {"setcopies two", "ERR missing or invalid argument"},
        {"setSpeed 99", "OK "},
        {"setSpeed", "ERR missing or invalid argument"},
        {"setSpeed fast", "ERR missing or invalid argument"},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setVolumeID " + std::string(40, 'v'), "OK "},
        {"setWriteProtection", "ERR setWriteProtection <key>"},
        {"setAcceptKey", "ERR setAcceptKey <key>"},
        {"setAcceptKey k1", "OK "},
        {"setBootImage", "ERR setBootImage <filename>"},
        {"setBootImage boot/../../etc/passwd", "ERR file name contains /../"},
        {"setBootImage /boot/img", "OK "},
        {"setMedium",
         "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]"},
        {"setMedium CD-RW", "OK "},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"setProjectInfo a b c d", "OK "},
        {"setProtocol", "ERR invalid"},
        {"setProtocol x", "ERR invalid"},
        {"SETJOLIET", "OK "},
        {"setUDF", "OK "},
        {"setVerify", "OK "},
        {"setWaitForEmptyCD", "OK "},
        {"setOverburn", "OK "},
        {"setShowCdrecord", "OK "},
        {"resetOptions", "OK "},
        {"setAcceptNonEmptyCD", "ERR unknown command"},
    };
    for (const Case& c : cases) EXPECT_EQ(client->command(c.line).finalLine, c.reply) << c.line;
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ProtocolCommands, VerifyOptionNeedsVerifyingConfigured) {
    Service service({"verify = 0"});
    service.start();
    auto client = service.connect();
    // With verifying turned off the greeting has no such hint, and the command is refused openly
    // instead of being ignored.
    EXPECT_FALSE(client->greeting().hasMessage("HINT", "verify=0"));
    EXPECT_EQ(client->command("setVerify").finalLine, "ERR not supported");
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

TEST(ProtocolCommands, CancelAndAcceptCommandsOutsideAJobGetNoReply) {
    Service service;
    service.start();
    auto client = service.connect();
    for (const char* line : {"cancel", "setAcceptEmptyCD", "setAcceptKey2 k", "setAcceptMedium",
                             "setAcceptWithoutUserID", "W1 cancel"}) {
        SCOPED_TRACE(line);
        client->sendLine(line);
        // The next command gets its own reply, with nothing left over before it.
        Reply next = client->command("noop");
        EXPECT_EQ(next.finalLine, "OK ");
        // Here lines holds what came before the final line, so a late answer to the line sent
        // above would show up as an extra entry or as a wrong final line.
        EXPECT_TRUE(next.lines.empty());
    }
    EXPECT_EQ(client->command("quit").finalLine, "OK ");
    // After "quit" has been answered the service ends the connection, so another read must fail.
    EXPECT_THROW(client->readLine(), Exception);
    client.reset();
    EXPECT_EQ(service.process.stop(SIGTERM), 0);
}

// ---------------------------------------------------------------------------------------
// TLS with OpenSSL's client directly on the socket that sent "XELPS"

struct SslDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
};

// A TLS client that leaves judgement to the test: a failed handshake is printed and kept in
// handshake_, not thrown, so handshake() has to be checked before send() or reply() is used.
class TlsSession {
  public:
    // Connects, sends "XELPS", reads the answer line and runs the handshake; caFile empty
    // accepts any certificate (the service's internal one is self-made).
    TlsSession(int port, const std::string& caFile) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The same 20 seconds as kTimeoutMs, set on the socket itself because no CommandClient
        // watches over it. A silent service makes a read fail instead of blocking for good.
        timeval limit{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        if (::send(fd_, "XELPS\n", 6, MSG_NOSIGNAL) != 6) throw std::runtime_error("send");
        // Byte by byte: nothing of the handshake may be taken from the socket here.
        for (char c; recv(fd_, &c, 1, 0) == 1 && c != '\n';) answer_ += c;

        context_.reset(SSL_CTX_new(TLS_client_method()));
        applyTlsSettings(context_.get());  // not the machine's policy
        if (!caFile.empty()) {
            // The test's certificate is self-signed, so it serves as its own authority here.
            SSL_CTX_load_verify_locations(context_.get(), caFile.c_str(), nullptr);
            SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
        }
        // The new SSL object takes over the settings of the context, which is why verification is
        // configured before this line.
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        // Only tells the server which name is wanted and checks nothing. The comparison with the
        // certificate comes from SSL_set1_host, as SSL_VERIFY_PEER alone accepts any name from a
        // trusted issuer.
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        if (!caFile.empty()) SSL_set1_host(ssl_.get(), "localhost");
        handshake_ = SSL_connect(ssl_.get()) == 1;
        if (!handshake_) ERR_print_errors_fp(stderr);
    }
    ~TlsSession() {
        // OpenSSL does not allow a shutdown on a connection whose handshake has not completed.
        if (handshake_) SSL_shutdown(ssl_.get());
        ssl_.reset();
        context_.reset();
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it. It is closed last, after the shutdown message has been sent through it.
        if (fd_ >= 0) close(fd_);
    }
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    const std::string& answer() const { return answer_; }
    bool handshake() const { return handshake_; }
    std::string version() const { return SSL_get_version(ssl_.get()); }

    void send(const std::string& line) {
        std::string data = line + "\n";
        ASSERT_EQ(SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
    }
    // Lines up to and including the next final line ("OK ..." or "ERR ...").
    std::vector<std::string> reply() {
        std::vector<std::string> lines;
        for (;;) {
            size_t end;
            while ((end = pending_.find('\n')) == std::string::npos) {
                char buf[1024];
                int n = SSL_read(ssl_.get(), buf, sizeof buf);
                // On a closed connection, an error or a timeout the caller gets the lines so far,
                // possibly none and without a final line, so the comparison in the test fails.
                if (n <= 0) return lines;
                pending_.append(buf, static_cast<size_t>(n));
            }
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
            if (CommandClient::isFinalLine(lines.back())) return lines;
        }
    }

  private:
    int fd_ = -1;
    std::string answer_;
    // Kept between calls, since one read can bring bytes that belong to the next reply.
    std::string pending_;
    std::unique_ptr<SSL_CTX, SslDeleter> context_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
    bool handshake_ = false;
};

TEST(ProtocolTls, SessionOverTlsWithEitherCertificate) {
    for (bool administered : {true, false}) {
        SCOPED_TRACE(administered ? "ssl.pem" : "internal certificate");
        // A new service and tree for each round, so the ssl.pem of the first cannot influence the
        // second.
        Service service({"SSL = on"});
        std::string caFile;
        if (administered) {
            caFile = service.tree.sub("cert.pem");
            // The subjectAltName has to be "localhost", the name TlsSession checks the certificate
            // against when it is given a CA file.
            std::string command =
                "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                "-addext subjectAltName=DNS:localhost -keyout '" +
                service.tree.sub("key.pem") + "' -out '" + caFile + "' >/dev/null 2>&1";
            ASSERT_EQ(system(command.c_str()), 0) << "the openssl tool is needed";
            // Certificate and key go into one file, and they have to be in place before the
            // service starts.
            writeFile(service.tree.sub("config/ssl.pem"),
                      readFile(caFile) + readFile(service.tree.sub("key.pem")));
        }
        service.start();
        {
            // The block ends the TLS session before the plain client below connects.
            TlsSession tls(service.process.port(), caFile);
            // The answer line tells which certificate is in use: "SSL: JRE" with an ssl.pem, "SSL:
            // internal" without one.
            EXPECT_EQ(tls.answer(), administered ? "SSL: JRE" : "SSL: internal");
            ASSERT_TRUE(tls.handshake());
            // The dot matters: "TLSv1.2" and "TLSv1.3" match, while OpenSSL calls version 1.0 just
            // "TLSv1".
            EXPECT_TRUE(tls.version().starts_with("TLSv1.")) << tls.version();
            std::vector<std::string> greeting = tls.reply();
            ASSERT_FALSE(greeting.empty());
            EXPECT_EQ(greeting.front(), "INFO " VZ_PRODUCT_LINE);
            EXPECT_EQ(greeting.back(), "OK connected");
            tls.send("noop");
            // Comparing with a list of one line also rules out anything left over from the
            // greeting.
            EXPECT_EQ(tls.reply(), std::vector<std::string>{"OK "});
            tls.send("setCopies 0");
            EXPECT_EQ(tls.reply(), std::vector<std::string>{"ERR missing or invalid argument"});
            tls.send("quit");
            EXPECT_EQ(tls.reply(), std::vector<std::string>{"OK "});
        }
        // A plain client on the same port is still served.
        EXPECT_EQ(service.connect()->command("noop").finalLine, "OK ");
        EXPECT_EQ(service.process.stop(SIGTERM), 0);
    }
}

}  // namespace
