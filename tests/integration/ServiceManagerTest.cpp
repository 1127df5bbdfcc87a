// The service as systemd starts it: a Type=notify unit sets NOTIFY_SOCKET, where the service
// must report its readiness from the process systemd started (so it never detaches there), and
// a unit whose output is the journal sets JOURNAL_STREAM, where the log goes to standard output.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/integration/ServerFixture.h"

namespace {

// The notification socket systemd listens on, with the sender's credentials of each message.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        int on = 1;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
            throw std::runtime_error("cannot make the notification socket " + path);
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    struct Message {
        std::string text;  // empty: none arrived in time
        pid_t sender = -1;
    };

    Message next(std::chrono::seconds limit = std::chrono::seconds(60)) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count() * 1000)) != 1) return {};
        char data[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{data, sizeof data};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &header, 0);
        if (n < 0) return {};
        Message message{std::string(data, static_cast<size_t>(n)), -1};
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                message.sender = credentials.pid;
            }
        }
        return message;
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceManager, ReportsReadinessFromItsOwnProcessOnceThePortListens) {
    TempTree tree;
    NotifySocket notify(tree.sub("notify"));
    ServiceProcess service(tree);
    service.useSimulation();
    service.setEnv("NOTIFY_SOCKET", notify.path());
    service.args = {"--stdout"};  // no --fg: the service manager implies it
    service.start();

    NotifySocket::Message ready = notify.next();
    ASSERT_NE(ready.text.find("READY=1"), std::string::npos) << ready.text;
    // Sent by the process that was started: it did not go to the background.
    EXPECT_EQ(ready.sender, service.pid());
    EXPECT_EQ(kill(service.pid(), 0), 0);
    // The status line names the writers the first reload found.
    EXPECT_NE(ready.text.find("STATUS=Port " + std::to_string(service.port()) + ", 2 writers: "),
              std::string::npos)
        << ready.text;
    EXPECT_FALSE(listeningAddress(service.port()).empty());

    const pid_t pid = service.pid();
    EXPECT_EQ(service.stop(SIGTERM), 0);
    NotifySocket::Message stopping = notify.next();
    EXPECT_NE(stopping.text.find("STOPPING=1"), std::string::npos) << stopping.text;
    EXPECT_EQ(stopping.sender, pid);
}

// JOURNAL_STREAM names the device and inode of the journal's stream; the log goes to standard
// output only when that is what standard output is.
TEST(ServiceManager, LogsToStandardOutputOnlyWhenThatIsTheJournal) {
    struct Case {
        const char* name;
        bool streamIsStdout;
    };
    for (const Case& c : {Case{"stdout is the journal", true}, Case{"another stream", false}}) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        // The service's standard output keeps this file's inode (it is truncated, not replaced).
        const std::string out = tree.sub("stdout.txt");
        const std::string other = tree.sub("other.txt");
        writeFile(out, "");
        writeFile(other, "");
        struct stat st {};
        ASSERT_EQ(stat((c.streamIsStdout ? out : other).c_str(), &st), 0);
        ServiceProcess service(tree);
        service.setEnv("JOURNAL_STREAM",
                       std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        service.args = {"--fg"};
        service.start();

        const std::string onStdout = readFile(out);
        const std::string inFile = readFile(tree.sub("log/log"));
        const std::string banner = "*** VIZurarod Pro";
        EXPECT_EQ(onStdout.find(banner) != std::string::npos, c.streamIsStdout) << onStdout;
        EXPECT_EQ(inFile.find(banner) != std::string::npos, !c.streamIsStdout) << inFile;
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }
}

}  // namespace
