// The tree `cmake --install` lays out, staged below a temporary root, is enough for the
// service: started as root, it gives up root for an unprivileged user and its first reload
// passes every environment check, with nothing added but what the deployment asks for (the
// owners step, an account, the identity in config-root, a configuration).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/ServerFixture.h"

namespace {

// Where a distribution package puts the programs.
const std::string kPrefix = "/usr";

struct Identity {
    std::string user;
    std::string group;
    uid_t uid;
};

// config-root as the administrator leaves it: the installed file with its user and group lines
// naming the service's identity.
std::string withIdentity(const std::string& installed, const Identity& id) {
    std::istringstream in(installed);
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("user", 0) != 0 && line.rfind("group", 0) != 0) out += line + "\n";
    return out + "user = " + id.user + "\ngroup = " + id.group + "\n";
}

// The installed service in the foreground, its output in a file.
class InstalledService {
  public:
    InstalledService(std::string program, std::string outPath)
        : program_(std::move(program)), outPath_(std::move(outPath)) {}
    ~InstalledService() {
        if (pid_ > 0) stop(SIGKILL);
    }
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;

    // True once the service waits for its first connection; false when it ended before.
    bool start(const std::map<std::string, std::string>& env) {
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            execl(program_.c_str(), program_.c_str(), "--fg", "--stdout", nullptr);
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find("waiting for request...") != std::string::npos) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status after the signal, or -1.
    int stop(int signo) {
        if (pid_ <= 0) return -1;
        kill(pid_, signo);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string output() const { return readFile(outPath_); }

  private:
    std::string program_;
    std::string outPath_;
    pid_t pid_ = -1;
};

TEST(InstalledTree, UnprivilegedServiceReloadsWithoutError) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: installs a tree owned by root and starts the service as root, "
                        "which then switches to the unprivileged user nobody";
    passwd* pw = getpwnam("nobody");
    group* gr = pw ? getgrgid(pw->pw_gid) : nullptr;
    if (!pw || !gr) GTEST_SKIP() << "needs the unprivileged user nobody and its group";
    const Identity nobody{pw->pw_name, gr->gr_name, pw->pw_uid};

    TempTree tree;
    // The service user must reach the tree; the staged parent directories (usr, var, ...),
    // which a real system has already, get the installer's umask.
    ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
    umask(022);
    const std::string root = tree.sub("root");
    const std::string configDir = root + "/etc/VIZurarod";
    std::string out;

    ASSERT_EQ(runProgram({VZ_CMAKE_COMMAND, "--install", VZ_BUILD_DIR, "--prefix", kPrefix}, "",
                         out, {{"DESTDIR", root}}),
              0)
        << out;
    // The web data, as in the source tree and readable by everyone.
    const std::string webData = std::string(VZ_SOURCE_DIR) + "/share/http";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(webData)) {
        if (!entry.is_regular_file()) continue;
        std::string installed = root + "/var/VIZurarod/http/" +
                                std::filesystem::relative(entry.path(), webData).string();
        EXPECT_EQ(readFile(installed), readFile(entry.path().string())) << installed;
        struct stat st {};
        EXPECT_TRUE(stat(installed.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) << installed;
    }
    // The deployment's steps: owners, an account, the identity, a configuration.
    ASSERT_EQ(
        runProgram({root + kPrefix + "/libexec/VIZurarod/set-owners", nobody.user, root}, "", out),
        0)
        << out;
    ASSERT_EQ(runProgram({root + kPrefix + "/sbin/VURodizada", "alice"}, "secret\n", out,
                         {{"CONFIGDIR", configDir}}),
              0)
        << out;
    writeFile(configDir + "/config-root",
              withIdentity(readFile(configDir + "/config-root"), nobody));
    const int port = freePort();
    writeFile(configDir + "/config",
              "portNo = " + std::to_string(port) + "\nsimulation = on\nlogLevel = 6\n");

    // A virtual writer, made as the service user as the simulation's state is its.
    const std::string simDir = root + "/var/VIZurarod/sim";
    ASSERT_EQ(runProgram({"/usr/bin/setpriv", "--reuid=" + nobody.user, "--regid=" + nobody.group,
                          "--clear-groups", root + kPrefix + "/bin/simdrive", "create", "cdrw",
                          "--kind", "cdrw", "--feed", "CD-R"},
                         "", out, {{"SIMDIR", simDir}}),
              0)
        << out;

    InstalledService service(root + kPrefix + "/sbin/VIZurarod", tree.sub("stdout.txt"));
    ASSERT_TRUE(service.start({{"CONFIGDIR", configDir},
                               {"BINDIR", root + kPrefix + "/bin"},
                               {"TOOLSDIR", root + "/var/VIZurarod/bin"},
                               {"SPOOLDIR", root + "/var/spool/VIZurarod"},
                               {"LOGDIR", root + "/var/log/VIZurarod"},
                               {"PROJECTSDIR", root + "/var/VIZurarod/projects"},
                               {"EXPORTDIR", root + "/var/VIZurarod/export"},
                               {"HTTPDIR", root + "/var/VIZurarod/http"},
                               {"SIMDIR", simDir},
                               {"pidFile", root + "/VIZurarod.pid"}}))
        << service.output();

    std::string log = service.output();
    const std::string uid = std::to_string(nobody.uid);
    EXPECT_NE(log.find("uid = " + uid + ", euid = " + uid), std::string::npos) << log;
    EXPECT_EQ(log.find(" L1 reload(): "), std::string::npos) << log;  // a failed check
    EXPECT_EQ(log.find("Error in "), std::string::npos) << log;
    EXPECT_NE(log.find("writers = 1"), std::string::npos) << log;
    EXPECT_EQ(service.stop(SIGTERM), 0) << service.output();
}

}  // namespace
