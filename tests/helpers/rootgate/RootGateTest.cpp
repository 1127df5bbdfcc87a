// Tests of the set-user-id root helper ZODavivUzez, run as a real program. Most cases need
// root (the helper serves only root and the service user); they are skipped otherwise. This
// machine has no CD/DVD drive, so prepareDevice and resetSCSI are tested only for refusals.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempTree.h"

namespace {

namespace fs = std::filesystem;

// VZ_BIN_DIR is a string macro supplied by the build. The two messages below it are matched as
// substrings of the helper's standard error, so they must follow the helper's wording.
const std::string kHelper = std::string(VZ_BIN_DIR) + "/ZODavivUzez";
const std::string kNotAllowed = "only root and the service user may call";
const std::string kNotOptical = "not a CD/DVD device";

// The status keeps -1 when run cannot create its pipes, which matches neither the 0 nor the 1 that
// the tests expect.
struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // For texts that must appear on neither stream, such as a password.
    std::string all() const { return out + err; }
};

// The ids a child process switches to. Where an optional Identity is empty, the child keeps the
// identity of the test process.
struct Identity {
    uid_t uid;
    gid_t gid;
};

bool isRoot() {
    return geteuid() == 0;
}

// Runs program with args and input on standard input, under another identity when given;
// gives up after 60 seconds.
Result run(const std::string& program, const std::vector<std::string>& args,
           const std::string& input = "", std::optional<Identity> as = std::nullopt) {
    // A child may exit without reading its input, and the write below would then kill the test
    // process. The setting lasts beyond this call, and the executed program inherits it.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec drops the original pipe ends when the program starts, while the copies made by
    // dup2 stay open as 0, 1 and 2. Without it the child would keep the write end of its own
    // standard input and would not see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    // The vector owns the strings that argv points into, so it must not change once the pointers
    // are taken. The program path becomes argv[0], so empty args give a call with no arguments.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Groups and group id go first, because a process that has given up root by setuid may no
        // longer change them.
        if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. Like 126 above, 127 differs from the 1 of a refusal, so a
        // helper that did not start is not taken for one that refused.
        _exit(127);
    }
    // The parent has to drop the child's ends. While it held the write ends of out and err, the
    // reads below would not reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The whole input is written before any output is read. That works because the inputs here are
    // short, about 600 bytes at most, and fit in the pipe. The result is ignored since a refusing
    // helper may have closed its input already.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing marks the end of the input, which the cases with cut-off or empty input depend on.
    close(in[1]);

    Result result;
    // Both streams are polled together, so a child that fills one pipe cannot block while the
    // parent waits on the other.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // The limit starts anew with each poll, so it measures silence and not total run time.
        // After the kill, waitpid below still reaps the child, and the status becomes 128 + 9 =
        // 137.
        if (poll(fds, 2, 60000) <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << program << " did not finish in time";
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // An event other than POLLIN must lead to a read too, because a closed pipe may report
            // only a hang-up. Streams already finished have fd -1, which poll skips.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                // End of file and a read error both end the stream.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is left to close only when the loop stopped at the time limit.
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Result helper(const std::vector<std::string>& args, const std::string& input = "") {
    return run(kHelper, args, input);
}

// The angle brackets make empty output and trailing line breaks visible in a failure message.
std::string describe(const Result& r) {
    return "status " + std::to_string(r.status) + ", stdout <" + r.out + ">, stderr <" + r.err +
           ">";
}

// A refusal must end with exactly 1, so a crash (128 + signal) or a failed start (126, 127) does
// not pass as one. The message must be on standard error, and the word that reports success for
// -pam must be on neither stream.
void expectRefused(const Result& r, const std::string& message) {
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find(message), std::string::npos)
        << "wanted <" << message << ">, " << describe(r);
    EXPECT_EQ(r.all().find("authenticated"), std::string::npos) << describe(r);
}

// The ids are copied out at once because getpwnam returns storage that a later lookup may
// overwrite.
std::optional<Identity> nobody() {
    const struct passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return Identity{pw->pw_uid, pw->pw_gid};
}

