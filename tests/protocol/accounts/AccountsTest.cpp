/*
 * Tests the account store from the file up: the text file of id, hash and address, the password
 * hashes and their move from DES to yescrypt, the rules for names and mail addresses, accounts
 * handed out by mail, PAM logins through a helper program, and the command-line tools. The tests
 * work in a TempTree and compare the file's text with what check and getByID answer. Shell scripts
 * that record their arguments or input stand in for mail and the PAM helper; tests that need a
 * built binary skip without it. ScopedEnv undoes environment changes, but Config::the() is
 * process-wide and keeps what was last loaded, so tests that depend on a setting load it
 * themselves.
 */
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "config/Config.h"
#include "protocol/Accounts.h"
#include "tests/support/TempTree.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as the empty string, so a caller cannot tell a missing file
// from an empty one.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mode is set with chmod after writing, because a mode given at creation would be cut by the
// umask and an existing file would keep its old one.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
    {
        // The inner block closes the stream before chmod. The content is then on file before the
        // function returns, and a script written this way can be executed at once.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

// The hash that earlier versions stored: DES crypt(3) with salt "Qv", salt left out.
std::string desHash(const std::string& password) {
    // crypt_r needs its work area zeroed before the first call, which the empty braces do.
    crypt_data data{};
    const char* full = crypt_r(password.c_str(), "Qv", &data);
    EXPECT_NE(full, nullptr);
    // crypt returns 13 characters for DES, the two of the salt and 11 of the hash; substr(2)
    // leaves the 11 that the accounts file holds.
    return std::string(full).substr(2);
}

// A last line without a line end counts as a line, and a final line end adds no empty one: "a\nb"
// and "a\nb\n" both give two entries.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The fields of an accounts line; the hash field must be a yescrypt hash.
std::vector<std::string> fieldsWithNewHash(const std::string& line) {
    // Splitting keeps empty fields, also at the end: "tool:HASH:" gives "tool", "HASH" and "", so
    // an account without an address still has three fields.
    std::vector<std::string> fields;
    size_t pos = 0;
    for (;;) {
        size_t colon = line.find(':', pos);
        fields.push_back(line.substr(pos, colon == std::string::npos ? colon : colon - pos));
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    EXPECT_EQ(fields.size(), 3u) << line;
    EXPECT_TRUE(fields.size() > 1 && fields[1].starts_with("$y$")) << line;
    // The expectations above do not stop the function, so the vector is brought to three entries
    // and callers can index f[2] even after a failure.
    fields.resize(3);
    return fields;
}

// Returns the message of the Exception that f throws, or "" if it throws nothing, so comparing
// with "" asserts success. It also keeps an Exception from leaving a thread's function, which
// would end the whole process. Exceptions of other types pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "";
}

void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body, 0755);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Only the pointer to the name is kept, so the name must outlive the object; the callers pass
    // literals. The old value is copied, because setenv may invalidate the pointer that getenv
    // returned.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again rather than left empty, since programs
    // can tell the two apart.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Loads the process-wide configuration from dir (the PAM and mail runs read it).
void loadConfig(const TempTree& dir, const std::string& lines) {
    // CONFIGDIR points into the tree only while the file is loaded and is put back on return. The
    // loaded settings stay in force after that, until the next load.
    writeFile(dir.sub("config/config"), lines);
    ScopedEnv configDir("CONFIGDIR", dir.sub("config"));
    Config::the().load(dir.sub("config/config").c_str());
}

// Gives each test its own tree and an Accounts on config/accounts in it. The members depend on
// their order: path is made from dir, and accounts from path. The accounts file does not exist
// until a test writes it or adds an account.
class AccountsFileTest : public ::testing::Test {
  protected:
    TempTree dir{"accounts-test"};
    std::string path = dir.sub("config/accounts");
    Accounts accounts{path, Config::the()};
};

// ---------------------------------------------------------------------------------------
// File format

