// The service as systemd starts it: a Type=notify unit sets NOTIFY_SOCKET, where the service
// must report its readiness from the process systemd started (so it never detaches there), and
// a unit whose output is the journal sets JOURNAL_STREAM, where the log goes to standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/integration/ServerFixture.h"

namespace {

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