// A copy of a helper build that other users can reach, set-user-id root when asked.
std::string installCopy(const TempTree& dir, const std::string& source, bool setuidRoot) {
    // Another user needs search permission on the directory to start the copy inside it.
    EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string target = dir.path() + "/ZODavivUzez";
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    EXPECT_EQ(chown(target.c_str(), 0, 0), 0);
    // The mode must be set after the owner, since a change of owner clears the set-user-id bit of
    // an executable.
    EXPECT_EQ(chmod(target.c_str(), setuidRoot ? 04755 : 0755), 0);
    return target;
}

// A process that waits until the object goes, running under the given identity.
class Sleeper {
  public:
    // Two pipes steer the child: ready reports that the identity switch is done, and hold_ keeps
    // the child waiting. The constructor returns after that report, so the owner of the process is
    // settled before the helper looks at it. A child forked later inherits the write end of an
    // earlier Sleeper, so Sleepers must go in reverse order of creation, as local variables do;
    // otherwise the destructor of the earlier one would wait for the later one.
    explicit Sleeper(std::optional<Identity> as = std::nullopt) {
        int ready[2];
        if (pipe(hold_) != 0 || pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // If the child kept this write end, its own read of hold_ could not end when the
            // parent closes the other copy.
            close(hold_[1]);
            close(ready[0]);
            if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0))
                _exit(1);
            (void)!write(ready[1], "x", 1);
            char c;
            (void)!read(hold_[0], &c, 1);
            _exit(0);
        }
        close(hold_[0]);
        // With this end closed, a child that exits early makes the read below return 0 and fail
        // the check instead of hanging.
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the sleeper did not start";
        close(ready[0]);
    }
    ~Sleeper() {
        // The close ends the child's blocking read, so it exits, and waitpid then reaps it.
        close(hold_[1]);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    std::string pid() const { return std::to_string(pid_); }
    pid_t id() const { return pid_; }

  private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// The mode includes the file type bits, so a node replaced by one of another type counts as
// changed.
struct NodeState {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const NodeState&) const = default;
};

NodeState stateOf(const std::string& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself, not at its target, so a change to either can be told
    // apart.
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_gid, st.st_mode};
}

// Remembers owner and mode of a path and puts them back if they changed, so that a faulty
// helper cannot leave /dev/null unusable behind a failed test.
class NodeGuard {
  public:
    explicit NodeGuard(std::string path) : path_(std::move(path)), before_(stateOf(path_)) {}
    // The owner is restored before the mode because a change of owner can clear mode bits. Links
    // keep their mode, since chmod would follow them to the target. The mask strips the file type:
    // 020666 for a character device becomes 0666.
    ~NodeGuard() {
        if (!changed()) return;
        (void)!lchown(path_.c_str(), before_.uid, before_.gid);
        if (!S_ISLNK(before_.mode)) (void)!chmod(path_.c_str(), before_.mode & 07777);
    }
    // A copy would restore the same path a second time, so guards cannot be copied.
    NodeGuard(const NodeGuard&) = delete;
    NodeGuard& operator=(const NodeGuard&) = delete;
    bool changed() const { return !(stateOf(path_) == before_); }
    const std::string& path() const { return path_; }

  private:
    // Must be declared before before_, whose initializer reads the state through path_.
    std::string path_;
    NodeState before_;
};

// A number no process has: process ids stay below pid_max.
std::string absentPid() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long max = 0;
    in >> max;
    return std::to_string(max);
}

// ---- who may call ------------------------------------------------------------------------

TEST(RootGateCaller, RefusesEveryRequestFromOtherUsers) {
    // Stays empty when the test does not run as root. The helper is then started directly under
    // the tester's own id.
    std::optional<Identity> as;
    std::optional<TempTree> dir;
    std::string program = kHelper;
    if (isRoot()) {
        as = nobody();
        if (!as) GTEST_SKIP() << "no user nobody to run the helper as";
        dir.emplace("vzrg");
        // Without the set-user-id bit the helper runs wholly as nobody. The copy is needed because
        // nobody may be unable to reach the build directory.
        program = installCopy(*dir, kHelper, false);
    } else if (const struct passwd* pw = getpwnam(VZ_SERVICE_USER_NAME);
               pw && pw->pw_uid == getuid()) {
        // The helper would accept this caller, so there would be no refusal to see.
        GTEST_SKIP() << "running as the service user itself";
    }
    // The target has the same owner as the caller, so ownership gives no reason to refuse
    // setScheduler.
    Sleeper target(as);
    // The unknown request and the empty one are here on purpose. Root gets "unknown request" and
    // "usage:" for them, but other callers must get the caller refusal, so that check has to come
    // first.
    const std::vector<std::vector<std::string>> requests = {
        {"-pam"},      {"prepareDevice", "/dev/null", std::to_string(as ? as->uid : getuid())},
        {"resetSCSI"}, {"setScheduler", target.pid(), "RR", "97"},
        {"bogus"},     {},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.empty() ? std::string("no arguments") : request[0]);
        expectRefused(run(program, request, "root\nsecret\n", as), kNotAllowed);
    }
    EXPECT_NE(sched_getscheduler(target.id()), SCHED_RR);
}

