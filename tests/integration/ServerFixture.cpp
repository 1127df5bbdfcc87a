/*
 * Runs the service and its command-line tools as real child processes, and gives tests ways to
 * configure, watch, contact and stop them. The data directories it hands to them come from a
 * TempTree, so a service and the tools meant to work with it must be given the same tree. A
 * ServiceProcess fixes its port when constructed; simulation and extra configuration lines must be
 * in place before start(), which writes the configuration, forks, and waits until the ready text
 * shows up in the output. Start-up, stopping, failure messages and the final race check all read
 * that text through output(), which joins the captured standard output and the log file.
 */
#include "tests/integration/ServerFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

// Looks up the real user id; an id without a passwd entry gives "root" rather than a null
// dereference.
std::string currentUserName() {
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

std::string currentGroupName() {
    group* gr = getgrgid(getgid());
    return gr ? gr->gr_name : "root";
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port. The probe socket is closed before
// returning so that the service can bind the number itself; nothing reserves it in between.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    // getsockname reads len as the buffer size and fills in the port the kernel chose, in network
    // byte order, hence the ntohs below.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string, which lets output() be called before the
// service has created its log.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True for directories too. stat follows symbolic links, so a link whose target is missing counts
// as absent.
bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string programPath(const std::string& name) {
    return std::string(VZ_BIN_DIR) + "/" + name;
}

// The result is meant to be merged into a child's environment: OPENSSL_CONF makes OpenSSL read
// this file in place of the machine's own configuration. The file is created on the first call for
// a tree and reused later.
std::map<std::string, std::string> neutralOpenSslEnvironment(const TempTree& tree) {
    const std::string path = tree.sub("openssl-neutral.cnf");
    if (!fileExists(path)) writeFile(path, "");
    return {{"OPENSSL_CONF", path}};
}

// With a null exitCode a non-zero exit is recorded as a test failure; with a pointer, the caller
// gets the code and must judge it.
std::string simdriveIn(const TempTree& tree, const std::vector<std::string>& args, int* exitCode) {
    std::vector<std::string> argv = {programPath("simdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int code = runProgram(argv, "", out, {{"SIMDIR", tree.sub("sim")}});
    // The service's own tool runs hold the drive for a moment now and then (an inquiry while a
    // job waits for a medium): a change by hand waits for them, as a user at the drive would.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only a failure that reports " is busy" is retried, every 100 ms for up to 60 seconds. Other
    // errors end the loop at once, and a drive still busy at the limit is returned as an ordinary
    // failure.
    while (code != 0 && out.find(" is busy") != std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out.clear();
        code = runProgram(argv, "", out, {{"SIMDIR", tree.sub("sim")}});
    }
    if (exitCode)
        *exitCode = code;
    else
        EXPECT_EQ(code, 0) << out;
    return out;
}

// The password goes in through standard input, ended by a newline, so it does not appear in the
// argument list. A failure is recorded but does not end the test.
void addAccountIn(const TempTree& tree, const std::string& user, const std::string& password) {
    std::string out;
    EXPECT_EQ(runProgram({programPath("VURodizada"), user}, password + "\n", out,
                         {{"CONFIGDIR", tree.sub("config")}}),
              0)
        << out;
}

ServiceProcess::ServiceProcess(const TempTree& tree) : tree_(tree), port_(freePort()) {}

// The process is ended first so that the output searched below is complete for it. A pid_ of zero
// or less means there is nothing left to stop.
ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(10));
    // A race report of the service or of a tool it ran (logged with the tool's output) fails
    // the test even where the test never looks at the exit status.
    std::string out = output();
    size_t report = out.find("WARNING: ThreadSanitizer:");
    if (report != std::string::npos) ADD_FAILURE() << "race report:\n" << out.substr(report, 6000);
}

std::string ServiceProcess::pidFile() const {
    return tree_.sub("VIZurarod.pid");
}

// Call this before start() and once per tree: create_symlink throws if the link exists. Link
// targets are not checked here, so a missing tool shows only when something runs it.
void ServiceProcess::useSimulation() {
    std::string tools = tree_.sub("tools");
    std::filesystem::create_directories(tools);
    std::filesystem::create_symlink(programPath("mkisofs-dummy"), tools + "/mkisofs");
    std::filesystem::create_symlink("/usr/bin/readom", tools + "/readcd");
    std::filesystem::create_symlink("/usr/bin/cdrdao", tools + "/cdrdao");
    std::filesystem::create_symlink(programPath("cdrecord-dummy"), tools + "/cdrecord");
    // start() passes this same SIMDIR to the service by default, so the drives created here are
    // the ones it finds.
    std::map<std::string, std::string> env = {{"SIMDIR", tree_.sub("sim")}};
    std::string out;
    for (const auto& drive :
         std::vector<std::vector<std::string>>{{"cdrw", "--kind", "cdrw", "--feed", "CD-R"},
                                               {"dvd", "--kind", "dvd", "--feed", "DVD+R"}}) {
        std::vector<std::string> argv = {programPath("simdrive"), "create"};
        argv.insert(argv.end(), drive.begin(), drive.end());
        if (runProgram(argv, "", out, env) != 0) throw std::runtime_error("simdrive: " + out);
    }
    addConfigLine("simulation = on");
}

void ServiceProcess::start() {
    // Level 6 unless an extra line sets its own: an item set twice is a configuration error.
    bool ownLevel = false, ownAnnounce = false;
    // rfind with position 0 is a prefix test. The space in "announce " keeps a longer item name
    // that begins with the same word from switching off the default.
    for (const auto& line : configLines_) {
        ownLevel = ownLevel || line.rfind("logLevel", 0) == 0;
        ownAnnounce = ownAnnounce || line.rfind("announce ", 0) == 0;
    }
    std::string config = "portNo = " + std::to_string(port_) + "\n";
    if (!ownLevel) config += "logLevel = 6\n";
    // A test service stays off the network of a machine that runs an Avahi daemon.
    if (!ownAnnounce) config += "announce = off\n";
    for (const auto& line : configLines_) config += line + "\n";
    writeFile(tree_.sub("config/config"), config);
    writeFile(tree_.sub("config/config-root"),
              "user = " + currentUserName() + "\ngroup = " + currentGroupName() + "\n");

    std::map<std::string, std::string> env = {
        {"CONFIGDIR", tree_.sub("config")}, {"BINDIR", VZ_BIN_DIR},
        {"TOOLSDIR", tree_.sub("tools")},   {"SPOOLDIR", tree_.sub("spool")},
        {"LOGDIR", tree_.sub("log")},       {"PROJECTSDIR", tree_.sub("projects")},
        {"EXPORTDIR", tree_.sub("export")}, {"HTTPDIR", tree_.sub("http")},
        {"SIMDIR", tree_.sub("sim")},       {"pidFile", pidFile()}};
    // Applied last, so a test's own variables replace the defaults above, SIMDIR or LOGDIR for
    // example.
    for (const auto& [k, v] : env_) env[k] = v;

    std::vector<std::string> argv = {programPath("VIZurarod")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string outPath = tree_.sub("stdout.txt");

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Descriptors 1 and 2 are duplicates of one open file and share its offset, so standard
        // output and errors append after each other instead of overwriting.
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> cargv;
        // These pointers refer into argv's strings, which must stay unchanged until execv. The
        // list has to end with a null pointer.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process; the parent sees status 127 and reports a failed start.
        _exit(127);
    }
    // The first wait for a connection ends the start-up; the port listens by then.
    // (No probing connects: a port still held by another process could hang them.)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // A limit of 0 makes waitForOutput look exactly once. Each turn then checks for an ended
        // process, so a crash is reported promptly rather than after the full 60 seconds.
        if (waitForOutput(readyText, std::chrono::milliseconds(0))) return;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the process and its id may be reused, so it is forgotten before
            // stop() could signal it. After a detached start stop() therefore has no process to
            // act on and returns -1.
            pid_ = -1;
            // A detaching service ends its first process at once; its child serves.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                std::find(args.begin(), args.end(), "--fg") == args.end()) {
                if (waitForOutput(readyText, std::chrono::seconds(60))) return;
            }
            throw std::runtime_error("service ended at start: " + output());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("service did not start: " + output());
}

// Returns the exit status if the process exits by itself within the limit. No process, death by a
// signal and a missed limit all give -1: an exit with status 3 returns 3, a process killed by
// SIGTERM returns -1.
int ServiceProcess::stop(int signo, std::chrono::seconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, signo);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            // After SIGKILL a status of -1 is the expected result, so nothing is printed for it.
            if (code != 0 && signo != SIGKILL) {
                // The end of the output says why (a sanitizer report, an error).
                std::string out = output();
                // Keeps the last 6000 characters: output of 7000 is cut from position 1000.
                if (out.size() > 6000) out = out.substr(out.size() - 6000);
                fprintf(stderr, "service ended with status %d; its output ends with:\n%s\n", code,
                        out.c_str());
            }
            return code;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows collects the process
    // and leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
}