TEST_F(AccountsFileTest, WritesOneLinePerAccountWithSeparatorsReplaced) {
    accounts.add("alice", "wonderland", "alice@example.org");
    accounts.add("a:b", "colon", "x:y@example.org");
    accounts.add("tool", "fromtool", "");

    std::vector<std::string> file = lines(readFile(path));
    ASSERT_EQ(file.size(), 3u);
    std::vector<std::string> f = fieldsWithNewHash(file[0]);
    EXPECT_EQ(f[0], "alice");
    EXPECT_EQ(f[2], "alice@example.org");
    f = fieldsWithNewHash(file[1]);
    EXPECT_EQ(f[0], "a_b");
    EXPECT_EQ(f[2], "x_y@example.org");
    f = fieldsWithNewHash(file[2]);
    EXPECT_EQ(f[0], "tool");
    EXPECT_EQ(f[2], "");

    // Lookups do not make the same replacement, so the account answers only to the id as stored.
    EXPECT_FALSE(accounts.getByID("a:b"));
    ASSERT_TRUE(accounts.getByID("a_b"));
    EXPECT_NO_THROW(accounts.check("a_b", "colon"));
    EXPECT_EQ(accounts.getByID("alice")->address, "alice@example.org");

    // The mask 07777 drops the file type and keeps the permission bits, including setuid, setgid
    // and sticky, so the comparison asks for exactly 0600.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AccountsFileTest, ReadsLinesAsTheFormatSays) {
    const std::string des = desHash("pw");
    // The lines cover a line without a separator, an empty line, an empty hash, an empty id, an id
    // given twice, a missing address field, fields beyond the third, and a last line without a
    // line end.
    writeFile(path,
              "broken line without separator\n"
              "\n"
              "nohash::x@y\n"
              ":" +
                  des +
                  ":anon@x\n"
                  "first:" +
                  des +
                  ":first@x\n"
                  "first:" +
                  desHash("other") +
                  ":second@x\n"
                  "twofields:" +
                  des +
                  "\n"
                  "extra:" +
                  des +
                  ":e@x:more:fields\n"
                  "last:" +
                  des + ":l@x");

    // Lines without an id or a hash count as no account, and ids are compared with regard to case.
    // Of two lines with the same id the first wins, which both its hash and its address show,
    // since the second line differs in both. A missing address reads as empty, and text after the
    // third field is ignored.
    struct Case {
        const char* id;
        bool found;
        const char* address;
    } cases[] = {
        {"broken line without separator", false, ""},
        {"nohash", false, ""},
        {"", false, ""},
        {"first", true, "first@x"},
        {"First", false, ""},
        {"twofields", true, ""},
        {"extra", true, "e@x"},
        {"last", true, "l@x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<Accounts::Account> account = accounts.getByID(c.id);
        ASSERT_EQ(account.has_value(), c.found);
        if (!c.found) continue;
        EXPECT_EQ(account->hash, des);
        EXPECT_EQ(account->address, c.address);
    }
}

TEST_F(AccountsFileTest, AddAfterALastLineWithoutLineEndStartsANewLine) {
    // The file ends right after "o@x". Appending without first ending that line would make
    // "o@xnew:..." out of two accounts and lose the new one.
    writeFile(path, "old:" + desHash("pw") + ":o@x");
    accounts.add("new", "secret", "");
    std::vector<std::string> file = lines(readFile(path));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0], "old:" + desHash("pw") + ":o@x");
    EXPECT_NO_THROW(accounts.check("old", "pw"));
    EXPECT_NO_THROW(accounts.check("new", "secret"));
}

TEST_F(AccountsFileTest, ChangeAndRemoveTouchOnlyTheAccountsLines) {
    // "bobby" begins with "bob", so a match on the start of the line instead of the whole id would
    // change or remove the wrong account. The comment line shows that lines which are no accounts
    // survive a rewrite.
    const std::string before =
        "# kept as it is\n"
        "bob:" +
        desHash("bob") +
        ":bob@x\n"
        "carol:" +
        desHash("carol") +
        ":carol@x\n"
        "bobby:" +
        desHash("bobby") + ":bobby@x\n";
    writeFile(path, before);

    // Only the hash field of bob's line may change; his address and the position of the line stay.
    accounts.changePassword("bob", "new password");
    std::vector<std::string> file = lines(readFile(path));
    ASSERT_EQ(file.size(), 4u);
    EXPECT_EQ(file[0], "# kept as it is");
    EXPECT_TRUE(file[1].starts_with("bob:$y$")) << file[1];
    EXPECT_TRUE(file[1].ends_with(":bob@x")) << file[1];
    EXPECT_EQ(file[2], "carol:" + desHash("carol") + ":carol@x");
    EXPECT_EQ(file[3], "bobby:" + desHash("bobby") + ":bobby@x");
    EXPECT_NO_THROW(accounts.check("bob", "new password"));
    EXPECT_EQ(errorOf([&] { accounts.check("bob", "bob"); }), "Invalid password.");

    const std::string changed = readFile(path);
    // Changing the password of an unknown id is silently ignored: it throws nothing and leaves the
    // file byte for byte as it was.
    accounts.changePassword("nobody", "x");
    EXPECT_EQ(readFile(path), changed);

    accounts.remove("bob");
    file = lines(readFile(path));
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[1], "carol:" + desHash("carol") + ":carol@x");
    EXPECT_FALSE(accounts.getByID("bob"));
    EXPECT_TRUE(accounts.getByID("bobby"));
}

TEST_F(AccountsFileTest, AddingAnExistingIdChangesNothing) {
    accounts.add("dave", "first", "d@x");
    const std::string before = readFile(path);
    // The refusal must come before anything is written, so the first password goes on working.
    EXPECT_EQ(errorOf([&] { accounts.add("dave", "second", "e@x"); }), "ID already in use.");
    EXPECT_EQ(readFile(path), before);
    EXPECT_NO_THROW(accounts.check("dave", "first"));
}

