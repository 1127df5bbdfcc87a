// The real service binary in a temporary tree: start-up, HTTP answers, signals,
// pid file, and the programs behind the other names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/Version.h"
#include "tests/integration/ServerFixture.h"

namespace {

// True when some line matches the shape, where "#" stands for any digit.
bool hasLineOfShape(const std::string& text, const std::string& shape) {
    size_t start = 0;
    // Each pass looks at one line, from start up to but not including its newline. A last line
    // without a newline ends at the end of the text, and start then lies past the end and stops
    // the loop.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // The lengths must agree first, so that text[start + i] stays inside the line and a longer
        // line is no match: the shape "#:#" accepts "4:7" but not "4:75".
        if (end - start == shape.size()) {
            bool same = true;
            for (size_t i = 0; i < shape.size() && same; i++) {
                char c = text[start + i];
                same = shape[i] == '#' ? (c >= '0' && c <= '9') : c == shape[i];
            }
            if (same) return true;
        }
        start = end + 1;
    }
    return false;
}

TEST(ServiceStart, LogsBannerAndIdentityAndAnswers404) {
    TempTree tree;
    ServiceProcess service(tree);
    service.start();

    std::string log = service.output();
    EXPECT_TRUE(hasLineOfShape(log, "###### T##### L1 *** " VZ_PRODUCT_LINE ", ####-##-## ##:##"))
        << log;
    std::string ids =
        "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) +
        ", gid = " + std::to_string(getgid()) + ", egid = " + std::to_string(getegid());
    EXPECT_NE(log.find(ids), std::string::npos) << log;

    Connection c(service.port());
    c.send("GET /x HTTP/1.0\r\n\r\n");
    std::string answer = c.readAll();
    EXPECT_EQ(answer.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nServer: " VZ_SERVER_SOFTWARE "\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
    EXPECT_NE(answer.find("<body><h1>Error 404: Not Found</h1></body>"), std::string::npos);
    EXPECT_TRUE(service.waitForOutput("Connection 1 accepted"));
    EXPECT_TRUE(service.waitForOutput("\"GET /x HTTP/1.0\" 404"));

    EXPECT_EQ(readFile(service.pidFile()), std::to_string(service.pid()) + "\n");
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_NE(service.output().find("sigTermHandler: preparing for termination"),
              std::string::npos);
}

TEST(ServiceStart, MalformedRequestEndsOnlyItsConnection) {
    TempTree tree;
    ServiceProcess service(tree);
    service.start();
    {
        Connection bad(service.port());
        // An empty line stands where the request line should be. The client gets no bytes at all
        // back, and the reason appears only in the log.
        bad.send("\r\n");
        EXPECT_EQ(bad.readAll(), "");
    }
    EXPECT_TRUE(service.waitForOutput("Exception: method expected"));
    Connection good(service.port());
    // A path that climbs upwards gets the same 404 as an unknown one. The answer also shows that
    // the service survived the malformed request before it.
    good.send("GET /../etc/passwd HTTP/1.0\r\n\r\n");
    EXPECT_EQ(good.readAll().rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(ServiceStart, HupReopensTheLogFile) {
    TempTree tree;
    ServiceProcess service(tree);
    service.args = {"--fg"};
    service.start();
    std::string logPath = tree.sub("log/log");
    ASSERT_TRUE(fileExists(logPath));
    // A rename does not disturb an open descriptor: the service goes on writing into log/old. A
    // new log/log can therefore appear only if the service opens the path again.
    ASSERT_EQ(rename(logPath.c_str(), tree.sub("log/old").c_str()), 0);
    kill(service.pid(), SIGHUP);
    // Signal handling is asynchronous, so the file is polled for up to 500 times 10 ms, about five
    // seconds.
    for (int i = 0; i < 500 && !fileExists(logPath); i++) usleep(10000);
    ASSERT_TRUE(fileExists(logPath));
    // The handler's line must be in the renamed file, which means it was logged before the switch
    // to the new one.
    EXPECT_NE(readFile(tree.sub("log/old")).find("sigHupHandler: reopening the log file"),
              std::string::npos);
    {
        // One request makes the service log something after the switch, which proves that the new
        // file is written to and not merely created.
        Connection c(service.port());
        c.send("GET / HTTP/1.0\r\n\r\n");
        c.readAll();
    }
    for (int i = 0; i < 500 && readFile(logPath).find("accepted") == std::string::npos; i++)
        usleep(10000);
    EXPECT_NE(readFile(logPath).find("Connection 1 accepted"), std::string::npos);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// SIGTERM while a client keeps its session busy: the service ends with status 0 after
// its own line, and the session's thread never trips over a half torn-down process.
TEST(ServiceSignals, TermWhileASessionIsBusyEndsWithStatusZero) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();  // a configuration without writers refuses clients
    service.start();
    Connection c(service.port());
    c.send("XELP\n");
    // Set by the reader thread and polled by the sender thread, hence atomic.
    std::atomic<bool> ended{false};
    // The reader drains the replies. If nobody read them, the socket buffers would fill up and the
    // session's thread could block in a write instead of working on commands.
    std::thread reader([&] {
        c.readAll(std::chrono::seconds(60));
        ended = true;
    });
    std::thread sender([&] {
        std::string commands;
        for (int i = 0; i < 1000; i++) commands += "noop\n";
        try {
            // Without a pause: the session's thread is at work whenever the end comes.
            while (!ended) c.send(commands);
        } catch (const std::exception&) {
            // the service has gone
        }
    });
    // The result is kept and asserted only after both joins: a failing ASSERT returns at once, and
    // destroying a thread that is still joinable would terminate the whole test program.
    bool busy = service.waitForOutput("OK connected");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = service.stop(SIGTERM);
    // The reader is joined first because its end sets the flag that stops the sender's loop,
    // should no failing send have stopped it before.
    reader.join();
    sender.join();
    ASSERT_TRUE(busy);
    EXPECT_EQ(status, 0);
    std::string log = service.output();
    EXPECT_NE(log.find("sigTermHandler: preparing for termination"), std::string::npos);
    EXPECT_EQ(log.find("sigSegvHandler"), std::string::npos);
    EXPECT_EQ(log.find("sigAbrtHandler"), std::string::npos);
}

// A crash is never taken for a clean end: the handler's line, then a failure status.
TEST(ServiceSignals, CrashSignalsEndWithAFailureStatus) {
    for (auto [signo, line] : {std::pair{SIGSEGV, "sigSegvHandler: preparing for termination"},
                               std::pair{SIGBUS, "sigBusHandler: preparing for termination"},
                               std::pair{SIGABRT, "sigAbrtHandler: preparing for termination"}}) {
        TempTree tree;
        ServiceProcess service(tree);
        service.start();
        // The expected status is 128 plus the signal number: on Linux 139 for SIGSEGV, 135 for
        // SIGBUS and 134 for SIGABRT.
        EXPECT_EQ(service.stop(signo), 128 + signo) << line;
        EXPECT_NE(service.output().find(line), std::string::npos) << line;
    }
}

TEST(ServiceStart, DetachedServiceWritesTheChildsPid) {
    TempTree tree;
    ServiceProcess service(tree);
    service.args = {"--stdout"};
    service.start();  // the started process ends at once; its child serves
    std::string pidText = readFile(service.pidFile());
    ASSERT_FALSE(pidText.empty());
    pid_t child = std::stoi(pidText);
    EXPECT_NE(child, service.pid());
    // Signal 0 delivers nothing; the call only tells whether the process exists.
    EXPECT_EQ(kill(child, 0), 0);
    Connection c(service.port());
    c.send("GET /y HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.readAll().rfind("HTTP/1.0 404", 0), 0u);
    // Thread numbers of the detached service start at its own process id.
    char prefix[16];
    // The number is padded to five digits, so pid 1234 is looked for as " T01234 "; the spaces
    // around it keep a longer number from matching.
    snprintf(prefix, sizeof prefix, " T%05d ", static_cast<int>(child));
    EXPECT_NE(service.output().find(prefix), std::string::npos) << service.output();
    // The serving process is not a direct child of the test and cannot be waited for here. It is
    // signalled by pid and polled for up to ten seconds until it no longer exists.
    kill(child, SIGTERM);
    for (int i = 0; i < 1000 && kill(child, 0) == 0; i++) usleep(10000);
    EXPECT_NE(kill(child, 0), 0);
}

TEST(ServiceStart, PortHeldByAnotherProcessIsWaitedFor) {
    TempTree tree;
    ServiceProcess service(tree);
    // Hold the port, start the service, then free the port: the service binds late.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not inherited by the service
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(service.port()));
    // The address was zero-initialised, which means all local interfaces, so the port is taken
    // whichever address the service binds.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    std::thread release([holder] {
        sleep(2);
        close(holder);
    });
    try {
        // The port becomes free after about two seconds, so start() succeeds only if the service
        // keeps trying for that long.
        service.start();
    } catch (...) {
        // The thread must be joined before the exception leaves the scope, since destroying it
        // while joinable would terminate the test program.
        release.join();
        throw;
    }
    release.join();
    Connection c(service.port());
    c.send("GET /z HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.readAll().rfind("HTTP/1.0 404", 0), 0u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(ProgramNames, UsageAndAccountTools) {
    std::string out;
    EXPECT_EQ(runProgram({programPath("VIZurarod"), "--help"}, "", out), 0);
    EXPECT_EQ(
        out,
        VZ_PRODUCT_LINE "\nNetwork CD/DVD writing server.\nUsage: " + programPath("VIZurarod") +
            " [options]\n\t--config=FILE\tthe configuration file to use\n\t--fg\t\tdo not go "
            "to the background\n\t--stdout\twrite the log to stdout\n\n");
    EXPECT_EQ(runProgram({programPath("ZOVezodov")}, "", out), 1);
    EXPECT_EQ(out, "Usage: " + programPath("ZOVezodov") + " <userid>\n");
    EXPECT_EQ(runProgram({programPath("VURodizada")}, "", out), 1);
    EXPECT_EQ(out, "Usage: " + programPath("VURodizada") + " <userid>\n");
    EXPECT_EQ(runProgram({programPath("ZOVezodov"), "alice"}, "", out), 1);
    EXPECT_EQ(out.rfind("Enter new password for alice: ", 0), 0u) << out;

    // Only the end of the name counts: a longer name is the service.
    TempTree tree;
    std::string other = tree.sub("ZOVezodov2");
    ASSERT_EQ(symlink(programPath("VIZurarod").c_str(), other.c_str()), 0);
    EXPECT_EQ(runProgram({other, "--version"}, "", out), 0);
    EXPECT_EQ(out, VZ_PRODUCT_LINE "\n");
}

// The program's standard output alone (standard error goes nowhere) and its status.
int runForStdout(const std::vector<std::string>& argv, std::string& out) {
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return runProgram(shell, "", out);
}

// --help and --version in all three programs; an unknown option is one line on standard
// error and status 2, and nothing starts (no prompt for a password, no service).
TEST(ProgramNames, HelpVersionAndUnknownOptions) {
    struct Case {
        const char* program;
        const char* usage;  // the start of the --help text
    };
    for (const Case& c : {Case{"VIZurarod", VZ_PRODUCT_LINE "\nNetwork CD/DVD writing server.\n"},
                          Case{"ZOVezodov", "Usage: "}, Case{"VURodizada", "Usage: "}}) {
        SCOPED_TRACE(c.program);
        const std::string program = programPath(c.program);
        std::string out;
        EXPECT_EQ(runProgram({program, "--help"}, "", out), 0);
        EXPECT_EQ(out.rfind(c.usage, 0), 0u) << out;
        EXPECT_EQ(out.find("Enter"), std::string::npos) << out;
        EXPECT_EQ(runProgram({program, "--version"}, "", out), 0);
        EXPECT_EQ(out, VZ_PRODUCT_LINE "\n");

        for (const char* bogus : {"--bogus", "-x"}) {
            EXPECT_EQ(runProgram({program, bogus}, "secret\n", out), 2) << bogus;
            EXPECT_EQ(out,
                      program + ": unknown option " + bogus +
                          (std::string(c.program) == "VIZurarod" ? " (--help lists the options)\n"
                                                                 : " (--help shows the usage)\n"));
            EXPECT_EQ(runForStdout({program, bogus}, out), 2);
            EXPECT_EQ(out, "") << "the error goes to standard error";
        }
    }
    // An unknown option among good ones still stops the service before it starts.
    std::string out;
    EXPECT_EQ(runProgram({programPath("VIZurarod"), "--fg", "--stdout", "--bogus"}, "", out), 2);
    // A user ID that begins with a dash, after "--".
    EXPECT_EQ(runProgram({programPath("ZOVezodov"), "--", "-odd"}, "", out), 1);
    EXPECT_EQ(out.rfind("Enter new password for -odd: ", 0), 0u) << out;
}

}  // namespace

namespace {

TEST(ServiceSimulation, ReloadFindsTheTwoVirtualWritersWithoutError) {
    TempTree tree;
    ServiceProcess service(tree);
    service.useSimulation();
    service.start();
    std::string log = service.output();
    // The count and both addresses must be in the output as soon as start() returns, since the log
    // is read once without waiting.
    EXPECT_NE(log.find("writers = 2"), std::string::npos) << log;
    EXPECT_NE(log.find("writer = [0,0,0]"), std::string::npos) << log;
    EXPECT_NE(log.find("writer = [0,1,0]"), std::string::npos) << log;
    EXPECT_EQ(log.find(" L1 reload(): "), std::string::npos) << log;  // a failed check
    EXPECT_EQ(log.find("Error in "), std::string::npos) << log;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

}  // namespace