// Standard output and the log file: with --stdout the log is in the first.
NotifySocket::NotifySocket(const std::string& path) : path_(path) {
    // Datagrams keep message boundaries, so one recvmsg in next() takes exactly one notification.
    // SOCK_CLOEXEC keeps the descriptor out of programs started by the tests.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array; as address was zeroed, the path is always
    // null-terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // SO_PASSCRED makes the kernel attach the sender's process id, user and group to received
    // messages; next() takes the sender from there.
    int on = 1;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throw std::runtime_error("cannot make the notification socket " + path);
    // A service that has given up root still reaches it.
    chmod(path.c_str(), 0666);
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) close(fd_);
}

// Waits for one message. A timeout and a failed poll or receive both return a default Message, so
// callers must check what they got.
NotifySocket::Message NotifySocket::next(std::chrono::seconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count() * 1000)) != 1) return {};
    char data[4096];
    // Room for one credentials record with its header and padding, aligned because the CMSG macros
    // read cmsghdr structures directly from it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{data, sizeof data};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &header, 0);
    if (n < 0) return {};
    // The sender stays -1 if no credentials record is found below. Text beyond the 4096-byte
    // buffer is dropped with the datagram.
    Message message{std::string(data, static_cast<size_t>(n)), -1};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            // Copied with memcpy because CMSG_DATA is not guaranteed to be aligned for a ucred.
            memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            message.sender = credentials.pid;
        }
    }
    return message;
}