// ---- request forms -----------------------------------------------------------------------

struct Case {
    // The full argument list in expectAll; the test of device paths stores only the path here and
    // adds the rest itself.
    std::vector<std::string> args;
    std::string message;
};

void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string name;
        // The brackets keep an empty argument visible as <> in the trace.
        for (const auto& arg : c.args) name += "<" + arg + ">";
        SCOPED_TRACE(name);
        expectRefused(helper(c.args), c.message);
    }
}

TEST(RootGateRequests, RefusesUnknownRequestsAndWrongArgumentCounts) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    expectAll({
        {{}, "usage:"},
        {{"bogus"}, "unknown request"},
        {{"-PAM"}, "unknown request"},
        {{"pam"}, "unknown request"},
        {{""}, "unknown request"},
        {{"-pam", "root"}, "wrong number of arguments for -pam"},
        {{"prepareDevice"}, "wrong number of arguments for prepareDevice"},
        {{"prepareDevice", "/dev/null"}, "wrong number of arguments for prepareDevice"},
        {{"prepareDevice", "/dev/null", "0", "0"}, "wrong number of arguments for prepareDevice"},
        {{"resetSCSI", "/dev/sr0"}, "wrong number of arguments for resetSCSI"},
        {{"setScheduler", "1", "RR"}, "wrong number of arguments for setScheduler"},
        {{"setScheduler", "1", "RR", "97", "x"}, "wrong number of arguments for setScheduler"},
    });
}

TEST(RootGateRequests, AcceptsOnlyPlainNumbersAndTheFixedPolicy) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    // A well-formed id with no process behind it, so the cases below have one wrong field each and
    // could not alter a real process even if the helper let them through.
    const std::string pid = absentPid();
    std::vector<Case> cases;
    for (const char* bad :
         {"", "abc", "12x", "-1", "+1", " 1", "1 ", "0", "01", "0x10", "99999999999", "4194305"})
        cases.push_back({{"setScheduler", bad, "RR", "97"}, "invalid process id"});
    for (const char* bad : {"FIFO", "rr", "OTHER", "", "RR "})
        cases.push_back({{"setScheduler", pid, bad, "97"}, "only the policy RR is allowed"});
    for (const char* bad : {"96", "99", "097", "", "97 ", "-97"})
        cases.push_back({{"setScheduler", pid, "RR", bad}, "only the priority 97 is allowed"});
    // User id 0 is valid here although process id 0 is not, hence the near misses "+0", "00" and
    // "0x0". 4294967295 is the 32-bit form of -1, which chown takes as "leave the owner alone".
    // The id is expected to be refused before /dev/null is found not to be a drive.
    for (const char* bad : {"", "abc", "-1", "+0", "0x0", "00", " 0", "4294967295", "1e3"})
        cases.push_back({{"prepareDevice", "/dev/null", bad}, "invalid user id"});
    // Root may give a device to root or to the service user, to no one else.
    cases.push_back(
        {{"prepareDevice", "/dev/null", "4000000000"}, "only be given to the service user"});
    // The one case with every field in the accepted form: it passes the format checks and ends at
    // the process lookup.
    cases.push_back({{"setScheduler", pid, "RR", "97"}, "no such process"});
    expectAll(cases);
}

// ---- prepareDevice -----------------------------------------------------------------------