TEST_F(AccountsFileTest, ErrorsOfTheChecks) {
    // A wrong or empty password and an unknown id give different messages. "Erin" is unknown
    // although "erin" exists, because case counts.
    accounts.add("erin", "correct horse", "");
    EXPECT_EQ(errorOf([&] { accounts.check("erin", "wrong horse"); }), "Invalid password.");
    EXPECT_EQ(errorOf([&] { accounts.check("erin", ""); }), "Invalid password.");
    EXPECT_EQ(errorOf([&] { accounts.check("Erin", "correct horse"); }), "Unknown user.");
    EXPECT_EQ(errorOf([&] { accounts.check("frank", "x"); }), "Unknown user.");
}

TEST(AccountsMissingFile, LoginFailsAndAddCreatesTheFile) {
    TempTree dir{"accounts-test"};
    const std::string path = dir.sub("config/accounts");
    Accounts accounts(path, Config::the());
    // Reading and removing need the file and report its path, one message with a closing period
    // and the other without. Only add creates the file when it is missing.
    EXPECT_EQ(errorOf([&] { accounts.check("x", "y"); }), "Cannot open " + path + ".");
    EXPECT_EQ(errorOf([&] { accounts.remove("x"); }), "Cannot open " + path);
    accounts.add("x", "y", "");
    EXPECT_NO_THROW(accounts.check("x", "y"));
}

TEST_F(AccountsFileTest, RewriteKeepsALinkAndLeavesNoTemporaryFile) {
    const std::string real = dir.sub("config/real-accounts");
    // The file starts with mode 0644 and is reached through a link. Renaming a new file onto the
    // link itself would replace the link and leave the real file with the old password.
    writeFile(real, "grace:" + desHash("pw") + ":g@x\n", 0644);
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);

    accounts.changePassword("grace", "longer password");

    // lstat looks at the link itself and stat at the file behind it. The rewrite also has to
    // tighten the mode from 0644 to 0600.
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NO_THROW(accounts.check("grace", "longer password"));
    // The two entries are the link and the real file; a temporary or lock file left in the
    // directory would be a third.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.sub("config"))) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST_F(AccountsFileTest, ConcurrentChangesLoseNothing) {
    // Six threads adding four accounts each make 24 lines, and with "shared" the file must end
    // with 25.
    constexpr int kThreads = 6, kEach = 4;
    accounts.add("shared", "start", "");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string id = "user" + std::to_string(t) + "_" + std::to_string(i);
                accounts.add(id, id + "pw", "");
                // The password stays the same, but each call writes the account anew among the
                // other threads' adds. A rewrite based on an outdated reading of the file would
                // drop a line that another thread had just added.
                accounts.changePassword("shared", "start");
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(lines(readFile(path)).size(), 1u + kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string id = "user" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_NO_THROW(accounts.check(id, id + "pw")) << id;
        }
    EXPECT_NO_THROW(accounts.check("shared", "start"));
}

TEST_F(AccountsFileTest, ChecksHashSideBySide) {
    accounts.add("alice", "secret12", "");
    // Each check's hash returns only once both checks are inside one (or gives up after a
    // minute and fails): checks that hash one after the other never meet.
    std::mutex lock;
    // lock guards inside, and changed wakes a check that waits for the other one.
    std::condition_variable changed;
    int inside = 0;
    // The third constructor argument takes the place of the normal password check, so the test can
    // hold a check in the middle of its hash.
    Accounts meeting(path, Config::the(), [&](std::string_view password, std::string_view stored) {
        std::unique_lock<std::mutex> guard(lock);
        ++inside;
        changed.notify_all();
        // wait_for releases the lock while it waits, which lets the second check enter. The first
        // sees inside at 1 and sleeps; the second raises it to 2, wakes the first and passes
        // without waiting. inside never goes down again, so both get through.
        const bool met =
            changed.wait_for(guard, std::chrono::seconds(60), [&] { return inside >= 2; });
        return met && Accounts::verifyPassword(password, stored);
    });
    // One check runs in its own thread and the other in this one. If they did not meet, the
    // verifier would answer false and the message would no longer be empty.
    std::thread other([&] { EXPECT_EQ(errorOf([&] { meeting.check("alice", "secret12"); }), ""); });
    EXPECT_EQ(errorOf([&] { meeting.check("alice", "secret12"); }), "");
    other.join();
}

TEST_F(AccountsFileTest, APasswordChangedDuringACheckIsNotUndoneByTheRehash) {
    writeFile(path, "jack:" + desHash("longpassword") + ":jack@x\n");
    // The verifier has to call the object it is being built into, so it goes through a pointer
    // that is set before the first check runs.
    Accounts* self = nullptr;
    Accounts changing(path, Config::the(), [&](std::string_view password, std::string_view stored) {
        // The old password is verified first, and only then is the new one stored, so the check
        // succeeds while the entry it read is already out of date. Writing a fresh hash of
        // "longpassword" over it would bring the old password back. The call would also hang if
        // check held, during the hash, a lock that changePassword waits for.
        const bool ok = Accounts::verifyPassword(password, stored);
        self->changePassword("jack", "newpassword");
        return ok;
    });
    self = &changing;
    EXPECT_EQ(errorOf([&] { changing.check("jack", "longpassword"); }), "");
    EXPECT_EQ(errorOf([&] { accounts.check("jack", "newpassword"); }), "");
    EXPECT_EQ(accounts.getByID("jack")->address, "jack@x");
}