std::string ServiceProcess::output() const {
    return readFile(tree_.sub("stdout.txt")) + readFile(tree_.sub("log/log"));
}

// The whole output is searched anew each time, so text written before the call matches as well;
// this cannot tell a second occurrence from the first. The search comes before the deadline check,
// so even a zero limit looks once.
bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int connectToLoopback(int port) {
    return connectTo("127.0.0.1", port);
}

// Returns a connected descriptor that the caller must close; each failure throws. Both addresses
// must be numeric IPv4, as names are not resolved. An empty source leaves the choice of local
// address to the kernel.
int connectTo(const std::string& address, int port, const std::string& source) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    auto fail = [fd](const std::string& what) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        close(fd);
        throw std::runtime_error(what + ": " + strerror(error));
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (!source.empty()) {
        if (inet_pton(AF_INET, source.c_str(), &addr.sin_addr) != 1) fail("source " + source);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + source);
    }
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("address " + address);
    // Set only now: addr also served for the source bind, where port 0 let the kernel choose the
    // local port.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    return fd;
}

// Gives the address of the first IPv4 listener on the port, or an empty string if there is none.
// IPv6 sockets are in a separate table and are not seen.
std::string listeningAddress(int port) {
    // Lines of "sl local_address rem_address st ...", addresses as hex IP:port in host
    // byte order; state 0A is LISTEN.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the column headings.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, local, remote, state;
        fields >> number >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;
        // For "0100007F:1F90" the colon is at 8, and 1F90 read as hexadecimal is port 8080.
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        in_addr address{};
        // The number goes in without a byte swap, since the table prints the address in host
        // order. On a little-endian machine 0100007F is stored as bytes 7F 00 00 01, which is
        // 127.0.0.1.
        address.s_addr = static_cast<in_addr_t>(std::stoul(local.substr(0, colon), nullptr, 16));
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
    }
    return "";
}