// A path below /dev that the test creates and removes.
class DevEntry {
  public:
    // Only builds the name; the test creates the entry itself. The process id keeps simultaneous
    // runs apart.
    explicit DevEntry(const std::string& kind)
        : path_("/dev/vzrg-" + kind + "-" + std::to_string(getpid())) {}
    // unlink removes a link and not its target, so /dev/null survives the removal of the link
    // entry.
    ~DevEntry() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(RootGatePrepareDevice, RefusesEverythingButCdDvdDeviceNodes) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    DevEntry file("file");
    { std::ofstream create(file.path()); }
    // Set explicitly because the umask shapes the mode of a new file.
    ASSERT_EQ(chmod(file.path().c_str(), 0644), 0);
    DevEntry link("link");
    ASSERT_EQ(symlink("/dev/null", link.path().c_str()), 0);
    DevEntry fifo("fifo");
    // Opening a fifo for reading can block until a writer appears. A helper stuck there would run
    // into the time limit of run.
    ASSERT_EQ(mkfifo(fifo.path().c_str(), 0644), 0);

    // The link points to a real device node, so the expected "symbolic link" shows that it was
    // refused as a link; following it would give the answer for /dev/null. In /dev/fd/0 the link
    // is normally a directory in the middle of the path.
    const std::vector<Case> cases = {
        {{"dev/null"}, "invalid device path"},
        {{"/tmp"}, "invalid device path"},
        {{"/etc/passwd"}, "invalid device path"},
        {{"/dev/../etc/passwd"}, "invalid device path"},
        {{"/dev/./null"}, "invalid device path"},
        {{"/dev//null"}, "invalid device path"},
        {{"/dev/"}, "invalid device path"},
        {{"/dev/nu ll"}, "invalid device path"},
        {{"/dev/null\n"}, "invalid device path"},
        {{"/dev/vzrg-missing-" + std::to_string(getpid())}, "No such file or directory"},
        {{link.path()}, "symbolic link"},
        {{"/dev/stdin"}, "symbolic link"},
        {{"/dev/fd/0"}, "symbolic link"},
        {{file.path()}, kNotOptical},
        {{fifo.path()}, kNotOptical},
        {{"/dev/null"}, kNotOptical},
        {{"/dev/pts"}, kNotOptical},
    };
    // Guards cannot be copied or moved, hence the pointers. Declared after the entries, they are
    // destroyed first, while the files still exist to be restored.
    std::vector<std::unique_ptr<NodeGuard>> watched;
    for (const auto& path : {std::string("/dev/null"), file.path(), fifo.path(), link.path()})
        watched.push_back(std::make_unique<NodeGuard>(path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Where /dev/stdin is no link, the expected message would not apply.
        if (c.args[0] == "/dev/stdin" && !fs::is_symlink("/dev/stdin")) continue;
        // User id 0 is acceptable from root, so the path is the sole ground for refusal.
        expectRefused(helper({"prepareDevice", c.args[0], "0"}), c.message);
    }
    for (const auto& guard : watched)
        EXPECT_FALSE(guard->changed()) << guard->path() << " was changed";
}

TEST(RootGatePrepareDevice, RefusesOtherDeviceNodes) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    // Disks, loop devices and SCSI generic nodes of non-optical devices.
    std::vector<std::string> nodes;
    for (const auto& entry : fs::directory_iterator("/dev")) {
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        // 11 is the Linux major number of SCSI CD-ROM drives, and 21 that of SCSI generic nodes. A
        // generic node does not show by its major number what is behind it, so this list relies on
        // the machine having no optical drive.
        bool block = S_ISBLK(st.st_mode) && major(st.st_rdev) != 11;
        bool generic = S_ISCHR(st.st_mode) && major(st.st_rdev) == 21;
        if (block || generic) nodes.push_back(entry.path());
    }
    if (nodes.empty()) GTEST_SKIP() << "no block device node in /dev";
    for (const auto& node : nodes) {
        SCOPED_TRACE(node);
        // One guard per pass, so a changed node is put back before the next one is tried.
        NodeGuard guard(node);
        expectRefused(helper({"prepareDevice", node, "0"}), kNotOptical);
        EXPECT_FALSE(guard.changed()) << node << " was changed";
    }
}

// ---- resetSCSI ---------------------------------------------------------------------------

TEST(RootGateResetScsi, ReportsAMissingDrive) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    // With a drive present the request would be a valid one and would act on real hardware.
    if (fs::exists("/dev/sr0") || fs::exists("/dev/scd0"))
        GTEST_SKIP() << "this machine has a SCSI CD/DVD drive; not resetting its bus";
    expectRefused(helper({"resetSCSI"}), "no SCSI CD/DVD drive to reset");
}

// ---- setScheduler ------------------------------------------------------------------------