// ---------------------------------------------------------------------------------------
// Hashes

TEST_F(AccountsFileTest, NewPasswordsAreSaltedYescryptAndCountEveryCharacter) {
    // The same password gives two different hashes because each gets its own salt. It has nine
    // characters, since DES counts only the first eight: under DES "abcdefgh2" and "abcdefgh"
    // would both pass for "abcdefgh1".
    accounts.add("henry", "abcdefgh1", "");
    accounts.add("irene", "abcdefgh1", "");
    const std::string h = accounts.getByID("henry")->hash;
    const std::string i = accounts.getByID("irene")->hash;
    EXPECT_TRUE(h.starts_with("$y$")) << h;
    EXPECT_NE(h, i);
    EXPECT_NO_THROW(accounts.check("henry", "abcdefgh1"));
    EXPECT_EQ(errorOf([&] { accounts.check("henry", "abcdefgh2"); }), "Invalid password.");
    EXPECT_EQ(errorOf([&] { accounts.check("henry", "abcdefgh"); }), "Invalid password.");
}

TEST_F(AccountsFileTest, DesEntriesAreAcceptedAndRehashedAtLogin) {
    writeFile(path, "jack:" + desHash("longpassword") +
                        ":jack@x\n"
                        "kate:" +
                        desHash("kate") + ":kate@x\n");

    // A failed login must leave the DES entry alone, or a wrong password could become the stored
    // one.
    EXPECT_EQ(errorOf([&] { accounts.check("jack", "wrong"); }), "Invalid password.");
    EXPECT_TRUE(Accounts::isLegacyHash(accounts.getByID("jack")->hash));

    // With the last argument false the login goes by the accounts file. It returns the hash that
    // is in the file afterwards, here already the new yescrypt one; jack's address and kate's DES
    // entry stay as they were.
    String kept = accounts.login("jack", "longpassword", false);
    std::optional<Accounts::Account> jack = accounts.getByID("jack");
    ASSERT_TRUE(jack);
    EXPECT_TRUE(jack->hash.starts_with("$y$")) << jack->hash;
    EXPECT_EQ(kept.str(), jack->hash);
    EXPECT_EQ(jack->address, "jack@x");
    EXPECT_EQ(accounts.getByID("kate")->hash, desHash("kate"));

    // Under DES only 8 characters counted; the new hash counts all of them.
    EXPECT_NO_THROW(accounts.check("jack", "longpassword"));
    // "longpassXXXX" shares its first eight characters, "longpass", with the real password, so the
    // old DES entry would have accepted it.
    EXPECT_EQ(errorOf([&] { accounts.check("jack", "longpassXXXX"); }), "Invalid password.");
}

