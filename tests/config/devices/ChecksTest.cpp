// The environment and tool checks: file-system tests on temporary trees, and the
// checks of Config run against the real tools (small scripts only where no real tool
// shows the case).
#include <fcntl.h>

#include "tests/config/devices/ConfigTree.h"

namespace {

using namespace testtree;
using namespace std::string_literals;

// An id that owns nothing here.
constexpr uid_t kStranger = 54321;
// One above this value serves in RunsAsRootNeedsOwnerSetuidAndExecute as the group that does not
// match.
constexpr gid_t kStrangerGroup = 54321;

// FileTests passes paths and ids straight to the functions in checks. Checks goes through a Config
// that load() builds from the text a test gives it.
class FileTests : public ConfigTree {};
class Checks : public ConfigTree {};

// The user and group are arguments, so one file owned by the test's user can be judged for
// somebody else without root. The answer has to come from the mode bits: 0400 must fail even when
// the tests run as root, for whom a real open for writing would succeed.
TEST_F(FileTests, ReadWriteTreeLooksAtTheBitsThatApply) {
    const uid_t me = geteuid();
    const gid_t myGroup = getegid();
    const std::string file = root + "/f";
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool ok;
    };
    // One class of bits decides, and the others are not tried after it. With mode 0606, a user who
    // is not the owner but is in the file's group gets the group bits, which are 0, so the 6 for
    // others does not help. With 0660 a user outside both gets the last digit, 0, and fails.
    const Case cases[] = {
        {0600, me, kStrangerGroup, true},        {0400, me, kStrangerGroup, false},
        {0200, me, kStrangerGroup, false},       {0066, me, myGroup, false},  // owner bits decide
        {0060, kStranger, myGroup, true},        {0606, kStranger, myGroup, false},
        {0006, kStranger, kStrangerGroup, true}, {0660, kStranger, kStrangerGroup, false},
        {0700, me, kStrangerGroup, true},
    };
    writeText(file, "x");
    for (const Case& c : cases) {
        // chmod is not subject to the umask, so the file has exactly the bits of the row. It needs
        // ownership and not read access, so a row such as 0066 does not block the next one.
        chmod(file.c_str(), c.mode);
        EXPECT_EQ(checks::readWriteTree(file.c_str(), c.uid, c.gid, 1024), c.ok)
            << std::oct << c.mode << " uid " << std::dec << c.uid;
    }
    // A path that does not exist counts as a failure, not as an empty tree.
    EXPECT_FALSE(checks::readWriteTree((root + "/missing").c_str(), me, myGroup, 1024));
}

// The tree is top (depth 0), a (1), b (2) and deep (3). The last argument limits how far down
// entries are judged.
TEST_F(FileTests, ReadWriteTreeWalksDirectoriesToTheDepth) {
    const uid_t me = geteuid();
    const gid_t g = getegid();
    const std::string top = root + "/log";
    fs::create_directories(top + "/a/b");
    writeText(top + "/a/b/deep", "x", 0600);
    EXPECT_TRUE(checks::readWriteTree(top.c_str(), me, g, 1024));
    // One file the user cannot write is enough to fail the whole tree, however deep it lies within
    // the limit.
    chmod((top + "/a/b/deep").c_str(), 0400);
    EXPECT_FALSE(checks::readWriteTree(top.c_str(), me, g, 1024));
    EXPECT_TRUE(checks::readWriteTree(top.c_str(), me, g, 2));  // deep lies at depth 3
    // Links are followed: a link to a good file passes, a dangling one fails.
    chmod((top + "/a/b/deep").c_str(), 0600);
    // The target must have mode 0600 again before this link is tested, because the link is judged
    // by the file it leads to.
    fs::create_symlink(top + "/a/b/deep", top + "/good");
    EXPECT_TRUE(checks::readWriteTree(top.c_str(), me, g, 1024));
    // This link stays in the tree and fails every later check of top, so it has to come last.
    fs::create_symlink(root + "/nowhere", top + "/dangling");
    EXPECT_FALSE(checks::readWriteTree(top.c_str(), me, g, 1024));
}