TEST(RootGateSetScheduler, ChangesOnlyTheCallersOwnProcesses) {
    if (!isRoot()) GTEST_SKIP() << "needs root: the helper serves only root and the service user";
    std::optional<Identity> other = nobody();
    if (!other) GTEST_SKIP() << "no user nobody to own a process";
    Sleeper foreign(other);
    // The kernel would let root reschedule this process, so the refusal has to come from the
    // helper's own ownership rule.
    expectRefused(helper({"setScheduler", foreign.pid(), "RR", "97"}), "is not owned by uid 0");
    EXPECT_NE(sched_getscheduler(foreign.id()), SCHED_RR);

    Sleeper own;
    Result r = helper({"setScheduler", own.pid(), "RR", "97"});
    // Containers and resource limits can forbid real-time scheduling even to root, which says
    // nothing about the helper.
    if (r.err.find("cannot set scheduler") != std::string::npos)
        GTEST_SKIP() << "real-time scheduling is not allowed here: " << r.err;
    EXPECT_EQ(r.status, 0) << describe(r);
    // Policy and priority are read back from the kernel, so exit status 0 alone does not pass.
    EXPECT_EQ(sched_getscheduler(own.id()), SCHED_RR);
    struct sched_param parameter {};
    ASSERT_EQ(sched_getparam(own.id(), &parameter), 0);
    EXPECT_EQ(parameter.sched_priority, 97);
}

// ---- -pam ----------------------------------------------------------------------------------

// A local account with a known password, removed again afterwards.
class TestAccount {
  public:
    // Only a failure that mentions the lock is retried, five times with 0.2 seconds between, so
    // about one second in all. Another error is reported at once and leaves created_ false, which
    // the test checks before using the account.
    TestAccount() : name_("vzrg" + std::to_string(getpid())) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Result r = run("/usr/sbin/useradd", {"--no-create-home", "--no-user-group", "--shell",
                                                 "/usr/sbin/nologin", name_});
            if (r.status == 0) {
                created_ = true;
                break;
            }
            if (r.err.find("lock") == std::string::npos) {
                ADD_FAILURE() << "useradd: " << describe(r);
                return;
            }
            usleep(200000);  // another process holds the account files' lock
        }
        // chpasswd reads name:password lines from standard input, which keeps the password off the
        // command line.
        Result r = run("/usr/sbin/chpasswd", {}, name_ + ":" + password_ + "\n");
        EXPECT_EQ(r.status, 0) << "chpasswd: " << describe(r);
    }
    ~TestAccount() {
        // An account this object did not create is left alone.
        if (created_) run("/usr/sbin/userdel", {name_});
    }
    bool created() const { return created_; }
    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }

  private:
    std::string name_;
    std::string password_ = "Qx7-pw-" + std::to_string(getpid());
    bool created_ = false;
};

// Installs the helper's PAM service file when the system has none, and removes it again.
class PamService {
  public:
    PamService() {
        // A service file already on the system is used as it is, and installed_ stays false so
        // that the destructor does not delete it.
        if (fs::exists(path_)) return;
        fs::copy_file(std::string(VZ_SOURCE_DIR) + "/helpers/rootgate/VIZurarod.pam", path_);
        installed_ = true;
    }
    ~PamService() {
        if (installed_) unlink(path_.c_str());
    }

  private:
    std::string path_ = std::string("/etc/pam.d/") + VZ_ROOTGATE_PAM_SERVICE;
    bool installed_ = false;
};