TEST(AccountsHash, VerifiesOnlyWhatMatches) {
    const std::string modern = Accounts::hashPassword("pässword");
    // The MD5 hash is made by crypt directly, to show that complete hashes of other crypt methods
    // are accepted too.
    crypt_data data{};
    const std::string md5 = crypt_r("pw", "$1$saltsalt$", &data);
    // DES entries are stored without their salt, so verifying has to put it back. An empty stored
    // hash matches nothing, not even an empty password. "*0" is a value crypt returns on failure,
    // so a failed hash must not count as a match for it. A shortened or malformed yescrypt hash
    // fails as well.
    struct Case {
        std::string password, stored;
        bool ok;
    } cases[] = {
        {"pässword", modern, true},
        {"password", modern, false},
        {"pässword", modern.substr(0, modern.size() - 1), false},
        {"pw", desHash("pw"), true},
        {"pv", desHash("pw"), false},
        {"12345678", desHash("12345678x"), true},  // what DES entries always accepted
        {"pw", md5, true},
        {"pw", "", false},
        {"", "", false},
        {"pw", "*0", false},
        {"pw", "*", false},
        {"pw", "$y$broken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password + " / " + c.stored);
        EXPECT_EQ(Accounts::verifyPassword(c.password, c.stored), c.ok);
    }
}

// ---------------------------------------------------------------------------------------
// Names

TEST(AccountsNames, UserIds) {
    // A null problem means that the name is accepted. Reserved names are looked for in each part
    // between dots, so "my.log" and "x.vlog.y" are refused, and case counts: "CDinfos" is reserved
    // but "cdinfos" is not. Empty parts, as in "a..b" or ".", and non-ASCII letters are invalid.
    struct Case {
        const char* id;
        const char* problem;
    } cases[] = {
        {"alice", nullptr},
        {"Alice_99", nullptr},
        {"a.b", nullptr},
        {"log", "reserved user name"},
        {"CDinfos", "reserved user name"},
        {"vlog", "reserved user name"},
        {"root", "reserved user name"},
        {"my.log", "reserved user name"},
        {"x.vlog.y", "reserved user name"},
        {"cdinfos", nullptr},
        {"a-b", "invalid user name"},
        {"a:b", "invalid user name"},
        {"a/b", "invalid user name"},
        {"a\\b", "invalid user name"},
        {"a..b", "invalid user name"},
        {"..", "invalid user name"},
        {".", "invalid user name"},
        {"", "invalid user name"},
        {"tab\there", "invalid user name"},
        {"caf\xc3\xa9", "invalid user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const char* problem = Accounts::userIdProblem(c.id);
        // EXPECT_STREQ compares the text rather than the pointers and treats two null pointers as
        // equal, so it serves for both kinds of case.
        EXPECT_STREQ(problem, c.problem);
    }
    // Length has a limit as well: 65 characters are refused although each one is allowed.
    EXPECT_STREQ(Accounts::userIdProblem(std::string(65, 'a')), "invalid user name");
}

TEST(AccountsNames, MailAddresses) {
    // The address goes to a mail program, so forms that such a program may read as something else
    // are refused: a leading "-" as an option, "|" as a command and "/" as a file. A domain needs
    // no dot, but its parts must not be empty, begin with "-" or contain "_".
    struct Case {
        const char* address;
        bool ok;
    } cases[] = {
        {"user@example.org", true},
        {"first.last+tag@mail.example.org", true},
        {"user@localhost", true},
        {"-oQ/tmp/x@example.org", false},
        {"user", false},
        {"@example.org", false},
        {"user@", false},
        {"a@b@c", false},
        {"user@-example.org", false},
        {"user@example..org", false},
        {".user@example.org", false},
        {"us..er@example.org", false},
        {"|cmd@example.org", false},
        {"/tmp/file@example.org", false},
        {"user@exa mple.org", false},
        {"user@example.org\n", false},
        {"user@ex_ample.org", false},
    };
    // Only whether there is a problem is compared, not its wording.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(Accounts::mailAddressProblem(c.address) == nullptr, c.ok);
    }
}

// ---------------------------------------------------------------------------------------
// newAccount with a recording mail program first on PATH

class NewAccountTest : public AccountsFileTest {
  protected:
    // The members exist before SetUp runs, so PATH already begins with the tree's bin folder when
    // the script is put there. Log output is directed into the tree too.
    void SetUp() override {
        loadConfig(dir, "logDir=" + dir.sub("log") + "\n");
        setMailExit(0);
    }
    // Writes a mail program that puts each argument on a line of its own into mail-args and its
    // input into mail-body, then exits with status. Calling it again replaces the script, so a
    // test can turn success into failure.
    void setMailExit(int status) {
        writeScript(dir.sub("bin/mail"), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                             dir.sub("mail-args") + "'\ncat > '" +
                                             dir.sub("mail-body") + "'\nexit " +
                                             std::to_string(status) + "\n");
    }
    // The script creates mail-args before it exits, so this is also true for a mail that was
    // reported as failed.
    bool mailSent() const { return fs::exists(dir.sub("mail-args")); }

    // The rest of PATH is kept behind the tree's folder because the script itself needs cat.
    ScopedEnv pathEnv{"PATH", dir.sub("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "")};
};

TEST_F(NewAccountTest, MailsAPasswordThatLogsIn) {
    EXPECT_EQ(Accounts::mailProgram(), dir.sub("bin/mail"));
    accounts.newAccount("newbie", "newbie@example.org", false);

    // The "--" before the address ends the options, so the mail program takes the address as a
    // recipient whatever it begins with.
    EXPECT_EQ(readFile(dir.sub("mail-args")), "-s\nquillBurner Account\n--\nnewbie@example.org\n");
    const std::string body = readFile(dir.sub("mail-body"));
    const std::string head = "User: newbie, Password: ";
    // The nine characters after the head are the eight of the password and the line end.
    ASSERT_EQ(body.size(), head.size() + 9) << body;
    ASSERT_TRUE(body.starts_with(head) && body.ends_with("\n")) << body;
    const std::string password = body.substr(head.size(), 8);
    for (char c : password) EXPECT_TRUE(c >= 'A' && c <= 'Z') << body;
    std::optional<Accounts::Account> account = accounts.getByID("newbie");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->address, "newbie@example.org");
    EXPECT_TRUE(account->hash.starts_with("$y$"));
    // The password is taken from the mail, so this shows that what the user receives fits the
    // stored hash. The file itself must not contain it in plain text.
    EXPECT_NO_THROW(accounts.check("newbie", password));
    EXPECT_EQ(readFile(path).find(password), std::string::npos);
}

TEST_F(NewAccountTest, FailedMailRemovesTheAccount) {
    accounts.add("keep", "pw", "");
    setMailExit(1);
    // The mail script runs and reports failure, after which the account must be gone, since nobody
    // would have received its password. Other accounts stay.
    EXPECT_EQ(errorOf([&] { accounts.newAccount("loser", "loser@example.org", false); }),
              "Sending an eMail to loser@example.org failed.");
    EXPECT_TRUE(mailSent());
    EXPECT_FALSE(accounts.getByID("loser"));
    EXPECT_TRUE(accounts.getByID("keep"));

    // A mail program that cannot be run at all fails the same way.
    fs::remove(dir.sub("bin/mail"));
    ScopedEnv noMail("PATH", dir.sub("bin"));
    // With no mail program in any PATH folder the lookup falls back to a fixed path.
    EXPECT_EQ(Accounts::mailProgram(), "/usr/bin/mail");
}

TEST_F(NewAccountTest, RefusalsSendNoMailAndAddNothing) {
    accounts.add("taken", "pw", "");
    const std::string before = readFile(path);
    // Each case has a single reason to be refused. The first one has a good id and address, so
    // only the managed flag can stop it; the last fails only because the id is taken, and even
    // that must be noticed before a mail goes out.
    struct Case {
        const char* id;
        const char* address;
        bool managed;
        const char* error;
    } cases[] = {
        {"fresh", "fresh@example.org", true, "Ask the admin for an account!"},
        {"log", "x@example.org", false, "reserved user name"},
        {"my.log", "x@example.org", false, "reserved user name"},
        {"a-b", "x@example.org", false, "invalid user name"},
        {"fresh", "-f@example.org", false, "invalid mail address"},
        {"taken", "x@example.org", false, "ID already in use."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(errorOf([&] { accounts.newAccount(c.id, c.address, c.managed); }), c.error);
        EXPECT_FALSE(mailSent());
        // Comparing with the text from before the loop also shows that no account was added and
        // then removed with changes left behind.
        EXPECT_EQ(readFile(path), before);
    }
}

// ---------------------------------------------------------------------------------------
// PAM through the root helper

// Loads a configuration whose rootGatePath is gate.
class PamTest : public ::testing::Test {
  protected:
    // The check reads the setting back through getToolPath, so a configuration that did not take
    // effect shows up here and not as a puzzling PAM failure later.
    void useGate(const std::string& gate) {
        loadConfig(dir, "rootGatePath=" + gate + "\nlogDir=" + dir.sub("log") + "\n");
        ASSERT_EQ(Config::the().getToolPath("rootGate").str(), gate);
    }
    TempTree dir{"accounts-test"};
};

TEST_F(PamTest, SucceedsOnlyWithExitZeroAndTheWord) {
    // Exit status 0 and the word "authenticated" are both required: the word with status 1 fails,
    // and so does status 0 with "denied" or no output. The word may stand inside a longer line.
    struct Case {
        const char* output;
        int status;
        bool ok;
    } cases[] = {
        {"authenticated", 0, true},
        {"user authenticated fine", 0, true},
        {"authenticated", 1, false},
        {"denied", 0, false},
        {"", 0, false},
    };
    const std::string gate = dir.sub("bin/gate");
    useGate(gate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + std::string(" / ") + std::to_string(c.status));
        // The script stops with status 2 unless its first argument is -pam, so the successful
        // cases also prove how the helper is called.
        writeScript(gate, "[ \"$1\" = -pam ] || exit 2\ncat > '" + dir.sub("gate-input") +
                              "'\necho '" + c.output + "'\nexit " + std::to_string(c.status) +
                              "\n");
        std::string error =
            errorOf([] { Accounts::authenticatePAM("lena", "pa ss:word", Config::the()); });
        EXPECT_EQ(error, c.ok ? "" : "Could not authenticate with PAM");
        // The helper gets the id and the password on its standard input, one per line, and not as
        // arguments, which other users could see in the process list. The space and the colon in
        // the password must arrive unchanged.
        EXPECT_EQ(readFile(dir.sub("gate-input")), "lena\npa ss:word\n");
    }
}

TEST_F(PamTest, LoginWithPamGivesAHashOfThePassword) {
    const std::string gate = dir.sub("bin/gate");
    useGate(gate);
    writeScript(gate, "cat >/dev/null\necho authenticated\n");
    Accounts accounts(dir.sub("config/accounts"), Config::the());
    // No accounts file exists here, so the login rests on the helper alone. The caller still gets
    // a hash that the password can be verified against later.
    String hash = accounts.login("mike", "secret", true);
    EXPECT_TRUE(Accounts::verifyPassword("secret", hash.str()));

    // A helper that ends before reading its input fails cleanly.
    writeScript(gate, "exit 0\n");
    // 100000 characters do not fit into a pipe's usual 64 KiB buffer on Linux, so the write is
    // still going on when the helper ends. The broken pipe has to become an ordinary error and
    // must not kill the process with SIGPIPE.
    EXPECT_EQ(errorOf([&] { accounts.login("mike", std::string(100000, 'x'), true); }),
              "Could not authenticate with PAM");
    // The id and the password are separated by a line end, so a name containing one would put
    // "name" where the password belongs.
    EXPECT_EQ(errorOf([&] { Accounts::authenticatePAM("bad\nname", "x", Config::the()); }),
              "Could not authenticate with PAM");
}

TEST(AccountsPam, UidMinComesFromLoginDefs) {
    // Blanks around the key and the number are allowed, comments are skipped, and longer keys such
    // as SUB_UID_MIN do not count. The last of several entries wins, so 700 followed by 800 gives
    // 800. Without a file, an entry or a usable number the answer is 1000.
    struct Case {
        const char* content;  // nullptr: no file
        uid_t uidMin;
    } cases[] = {
        {"UID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
        {"#UID_MIN 2000\nSUB_UID_MIN 100000\nSYS_UID_MIN 100\n  UID_MIN 1500  \n", 1500},
        {"UID_MIN 700\nUID_MIN 800\n", 800},
        {"UID_MAX 60000\n", 1000},
        {"UID_MIN many\n", 1000},
        {"UID_MIN -5\n", 1000},
        {nullptr, 1000},
    };
    TempTree dir("accounts-test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(no file)");
        const std::string path = dir.sub("login.defs");
        // Removes the file of the previous case, so that the case without content really finds
        // none.
        std::filesystem::remove(path);
        if (c.content) writeFile(path, c.content);
        EXPECT_EQ(Accounts::uidMinOf(path), c.uidMin);
    }
}

TEST(AccountsPam, SystemAccountsAreNotAskedAboutUnlessNamed) {
    // From the minimum of 1000 upward an account may be asked about, so 1000 passes and 999 does
    // not. Below it the id must be in the named list, whose entries are separated by commas or
    // blanks and match only as a whole: "back" is not covered by "backup".
    struct Case {
        const char* id;
        uid_t uid;
        const char* named;
        bool ask;
    } cases[] = {
        {"root", 0, "", false},
        {"root", 0, "backup", false},
        {"root", 0, "backup, root", true},
        {"daemon", 1, "", false},
        {"backup", 34, "daemon backup", true},
        {"back", 34, "backup", false},
        {"svc", 999, "", false},
        {"lena", 1000, "", true},
        {"mike", 1001, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.uid) + " [" + c.named + "]");
        EXPECT_EQ(Accounts::pamMayAsk(c.id, c.uid, 1000, c.named), c.ask);
    }
    // Root is a system account whatever UID_MIN says.
    EXPECT_FALSE(Accounts::pamMayAsk("root", 0, 0, ""));
}

TEST_F(PamTest, RootIsRefusedWithoutAskingTheHelperUnlessNamed) {
    const std::string gate = dir.sub("bin/gate");
    // The helper script creates this file when it runs, so its existence tells whether the helper
    // was asked at all.
    const std::string input = dir.sub("gate-input");
    writeScript(gate, "cat > '" + input + "'\necho authenticated\n");
    Accounts accounts(dir.sub("config/accounts"), Config::the());
    struct Case {
        const char* named;
        bool asked;
    } cases[] = {{"", false}, {"daemon", false}, {"daemon,root", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        // A file left from an earlier case would look like a call of the helper in this one.
        std::filesystem::remove(input);
        // The settings change while the same Accounts object stays in use, so login has to look
        // them up at the time of the call.
        loadConfig(dir, "rootGatePath=" + gate + "\nlogDir=" + dir.sub("log") +
                            "\npamSystemAccounts=" + c.named + "\n");
        const std::string error = errorOf([&] { accounts.login("root", "guess", true); });
        EXPECT_EQ(error, c.asked ? "" : "Could not authenticate with PAM");
        EXPECT_EQ(std::filesystem::exists(input), c.asked);
    }
}

// The real helper against a real account; needs root.
class RealPamTest : public PamTest {
  protected:
    // gtest calls this after a failed assertion too, so the account does not stay on the machine.
    // user_ is empty when the test was skipped before choosing a name, and then nothing is
    // deleted.
    void TearDown() override {
        if (!user_.empty())
            (void)!system((std::string("userdel -r ") + user_ + " >/dev/null 2>&1").c_str());
    }
    std::string user_;
};

TEST_F(RealPamTest, AuthenticatesATestAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a test account";
    const std::string gate = std::string(VZ_BIN_DIR) + "/ZODavivUzez";
    if (access(gate.c_str(), X_OK) != 0) GTEST_SKIP() << "the root helper is not built: " << gate;

    // The process id keeps names of parallel runs apart, and the remainder limits the name to ten
    // characters: process 1234567 gives "vzpam34567". The name is set before useradd runs, so
    // TearDown also cleans up if a later step fails.
    user_ = "vzpam" + std::to_string(getpid() % 100000);
    ASSERT_EQ(system((std::string("useradd -M -s /usr/sbin/nologin ") + user_).c_str()), 0);
    ASSERT_EQ(system((std::string("echo '") + user_ + ":Pam-Test-Pw9' | chpasswd").c_str()), 0);
    useGate(gate);

    EXPECT_NO_THROW(Accounts::authenticatePAM(user_, "Pam-Test-Pw9", Config::the()));
    // A wrong password and an unknown user give the same message, so the answer does not reveal
    // which accounts exist.
    EXPECT_EQ(errorOf([&] { Accounts::authenticatePAM(user_, "Pam-Test-Pw8", Config::the()); }),
              "Could not authenticate with PAM");
    EXPECT_EQ(
        errorOf([&] { Accounts::authenticatePAM(user_ + "x", "Pam-Test-Pw9", Config::the()); }),
        "Could not authenticate with PAM");
}

// ---------------------------------------------------------------------------------------
// The account tools

struct ToolRun {
    // The exit status, or -1 if the shell that ran the tool did not exit normally.
    int status;
    std::string output;
};

// Runs the tool in dir under env(1) with the given words (the configuration's
// environment), user as its argument and input on its standard input.
ToolRun runToolWith(const TempTree& dir, const std::string& environment, const char* tool,
                    const std::string& user, const std::string& input) {
    writeFile(dir.sub("tool-input"), input);
    // The environment words go into the command as they are, so callers must quote the values in
    // them. Error output is merged into the same file as normal output, so the tests see prompts
    // and messages in the order they were written.
    std::string command = "cd '" + dir.path() + "' && env " + environment + " '" + VZ_BIN_DIR +
                          "/" + tool + "' " + user + " < tool-input > tool-output 2>&1";
    int status = system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir.sub("tool-output"))};
}

