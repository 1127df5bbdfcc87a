// The DNS-SD announcement and quillburn's choice of a server, against the real service:
// without an Avahi daemon (the common case) the service runs, serves and burns; with a
// private Avahi daemon two services are announced, `quillburn servers` lists both and
// `--server auto` sends the job to the one with a free writer.
//
// The Avahi test needs root, dbus-daemon and avahi-daemon: it moves this test process into
// network and mount namespaces of its own (only a loopback interface, a private /run for the
// daemon's pid file and socket), so nothing reaches the machine's network or its own Avahi,
// and parallel runs do not meet. Elsewhere it skips with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/Discovery.h"
#include "tests/integration/ServerFixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A daemon started in the foreground with its output in a file; ended by its pid.
class Daemon {
  public:
    Daemon(const std::vector<std::string>& argv, const std::string& outPath,
           const std::map<std::string, std::string>& env)
        : outPath_(outPath) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(nul, 0);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> cargv;
            for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
    }
    ~Daemon() {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(10ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string output() const { return fileExists(outPath_) ? readFile(outPath_) : ""; }

  private:
    std::string outPath_;
    pid_t pid_ = -1;
};

template <typename Check>
bool pollFor(Check check, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

class DiscoveryTest : public ::testing::Test {
  protected:
    TempTree tree_{"vz-discovery"};

    // A service in simulation mode, announced as name, on the given system bus.
    std::unique_ptr<ServiceProcess> service(const TempTree& tree, const std::string& name,
                                            const std::string& bus) {
        auto s = std::make_unique<ServiceProcess>(tree);
        s->useSimulation();
        s->addConfigLine("announce = on");
        s->addConfigLine("announceName = " + name);
        s->setEnv("DBUS_SYSTEM_BUS_ADDRESS", bus);
        return s;
    }

    // quillburn with args; its standard output and error together.
    int quillburn(const std::vector<std::string>& args, std::string& output,
                  const std::string& bus) {
        std::vector<std::string> argv = {programPath("quillburn")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::filesystem::create_directories(tree_.sub("home/run"));
        return runProgram(argv, "", output,
                          {{"HOME", tree_.sub("home")},
                           {"XDG_CONFIG_HOME", tree_.sub("home/config")},
                           {"XDG_RUNTIME_DIR", tree_.sub("home/run")},
                           {"DBUS_SYSTEM_BUS_ADDRESS", bus}});
    }

    std::string burnTree() {
        const std::string dir = tree_.sub("files");
        std::filesystem::create_directories(dir);
        writeFile(dir + "/readme.txt", "read me\n");
        return dir;
    }

    std::string noBus() { return "unix:path=" + tree_.sub("no-bus"); }
};

json statusOf(int port) {
    return json::parse(fetchHttp("127.0.0.1:" + std::to_string(port), "/status.json", 20000));
}

// No daemon: one line at level 4, then the service serves and burns as ever; browsing fails
// with a clear message and the connection exit code.
TEST_F(DiscoveryTest, WithoutAnAvahiDaemonTheServiceRunsAndBurns) {
    auto s = service(tree_, "lonely", noBus());
    s->start();
    ASSERT_TRUE(s->waitForOutput("Announcer: no Avahi daemon")) << s->output();
    std::string out;
    const std::string address = "127.0.0.1:" + std::to_string(s->port());
    ASSERT_EQ(quillburn({"--server", address, "burn", "--writer", "1", burnTree()}, out, noBus()),
              0)
        << out;
    EXPECT_EQ(statusOf(s->port())["history"]["successesSinceStart"], 1) << out;
    const std::string log = s->output();
    size_t first = log.find("Announcer: no Avahi daemon");
    EXPECT_EQ(log.find("Announcer: no Avahi daemon", first + 1), std::string::npos) << log;
    EXPECT_NE(log.find(" L4 Announcer: no Avahi daemon"), std::string::npos) << log;

    EXPECT_EQ(quillburn({"servers"}, out, noBus()), 4) << out;
    EXPECT_NE(out.find("cannot browse the network"), std::string::npos) << out;
    EXPECT_EQ(quillburn({"--server", "auto", "writers"}, out, noBus()), 4) << out;
}

// announce = off: not even the attempt.
TEST_F(DiscoveryTest, TheAnnouncementCanBeTurnedOff) {
    auto s = std::make_unique<ServiceProcess>(tree_);
    s->useSimulation();
    s->addConfigLine("announce = off");
    s->setEnv("DBUS_SYSTEM_BUS_ADDRESS", noBus());
    s->start();
    std::string out;
    ASSERT_EQ(
        quillburn({"--server", "127.0.0.1:" + std::to_string(s->port()), "writers"}, out, noBus()),
        0)
        << out;
    EXPECT_EQ(s->output().find("Announcer:"), std::string::npos) << s->output();
}

// A list, tried in the order of the choice: a server that refuses the login is skipped with
// a message and the next one takes the job; one whose status cannot be read comes last.
TEST_F(DiscoveryTest, AListSkipsAServerThatRefusesTheLogin) {
    TempTree treeB{"vz-discovery-b"};
    auto strange = service(tree_, "strange", noBus());
    auto home = service(treeB, "home", noBus());
    strange->start();
    home->start();
    addAccountIn(treeB, "alice", "secret-alice");
    writeFile(tree_.sub("alice.password"), "secret-alice\n");
    const int closed = freePort();  // nothing listens there
    const std::string refusing = "127.0.0.1:" + std::to_string(strange->port());
    const std::string taking = "127.0.0.1:" + std::to_string(home->port());
    const std::string list = "127.0.0.1:" + std::to_string(closed) + "," + refusing + "," + taking;
    std::string out;
    ASSERT_EQ(
        quillburn({"--server", list, "--user", "alice", "--password-file",
                   tree_.sub("alice.password"), "--json", "burn", "--writer", "1", burnTree()},
                  out, noBus()),
        0)
        << out;
    EXPECT_NE(out.find("quillburn: skipping " + refusing + " (" + refusing + "): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quillburn: server " + taking + " (" + taking + "): a free writer"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\"event\":\"server-chosen\""), std::string::npos) << out;
    EXPECT_EQ(statusOf(home->port())["history"]["successesSinceStart"], 1) << out;
    EXPECT_EQ(statusOf(strange->port())["history"]["successesSinceStart"], 0) << out;

    // Every server refuses: the last one tried decides the exit code, here the one whose
    // status could not be read (connection refused).
    EXPECT_EQ(
        quillburn({"--server", "127.0.0.1:" + std::to_string(closed) + "," + refusing, "--user",
                   "alice", "--password-file", tree_.sub("alice.password"), "writers"},
                  out, noBus()),
        4)
        << out;
    EXPECT_EQ(quillburn({"--server", "127.0.0.1:1,,x", "writers"}, out, noBus()), 2) << out;
}

// A private system bus and Avahi daemon in this process's own namespaces, or the reason
// why not.
class PrivateAvahi {
  public:
    explicit PrivateAvahi(const TempTree& tree) : tree_(tree) {}

    std::string start() {
        if (geteuid() != 0) return "needs root (network and mount namespaces of its own)";
        for (const char* program : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"})
            if (!fileExists(program))
                return std::string(program) + " is missing (packages dbus, avahi-daemon)";
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return std::string("cannot make namespaces: ") + strerror(errno);
        // Mounts made here stay here; the daemon's pid file and socket go to a private /run.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return std::string("cannot make a private /run: ") + strerror(errno);
        std::string out;
        if (runProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}, "", out) != 0 &&
            runProgram({"/sbin/ip", "link", "set", "lo", "up"}, "", out) != 0)
            return "cannot bring up the loopback interface: " + out;

        const std::string socket = tree_.sub("bus");
        bus_ = "unix:path=" + socket;
        writeFile(tree_.sub("bus.conf"),
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>" +
                      bus_ +
                      "</listen><auth>EXTERNAL</auth>\n"
                      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow receive_sender=\"*\"/></policy></busconfig>\n");
        dbus_ = std::make_unique<Daemon>(
            std::vector<std::string>{"/usr/bin/dbus-daemon",
                                     "--config-file=" + tree_.sub("bus.conf"), "--nofork",
                                     "--nopidfile"},
            tree_.sub("dbus.out"), std::map<std::string, std::string>{});
        if (!pollFor([&] { return fileExists(socket) || !dbus_->alive(); }) || !dbus_->alive())
            return "dbus-daemon did not start: " + dbus_->output();

        writeFile(tree_.sub("avahi.conf"),
                  "[server]\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                  "[wide-area]\nenable-wide-area=no\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        avahi_ = std::make_unique<Daemon>(
            std::vector<std::string>{"/usr/sbin/avahi-daemon", "--no-drop-root", "--no-chroot",
                                     "--no-rlimits", "-f", tree_.sub("avahi.conf")},
            tree_.sub("avahi.out"),
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_}});
        if (!pollFor([&] {
                return avahi_->output().find("Server startup complete") != std::string::npos ||
                       !avahi_->alive();
            }) ||
            !avahi_->alive())
            return "avahi-daemon did not start: " + avahi_->output();
        return "";
    }

    const std::string& bus() const { return bus_; }
    std::string output() const { return avahi_ ? avahi_->output() : ""; }

  private:
    const TempTree& tree_;
    std::string bus_;
    std::unique_ptr<Daemon> dbus_;  // declared first: ends after the Avahi daemon
    std::unique_ptr<Daemon> avahi_;
};

TEST_F(DiscoveryTest, AutoSendsTheJobToTheServerWithAFreeWriter) {
    PrivateAvahi avahi(tree_);
    if (std::string why = avahi.start(); !why.empty()) GTEST_SKIP() << "no private Avahi: " << why;
    TempTree treeA{"vz-discovery-a"}, treeB{"vz-discovery-b"};
    auto alpha = service(treeA, "alpha", avahi.bus());
    writeFile(treeA.sub("config/password"), "webpass\n");  // for the editor below
    auto beta = service(treeB, "beta", avahi.bus());
    beta->setEnv("SIM_SPEED", "0.0001");  // its burn lasts far longer than the test
    alpha->start();
    beta->start();
    for (ServiceProcess* s : {alpha.get(), beta.get()})
        ASSERT_TRUE(s->waitForOutput("Announcer: announced as", 60s))
            << s->output() << avahi.output();
    const std::string a = "127.0.0.1:" + std::to_string(alpha->port());
    const std::string b = "127.0.0.1:" + std::to_string(beta->port());

    std::string out;
    ASSERT_EQ(quillburn({"--json", "servers", "--timeout", "20"}, out, avahi.bus()), 0) << out;
    json listed;
    for (const std::string& line : {out.substr(out.rfind("{\"event\":\"result\""))})
        listed = json::parse(line);
    ASSERT_EQ(listed["servers"].size(), 2u) << out;
    for (const json& server : listed["servers"]) {
        const bool isAlpha = server["name"] == "alpha";
        EXPECT_TRUE(isAlpha || server["name"] == "beta") << server;
        EXPECT_EQ(server["server"], isAlpha ? a : b) << server;
        EXPECT_EQ(server["writers"], 2) << server;
        EXPECT_EQ(server["freeWriters"], 2) << server;
        EXPECT_EQ(server["tls"], true) << server;
        EXPECT_EQ(server["txt"]["writers"], "2") << server;
        EXPECT_EQ(server["txt"]["dvd"], "1") << server;
        EXPECT_EQ(server["txt"]["anon"], "1") << server;
        EXPECT_EQ(server["txt"]["status"], "/status.json") << server;
    }

    // beta's DVD writer busy with a slow burn.
    ASSERT_EQ(quillburn({"--server", b, "burn", "--writer", "2", "--medium", "DVD+R", "--offline",
                         burnTree()},
                        out, avahi.bus()),
              0)
        << out;
    ASSERT_TRUE(pollFor([&] { return statusOf(beta->port())["writers"][1]["state"] != "free"; }))
        << statusOf(beta->port()).dump();

    // Offline: a job sent to the busy server would wait there, not here.
    ASSERT_EQ(quillburn({"--server", "auto", "--timeout", "20", "--json", "burn", "--writer", "2",
                         "--medium", "DVD+R", "--offline", burnTree()},
                        out, avahi.bus()),
              0)
        << out;
    EXPECT_NE(out.find("quillburn: server " + a + " (alpha): a free DVD writer"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\"event\":\"server-chosen\""), std::string::npos) << out;
    EXPECT_TRUE(pollFor([&] {
        return statusOf(alpha->port())["history"]["successesSinceStart"] == 1;
    })) << statusOf(alpha->port()).dump();
    EXPECT_EQ(statusOf(beta->port())["queues"][1]["jobs"].size(), 1u)
        << statusOf(beta->port()).dump();
    // A reload (here by the editor) changes the TXT records on the network.
    const std::string form = "password=webpass&anonymousUse=off";
    Connection editor(alpha->port());
    editor.send("POST /config/options.html HTTP/1.0\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
    // The tree has no editor pages to answer with; the form is applied all the same.
    editor.readAll();
    auto alphaTxt = [&](const std::string& key) {
        std::string listing;
        if (quillburn({"--json", "servers", "--timeout", "20"}, listing, avahi.bus()) != 0)
            return std::string();
        const json result = json::parse(listing.substr(listing.rfind("{\"event\":\"result\"")));
        for (const json& server : result["servers"])
            if (server["name"] == "alpha") return server["txt"].value(key, "");
        return std::string();
    };
    EXPECT_TRUE(pollFor([&] { return alphaTxt("anon") == "0"; })) << alpha->output();

    // The slow burn's tools end with the service.
    EXPECT_EQ(beta->stop(SIGTERM), 0);
}

}  // namespace