TEST(RootGatePam, AuthenticatesOnlyTheRightPasswordOfAValidAccount) {
    if (!isRoot()) GTEST_SKIP() << "needs root: creates a test account and runs PAM";
    PamService service;
    TestAccount account;
    ASSERT_TRUE(account.created());
    const std::string& user = account.name();
    const std::string& password = account.password();

    // The accepted case comes first because it proves that PAM and the account work. With a broken
    // setup, many of the refusals below would succeed for the wrong reason.
    Result good = helper({"-pam"}, user + "\n" + password + "\n");
    EXPECT_EQ(good.status, 0) << describe(good);
    // The exact comparison also rules out prompts or other text on standard output.
    EXPECT_EQ(good.out, "authenticated\n") << describe(good);
    EXPECT_EQ(good.all().find(password), std::string::npos) << "the password was printed";

    struct PamCase {
        std::string input;
        std::string message;
    };
    // The input is two lines, user and password, and both need their line break: a complete
    // password without one is refused. The NUL case matters because a C string ends at that byte,
    // so the rest would pass as the right password. An unknown account is matched by "PAM:" alone,
    // as the wording after it can vary with the modules.
    const std::vector<PamCase> refused = {
        {user + "\nwrong-" + password + "\n", "PAM: Authentication failure"},
        {user + "\n" + password.substr(1) + "\n", "PAM: Authentication failure"},
        {"vzrg-nosuch\n" + password + "\n", "PAM:"},
        {user + "\n\n", "empty password"},
        {"", "standard input ended before the end of the user ID"},
        {user + "\n" + password, "standard input ended before the end of the password"},
        {"-" + user + "\n" + password + "\n", "invalid user ID"},
        {"../" + user + "\n" + password + "\n", "invalid user ID"},
        {user + " x\n" + password + "\n", "invalid user ID"},
        {std::string(300, 'a') + "\n" + password + "\n", "the user ID is too long"},
        {user + "\n" + std::string(600, 'p') + "\n", "the password is too long"},
        {user + "\n" + password + std::string(1, '\0') + "\n", "NUL byte in the password"},
    };
    for (const PamCase& c : refused) {
        SCOPED_TRACE(c.message);
        Result r = helper({"-pam"}, c.input);
        expectRefused(r, c.message);
        // An error message must not echo the input either. The first case is covered too, since
        // "wrong-" is followed by the whole password.
        EXPECT_EQ(r.all().find(password), std::string::npos) << "the password was printed";
    }

    // Authentication alone is not enough: the account check must pass too.
    Result expire = run("/usr/sbin/usermod", {"--expiredate", "1970-01-02", user});
    ASSERT_EQ(expire.status, 0) << describe(expire);
    // The same input was accepted at the start of the test, so the expired account is the only
    // difference.
    expectRefused(helper({"-pam"}, user + "\n" + password + "\n"), "PAM:");
}

// ---- the service user ----------------------------------------------------------------------

// The root configuration file of the test build of the helper; removed with its directory.
class RootConfig {
  public:
    // Leftovers of an earlier run are removed first, because the test begins with the file absent.
    // create_directory makes one level only, so the parent directory must exist.
    RootConfig() : file_(VZ_ROOTGATE_TEST_CONFIG), dir_(fs::path(file_).parent_path()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        fs::create_directory(dir_);
        chmod(dir_.c_str(), 0755);
    }
    ~RootConfig() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& text, mode_t mode = 0644) {
        // Removing the old entry gives a new file owned by root even after a test changed the
        // owner, and avoids writing through a symbolic link.
        unlink(file_.c_str());
        std::ofstream(file_) << text;
        // The temporary stream is closed by now, and chmod sets the exact mode whatever the umask.
        chmod(file_.c_str(), mode);
    }
    const std::string& file() const { return file_; }
    const std::string& dir() const { return dir_; }

  private:
    // Must be declared before dir_, which is derived from it.
    std::string file_;
    std::string dir_;
};

// Climbs from dir to the root directory and demands that each level belongs to root and is not
// writable by group or others. A directory with mode 01777 fails, as 01777 & 022 is 022. Links
// fail as well on Linux, where their mode is 0777.
bool directoriesSafe(fs::path dir) {
    for (;; dir = dir.parent_path()) {
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
        if (dir == dir.root_path()) return true;
    }
}