// Link and target get different owners here, so that each expectation shows which of the two was
// looked at. Only root can give files away, hence the skip.
TEST_F(FileTests, OwnershipFollowsLinksOnlyNearTheTop) {
    if (!isRoot()) GTEST_SKIP() << "needs root to give files to other users";
    const uid_t owner = kStranger;
    const std::string spool = root + "/spool";
    fs::create_directories(spool + "/session");
    writeText(spool + "/session/file", "x");
    writeText(root + "/foreign", "x");  // owned by root
    writeText(root + "/ours", "x");
    // A group of -1 leaves the group unchanged. The file foreign is left out of the list on
    // purpose and stays with root.
    for (const std::string& p :
         {spool, spool + "/session", spool + "/session/file", root + "/ours"})
        ASSERT_EQ(chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(checks::ownedTree(spool.c_str(), owner));

    // Directly in the spool directory a link is judged by its target...
    fs::create_symlink(root + "/ours", spool + "/top-link");
    EXPECT_TRUE(checks::ownedTree(spool.c_str(), owner));  // link owned by root, target ours
    fs::create_symlink(root + "/foreign", spool + "/top-foreign");
    // lchown changes the link itself and not its target. With the link now ours, only the target's
    // owner, root, can be what makes the check fail.
    ASSERT_EQ(lchown((spool + "/top-foreign").c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(checks::ownedTree(spool.c_str(), owner));
    // A leftover top-foreign would fail the tree by itself and hide what the link in session does.
    fs::remove(spool + "/top-foreign");
    fs::remove(spool + "/top-link");

    // ...one level further down by the link itself.
    fs::create_symlink(root + "/foreign", spool + "/session/link");
    // This is the reverse of the case above: the target belongs to root and the link to us, and
    // the tree passes.
    ASSERT_EQ(lchown((spool + "/session/link").c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(checks::ownedTree(spool.c_str(), owner));
    // The target is the same as before and just the link's owner changes, so the failure must come
    // from the link.
    ASSERT_EQ(lchown((spool + "/session/link").c_str(), 0, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(checks::ownedTree(spool.c_str(), owner));
}

// Three conditions must hold together: root owns the file, the set-user-id bit is set, and the
// given group may execute it, either through the group bits or through those for others.
TEST_F(FileTests, RunsAsRootNeedsOwnerSetuidAndExecute) {
    if (!isRoot()) GTEST_SKIP() << "needs root to make set-user-id root files";
    const std::string tool = root + "/tool";
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool ok;
    };
    // Mode 04750 passes for a matching group through the 5 in the middle, but with the group one
    // higher the last digit, 0, applies and it fails. Mode 04755 lets that other group through
    // again. In 04740 the group may read but not execute, so the set-user-id bit is of no use to
    // it.
    const Case cases[] = {
        {04750, 0, kStrangerGroup, true},          {04750, 0, kStrangerGroup + 1, false},
        {04755, 0, kStrangerGroup + 1, true},      {00755, 0, kStrangerGroup, false},
        {04755, kStranger, kStrangerGroup, false}, {04740, 0, kStrangerGroup, false},
    };
    writeText(tool, "x");
    for (const Case& c : cases) {
        // The owner has to be set before the mode. On Linux chown clears the set-user-id bit of an
        // executable file, even when root calls it, so the reverse order would lose the bit under
        // test.
        ASSERT_EQ(chown(tool.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(tool.c_str(), c.mode), 0);
        EXPECT_EQ(checks::runsAsRoot(tool.c_str(), kStrangerGroup), c.ok)
            << std::oct << c.mode << std::dec << " owner " << c.owner << " group " << c.group;
    }
}

TEST_F(Checks, FstabEntries) {
    Config& config = load("");
    const std::string fstab = root + "/fstab";
    // The suggested entry is the same for adding and for correcting. It is not built from the
    // fstab that was read: the row with /mnt and "users" still gets the line with /media/cdrom0.
    const std::string block =
        "<table class=\"commands\" width=\"100%\"><tr><td><pre>\n"
        "/dev/sr0 /media/cdrom0 udf,iso9660 noauto,utf8 0 0\n</pre></td></tr></table>\n";
    struct Case {
        const char* text;
        const char* message;
        std::string help;
    };
    // The third row has "user" on another device and names /dev/sr0 only in a comment, so neither
    // counts and the entry is missing. In the fourth the first entry for /dev/sr0 is fine but the
    // second has "users": the search must go on past the first match, and "users" is reported as
    // "user".
    const Case cases[] = {
        {"/dev/sr0 /media/cdrom0 udf,iso9660 noauto 0 0\n", "", ""},
        {"/dev/sr0 /media/cdrom0 udf,iso9660 noauto,user 0 0\n",
         "Entry for /dev/sr0 in /etc/fstab has \"user\"",
         "Open /etc/fstab in a text editor and remove the \"user\"\n"s + block},
        {"/dev/sda1 / ext4 defaults,user 0 1\n# /dev/sr0 commented\n",
         "No entry for /dev/sr0 in /etc/fstab",
         "Open /etc/fstab in a text editor and add\n"s + block},
        {"/dev/sr0 /media/cdrom0 auto noauto 0 0\n/dev/sr0 /mnt users 0 0\n",
         "Entry for /dev/sr0 in /etc/fstab has \"user\"",
         "Open /etc/fstab in a text editor and remove the \"user\"\n"s + block},
        {"", "No entry for /dev/sr0 in /etc/fstab",
         "Open /etc/fstab in a text editor and add\n"s + block},
    };
    for (const Case& c : cases) {
        writeText(fstab, c.text);
        // failure() returns the message and the help of a failed check as a pair, both empty when
        // the check passes. The messages name /etc/fstab although the entries are read from the
        // temporary file.
        auto [message, help] = failure([&] { config.checkFstab("/dev/sr0", fstab.c_str()); });
        EXPECT_EQ(message, c.message) << c.text;
        EXPECT_EQ(help, c.help) << c.text;
    }
    // An unreadable fstab passes.
    EXPECT_EQ(failure([&] { config.checkFstab("/dev/sr0", (root + "/none").c_str()); }).first, "");
}

// Tools with a configured path are reported as not existing, while a copy in the server's own
// tools directory is reported as unreadable. The help may be a page for the tool, as for sox, or
// an anchor on the tools page, as for growisofs.
TEST_F(Checks, ToolPresence) {
    Config& config =
        load("soxPath = "s + root + "/no/sox\ngrowisofsPath = " + root + "/no/growisofs\n");
    auto sox = failure([&] { config.toolCheck("sox", 0); });
    EXPECT_EQ(sox.first, "The tool sox ("s + root + "/no/sox) does not exist");
    EXPECT_EQ(sox.second, "/config/error/sox.html");
    auto growisofs = failure([&] { config.toolCheck("growisofs", 0); });
    EXPECT_EQ(growisofs.first, "The tool growisofs ("s + root + "/no/growisofs) does not exist");
    EXPECT_EQ(growisofs.second, "/config/tools.html#growisofs");

    // The server's own copy must be readable unless simulating.
    fs::remove(tools + "/cdrdao");
    auto cdrdao = failure([&] { config.toolCheck("cdrdao", 1); });
    EXPECT_EQ(cdrdao.first, "Cannot read the required tool "s + tools + "/cdrdao");
    EXPECT_EQ(cdrdao.second, "/config/error/cdrdao.html");
    config.setuid = false;  // tests may run as a user whose copies are not set-user-id
    EXPECT_EQ(failure([&] { config.toolCheck("mkisofs", 1); }).first, "");
    // A check that passes writes the tool's name and the path it settled on to the log.
    EXPECT_NE(logText().find("mkisofs = "s + tools + "/mkisofs"), std::string::npos);
}

TEST_F(Checks, ToolsThatMustRunAsRoot) {
    // The script is created while the configuration text is put together, so it exists before
    // load() sees its path. It has no set-user-id bit, which the rootGate check below relies on.
    Config& config = load("rootGatePath = " + script("gate", "exit 0\n") + "\n");
    // As a service user other than root, the real (not set-user-id) wodim is refused.
    config.uid = kStranger;
    const std::string cdrecord = tools + "/cdrecord";
    auto refused = failure([&] { config.toolCheck("cdrecord", 1); });
    EXPECT_EQ(refused.first, "Cannot run "s + cdrecord + " as root");
    // The commands must keep this order, since a chown after the chmod would clear the set-user-id
    // bit again. Mode 4750 lets just the service's group run the program, so the group in the
    // chown matters too.
    EXPECT_EQ(refused.second, "Try the following commands\n" +
                                  checks::commandBlock("chown root:"s + config.group.str() + " " +
                                                       cdrecord + "\nchmod 4750 " + cdrecord));
    // Without setuid only the programs that always need root are checked.
    config.setuid = false;
    EXPECT_EQ(failure([&] { config.toolCheck("cdrecord", 1); }).first, "");
    EXPECT_EQ(failure([&] { config.toolCheck("rootGate", 4); }).first,
              "Cannot run "s + bin + "/gate as root");
    // A missing file has its own message and no help, because the commands for owner and mode
    // could not repair it.
    EXPECT_EQ(failure([&] { config.checkSetuidRoot(String((root + "/none").c_str())); }),
              std::make_pair("Cannot find "s + root + "/none", std::string()));
    // With setuid on again, the same copy that was refused above now passes. The uid alone makes
    // the difference: a service that is root already has no need of the bit.
    config.uid = 0;
    config.setuid = true;
    EXPECT_EQ(failure([&] { config.toolCheck("cdrecord", 1); }).first, "");
}

// ToolPresence shows that a missing server copy is normally an error. Here the copy of cdrecord is
// gone as well, and the check still passes.
TEST_F(Checks, SimulationNeedsNoServerCopies) {
    Config& config = load("simulation = on\n");
    fs::remove(tools + "/cdrecord");
    EXPECT_EQ(failure([&] { config.toolCheck("cdrecord", 1); }).first, "");
}

TEST_F(Checks, FilesMustBeReadAndWritableByTheServiceUser) {
    Config& config = load("");
    const std::string accounts = configDir + "/accounts";
    EXPECT_EQ(failure([&] { config.checkReadWrite("accounts", String(accounts.c_str())); }).first,
              "");
    // The uid is what the file's bits are checked against. The name appears in the message and in
    // the suggested command.
    config.uid = kStranger;
    config.user = "burner";
    // The path is passed with a trailing slash, and the expected texts have none: it is removed
    // before the path reaches either the message or the command.
    auto refused =
        failure([&] { config.checkReadWrite("accounts", String((accounts + "/").c_str())); });
    EXPECT_EQ(refused.first,
              "The user \"burner\" cannot read and/or write the accounts \""s + accounts + "\"");
    EXPECT_EQ(refused.second, "Try\n<ul>\n<li>run<br>[chown burner "s + accounts + "]</li></ul>");
    // The owner is still the old one. The bits for others are enough to let the stranger in.
    chmod(accounts.c_str(), 0666);
    EXPECT_EQ(failure([&] { config.checkReadWrite("accounts", String(accounts.c_str())); }).first,
              "");
}

// /dev/sr1 is the beginning of /dev/sr10, so the table must be compared by whole device names. A
// search for the bare text would report /dev/sr1 as mounted.
TEST_F(Checks, MountedDevices) {
    const std::string mounts = root + "/mounts";
    writeText(mounts, "/dev/sda1 / ext4 rw 0 0\n/dev/sr10 /media/cdrom iso9660 ro 0 0\n");
    EXPECT_TRUE(Config::isMounted("/dev/sr10", mounts.c_str()));
    EXPECT_FALSE(Config::isMounted("/dev/sr1", mounts.c_str()));
    // Unlike an unreadable fstab, which passes, an unreadable mount table is an error, so it
    // cannot be mistaken for "not mounted".
    EXPECT_EQ(failure([&] { Config::isMounted("/dev/sr1", (root + "/none").c_str()); }).first,
              "Cannot open "s + root + "/none");
}

// The values belong to the installed genisoimage 1.1.11, so another version on the test machine
// needs new ones here. The stored version ends before the bracket, while the log keeps " (Linux)".
// The extra argument goes with genisoimage: the mkisofs 2.01 script in the next test gets none.
TEST_F(Checks, RealMkisofsIsGenisoimage) {
    Config& config = load("");
    config.testMkisofs();
    EXPECT_EQ(config.mkisofsVersion.str(), "genisoimage 1.1.11");
    EXPECT_EQ(config.mkisofsExtraArgs.str(), "-allow-limited-size");
    EXPECT_TRUE(config.mkisofsWithUTF8);
    EXPECT_NE(logText().find("Config::testMkisofs(): genisoimage 1.1.11 (Linux)"),
              std::string::npos);
}

TEST_F(Checks, MkisofsVersionFailures) {
    struct Case {
        const char* body;
        const char* message;
        const char* version;
    };
    // The exit status counts even when a good version was printed, as the third row shows. A usage
    // text is taken as a program that did not run, but the bare name as one that ran without
    // giving a version. A null version marks the rows in which the stored fields are not compared.
    const Case cases[] = {
        {"echo 'mkisofs 2.01 (i686-pc-linux-gnu)'\n", "", "mkisofs 2.01"},
        {"echo 'Usage: mkisofs'\n", "Cannot run mkisofs", nullptr},
        {"echo 'mkisofs 2.01'; exit 1\n", "Error running mkisofs -version", nullptr},
        {"echo mkisofs\n", "Cannot get the version of mkisofs", nullptr},
    };
    for (const Case& c : cases) {
        Config& config = load("mkisofsInternalPath = " + script("mkisofs", c.body) + "\n");
        EXPECT_EQ(failure([&] { config.testMkisofs(); }).first, c.message) << c.body;
        if (c.version) {
            EXPECT_EQ(config.mkisofsVersion.str(), c.version);
            EXPECT_EQ(config.mkisofsExtraArgs.str(), "");
        }
    }
}

// Wodim goes through the same identification as cdrecord and is accepted without
// tryPatchedCdrecord. The log line shows that identifying it also includes the search for the
// resmgr mark, which the ResMgr test covers in detail.
TEST_F(Checks, RealWodimIsAnOriginalCdrecord) {
    Config& config = load("");
    config.identifyCdrecord();
    EXPECT_EQ(config.cdrecordVersion.str(), "Wodim 1.1.11");
    EXPECT_NE(logText().find("Config::checkForResMgrPatch "s + tools + "/cdrecord"),
              std::string::npos);

    // The probe puts its findings into the configuration items themselves, so they are read back
    // as configured values. The configuration text given to load() sets neither of them.
    config.probeCdrecord();
    EXPECT_EQ(config.requireItem("gracetime").configuredValue().toString().str(), "2");
    EXPECT_EQ(config.requireItem("cdrecordWantsTAO").configuredValue().toString().str(), "true");
}

TEST_F(Checks, CdrecordIdentification) {
    struct Case {
        const char* body;
        const char* extra;
        const char* message;
        const char* help;
        const char* version;
    };
    // A version ending in "-dvd" is refused unless tryPatchedCdrecord is on, but
    // "Cdrecord-ProDVD-Clone" passes without it. Output that is not recognised is no error and is
    // stored as "unknown cdrecord". In the last row the mark is in the output and also in the
    // script file itself, because the echo command contains it.
    const Case cases[] = {
        {"echo 'Cdrecord-ProDVD-Clone 2.01b31 (i686)'\n", "", "", "",
         "Cdrecord-ProDVD-Clone 2.01b31"},
        {"echo 'cdrecord 2.01a34-dvd (i686)'\n", "", "no original cdrecord",
         "/config/error/noOriginalCdrecord.html", "cdrecord 2.01a34-dvd"},
        {"echo 'cdrecord 2.01a34-dvd (i686)'\n", "tryPatchedCdrecord = on\n", "", "",
         "cdrecord 2.01a34-dvd"},
        {"echo 'some writer 1.0'\n", "", "", "", "unknown cdrecord"},
        {"echo 'wodim 1.1.11'; exit 2\n", "", "Error running \"cdrecord -version\"", "",
         "wodim 1.1.11"},
        {"echo 'cdrecord 2.01 with resmgr'\n", "", "cdrecord with resmgr patch",
         "/config/error/resmgrPatch.html", "cdrecord 2.01"},
    };
    for (const Case& c : cases) {
        Config& config =
            load("cdrecordInternalPath = " + script("cdrecord", c.body) + "\n" + c.extra);
        auto [message, help] = failure([&] { config.identifyCdrecord(); });
        EXPECT_EQ(message, c.message) << c.body;
        EXPECT_EQ(help, c.help) << c.body;
        // The version is compared for failed rows too: it must be stored before the check gives
        // up, even when the program exits with 2.
        EXPECT_EQ(config.cdrecordVersion.str(), c.version) << c.body;
    }
}

// The output mentions neither feature. The probe overrides the configured "on" with false, and
// gracetime ends up as 9 instead of the 2 found with the real wodim.
TEST_F(Checks, CdrecordWithoutTaoOrGracetime) {
    Config& config = load("cdrecordInternalPath = " + script("cdrecord", "echo 'Usage'\n") +
                          "\ncdrecordWantsTAO = on\n");
    config.probeCdrecord();
    EXPECT_EQ(config.requireItem("gracetime").configuredValue().toString().str(), "9");
    EXPECT_EQ(config.requireItem("cdrecordWantsTAO").configuredValue().toString().str(), "false");
}

TEST_F(Checks, Growisofs) {
    Config& real = load("");
    real.testGrowisofs();
    EXPECT_EQ(real.growisofsVersion.str(), "7.1");

    const std::string help = "/config/error/dvd+rw-tools.html";
    struct Case {
        const char* body;
        std::string message;
    };
    // Version parts are compared as whole numbers: 5.9 is too old and 5.10 is not, although as a
    // decimal fraction 5.10 would be the smaller. A line without the star and the author part is
    // accepted too. A program that prints nothing counts as not runnable, even with exit status 0.
    const Case cases[] = {
        {"echo '* growisofs by <appro@fy.chalmers.se>, version 5.9,'\n",
         "growisofs 5.9 is too old"},
        {"echo '* growisofs by <appro@fy.chalmers.se>, version 5.10,'\n", ""},
        {"echo 'growisofs 6.0'\n", ""},
        {"echo 'growisofs: unknown option'\n", "Unexpected output of \"growisofs -version\""},
        {"exit 0\n", "Cannot run growisofs ("s + bin + "/growisofs)"},
    };
    for (const Case& c : cases) {
        Config& config = load("growisofsPath = " + script("growisofs", c.body) + "\n");
        auto [message, got] = failure([&] { config.testGrowisofs(); });
        EXPECT_EQ(message, c.message) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(got, help) << c.body;
        }
    }
}

// The program behind mpg123Path need not be mpg123: madplay passes as well. An empty version is no
// failure, since the tests of sox and madplay succeed and leave it empty.
TEST_F(Checks, AudioTools) {
    Config& config = load(
        "mpg123Path = /usr/bin/madplay\nogg123Path = /usr/bin/ogg123\n"
        "soxPath = /usr/bin/sox\n");
    config.testMpg123();
    config.testOgg123();
    config.testSox();
    EXPECT_EQ(config.ogg123Version.str(), "from vorbis-tools 1.4.2");
    EXPECT_EQ(config.soxVersion.str(), "");
    EXPECT_EQ(config.mpg123Version.str(), "");

    Config& missing = load("soxPath = "s + root + "/no/sox\nogg123Path = " + root +
                           "/no/ogg123\nmpg123Path = " + root + "/no/mpg123\n");
    EXPECT_EQ(failure([&] { missing.testSox(); }),
              std::make_pair("Cannot run sox ("s + root + "/no/sox)", "/config/error/sox.html"s));
    EXPECT_EQ(failure([&] { missing.testOgg123(); }),
              std::make_pair("Cannot run ogg123 ("s + root + "/no/ogg123)",
                             "/config/error/ogg123.html"s));
    EXPECT_EQ(failure([&] { missing.testMpg123(); }),
              std::make_pair("Cannot run mpg123 ("s + root + "/no/mpg123)",
                             "/config/error/mpg123.html"s));
}

TEST_F(Checks, RawDevicesGetTheirModeBack) {
    // The helper stands in for the root helper: it widens the mode as that one may.
    const std::string calls = root + "/calls";
    // The script appends its arguments to a file, so that a second call would show up as a second
    // line. "$2" is the device, as the arguments are prepareDevice, the path and the uid.
    Config& config = load(
        "rootGatePath = " + script("gate", "echo \"$@\" >> "s + calls + "\nchmod 0666 \"$2\"\n") +
        "\n");
    const std::string raw = root + "/sr0";
    writeText(raw, "", 0640);
    config.writersFound = 1;
    // An ordinary file stands in for the device. The added slash must be gone before the path is
    // used, because a file cannot be opened by a name that ends in a slash.
    config.writers[0].writerRawDevice = String((raw + "/").c_str());
    config.checkRawDevices();
    // The helper left the file at 0666, so 0640 here shows that checkRawDevices put the old mode
    // back after its test.
    EXPECT_EQ(modeOf(raw), 0640u);
    EXPECT_EQ(readText(calls), "prepareDevice "s + raw + " " + std::to_string(config.uid) + "\n");

    // A directory can never be opened for writing, not even by root.
    const std::string dir = root + "/srdir";
    fs::create_directories(dir);
    config.writers[0].writerRawDevice = String(dir.c_str());
    auto refused = failure([&] { config.checkRawDevices(); });
    EXPECT_EQ(refused.first, "Cannot read and/or write the raw device "s + dir + "!");
    EXPECT_EQ(refused.second,
              "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" "
              "width=\"100%\"><tr><td><pre>$ chown "s +
                  config.user.str() + " " + dir + "\n$ chmod u+rw " + dir +
                  "</pre></td></tr></table>");

    config.writers[0].writerRawDevice = String((root + "/sr9").c_str());
    EXPECT_EQ(failure([&] { config.checkRawDevices(); }).first,
              "The raw device "s + root + "/sr9 does not exist!");
    config.writersFound = 0;
}

// The directories are checked in the order logDir, projectsDir, spoolDir. The log must therefore
// mention the first, report the second and say nothing of the third. reload() does not pass the
// failure on to its caller but keeps it for firstError() and its companions.
TEST_F(Checks, ReloadStopsAtTheFirstFailedCheck) {
    Config& config = load("projectsDir = "s + root + "/none/\n");
    config.reload();
    EXPECT_EQ(config.firstError().str(), "projectsDir "s + root + "/none does not exist");
    EXPECT_EQ(config.firstErrorHelp().str(), "/config/directories.html#projectsDir");
    EXPECT_EQ(config.firstErrorLevel(), 100);
    const std::string log = logText();
    EXPECT_NE(log.find("Config::reload(): logDir = "s + root + "/log"), std::string::npos);
    EXPECT_NE(log.find("reload(): projectsDir "s + root + "/none does not exist"),
              std::string::npos);
    EXPECT_EQ(log.find("Config::reload(): spoolDir"), std::string::npos);
}

TEST_F(Checks, TheServiceMustRunAsTheConfiguredUser) {
    Config& config = load("");
    // One more than the real user id is a mismatch whoever runs the tests, so this works without
    // root. The two names are used for the message.
    config.uid = geteuid() + 1;
    config.user = "burner";
    config.group = "burners";
    EXPECT_EQ(failure([&] { config.environmentChecks(); }),
              std::make_pair("Cannot set user \"burner\" and group \"burners\""s,
                             "Restart VIZurarod as root by "
                             "[/etc/init.d/VIZurarod restart]"s));
}

TEST_F(Checks, TreesMustBelongToTheServiceUser) {
    if (isRoot()) GTEST_SKIP() << "as root the service skips the tree checks";
    fs::create_directories(root + "/log/old");
    // The file belongs to the right user and lacks just the write bit. It lies two levels below
    // logDir, yet the message names logDir, and the suggested chown is recursive, unlike the one
    // for a single file.
    writeText(root + "/log/old/log-20240101.txt", "x", 0400);
    Config& config = load("simulation = on\n");
    config.reload();
    const std::string path = root + "/log";
    EXPECT_EQ(config.firstError().str(), "logDir "s + path +
                                             " or a file below it is not read and/or writable "
                                             "by the user \"" +
                                             config.user.str() + "\"");
    EXPECT_EQ(config.firstErrorHelp().str(),
              "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">logDir</a>"
              "</li>\n<li>run<br>[chown "s +
                  config.user.str() + " " + path + " -R]</li></ul>");
}

}  // namespace

namespace {

using namespace testtree;
using namespace std::string_literals;

class ResMgr : public ConfigTree {};

// The path is configured once, before the program exists. The file is then replaced between calls,
// so each call has to read it afresh.
TEST_F(ResMgr, TheMarkIsFoundAnywhereInTheProgram) {
    const std::string program = root + "/cdrecord";
    Config& config = load("cdrecordInternalPath = " + program + "\n");
    // Offsets around the size of one read, so that the mark straddles two reads.
    for (size_t offset :
         {size_t(0), size_t(131072), size_t(131075), size_t(131078), size_t(400000)}) {
        // The mark is six bytes long, so at offset 131075 it covers bytes 131075 to 131080. The
        // text after it keeps it from being the end of the file.
        writeText(program, std::string(offset, 'x') + "resmgr" + std::string(100, 'y'));
        EXPECT_EQ(failure([&] { config.checkForResMgrPatch("cdrecord"); }),
                  std::make_pair("cdrecord with resmgr patch"s, "/config/error/resmgrPatch.html"s))
            << offset;
    }
    // Five of the six letters at the very end of the file are not a match. The search must neither
    // accept the partial mark nor go on comparing past the end.
    writeText(program, std::string(131075, 'x') + "resmg");
    EXPECT_EQ(failure([&] { config.checkForResMgrPatch("cdrecord"); }).first, "");
    // A program that cannot be read is an error of its own with another help page, and is not
    // treated as one without the mark.
    fs::remove(program);
    EXPECT_EQ(
        failure([&] { config.checkForResMgrPatch("cdrecord"); }),
        std::make_pair("Cannot read cdrecord (" + program + ")", "/config/error/cdrecord.html"s));
}

}  // namespace