// The configuration directory is the tree's config folder.
ToolRun runTool(const TempTree& dir, const char* tool, const std::string& user,
                const std::string& input) {
    // VIZurarodConfig is removed because it takes precedence over CONFIGDIR; a value inherited
    // from outside would lead the tool to accounts outside the tree.
    return runToolWith(dir, "-u VIZurarodConfig CONFIGDIR='" + dir.sub("config") + "'", tool, user,
                       input);
}

TEST(AccountToolsEndToEnd, AddAndChangeThroughTheBinary) {
    const std::string bin = std::string(VZ_BIN_DIR) + "/VURodizada";
    if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "the service is not built: " << bin;
    TempTree dir{"accounts-test"};
    const std::string accountsFile = dir.sub("config/accounts");

    // The tool reads the password from its standard input and prints a prompt without a line end,
    // so on success the prompt is the whole output.
    ToolRun add = runTool(dir, "VURodizada", "olga", "first pw\n");
    ASSERT_EQ(add.status, 0) << add.output;
    EXPECT_EQ(add.output, "Enter password for olga: ");
    std::vector<std::string> file = lines(readFile(accountsFile));
    ASSERT_EQ(file.size(), 1u);
    std::vector<std::string> f = fieldsWithNewHash(file[0]);
    EXPECT_EQ(f[0], "olga");
    EXPECT_EQ(f[2], "");

    ToolRun again = runTool(dir, "VURodizada", "olga", "other\n");
    EXPECT_EQ(again.status, 1);
    // The prompt comes before the message: the tool asks for the password first and only then
    // finds that the id is taken.
    EXPECT_EQ(again.output, "Enter password for olga: ID already in use.\n");

    ToolRun change = runTool(dir, "ZOVezodov", "olga", "second pw\n");
    ASSERT_EQ(change.status, 0) << change.output;
    EXPECT_EQ(change.output, "Enter new password for olga: ");
    // The file written by the tools is read here by the class itself, which shows that both use
    // the same format and hashes.
    Accounts accounts(accountsFile, Config::the());
    EXPECT_NO_THROW(accounts.check("olga", "second pw"));
    EXPECT_EQ(errorOf([&] { accounts.check("olga", "first pw"); }), "Invalid password.");

    ToolRun unknown = runTool(dir, "ZOVezodov", "pete", "x\n");
    EXPECT_EQ(unknown.status, 1);
    // changePassword ignores unknown ids without an error, but the tool's user must be told, so
    // the message and status 1 are checked here.
    EXPECT_EQ(unknown.output, "Enter new password for pete: Unknown user.\n");
}