TEST(RootGateServiceUser, IsNamedOnlyByASafeRootConfigurationFile) {
    if (!isRoot()) GTEST_SKIP() << "needs root: writes a root configuration file";
    std::optional<Identity> service = nobody();
    if (!service) GTEST_SKIP() << "no user nobody to act as the service user";
    // Two steps up, because RootConfig creates the directory of the file itself.
    if (!directoriesSafe(fs::path(VZ_ROOTGATE_TEST_CONFIG).parent_path().parent_path()))
        GTEST_SKIP() << "the directories above " << VZ_ROOTGATE_TEST_CONFIG
                     << " are not root's alone";
    TempTree bin("vzrg");
    // The set-user-id bit gives the helper root's rights while the real user id still tells who
    // called.
    const std::string program = installCopy(bin, VZ_ROOTGATE_CONFIG_VARIANT, true);
    RootConfig config;
    NodeGuard devNull("/dev/null");
    // An id that is neither root nor the service user; with nobody at 65534 it is 65533. It needs
    // no account.
    const Identity stranger{service->uid - 1, service->gid};
    const std::string serviceUid = std::to_string(service->uid);
    auto as = [&](std::optional<Identity> who, const std::vector<std::string>& args) {
        return run(program, args, "", who);
    };
    // An empty who means that root itself calls.
    auto nullAs = [&](std::optional<Identity> who, const std::string& uid) {
        return as(who, {"prepareDevice", "/dev/null", uid});
    };

    // Without the file the built-in name applies, which is not nobody.
    expectRefused(nullAs(service, serviceUid), kNotAllowed);

    // Covers a comment, spaces around the equals sign, a leading tab and two user lines, of which
    // the second must win.
    config.write("# service account\nuser = nosuchuser-vzrg\n\tuser=nobody\n");
    Result first = nullAs(service, serviceUid);
    // On a file system mounted nosuid the kernel ignores the bit, and the cases for the service
    // user cannot work.
    if (first.err.find("not installed set-user-id root") != std::string::npos)
        GTEST_SKIP() << "set-user-id programs do not run as root in " << bin.path();
    // Being told that /dev/null is no drive means the caller and the user id were accepted. The
    // later checks for kNotOptical are to be read the same way.
    expectRefused(first, kNotOptical);
    // The service user may ask for its own id only, whereas root may name itself or the service
    // user.
    expectRefused(nullAs(service, "0"), "only be given to the service user");
    expectRefused(nullAs(stranger, std::to_string(stranger.uid)), kNotAllowed);
    expectRefused(nullAs(std::nullopt, std::to_string(stranger.uid)),
                  "only be given to the service user");
    expectRefused(nullAs(std::nullopt, serviceUid), kNotOptical);
    // The empty input ends the request, but only after the caller has been let through to the
    // reading step.
    expectRefused(as(service, {"-pam"}), "standard input ended");
    {
        Sleeper rootOwned;
        // The message names the real caller, although the helper runs with root's effective id.
        expectRefused(as(service, {"setScheduler", rootOwned.pid(), "RR", "97"}),
                      "is not owned by uid " + serviceUid);
        Sleeper own(service);
        Result r = as(service, {"setScheduler", own.pid(), "RR", "97"});
        // No skip here, so that the configuration cases below still run where real-time scheduling
        // is forbidden.
        if (r.err.find("cannot set scheduler") == std::string::npos) {
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(sched_getscheduler(own.id()), SCHED_RR);
        }
    }

    // The last user line wins; a name without an account leaves only root.
    config.write("user nobody\nuser nosuchuser-vzrg\n");
    // The same user was accepted under the earlier file, so the new content alone takes the right
    // away.
    expectRefused(nullAs(service, serviceUid), kNotAllowed);
    expectRefused(nullAs(std::nullopt, "0"), kNotOptical);

    // A file that someone besides root could have written is not believed, not even for root.
    const std::string unsafe = "unsafe root configuration";
    // 0664 lets the group write and 0646 lets others write, so the two bits of 022 are tried one
    // at a time.
    config.write("user nobody\n", 0664);
    expectRefused(nullAs(std::nullopt, "0"), unsafe);
    config.write("user nobody\n", 0646);
    expectRefused(nullAs(std::nullopt, "0"), unsafe);
    config.write("user nobody\n");
    ASSERT_EQ(chown(config.file().c_str(), service->uid, 0), 0);
    expectRefused(nullAs(service, serviceUid), unsafe);
    config.write("user nobody\n");
    // The file itself is in order now, but whoever can write to the directory could replace it.
    ASSERT_EQ(chmod(config.dir().c_str(), 0775), 0);
    expectRefused(nullAs(std::nullopt, "0"), unsafe);
    ASSERT_EQ(chmod(config.dir().c_str(), 0755), 0);
    config.write("");
    std::string real = config.dir() + "/real";
    // The target has acceptable content and lies in the same directory, so the link is the one
    // thing left to refuse.
    std::ofstream(real) << "user nobody\n";
    unlink(config.file().c_str());
    ASSERT_EQ(symlink(real.c_str(), config.file().c_str()), 0);
    expectRefused(nullAs(service, serviceUid), "cannot open " + config.file());
    // Covers all the prepareDevice calls above at once, including those where the caller was
    // accepted.
    EXPECT_FALSE(devNull.changed()) << "/dev/null was changed";
}

}  // namespace