Connection::Connection(int port) : fd_(connectToLoopback(port)) {}

Connection::Connection(const std::string& address, int port, const std::string& source)
    : fd_(connectTo(address, port, source)) {}

Connection::~Connection() {
    close(fd_);
}

// send may accept only part of the data, so the loop continues from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an exception here instead of a SIGPIPE that would end the
// test process.
void Connection::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// Closes only the sending half: the peer sees end of input while readAll() can still collect its
// answer.
void Connection::shutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

// The limit covers the whole call, not each read: with 5 seconds, data arriving after 3 leaves 2
// for the rest. End of stream, an error and a timeout all return what has arrived so far, without
// telling them apart.
std::string Connection::readAll(std::chrono::seconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Runs a program to its end and collects standard output and errors together. argv[0] must be a
// path, as execv does not search PATH; env is added to the inherited environment. Returns the exit
// status, 127 if the program could not be executed, or -1 if a signal ended it.
int runProgram(const std::vector<std::string>& argv, const std::string& input, std::string& output,
               const std::map<std::string, std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // The child must drop its copy of in[1] in particular: while it held a write end, its own
        // standard input would never reach the end.
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> cargv;
        std::vector<std::string> copy = argv;
        for (auto& a : copy) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(in[0]);
    // Without this close the parent would itself keep the output pipe open and the read loop would
    // never see its end.
    close(out[1]);
    ssize_t ignored = write(in[1], input.data(), input.size());
    (void)ignored;
    // Signals end of input to programs that read until there is no more.
    close(in[1]);
    output.clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Hands standard output to sink in pieces of up to 16384 bytes while the program runs. Pieces
// follow the pipe, not lines, and may hold any bytes. Errors go to /dev/null so they cannot mix
// with the data.
int runProgramIn(const std::string& directory, const std::vector<std::string>& argv,
                 const std::function<void(const char* data, size_t size)>& sink) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
        close(out[0]);
        close(out[1]);
        // Done after the fork, so the test's own working directory is unaffected. Status 126 marks
        // a directory that could not be entered, 127 a failed execv.
        if (chdir(directory.c_str()) != 0) _exit(126);
        std::vector<std::string> copy = argv;
        std::vector<char*> cargv;
        for (auto& a : copy) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(out[1]);
    std::vector<char> buffer(16384);
    ssize_t n;
    while ((n = read(out[0], buffer.data(), buffer.size())) > 0)
        sink(buffer.data(), static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the arguments of the last logged run of the named program, since each matching
// "Process:" line discards those gathered before. A program that was never logged gives an empty
// list.
std::vector<std::string> loggedArguments(const std::string& log, const std::string& name) {
    std::vector<std::string> args;
    std::istringstream lines(log);
    std::string line;
    bool inCommand = false;
    // The slash and closing quote demand the full file name: "cdrecord" matches a path ending in
    // /cdrecord" but not one ending in /cdrecord-dummy".
    const std::string program = "/" + name + "\"";
    while (std::getline(lines, line)) {
        if (line.find("Process: \"") != std::string::npos) {
            inCommand = line.find(program) != std::string::npos;
            if (inCommand) args.clear();
            continue;
        }
        // The argument lines: "... L4       1: "-iso-level"".
        size_t level = line.find(" L4 ");
        size_t colon = line.find(": \"", level == std::string::npos ? 0 : level);
        // Between " L4 " and the colon only spaces and digits may stand, which tells numbered
        // arguments from other messages at that level. The first line that does not fit ends the
        // list, so later look-alikes are not picked up.
        bool argument = inCommand && level != std::string::npos && colon != std::string::npos &&
                        line.back() == '"' &&
                        line.find_first_not_of(" 0123456789", level + 4) == colon;
        // Skips the three characters of the separator and drops the closing quote. In ' L4 1:
        // "-r"' the size is 11 and the colon is at 5, so two characters from position 8 give -r.
        if (argument)
            args.push_back(line.substr(colon + 3, line.size() - colon - 4));
        else
            inCommand = false;
    }
    return args;
}