// VIZurarodConfig names the configuration file; its directory holds the accounts, whatever
// CONFIGDIR says, and the file's settings stay as they were.
TEST(AccountToolsEndToEnd, TheAccountsFileLiesBesideTheConfigurationFile) {
    const std::string bin = std::string(VZ_BIN_DIR) + "/VURodizada";
    if (access(bin.c_str(), X_OK) != 0) GTEST_SKIP() << "the service is not built: " << bin;
    TempTree dir{"accounts-test"};
    fs::create_directories(dir.sub("site"));
    const std::string config = dir.sub("site/my.conf");
    writeFile(config, "portNo = 12500\n");
    // CONFIGDIR names a different folder that also exists, so a tool that followed it would
    // succeed there and be noticed by the check that this folder is still empty.
    const std::string environment =
        "CONFIGDIR='" + dir.sub("config") + "' VIZurarodConfig='" + config + "'";

    ToolRun add = runToolWith(dir, environment, "VURodizada", "olga", "first pw\n");
    ASSERT_EQ(add.status, 0) << add.output;
    EXPECT_EQ(add.output, "Enter password for olga: ");
    ToolRun change = runToolWith(dir, environment, "ZOVezodov", "olga", "second pw\n");
    ASSERT_EQ(change.status, 0) << change.output;
    EXPECT_EQ(change.output, "Enter new password for olga: ");

    Accounts accounts(dir.sub("site/accounts"), Config::the());
    EXPECT_NO_THROW(accounts.check("olga", "second pw"));
    EXPECT_TRUE(fs::is_empty(dir.sub("config")));
    EXPECT_EQ(readFile(config), "portNo = 12500\n");
    // The tools touch nothing but the accounts: run as root, any file they made would
    // belong to root and lock the service user out of it.
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(dir.sub("site")))
        made.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"accounts", "my.conf"}));
}

}  // namespace
