// The Debian packages as an administrator meets them: built by scripts/deb from this build,
// installed with dpkg, the service started as its unit says, used, rotated, removed and purged.
//
// The machine itself is left alone: dpkg works in a private mount namespace in which /etc,
// /usr, /var (and /lib, /bin, /sbin where they are not links into /usr) are overlays of the
// live directories whose changes land in a memory file system, and /run is empty, so that the
// package scripts see no running systemd. Everything the packages do, the service user
// included, vanishes with the namespace. The service runs there as systemd would start it:
// the unit's ExecStart with the unit's environment and capability bounding set, as root,
// with NOTIFY_SOCKET naming a socket of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ServerFixture.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* const kUser = "xelserve";
const char* const kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool onPath(const std::string& program) {
    for (const char* dir :
         {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// A mount namespace whose system directories are throwaway overlays of the live ones, held by
// a child process until the sandbox ends.
class Sandbox {
  public:
    explicit Sandbox(const std::string& scratch) {
        int ready[2], hold[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
            error_ = "pipe failed";
            return;
        }
        holder_ = fork();
        if (holder_ == 0) {
            close(ready[0]);
            close(hold[1]);
            auto fail = [&](const std::string& what) {
                std::string text = what + ": " + strerror(errno);
                ssize_t ignored = write(ready[1], text.data(), text.size());
                (void)ignored;
                _exit(1);
            };
            if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                fail("making / private");
            if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
                fail("tmpfs on " + scratch);
            for (const char* dir : {"etc", "usr", "var", "lib", "lib64", "bin", "sbin"}) {
                const std::string live = std::string("/") + dir;
                struct stat st {};
                if (lstat(live.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                const std::string upper = scratch + "/" + dir + ".upper";
                const std::string work = scratch + "/" + dir + ".work";
                mkdir(upper.c_str(), 0755);
                mkdir(work.c_str(), 0755);
                const std::string options =
                    "lowerdir=" + live + ",upperdir=" + upper + ",workdir=" + work;
                if (mount("overlay", live.c_str(), "overlay", 0, options.c_str()) != 0)
                    fail("overlay on " + live);
            }
            if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                fail("tmpfs on /run");
            ssize_t ignored = write(ready[1], "+", 1);
            (void)ignored;
            close(ready[1]);  // the end of the answer
            char byte;
            while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        std::string answer;
        char buffer[512];
        ssize_t n;
        while ((n = read(ready[0], buffer, sizeof buffer)) > 0)
            answer.append(buffer, static_cast<size_t>(n));
        close(ready[0]);
        if (holder_ < 0) error_ = "fork failed";
        if (answer != "+") error_ = answer.empty() ? "the namespace holder ended" : answer;
    }
    ~Sandbox() {
        if (hold_ >= 0) close(hold_);
        if (holder_ > 0) waitpid(holder_, nullptr, 0);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& error() const { return error_; }

    // A path as the sandbox sees it, for reading and writing from outside.
    std::string at(const std::string& path) const {
        return "/proc/" + std::to_string(holder_) + "/root" + path;
    }

    // The command line that runs argv inside (nsenter executes it in place: same process).
    // (in directory, where one is given: the .so links of manual pages are relative).
    std::vector<std::string> inside(const std::vector<std::string>& argv,
                                    const std::string& directory = "") const {
        std::vector<std::string> all = {"/usr/bin/nsenter",
                                        "--mount=/proc/" + std::to_string(holder_) + "/ns/mnt"};
        if (!directory.empty()) all.push_back("--wd=" + directory);
        all.push_back("--");
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

    int run(const std::vector<std::string>& argv, std::string& output,
            const std::string& input = "") const {
        return runProgram(inside(argv), input, output);
    }
    // Standard output and error of a command that must succeed.
    std::string check(const std::vector<std::string>& argv) const {
        std::string output;
        int code = run(argv, output);
        EXPECT_EQ(code, 0) << argv.front() << (argv.size() > 1 ? " " + argv[1] : "") << ": "
                           << output;
        return output;
    }
    // A command as the service user.
    std::string asServiceUser(const std::vector<std::string>& argv) const {
        std::vector<std::string> all = {"/usr/bin/setpriv",
                                        std::string("--reuid=") + kUser,
                                        std::string("--regid=") + kUser,
                                        "--init-groups",
                                        "env",
                                        "-i",
                                        kPath,
                                        "SIMDIR=/var/lib/VIZurarod/sim"};
        all.insert(all.end(), argv.begin(), argv.end());
        return check(all);
    }

  private:
    pid_t holder_ = -1;
    int hold_ = -1;
    std::string error_;
};

// What systemd takes from the unit to start the service.
struct Unit {
    std::string execStart;
    std::vector<std::string> environment;
    std::string boundingSet;  // for setpriv: "-all,+chown,..."
    std::string runtimeDirectory;
};

Unit parseUnit(const std::string& text) {
    Unit unit;
    for (const std::string& line : lines(text)) {
        auto value = [&](const char* key) -> const char* {
            size_t n = strlen(key);
            return line.compare(0, n, key) == 0 && line.size() > n && line[n] == '='
                       ? line.c_str() + n + 1
                       : nullptr;
        };
        if (const char* v = value("ExecStart")) unit.execStart = v;
        if (const char* v = value("Environment")) unit.environment.emplace_back(v);
        if (const char* v = value("RuntimeDirectory")) unit.runtimeDirectory = v;
        if (const char* v = value("CapabilityBoundingSet")) {
            unit.boundingSet = "-all";
            std::istringstream words(v);
            std::string word;
            while (words >> word) {
                std::string name = word.substr(4);  // CAP_
                for (char& c : name) c = static_cast<char>(tolower(c));
                unit.boundingSet += ",+" + name;
            }
        }
    }
    return unit;
}

// The installed service, started as systemd starts the unit; its standard output in a file.
class UnitProcess {
  public:
    UnitProcess(const Sandbox& sandbox, const Unit& unit, const std::string& notifySocket,
                const std::string& outPath, bool outputIsJournal)
        : outPath_(outPath) {
        writeFile(outPath, "");
        struct stat st {};
        stat(outPath.c_str(), &st);
        std::vector<std::string> argv = {"env", "-i", kPath, "NOTIFY_SOCKET=" + notifySocket};
        if (outputIsJournal)
            argv.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                           std::to_string(st.st_ino));
        argv.insert(argv.end(), unit.environment.begin(), unit.environment.end());
        argv.insert(argv.end(), {"/usr/bin/setpriv", "--bounding-set", unit.boundingSet});
        argv.push_back(unit.execStart);
        argv = sandbox.inside(argv);
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_APPEND);
            dup2(out, 1);
            dup2(out, 2);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            umask(077);  // UMask=
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
    }
    ~UnitProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    UnitProcess(const UnitProcess&) = delete;
    UnitProcess& operator=(const UnitProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return readFile(outPath_); }

    // SIGTERM, as systemctl stop sends it; the exit status, or -1.
    int stop() {
        kill(pid_, SIGTERM);
        return wait();
    }
    // Waits for the end (when something else stops it), at most limit; -1 when it did not end
    // by itself (it is killed then) or not with an exit status.
    int wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    std::string outPath_;
    pid_t pid_ = -1;
};

std::string talk(int port, const std::string& request) {
    Connection connection(port);
    connection.send(request);
    connection.shutdownWrite();
    return connection.readAll(std::chrono::seconds(60));
}

std::string statusPage(int port, const std::string& path) {
    return talk(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(DebianPackage, InstallsRunsRotatesAndPurgesCleanly) {
    if (VZ_SANITIZED_BUILD)
        GTEST_SKIP() << "a sanitizer build makes no package to install: the plain build's test "
                        "covers the packages";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: installs the packages with dpkg (in a private mount "
                        "namespace) and starts the service as root";
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "fakeroot", "nsenter", "setpriv",
                             "adduser", "deb-systemd-helper", "man"})
        if (!onPath(tool)) GTEST_SKIP() << tool << " is missing (scripts/packages)";
    if (fileExists("/usr/sbin/VIZurarod") || fileExists("/var/lib/dpkg/info/vizurarod.list"))
        GTEST_SKIP() << "the package is installed on this machine: its files would hide the "
                        "test's own";

    TempTree tree;
    // The service user reaches the notification socket and the files to burn.
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    const std::string scratch = tree.sub("overlays");
    fs::create_directories(scratch);
    Sandbox sandbox(scratch);
    if (!sandbox.error().empty())
        GTEST_SKIP() << "cannot make a private mount namespace with overlays here ("
                     << sandbox.error() << "): the packages are not installed on the live system";

    // The packages, from this build as it is.
    std::string out;
    const auto buildStart = std::chrono::steady_clock::now();
    ASSERT_EQ(runProgram({std::string(VZ_SOURCE_DIR) + "/scripts/deb", "--build-dir", VZ_BUILD_DIR,
                          "--no-build", "--no-lintian", "--out", tree.sub("debs")},
                         "", out),
              0)
        << out;
    std::vector<std::string> debs = lines(out);
    ASSERT_EQ(debs.size(), 2u) << out;
    std::cout << "packages built in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - buildStart)
                     .count()
              << " ms\n";

    std::vector<std::string> install = {"dpkg", "-i"};
    install.insert(install.end(), debs.begin(), debs.end());
    sandbox.check(install);
    const std::vector<std::string> files =
        lines(sandbox.check({"dpkg-query", "-L", "vizurarod", "quillburn"}));
    ASSERT_FALSE(files.empty());

    // The account, the helper's mode, the trees and the files the package made.
    EXPECT_NE(sandbox.check({"id", "-nG", kUser}).find("cdrom"), std::string::npos);
    EXPECT_EQ(sandbox.check({"stat", "-c", "%a %U %G", "/usr/bin/ZODavivUzez"}),
              std::string("4750 root ") + kUser + "\n");
    for (const char* dir :
         {"/var/spool/VIZurarod", "/var/log/VIZurarod", "/var/lib/VIZurarod/projects",
          "/var/lib/VIZurarod/export", "/var/lib/VIZurarod/sim"})
        EXPECT_EQ(sandbox.check({"stat", "-c", "%a %U", dir}), std::string("700 ") + kUser + "\n")
            << dir;
    EXPECT_EQ(sandbox.check({"stat", "-c", "%a %U", "/etc/VIZurarod/accounts",
                             "/etc/VIZurarod/VIZurarod.pem"}),
              std::string("600 ") + kUser + "\n600 " + kUser + "\n");
    EXPECT_EQ(sandbox.check({"stat", "-c", "%a %U", "/etc/VIZurarod"}), "755 root\n");
    EXPECT_TRUE(fs::is_symlink(
        sandbox.at("/etc/systemd/system/multi-user.target.wants/VIZurarod.service")));

    const std::string unitPath = "/lib/systemd/system/VIZurarod.service";
    if (onPath("systemd-analyze")) sandbox.check({"systemd-analyze", "verify", unitPath});

    // Every manual page renders without a warning of groff or man.
    int pages = 0;
    for (const std::string& file : files) {
        if (file.rfind("/usr/share/man/", 0) != 0 || file.size() < 3 ||
            file.compare(file.size() - 3, 3, ".gz") != 0)
            continue;
        pages++;
        // Only the warnings: the page itself goes nowhere.
        std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\" 2>&1 >/dev/null", "sh"};
        for (const std::string& word :
             sandbox.inside({"env", "LC_ALL=C.UTF-8", "MANWIDTH=80", "man", "--warnings", "-E",
                             "UTF-8", "-l", "-Tutf8", "-Z", file},
                            "/usr/share/man"))
            shell.push_back(word);
        std::string errors;
        EXPECT_EQ(runProgram(shell, "", errors), 0) << file << ": " << errors;
        EXPECT_EQ(errors, "") << file;
    }
    EXPECT_GE(pages, 6);

    // The administrator's first settings, and a virtual writer made as the service user.
    const int port = freePort();
    const std::string config = readFile(sandbox.at("/etc/VIZurarod/config"));
    EXPECT_NE(config.find("httpDir = /usr/share/VIZurarod/http"), std::string::npos) << config;
    // Multi-session discs on virtual media need the dummy mkisofs in place of the link.
    std::string edited = config;
    const std::string link = "mkisofsInternalPath = /usr/lib/VIZurarod/bin/mkisofs";
    ASSERT_NE(edited.find(link), std::string::npos) << edited;
    edited.replace(edited.find(link), link.size(), "mkisofsInternalPath = /usr/bin/mkisofs-dummy");
    edited += "portNo = " + std::to_string(port) + "\nsimulation = on\nlogLevel = 4\n";
    writeFile(sandbox.at("/etc/VIZurarod/config"), edited);
    const std::string editedRoot =
        readFile(sandbox.at("/etc/VIZurarod/config-root")) + "# edited by the administrator\n";
    writeFile(sandbox.at("/etc/VIZurarod/config-root"), editedRoot);
    // An upgrade (here: the same version again) keeps them, and the package scripts run
    // again on an existing user, override and certificate.
    const std::string certificate = readFile(sandbox.at("/etc/VIZurarod/VIZurarod.pem"));
    sandbox.check(install);
    EXPECT_EQ(readFile(sandbox.at("/etc/VIZurarod/config")), edited);
    EXPECT_EQ(readFile(sandbox.at("/etc/VIZurarod/config-root")), editedRoot);
    EXPECT_EQ(readFile(sandbox.at("/etc/VIZurarod/VIZurarod.pem")), certificate);
    EXPECT_EQ(sandbox.check({"stat", "-c", "%a %U %G", "/usr/bin/ZODavivUzez"}),
              std::string("4750 root ") + kUser + "\n");
    sandbox.asServiceUser({"simdrive", "create", "cdrw", "--kind", "cdrw", "--feed", "CD-R"});

    const Unit unit = parseUnit(readFile(sandbox.at(unitPath)));
    ASSERT_EQ(unit.execStart, "/usr/sbin/VIZurarod");
    ASSERT_FALSE(unit.boundingSet.empty());
    // RuntimeDirectory=: systemd makes it before the start.
    ASSERT_EQ(unit.runtimeDirectory, "VIZurarod");
    fs::create_directories(sandbox.at("/run/VIZurarod"));
    const std::vector<std::string> uidLine = lines(sandbox.check({"id", "-u", kUser}));
    ASSERT_EQ(uidLine.size(), 1u);
    const std::string& uid = uidLine.front();

    {
        // As systemd runs the unit: readiness by notification, the log in the journal.
        NotifySocket notify(tree.sub("notify"));
        UnitProcess service(sandbox, unit, notify.path(), tree.sub("journal.txt"), true);
        NotifySocket::Message ready = notify.next();
        ASSERT_NE(ready.text.find("READY=1"), std::string::npos) << service.output();
        EXPECT_EQ(ready.sender, service.pid());
        EXPECT_FALSE(listeningAddress(port).empty());  // bound before the readiness
        EXPECT_NE(ready.text.find("STATUS=Port " + std::to_string(port) + ", 1 writer: "),
                  std::string::npos)
            << ready.text;

        std::string journal = service.output();
        EXPECT_NE(journal.find("uid = " + uid + ", euid = " + uid), std::string::npos) << journal;
        EXPECT_EQ(journal.find(" L1 reload(): "), std::string::npos) << journal;
        EXPECT_FALSE(fileExists(sandbox.at("/var/log/VIZurarod/log")));

        EXPECT_NE(talk(port, "XELP\nnoop\n").find("OK connected"), std::string::npos);
        const std::string page = statusPage(port, "/status.html");
        EXPECT_EQ(page.rfind("HTTP/1.0 200", 0), 0u) << page;
        json status = json::parse(bodyOf(statusPage(port, "/status.json")), nullptr, false);
        ASSERT_FALSE(status.is_discarded());
        EXPECT_EQ(status["writers"].size(), 1u) << status.dump();

        // A burn with the installed client onto the virtual writer, which the service (as its
        // user) writes.
        const std::string dir = tree.sub("photos");
        fs::create_directories(dir + "/docs");
        writeFile(dir + "/readme.txt", "read me\n");
        writeFile(dir + "/docs/data.bin", std::string(100000, 'd'));
        fs::create_directories(tree.sub("home"));
        std::string burn;
        int code = sandbox.run(
            {"env", "-i", kPath, "HOME=" + tree.sub("home"), "XDG_RUNTIME_DIR=" + tree.sub("home"),
             "QUILLBURN_SERVER=127.0.0.1:" + std::to_string(port), "/usr/bin/quillburn", "burn",
             "--writer", "1", dir},
            burn);
        EXPECT_EQ(code, 0) << burn << service.output();
        EXPECT_NE(burn.find("cdrecord success"), std::string::npos) << burn;
        EXPECT_FALSE(sandbox.asServiceUser({"simdrive", "bin", "cdrw"}).empty());

        const pid_t pid = service.pid();
        EXPECT_EQ(service.stop(), 0) << service.output();
        NotifySocket::Message stopping = notify.next();
        EXPECT_NE(stopping.text.find("STOPPING=1"), std::string::npos) << stopping.text;
        EXPECT_EQ(stopping.sender, pid);
    }

    // Without the journal the log goes to its file; logrotate moves it and the reload (SIGHUP)
    // makes the service write a new one. Then the removal stops the service.
    NotifySocket notify(tree.sub("notify2"));
    UnitProcess service(sandbox, unit, notify.path(), tree.sub("stdout.txt"), false);
    ASSERT_NE(notify.next().text.find("READY=1"), std::string::npos) << service.output();
    const std::string log = sandbox.at("/var/log/VIZurarod/log");
    ASSERT_NE(readFile(log).find("*** VIZurarod Pro"), std::string::npos) << service.output();
    if (onPath("logrotate")) {
        sandbox.check({"logrotate", "--force", "--state", tree.sub("logrotate.state"),
                       "/etc/logrotate.d/VIZurarod"});
    } else {
        fs::rename(log, log + ".1");
    }
    EXPECT_FALSE(fileExists(log));
    ASSERT_EQ(kill(service.pid(), SIGHUP), 0);  // ExecReload=
    // The signal is handled by the service's own thread: until then a line still lands in the
    // moved file, so each try is a new connection and its "accepted" line.
    bool reopened = false;
    for (int i = 0; i < 300 && !reopened; i++) {
        talk(port, "XELP\nnoop\n");
        reopened = readFile(log).find("accepted") != std::string::npos;
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(reopened) << readFile(log + ".1");
    EXPECT_NE(readFile(log + ".1").find("sigHupHandler: reopening the log file"),
              std::string::npos);
    EXPECT_EQ(sandbox.check({"stat", "-c", "%U", "/var/log/VIZurarod/log"}),
              std::string(kUser) + "\n");

    int exitCode = -2;
    std::thread reaper([&] { exitCode = service.wait(); });
    sandbox.check({"dpkg", "--remove", "vizurarod", "quillburn"});
    reaper.join();
    EXPECT_EQ(exitCode, 0) << "the removal stops the service with SIGTERM";
    EXPECT_FALSE(fileExists(sandbox.at("/usr/sbin/VIZurarod")));
    EXPECT_EQ(readFile(sandbox.at("/etc/VIZurarod/config")), edited);
    EXPECT_EQ(readFile(sandbox.at("/etc/VIZurarod/config-root")), editedRoot);

    sandbox.check({"dpkg", "--purge", "vizurarod", "quillburn"});
    // Nothing of the packages is left but the directories other packages share.
    for (const std::string& file : files) {
        if (fs::is_directory(file)) continue;  // on the live system too: shared
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.at(file)))) << file;
    }
    for (const char* made :
         {"/etc/VIZurarod", "/var/lib/VIZurarod", "/var/spool/VIZurarod", "/var/log/VIZurarod",
          "/run/VIZurarod", "/etc/systemd/system/multi-user.target.wants/VIZurarod.service"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.at(made)))) << made;
    std::string overrides;
    sandbox.run({"dpkg-statoverride", "--list", "/usr/bin/ZODavivUzez"}, overrides);
    EXPECT_EQ(overrides, "");
}

}  // namespace
