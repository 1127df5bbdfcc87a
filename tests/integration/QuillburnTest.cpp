// quillburn, the command-line client, run as a program against the real service in
// simulation mode: a burn that leaves the tree on the virtual disc, its JSON events off a
// terminal and its progress bars on one (a pseudo-terminal), the exit codes of a refused
// login and of bad local input, Ctrl-C while the job waits for a medium, an interrupted
// upload resumed with --resume, the image download with placeholders and the small verbs;
// a disc copy onto a blank in the other writer, and a parallel order on three writers with
// each writer's events (and Ctrl-C of either while their writers wait for media).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The event of a job that has its writer and now waits for the medium.
const char* const kReserved = "\"stage\":\"reserved\"";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// How a run shows what it does: JSON lines (--json) or plain text in pipes, or on a
// pseudo-terminal (standard output and error both, as in a terminal window, with TERM set
// unless the test sets it).
enum class Shown { kJson, kPlain, kTerminal };

// One run of quillburn with its standard output and error in pipes (or both on a
// pseudo-terminal), its environment limited to what the test gives.
class Quillburn {
  public:
    Quillburn(const std::vector<std::string>& args, std::map<std::string, std::string> env,
              Shown shown = Shown::kJson) {
        const bool terminal = shown == Shown::kTerminal;
        std::vector<std::string> argv = {programPath("quillburn")};
        if (shown == Shown::kJson && std::find(args.begin(), args.end(), "--json") == args.end())
            argv.push_back("--json");
        argv.insert(argv.end(), args.begin(), args.end());
        if (terminal) env.emplace("TERM", "xterm");
        int out[2], err[2];
        if (pipe(err) != 0) throw std::runtime_error("pipe");
        if (terminal) {
            pid_ = forkpty(&out[0], nullptr, nullptr, nullptr);
        } else {
            if (pipe(out) != 0) throw std::runtime_error("pipe");
            pid_ = fork();
        }
        if (pid_ == 0) {
            if (!terminal) {
                dup2(out[1], 1);
                close(out[0]);
                close(out[1]);
                int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
            }
            if (!terminal) dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            clearenv();
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        if (!terminal) close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Quillburn() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The next line of standard output ("" at its end or after the limit).
    bool nextLine(std::string& line, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                output_ += line + "\n";
                return true;
            }
            if (!readMore(deadline)) return false;
        }
    }
    // Waits for the exit; returns the exit code (-1 for a signal).
    int wait() {
        std::string line;
        while (nextLine(line)) {
        }
        output_ += pending_;
        pending_.clear();
        char buffer[4096];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0)
            error_.append(buffer, static_cast<size_t>(n));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int signo) { kill(pid_, signo); }
    pid_t pid() const { return pid_; }
    // The exit code once the program ended within limit (-1 for a signal), else nothing.
    std::optional<int> exitWithin(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        pid_ = -1;
        std::string line;
        while (nextLine(line, std::chrono::seconds(5))) {
        }
        char buffer[4096];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0)
            error_.append(buffer, static_cast<size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads lines until one holds mark; false at the end of the output.
    bool lineWith(const std::string& mark) {
        for (std::string line; nextLine(line);)
            if (line.find(mark) != std::string::npos) return true;
        return false;
    }
    // Reads until the output holds text (a prompt without a line end); false after the limit.
    bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending_.find(text) == std::string::npos)
            if (!readMore(deadline)) return false;
        return true;
    }
    // Types on the terminal (the pseudo-terminal's master side).
    void type(const std::string& text) {
        ASSERT_EQ(::write(out_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }

  private:
    bool readMore(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;  // the end (EIO on a pseudo-terminal)
        pending_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string pending_, output_, error_;
};

// The JSON lines of a run; every line must parse.
std::vector<json> events(const std::string& output) {
    std::vector<json> out;
    for (const std::string& line : lines(output)) {
        json e = json::parse(line, nullptr, false);
        EXPECT_FALSE(e.is_discarded()) << "not JSON: " << line;
        if (!e.is_discarded()) out.push_back(e);
    }
    return out;
}

std::vector<json> eventsOf(const std::vector<json>& all, const std::string& kind) {
    std::vector<json> out;
    for (const json& e : all)
        if (e.value("event", "") == kind) out.push_back(e);
    return out;
}

class QuillburnTest : public ::testing::Test {
  protected:
    // beforeStart prepares the simulation (more drives, their speed) for writers in all.
    void start(const std::vector<std::string>& config = {}, int writers = 2,
               const std::function<void()>& beforeStart = {}) {
        ASSERT_TRUE(kSigpipeIgnored);
        service_ = std::make_unique<ServiceProcess>(tree_);
        service_->useSimulation();
        for (const std::string& line : config) service_->addConfigLine(line);
        if (beforeStart) beforeStart();
        service_->start();
        ASSERT_TRUE(service_->waitForOutput("writers = " + std::to_string(writers)));
        fs::create_directories(tree_.sub("home/run"));
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", tree_.sub("home")},
                {"PATH", "/usr/bin:/bin"},
                {"XDG_RUNTIME_DIR", tree_.sub("home/run")},
                {"QUILLBURN_SERVER", "127.0.0.1:" + std::to_string(service_->port())}};
    }

    int run(const std::vector<std::string>& args, std::string* output = nullptr,
            std::string* error = nullptr) {
        Quillburn q(args, env());
        int code = q.wait();
        if (output) *output = q.output();
        if (error) *error = q.error();
        return code;
    }

    std::string simdrive(const std::vector<std::string>& args) { return simdriveIn(tree_, args); }

    // The password goes into a file of the home directory too.
    void addAccount(const std::string& user, const std::string& password) {
        addAccountIn(tree_, user, password);
        writeFile(tree_.sub("home/" + user + ".password"), password + "\n");
    }

    // A tree of files to burn: nested directories, a name with blanks, a larger file.
    std::string makeTree(const std::string& name) {
        const std::string dir = tree_.sub(name);
        fs::create_directories(dir + "/docs/deeper");
        writeFile(dir + "/readme.txt", "read me\n");
        writeFile(dir + "/docs/Long name with blanks.txt", "blanks\n");
        writeFile(dir + "/docs/deeper/data.bin", std::string(200000, 'd'));
        fs::create_directories(dir + "/empty");
        return dir;
    }

    // The image of the last disc in a drive's output bin.
    std::string lastDisc(const std::string& drive = "cdrw") {
        simdrive({"settle", drive});
        std::vector<std::string> bin = lines(simdrive({"bin", drive}));
        if (bin.empty()) return "";
        std::istringstream fields(bin.back());
        std::string id, type, status, sessions, image;
        fields >> id >> type >> status >> sessions >> image;
        return image;
    }

    std::string isoinfo(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/isoinfo"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(runProgram(argv, "", out), 0) << out;
        return out;
    }

    // The writer is free again: a blank job reserves it at once.
    void expectWriterFree() {
        simdrive({"feed", "cdrw", "CD-RW"});
        int ignored;  // fails when the drive is empty already
        simdriveIn(tree_, {"remove", "cdrw"}, &ignored);
        auto c = CommandClient::connect("127.0.0.1", service_->port(), 60000);
        ASSERT_EQ(c->command("setProtocol 4").finalLine, "OK ");
        ASSERT_EQ(c->command("setWriter 1%20CD-R,%20CD-RW").finalLine, "OK ");
        EXPECT_EQ(c->command("blank fast").finalLine, "OK cdrecord success");
    }

    // Runs quillburn with args, presses Ctrl-C once as many writers as given wait for their
    // media, and expects the cancel code with the server's "reservation cancelled"; returns
    // the events and standard error.
    std::pair<std::vector<json>, std::string> interruptWhileWaiting(
        const std::vector<std::string>& args, int writers = 1) {
        Quillburn q(args, env());
        for (int reserved = 0; reserved < writers; reserved++)
            EXPECT_TRUE(q.lineWith(kReserved)) << q.output();
        q.signal(SIGINT);
        EXPECT_EQ(q.wait(), 6) << q.output() << q.error();
        std::vector<json> all = events(q.output());
        EXPECT_FALSE(all.empty());
        if (!all.empty()) {
            EXPECT_EQ(all.back()["text"], "reservation cancelled") << q.output();
        }
        return {all, q.error()};
    }

    TempTree tree_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(QuillburnTest, BurnWithVerifyPutsTheTreeOnTheDiscAndReportsInJson) {
    start();
    const std::string dir = makeTree("photos");
    std::string out, err;
    ASSERT_EQ(run({"burn", "--verify", "--writer", "1", "--volume-id", "PHOTOS", dir}, &out, &err),
              0)
        << out << err;
    EXPECT_EQ(err, "");
    std::vector<json> all = events(out);
    ASSERT_FALSE(all.empty());
    const json& result = all.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["exit"], 0);
    EXPECT_EQ(result["text"], "cdrecord success");
    EXPECT_EQ(result["uploaded"]["files"], 3);
    EXPECT_EQ(result["verified"], true);
    ASSERT_EQ(eventsOf(all, "upload").size(), 1u);
    EXPECT_EQ(eventsOf(all, "upload")[0]["files"], 3) << "files, not directories";
    std::vector<std::string> stages;
    for (const json& e : eventsOf(all, "stage")) stages.push_back(e["stage"]);
    for (const char* stage : {"reserved", "write", "fixate", "verify"})
        EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
    EXPECT_FALSE(eventsOf(all, "message").empty()) << "the insert-medium text";

    const std::string image = lastDisc();
    ASSERT_FALSE(image.empty());
    const std::string files = isoinfo({"-R", "-f", "-i", image});
    for (const char* path :
         {"/readme.txt", "/docs/Long name with blanks.txt", "/docs/deeper/data.bin", "/empty"})
        EXPECT_NE(files.find(path), std::string::npos) << path << " in\n" << files;
    EXPECT_EQ(isoinfo({"-R", "-i", image, "-x", "/docs/deeper/data.bin"}),
              std::string(200000, 'd'));
    EXPECT_NE(isoinfo({"-d", "-i", image}).find("Volume id: PHOTOS"), std::string::npos);
}

TEST_F(QuillburnTest, OnATerminalItDrawsProgressBarsAndEndsWithOneLine) {
    start();
    const std::string dir = makeTree("music");
    writeFile(dir + "/zz-big.bin", std::string(3 << 20, 'm'));
    Quillburn q({"burn", "--writer", "1", dir}, env(), Shown::kTerminal);
    const int code = q.wait();
    ASSERT_EQ(code, 0) << q.output() << q.error();
    const std::string& screen = q.output();
    EXPECT_NE(screen.find("write"), std::string::npos) << screen;
    EXPECT_NE(screen.find("[#"), std::string::npos) << "a bar: " << screen;
    EXPECT_NE(screen.find("\033[2K"), std::string::npos) << "drawn in place";
    // The write's bar follows the server's track progress.
    bool trackBar = false;
    for (size_t at = screen.find("write "); at != std::string::npos && !trackBar;
         at = screen.find("write ", at + 1)) {
        const std::string bar = screen.substr(at, screen.find_first_of("\r\n", at) - at);
        trackBar = bar.find("[#") != std::string::npos && bar.find("%  ") != std::string::npos &&
                   bar.find(" of ") != std::string::npos && bar.find(" MB") != std::string::npos;
    }
    EXPECT_TRUE(trackBar) << "a write bar with \"N of M MB\": " << screen;
    EXPECT_EQ(screen.find("{\"event\""), std::string::npos) << "no JSON on a terminal";
    std::vector<std::string> shown = lines(screen);
    ASSERT_FALSE(shown.empty());
    std::string last = shown.back();
    last.erase(std::remove(last.begin(), last.end(), '\r'), last.end());
    EXPECT_NE(last.find("quillburn: burn done: cdrecord success; not verified"), std::string::npos)
        << screen;
}

// A terminal that cannot take escape codes, or a user who wants none, gets the progress on
// one line redrawn with carriage returns; the last line stays.
TEST_F(QuillburnTest, DumbTerminalsAndNoColorGetNoEscapeCodes) {
    start();
    const std::string dir = makeTree("plain");
    for (const auto& [variable, value] :
         std::vector<std::pair<std::string, std::string>>{{"NO_COLOR", "1"}, {"TERM", "dumb"}}) {
        SCOPED_TRACE(variable);
        std::map<std::string, std::string> e = env();
        e[variable] = value;
        Quillburn q({"burn", "--writer", "1", dir}, e, Shown::kTerminal);
        ASSERT_EQ(q.wait(), 0) << q.output();
        EXPECT_EQ(q.output().find('\x1b'), std::string::npos) << q.output();
        EXPECT_NE(q.output().find("write"), std::string::npos) << q.output();
        EXPECT_NE(q.output().find("quillburn: burn done: cdrecord success"), std::string::npos)
            << q.output();
    }
}

// Off a terminal people's output stays the default: the result alone on standard output,
// the progress as plain lines on standard error, no JSON and no escape codes.
TEST_F(QuillburnTest, OffATerminalTheOutputIsForPeopleUnlessJsonIsAsked) {
    start();
    const std::string dir = makeTree("piped");
    Quillburn q({"burn", "--verify", "--writer", "1", dir}, env(), Shown::kPlain);
    ASSERT_EQ(q.wait(), 0) << q.output() << q.error();
    EXPECT_EQ(q.output(), "quillburn: burn done: cdrecord success; verified\n") << q.error();
    const std::string& progress = q.error();
    EXPECT_EQ(progress.find('\x1b'), std::string::npos) << progress;
    EXPECT_EQ(progress.find("{\""), std::string::npos) << progress;
    EXPECT_EQ(progress.find('\r'), std::string::npos) << progress;
    for (const char* shown :
         {"upload: 3 files", "uploaded 3 files", "write: cdrecord started", "verify: verifying"})
        EXPECT_NE(progress.find(shown), std::string::npos) << shown << " in\n" << progress;
    std::string out, err;
    ASSERT_EQ(run({"writers"}, &out, &err), 0) << err;
    EXPECT_EQ(events(out).back()["event"], "result") << "--json: JSON lines";
}

// The write cannot be stopped once it has begun: a Ctrl-C (or quillburn cancel) then says
// so at once and sends no cancel; the run waits for the end and its last line says the disc
// was finished, or a second Ctrl-C leaves while the server finishes the disc.
TEST_F(QuillburnTest, CtrlCDuringTheWriteSaysTheDiscIsBeingWrittenAndFinished) {
    start({}, 2, [this] { service_->setEnv("SIM_SPEED", "1"); });
    const std::string dir = makeTree("unstoppable");
    writeFile(dir + "/zz-big.bin", std::string(8 << 20, 'w'));
    for (const bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "Ctrl-C twice" : "Ctrl-C once");
        const size_t discs = lines(simdrive({"bin", "cdrw"})).size();
        Quillburn q({"burn", "--writer", "1", dir}, env());
        // Wait for the write to be under way, with more of it to come.
        std::vector<int> written;
        for (std::string line; written.empty() && q.nextLine(line);) {
            json e = json::parse(line, nullptr, false);
            if (e.is_object() && e.value("event", "") == "progress" && e.contains("written") &&
                e["written"] >= 1 && e["written"] < e["total"])
                written.push_back(e["written"]);
        }
        ASSERT_FALSE(written.empty()) << q.output();
        if (leave) {
            q.signal(SIGINT);
        } else {
            // quillburn cancel from elsewhere says what came of it.
            std::string out, err;
            ASSERT_EQ(run({"cancel"}, &out, &err), 0) << err;
            EXPECT_EQ(events(out).back()["answers"][0]["text"],
                      "the disc is being written and cannot be stopped; it will be finished")
                << out;
        }
        ASSERT_TRUE(q.lineWith("cannot be stopped")) << q.output();
        if (leave) q.signal(SIGINT);
        const int code = q.wait();
        std::vector<json> all = events(q.output());
        ASSERT_FALSE(all.empty());
        const std::vector<json> notices = eventsOf(all, "notice");
        ASSERT_EQ(notices.size(), leave ? 2u : 1u) << q.output();
        EXPECT_EQ(notices[0]["text"],
                  "the disc is being written and cannot be stopped; waiting for the end; Ctrl-C "
                  "again leaves, the server finishes the disc");
        if (leave) {
            EXPECT_EQ(code, 6) << q.error();
            EXPECT_EQ(all.back()["error"], "left; the server finishes the disc") << q.output();
        } else {
            EXPECT_EQ(code, 0) << q.output() << q.error();
            EXPECT_EQ(all.back()["ok"], true);
            EXPECT_EQ(all.back()["text"], "cdrecord success");
            EXPECT_EQ(all.back()["finishedAfterInterrupt"], true);
            // The progress of the write rose to its end.
            for (const json& e : eventsOf(all, "progress"))
                if (e.contains("written")) written.push_back(e["written"]);
            EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
            EXPECT_GT(written.back(), written.front());
        }
        // The disc was written whole all the same (after the client left: the server goes on).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (lines(simdrive({"bin", "cdrw"})).size() == discs &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(lines(simdrive({"bin", "cdrw"})).size(), discs + 1);
        const std::string files = isoinfo({"-R", "-f", "-i", lastDisc()});
        EXPECT_NE(files.find("/zz-big.bin"), std::string::npos) << files;
    }
    EXPECT_EQ(service_->output().find("command: <cancel"), std::string::npos)
        << "no cancel was sent";
}

// A Ctrl-C stops the upload where it is, not after the file in flight.
TEST_F(QuillburnTest, CtrlCStopsTheUploadAtOnce) {
    start();
    const std::string dir = tree_.sub("large");
    fs::create_directories(dir);
    const long long size = 64 << 20;
    writeFile(dir + "/large.bin", std::string(static_cast<size_t>(size), 'l'));
    Quillburn q({"burn", "--bwlimit", "2M", "--writer", "1", dir}, env());
    ASSERT_TRUE(q.lineWith("\"event\":\"upload-progress\"")) << q.output();
    q.signal(SIGINT);
    EXPECT_EQ(q.wait(), 6) << q.output() << q.error();
    long long sent = 0;
    for (const json& e : eventsOf(events(q.output()), "upload-progress"))
        sent = std::max(sent, e["sent"].get<long long>());
    EXPECT_LT(sent, size) << "the rest of the file was not sent";
    EXPECT_NE(q.error().find("upload interrupted"), std::string::npos) << q.error();
}

// help, help VERB and the verbs' own help name the program; a mistyped verb gets the
// nearest one.
TEST_F(QuillburnTest, HelpNamesTheProgramAndListsEachVerbsOwnOptions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown, absent;
    };
    const std::vector<Case> cases = {
        {{"help"}, {"Usage: quillburn [OPTIONS] SUBCOMMAND", "download-image", "help"}, {}},
        {{"help", "burn"}, {"Usage: quillburn burn [OPTIONS] [PATH...]", "--verify"}, {"--server"}},
        {{"burn", "--help"}, {"Usage: quillburn burn"}, {}},
        {{"help", "download-image"},
         {"Usage: quillburn download-image", "--placeholder", "--volume-id"},
         {"--copies", "--verify", "--writer", "--multi"}},
        {{"help", "blank"}, {"Usage: quillburn blank", "--writer"}, {"--volume-id", "--copies"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Quillburn q(c.args, {{"HOME", tree_.sub("home")}}, Shown::kPlain);
        EXPECT_EQ(q.wait(), 0) << q.error();
        for (const std::string& text : c.shown)
            EXPECT_NE(q.output().find(text), std::string::npos) << text << " in\n" << q.output();
        for (const std::string& text : c.absent)
            EXPECT_EQ(q.output().find(text), std::string::npos) << text << " in\n" << q.output();
    }
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"brun", "x"}, {"help", "brun"}}) {
        Quillburn q(args, {{"HOME", tree_.sub("home")}}, Shown::kPlain);
        EXPECT_EQ(q.wait(), 2);
        EXPECT_EQ(q.error(),
                  "quillburn: unknown or missing verb \"brun\": did you mean \"burn\"?\n");
    }
}

TEST_F(QuillburnTest, AWrongPasswordExitsWithTheLoginCode) {
    start({"anonymousUse = off"});
    addAccount("alice", "alicealice");
    writeFile(tree_.sub("home/wrong"), "not her password\n");
    const std::string dir = makeTree("tree");
    std::string out, err;
    EXPECT_EQ(run({"--user", "alice", "--password-file", tree_.sub("home/wrong"), "burn", dir},
                  &out, &err),
              5);
    EXPECT_EQ(lines(err).size(), 1u) << err;
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    std::vector<json> all = events(out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["ok"], false);
    EXPECT_EQ(all.back()["exit"], 5);
    // Without a user the server refuses anonymous use: the same code.
    EXPECT_EQ(run({"burn", dir}, &out, &err), 5) << err;
    // The right password from the environment's file burns.
    std::map<std::string, std::string> e = env();
    e["QUILLBURN_USER"] = "alice";
    e["QUILLBURN_PASSWORD_FILE"] = tree_.sub("home/alice.password");
    Quillburn right({"burn", "--writer", "1", dir}, e);
    EXPECT_EQ(right.wait(), 0) << right.output() << right.error();
}

// Bad local input is refused before anything is sent: one message, the input code.
TEST_F(QuillburnTest, BadInputGivesOneMessageAndTheInputCode) {
    start();
    const std::string dir = makeTree("bad");
    writeFile(tree_.sub("outside.txt"), "outside\n");
    fs::create_directories(tree_.sub("links"));
    writeFile(tree_.sub("links/in.txt"), "inside\n");
    fs::create_symlink(tree_.sub("outside.txt"), tree_.sub("links/out"));
    fs::create_symlink("in.txt", tree_.sub("links/alias"));
    fs::create_directories(tree_.sub("fifo"));
    ASSERT_EQ(mkfifo(tree_.sub("fifo/pipe").c_str(), 0600), 0);
    fs::create_directories(tree_.sub("closed"));
    writeFile(tree_.sub("closed/secret"), "secret\n");
    chmod(tree_.sub("closed/secret").c_str(), 0);
    struct Case {
        std::vector<std::string> args;
        std::string named;  // in the message
        int code;
    };
    std::vector<Case> cases = {
        {{"burn", tree_.sub("missing")}, "missing: No such file or directory", 3},
        {{"burn", tree_.sub("fifo")}, "pipe: a fifo", 3},
        {{"burn", tree_.sub("links")}, "out: symbolic link out of the tree", 3},
        {{"burn", "--audio", tree_.sub("outside.txt")}, "not an audio file", 3},
        {{"burn", "--speed", "fast", dir}, "speed", 2},
        // The bounds as a user types them, not CLI11's doubles.
        {{"burn", "--speed", "0", dir}, "--speed: 0 is not a whole number of 1 or more", 2},
        {{"burn", "--copies", "-3", dir}, "-3 is not a whole number of 1 or more", 2},
        {{"frobnicate"}, "unknown or missing verb", 2},
    };
    if (geteuid() != 0)
        cases.push_back({{"burn", tree_.sub("closed")}, "secret: Permission denied", 3});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string out, err;
        EXPECT_EQ(run(c.args, &out, &err), c.code) << out << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_EQ(out.find("\"ok\":true"), std::string::npos) << out;
        if (c.code == 3) {
            EXPECT_EQ(lines(err).size(), 1u) << err;
        }
    }
    EXPECT_EQ(service_->output().find("newSession"), std::string::npos)
        << "nothing reached the server";
    // The link that leaves the tree is followed on request; the one inside always is.
    std::string out, err;
    ASSERT_EQ(run({"burn", "--writer", "1", "--follow-links", tree_.sub("links")}, &out, &err), 0)
        << out << err;
    const std::string files = isoinfo({"-R", "-f", "-i", lastDisc()});
    EXPECT_NE(files.find("/out"), std::string::npos) << files;
    EXPECT_NE(files.find("/alias"), std::string::npos) << files;
}

TEST_F(QuillburnTest, CtrlCWhileWaitingForTheMediumCancelsAndFreesTheWriter) {
    start();
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    const std::string dir = makeTree("waiting");
    const std::string error = interruptWhileWaiting({"burn", "--writer", "1", dir}).second;
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    expectWriterFree();
}

// The connection dies mid-upload (the client is killed); the second run reopens the
// session and sends only the file that the server had not confirmed.
TEST_F(QuillburnTest, AnInterruptedUploadResumesWithOnlyWhatIsMissing) {
    start();
    addAccount("alice", "alicealice");
    const std::string dir = tree_.sub("backup");
    fs::create_directories(dir + "/small");
    for (int i = 0; i < 20; i++)
        writeFile(dir + "/small/f" + std::to_string(100 + i) + ".txt", "file " + std::to_string(i));
    writeFile(dir + "/zz-big.bin", std::string(6 << 20, 'b'));
    const std::vector<std::string> login = {"--user", "alice", "--password-file",
                                            tree_.sub("home/alice.password")};
    std::vector<std::string> first = login;
    for (const char* a : {"burn", "--writer", "1", "--session", "backup", "--bwlimit", "1M"})
        first.push_back(a);
    first.push_back(dir);
    {
        Quillburn q(first, env());
        std::string line;
        int confirmed = 0;
        while (confirmed < 20 && q.nextLine(line)) {
            json e = json::parse(line, nullptr, false);
            if (e.value("event", "") == "file") confirmed++;
        }
        ASSERT_EQ(confirmed, 20) << q.output() << q.error();
        q.signal(SIGKILL);
        EXPECT_EQ(q.wait(), -1);
    }
    ASSERT_TRUE(service_->waitForOutput("unexpected end of inStream", std::chrono::seconds(30)));
    // The session stays active until the killed connection has ended, a little after the
    // read error: resuming before that is refused ("The session ID is already active").
    const auto ended = [&] {
        const std::string out = service_->output();
        return out.find("Server::~Server terminated", out.find("unexpected end of inStream")) !=
               std::string::npos;
    };
    for (int i = 0; i < 1500 && !ended(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ended()) << service_->output();
    const size_t before = service_->output().size();

    std::vector<std::string> second = login;
    for (const char* a : {"burn", "--writer", "1", "--session", "backup", "--resume"})
        second.push_back(a);
    second.push_back(dir);
    std::string out, err;
    ASSERT_EQ(run(second, &out, &err), 0) << out << err;
    const json result = events(out).back();
    EXPECT_EQ(result["uploaded"]["skipped"], 20) << result;
    EXPECT_EQ(result["uploaded"]["files"], 1) << result;
    std::vector<std::string> puts;
    for (const std::string& l : lines(service_->output().substr(before)))
        if (l.find("command: <putFile ") != std::string::npos)
            puts.push_back(l.substr(l.find('<')));
    ASSERT_EQ(puts.size(), 1u) << testing::PrintToString(puts);
    EXPECT_EQ(puts[0].rfind("<putFile zz-big.bin ", 0), 0u) << puts[0];

    const std::string image = lastDisc();
    const std::string files = isoinfo({"-R", "-f", "-i", image});
    EXPECT_NE(files.find("/small/f100.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("/small/f119.txt"), std::string::npos) << files;
    EXPECT_EQ(isoinfo({"-R", "-i", image, "-x", "/zz-big.bin"}).size(), size_t{6 << 20});
}

// The image comes back in sectors; the file held here is filled in at its placeholder.
TEST_F(QuillburnTest, DownloadImageFillsInThePlaceholders) {
    start();
    const std::string dir = makeTree("image");
    std::string held(300000, '\0');
    for (size_t i = 0; i < held.size(); i++) held[i] = static_cast<char>('a' + i % 23);
    writeFile(dir + "/held.bin", held);
    const std::string file = tree_.sub("out.iso");
    std::string out, err;
    ASSERT_EQ(run({"download-image", "--placeholder", dir + "/held.bin", file, dir}, &out, &err), 0)
        << out << err;
    EXPECT_NE(service_->output().find("command: <putFile docs/deeper/data.bin"), std::string::npos);
    EXPECT_EQ(service_->output().find("command: <putFile held.bin"), std::string::npos)
        << "the held file is not sent";
    EXPECT_EQ(isoinfo({"-R", "-i", file, "-x", "/held.bin"}), held);
    EXPECT_EQ(isoinfo({"-R", "-i", file, "-x", "/readme.txt"}), "read me\n");
    const std::vector<json> all = events(out);
    EXPECT_EQ(all.back()["bytes"], static_cast<long long>(fs::file_size(file)));
    // Bytes against what the server reports, never a count shown as a percentage.
    for (const json& e : eventsOf(all, "progress")) {
        EXPECT_TRUE(e.contains("bytes")) << e;
        EXPECT_LE(e.value("percent", 0.0), 100.0) << e;
    }
    // For people: the file and its size in the last line.
    Quillburn plain({"download-image", file, dir}, env(), Shown::kPlain);
    ASSERT_EQ(plain.wait(), 0) << plain.error();
    const std::string head = "quillburn: image written to " + file + " (";
    const std::string& last = plain.output();
    ASSERT_TRUE(last.starts_with(head) && last.ends_with(" MB)\n")) << last;
    const std::string size = last.substr(head.size(), last.size() - head.size() - 5);
    EXPECT_EQ(size.find_first_not_of("0123456789."), std::string::npos) << last;
    EXPECT_EQ(size.find('.'), size.size() - 2) << last;
    EXPECT_EQ(plain.error().find("cdrecord success"), std::string::npos) << plain.error();
}

// The small verbs, and a job the server refuses: its text and the job code.
TEST_F(QuillburnTest, ListingsAndRefusedJobs) {
    start({"copySupport = off"});
    std::string out, err;
    ASSERT_EQ(run({"writers"}, &out, &err), 0) << err;
    json writers = events(out).back()["writers"];
    ASSERT_EQ(writers.size(), 2u) << out;
    EXPECT_EQ(writers[0]["number"], 1);
    ASSERT_EQ(run({"status"}, &out, &err), 0) << err;
    EXPECT_NE(events(out).back().value("version", "").find("VIZurarod"), std::string::npos) << out;

    EXPECT_EQ(run({"copy", "--writer", "1"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("copy failed: not supported"), std::string::npos) << err;
    EXPECT_EQ(run({"burn", "--writer", "9", tree_.sub("home")}, &out, &err), 2) << err;
    EXPECT_NE(err.find("no writer 9"), std::string::npos) << err;

    simdrive({"feed", "cdrw", "CD-RW"});
    simdrive({"remove", "cdrw"});
    ASSERT_EQ(run({"blank", "fast", "--writer", "1"}, &out, &err), 0) << out << err;
    EXPECT_EQ(events(out).back()["text"], "cdrecord success");
}

// What the server refuses is asked for before the upload: the message says what the server
// allows, and no file reaches it.
TEST_F(QuillburnTest, RefusalsComeBeforeTheFirstByteIsSent) {
    start({"anonymousUse = off", "maxCopies = 5", "verify = 0", "maxMBytesPerSession = 1",
           "DVDSupport = off"});
    addAccount("alice", "alicealice");
    const std::string dir = makeTree("refused");
    writeFile(tree_.sub("song.mp3"), std::string(4096, 'm'));
    fs::create_directories(tree_.sub("big"));
    writeFile(tree_.sub("big/big.bin"), std::string(3 << 20, 'b'));
    const std::vector<std::string> alice = {"--user", "alice", "--password-file",
                                            tree_.sub("home/alice.password")};
    struct Case {
        std::vector<std::string> args;
        bool anonymous;
        std::string message;
        int code;
    };
    const std::vector<Case> cases = {
        {{"burn", "--copies", "11", dir},
         false,
         "--copies 11: the server allows at most 5 copies",
         2},
        {{"burn", "--writer", "9", dir}, false, "no writer 9", 2},
        {{"burn", "--medium", "DVD-R", dir}, false, "--medium DVD-R: the server does not write", 2},
        {{"burn", "--verify", dir}, false, "--verify: the server does not verify discs", 2},
        {{"burn", "--audio", tree_.sub("song.mp3")}, false, "does not decode MP3 tracks", 2},
        {{"burn", tree_.sub("big")}, false, "the server takes at most 1 MB a session", 2},
        {{"download-image", tree_.sub("out.iso"), tree_.sub("big")},
         false,
         "the server takes at most 1 MB a session",
         2},
        {{"burn", dir}, true, "allows no anonymous use (give --user)", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const size_t before = service_->output().size();
        std::vector<std::string> args = c.anonymous ? std::vector<std::string>() : alice;
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run(args, &out, &err), c.code) << out << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        const std::string log = service_->output().substr(before);
        for (const char* upload : {"command: <putFile", "command: <putTrack"})
            EXPECT_EQ(log.find(upload), std::string::npos) << log;
    }
    EXPECT_FALSE(fs::exists(tree_.sub("out.iso")));
    // A speed above the fastest writer is no refusal: a notice, and the server's fastest.
    std::vector<std::string> fast = alice;
    for (const char* a : {"burn", "--speed", "99", "--writer", "1"}) fast.push_back(a);
    fast.push_back(dir);
    std::string out, err;
    ASSERT_EQ(run(fast, &out, &err), 0) << out << err;
    const std::vector<json> notices = eventsOf(events(out), "notice");
    ASSERT_FALSE(notices.empty()) << out;
    EXPECT_NE(notices.front().value("text", "").find("--speed 99: the server's writers go up to"),
              std::string::npos)
        << out;
}

// Named sessions: one that is there already is said to start over; sessions lists them (and
// says why there are none for anonymous use); rm-session removes one.
TEST_F(QuillburnTest, NamedSessionsStartOverAndAreRemovedByName) {
    start();
    addAccount("alice", "alicealice");
    const std::string dir = makeTree("named");
    const std::vector<std::string> alice = {"--user", "alice", "--password-file",
                                            tree_.sub("home/alice.password")};
    auto as = [&alice](std::vector<std::string> args) {
        args.insert(args.begin(), alice.begin(), alice.end());
        return args;
    };
    auto notices = [](const std::string& out) {
        std::string text;
        for (const json& e : eventsOf(events(out), "notice")) text += e.value("text", "") + "\n";
        return text;
    };
    const std::string startsOver = "the session backup exists on the server and starts over";
    std::string out, err;
    ASSERT_EQ(run(as({"burn", "--writer", "1", "--session", "backup", dir}), &out, &err), 0)
        << out << err;
    EXPECT_EQ(notices(out).find(startsOver), std::string::npos) << out;
    ASSERT_EQ(run(as({"burn", "--writer", "1", "--session", "backup", dir}), &out, &err), 0)
        << out << err;
    EXPECT_NE(notices(out).find(startsOver), std::string::npos) << out;

    ASSERT_EQ(run(as({"sessions"}), &out, &err), 0) << err;
    EXPECT_EQ(events(out).back()["sessions"], json::array({"backup"})) << out;
    ASSERT_EQ(run(as({"rm-session", "backup"}), &out, &err), 0) << out << err;
    ASSERT_EQ(run(as({"sessions"}), &out, &err), 0) << err;
    EXPECT_EQ(events(out).back()["sessions"], json::array()) << out;
    EXPECT_EQ(run(as({"rm-session", "backup"}), &out, &err), 1) << out << err;
    EXPECT_NE(err.find("no session backup"), std::string::npos) << err;

    Quillburn anonymous({"sessions"}, env(), Shown::kPlain);
    ASSERT_EQ(anonymous.wait(), 0) << anonymous.error();
    EXPECT_NE(anonymous.output().find("anonymous sessions end with their connection"),
              std::string::npos)
        << anonymous.output();
}

// --dry-run writes with the laser off: the job runs through and the disc stays blank.
TEST_F(QuillburnTest, ADryRunLeavesTheDiscAsItWas) {
    start();
    const std::string dir = makeTree("dry");
    const size_t discs = lines(simdrive({"bin", "cdrw"})).size();
    std::string out, err;
    ASSERT_EQ(run({"burn", "--dry-run", "--writer", "1", dir}, &out, &err), 0) << out << err;
    const json result = events(out).back();
    EXPECT_EQ(result["dryRun"], true) << result;
    EXPECT_NE(service_->output().find("-dummy"), std::string::npos);
    simdrive({"settle", "cdrw"});
    EXPECT_EQ(lines(simdrive({"bin", "cdrw"})).size(), discs) << simdrive({"bin", "cdrw"});
    Quillburn plain({"burn", "--dry-run", "--writer", "1", dir}, env(), Shown::kPlain);
    ASSERT_EQ(plain.wait(), 0) << plain.error();
    EXPECT_NE(plain.output().find("a dry run: the laser was off"), std::string::npos)
        << plain.output();
}

// A CD-R cannot be blanked: the message says that the medium is write-once.
TEST_F(QuillburnTest, BlankingACdRSaysTheMediumIsWriteOnce) {
    start();
    simdrive({"feed", "cdrw", "CD-R"});
    int ignored;  // fails when the drive is empty already
    simdriveIn(tree_, {"remove", "cdrw"}, &ignored);
    std::string out, err;
    EXPECT_EQ(run({"blank", "--writer", "1"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("write-once"), std::string::npos) << err;
}

// A server that goes away while the upload or the job runs: the connection code, one
// message, no success.
class ServerGoesAway : public QuillburnTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerGoesAway, TheConnectionCodeAndOneMessage) {
    const char* when = GetParam();
    {
        start();
        simdrive({"feed", "cdrw", "none"});
        simdrive({"remove", "cdrw"});
        const std::string dir = makeTree("gone");
        writeFile(dir + "/zz-big.bin", std::string(4 << 20, 'z'));
        std::vector<std::string> args = {"burn", "--writer", "1", dir};
        if (std::string(when) == "upload") args.insert(args.begin() + 1, {"--bwlimit", "1M"});
        Quillburn q(args, env());
        const std::string mark = std::string(when) == "upload" ? "\"event\":\"file\"" : kReserved;
        ASSERT_TRUE(q.lineWith(mark)) << q.output();
        service_->stop(SIGKILL);
        EXPECT_EQ(q.wait(), 4) << q.output() << q.error();
        EXPECT_EQ(lines(q.error()).size(), 1u) << q.error();
        EXPECT_NE(q.error().find("connection"), std::string::npos) << q.error();
        EXPECT_EQ(q.output().find("\"ok\":true"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(During, ServerGoesAway, ::testing::Values("upload", "job"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// "quillburn cancel" reaches the run that follows a job on this machine.
TEST_F(QuillburnTest, CancelStopsTheFollowedJob) {
    start();
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    const std::string dir = makeTree("cancelled");
    Quillburn q({"burn", "--writer", "1", dir}, env());
    ASSERT_TRUE(q.lineWith(kReserved)) << q.output();
    std::string out, err;
    EXPECT_EQ(run({"cancel"}, &out, &err), 0) << err;
    EXPECT_EQ(events(out).back()["cancelled"].size(), 1u) << out;
    // What the server answered, not that it was asked.
    ASSERT_EQ(events(out).back()["answers"].size(), 1u) << out;
    EXPECT_EQ(events(out).back()["answers"][0]["text"],
              "the server answered: reservation cancelled")
        << out;
    EXPECT_EQ(q.wait(), 6) << q.output() << q.error();
    EXPECT_EQ(run({"cancel"}, &out, &err), 1) << "nothing left to cancel";
    EXPECT_EQ(run({"cancel", "1"}, &out, &err), 2) << err;
}

// TLS: the certificate is pinned at the first connection and a different one is refused.
TEST_F(QuillburnTest, TlsPinsTheCertificateOnFirstUse) {
    start();
    const std::string known = tree_.sub("home/known_hosts");
    std::string out, err;
    ASSERT_EQ(run({"--tls", "--known-hosts", known, "writers"}, &out, &err), 0) << out << err;
    EXPECT_NE(err.find("pinned the certificate"), std::string::npos) << err;
    EXPECT_EQ(events(out).front()["tls"], true);
    const std::string pinned = readFile(known);
    ASSERT_NE(pinned.find(" sha256:"), std::string::npos) << pinned;
    ASSERT_EQ(run({"--tls", "--known-hosts", known, "writers"}, &out, &err), 0) << err;
    EXPECT_EQ(err, "") << "known now";
    writeFile(known, pinned.substr(0, pinned.find("sha256:") + 7) + std::string(64, '0') + "\n");
    EXPECT_EQ(run({"--tls", "--known-hosts", known, "writers"}, &out, &err), 4);
    EXPECT_NE(err.find("is not the one pinned"), std::string::npos) << err;
    EXPECT_EQ(events(out).back().contains("writers"), false);
}

// Where the server comes from: the configuration file, unless the environment names one.
TEST_F(QuillburnTest, TheServerComesFromTheEnvironmentThenTheConfigurationFile) {
    start();
    const std::string port = std::to_string(service_->port());
    fs::create_directories(tree_.sub("home/.config/quillburn"));
    std::map<std::string, std::string> e = env();
    e.erase("QUILLBURN_SERVER");
    writeFile(tree_.sub("home/.config/quillburn/config"),
              "server = \"127.0.0.1:" + port + "\"\n# a comment\nsever = \"elsewhere\"\n");
    Quillburn fromFile({"writers"}, e);
    EXPECT_EQ(fromFile.wait(), 0) << fromFile.error();
    EXPECT_EQ(fromFile.error(), "quillburn: " + tree_.sub("home/.config/quillburn/config") +
                                    ":3: unknown key sever (ignored)\n");
    writeFile(tree_.sub("home/.config/quillburn/config"), "server = \"127.0.0.1:1\"\n");
    Quillburn wrong({"writers"}, e);
    EXPECT_EQ(wrong.wait(), 4) << wrong.error();
    EXPECT_NE(wrong.error().find("127.0.0.1:1"), std::string::npos) << wrong.error();
    Quillburn fromEnvironment({"writers"}, env());
    EXPECT_EQ(fromEnvironment.wait(), 0) << fromEnvironment.error();
}

// --offline: the client leaves once the server has the job; the disc is written all the same.
TEST_F(QuillburnTest, AnOfflineBurnEndsTheClientEarly) {
    start();
    const std::string dir = makeTree("offline");
    std::string out, err;
    ASSERT_EQ(run({"burn", "--writer", "1", "--offline", dir}, &out, &err), 0) << out << err;
    const json result = events(out).back();
    EXPECT_EQ(result["offline"], true) << out;
    ASSERT_TRUE(service_->waitForOutput("cdrecord success", std::chrono::seconds(60)));
    for (int i = 0; i < 100 && lastDisc().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(isoinfo({"-R", "-f", "-i", lastDisc()}).find("/readme.txt"), std::string::npos);
}

TEST_F(QuillburnTest, CopyPutsTheMasterOntoABlankInTheOtherWriter) {
    start({"copySupport = on"});
    const std::string dir = makeTree("master");
    const std::string master = tree_.sub("master.iso");
    std::string made;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", master, dir}, "", made), 0)
        << made;
    simdrive({"feed", "cdrw", "none"});
    simdrive({"remove", "cdrw"});
    simdrive({"insert", "cdrw", "CD-R", "--image", master});
    simdrive({"feed", "dvd", "CD-R"});
    int ignored;  // fails when the drive is empty already
    simdriveIn(tree_, {"remove", "dvd"}, &ignored);

    std::string out, err;
    ASSERT_EQ(run({"copy", "--verify"}, &out, &err), 0) << out << err;
    std::vector<json> all = events(out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["ok"], true) << out;
    EXPECT_EQ(all.back()["text"], "cdrecord success") << out;
    bool askedForMaster = false;
    for (const json& e : eventsOf(all, "message"))
        askedForMaster |= e["text"].get<std::string>().find("master CD") != std::string::npos;
    EXPECT_TRUE(askedForMaster) << out;

    const std::string copy = lastDisc("dvd");
    ASSERT_FALSE(copy.empty());
    const std::string masterBytes = readFile(master);
    EXPECT_EQ(readFile(copy).compare(0, masterBytes.size(), masterBytes), 0);
    EXPECT_EQ(isoinfo({"-R", "-i", copy, "-x", "/readme.txt"}), "read me\n");
}

// Three writers that feed themselves, slow enough that each worker gets one.
TEST_F(QuillburnTest, ParallelCopiesShowEachWritersProgress) {
    start({}, 3, [this] {
        simdrive({"create", "cdrw3", "--kind", "cdrw", "--feed", "CD-R"});
        simdrive({"feed", "dvd", "CD-R"});
        int ignored;
        simdriveIn(tree_, {"remove", "dvd"}, &ignored);
        service_->setEnv("SIM_SPEED", "4");
    });
    const std::string dir = makeTree("many");
    std::string out, err;
    ASSERT_EQ(run({"burn", "--copies", "3", dir}, &out, &err), 0) << out << err;
    std::vector<json> all = events(out);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["ok"], true) << out;
    std::set<int> reserved, writing, copied;
    for (const json& e : eventsOf(all, "stage")) {
        if (e["stage"] == "reserved") reserved.insert(e["writer"].get<int>());
        if (e["stage"] == "write") writing.insert(e["writer"].get<int>());
    }
    for (const json& e : eventsOf(all, "copy"))
        if (e["ok"] == true) copied.insert(e["writer"].get<int>());
    const std::set<int> all3 = {1, 2, 3};
    EXPECT_EQ(reserved, all3) << out;
    EXPECT_EQ(writing, all3) << out;
    EXPECT_EQ(copied, all3) << out;
    for (const char* drive : {"cdrw", "dvd", "cdrw3"}) {
        const std::string disc = lastDisc(drive);
        ASSERT_FALSE(disc.empty()) << drive;
        EXPECT_EQ(isoinfo({"-R", "-i", disc, "-x", "/readme.txt"}), "read me\n") << drive;
    }
}

// One writer's copy fails, the others succeed: the order succeeds, and the last line on the
// terminal says what was lost.
TEST_F(QuillburnTest, AParallelOrderWithAFailedCopySaysSoInItsLastLine) {
    // Without failover the lost copy stays lost.
    start({"failoverRetries = 0"}, 3, [this] {
        simdrive({"create", "cdrw3", "--kind", "cdrw", "--feed", "CD-R"});
        simdrive({"feed", "dvd", "CD-R"});
        int ignored;
        simdriveIn(tree_, {"remove", "dvd"}, &ignored);
        simdrive({"fault", "dvd", "write-error"});
        service_->setEnv("SIM_SPEED", "4");
    });
    const std::string dir = makeTree("lossy");
    Quillburn q({"burn", "--copies", "3", dir}, env(), Shown::kTerminal);
    ASSERT_EQ(q.wait(), 0) << q.output() << q.error();
    std::vector<std::string> shown = lines(q.output());
    ASSERT_FALSE(shown.empty());
    std::string last = shown.back();
    last.erase(std::remove(last.begin(), last.end(), '\r'), last.end());
    EXPECT_NE(last.find("burn done: cdrecord success (1 of 3 copies failed)"), std::string::npos)
        << q.output();
    EXPECT_NE(q.output().find("writer 2: write error"), std::string::npos) << q.output();
}

// With failover a copy the server could make on no writer leaves the order short: quillburn
// says "copies 1 of 2" and exits 7; a writer that failed twice in a row is marked suspect.
TEST_F(QuillburnTest, FewerDiscsThanOrderedExitWithTheirOwnCodeAndMarkTheWriter) {
    start({}, 2, [this] {
        simdrive({"feed", "dvd", "CD-R"});
        int ignored;
        simdriveIn(tree_, {"remove", "dvd"}, &ignored);
        // Writer 1 fails every write, writer 2 its first: each copy is tried once on each,
        // and exactly the one that got writer 2's first write is lost.
        simdrive({"fault", "cdrw", "bad-writes", "99"});
        simdrive({"fault", "dvd", "bad-writes", "1"});
    });
    const std::string dir = makeTree("short");
    std::string out, err;
    EXPECT_EQ(run({"burn", "--copies", "2", dir}, &out, &err), 7) << out << err;
    const json result = events(out).back();
    EXPECT_EQ(result["copiesMade"], 1) << result.dump();
    EXPECT_EQ(result["copiesOrdered"], 2) << result.dump();
    EXPECT_NE(err.find("copies 1 of 2"), std::string::npos) << err;

    // One more failure on writer 1 alone makes two in a row at least.
    EXPECT_EQ(run({"burn", "--writer", "1", dir}, &out, &err), 1) << out << err;
    ASSERT_EQ(run({"writers"}, &out, &err), 0) << err;
    const json writers = events(out).back()["writers"];
    ASSERT_EQ(writers.size(), 2u) << writers.dump();
    for (const json& writer : writers)
        EXPECT_EQ(writer["suspect"], writer["number"] == 1) << writer.dump();
}

// Ctrl-C while the writers of a copy or of a parallel order wait for media: the server
// cancels, the client exits with the cancel code, and the first writer is free again.
TEST_F(QuillburnTest, CtrlCCancelsACopyWaitingForItsBlank) {
    start({"copySupport = on"});
    simdrive({"feed", "dvd", "none"});
    simdrive({"remove", "dvd"});
    interruptWhileWaiting({"copy"});
    expectWriterFree();
}

TEST_F(QuillburnTest, CtrlCCancelsAParallelOrderThatBurntNothing) {
    start({}, 3, [this] {
        simdrive({"create", "cdrw3", "--kind", "cdrw"});
        for (const char* drive : {"cdrw", "dvd"}) {
            simdrive({"feed", drive, "none"});
            int ignored;  // fails when the drive is empty already
            simdriveIn(tree_, {"remove", drive}, &ignored);
        }
    });
    const std::string dir = makeTree("nothing");
    const std::vector<json> all = interruptWhileWaiting({"burn", "--copies", "3", dir}, 3).first;
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back()["ok"], false);
    EXPECT_TRUE(eventsOf(all, "copy").empty());
    expectWriterFree();
}

// On a terminal the password is asked for without echo.
TEST_F(QuillburnTest, ThePasswordIsAskedForOnTheTerminalWithoutEcho) {
    start({"anonymousUse = off"});
    addAccount("alice", "alicealice");
    Quillburn q({"--user", "alice", "writers"}, env(), Shown::kTerminal);
    ASSERT_TRUE(q.waitFor("Password for alice: ")) << q.output();
    q.type("alicealice\n");
    EXPECT_EQ(q.wait(), 0) << q.output() << q.error();
    EXPECT_EQ(q.output().find("alicealice"), std::string::npos) << "echoed: " << q.output();
    EXPECT_NE(q.output().find("CD-R, CD-RW"), std::string::npos) << q.output();
    // A descriptor serves as well; a wrong password there is refused.
    std::string out, err;
    EXPECT_EQ(run({"--user", "alice", "--password-fd", "0", "writers"}, &out, &err), 5) << err;
}

// ------------------------------------------------------------------ a hostile server

// What a hostile server sends for one command: it writes to the client and returns false
// when the client is gone.
using Answer = std::function<bool(int fd)>;

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

Answer text(const std::string& bytes) {
    return [bytes](int fd) { return sendAll(fd, bytes); };
}

// piece again and again while the client takes it, at most three times the bound of a
// reply; then end, the final line after it (what a client without bounds would take).
Answer endless(const std::string& piece, const std::string& end) {
    return [piece, end](int fd) {
        for (size_t sent = 0; sent < 3 * CommandClient::kMaxReplyBytes; sent += piece.size())
            if (!sendAll(fd, piece)) return false;
        return sendAll(fd, end);
    };
}

// "701 sector N" with its sector.
std::string sectorLine(const std::string& number) {
    return "701 sector " + number + "\n" + std::string(2048, 's');
}

// A command session on a loopback port for one client: the greeting, "OK " for every command
// it has no answer for, the data after "putFile NAME SIZE" read and confirmed; at the
// command word silentAt it goes silent until the client leaves.
class HostileServer {
  public:
    explicit HostileServer(std::map<std::string, Answer> answers, std::string silentAt = "")
        : answers_(std::move(answers)), silentAt_(std::move(silentAt)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listen_, 4) != 0)
            throw std::runtime_error("listen");
        socklen_t size = sizeof address;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        open_ = true;
        thread_.join();
        close(listen_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The greeting waits until open() (the test prepares something first).
    void holdGreeting() { open_ = false; }
    void open() { open_ = true; }
    // Whether a line that starts with word came within limit.
    bool heard(const std::string& word, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const std::string& line : heard_)
                    if (line.rfind(word, 0) == 0) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    void serve() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0) return;
        std::string in;
        bool silent = false;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = in.find('\n')) != std::string::npos;) {
                const std::string line = in.substr(0, end);
                std::istringstream words(line);
                std::string word, name;
                size_t size = 0;
                words >> word;
                if (word == "putFile") {
                    words >> name >> size;
                    if (in.size() < end + 1 + size) break;  // its data is still on the way
                    in.erase(0, end + 1 + size);
                } else {
                    in.erase(0, end + 1);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    heard_.push_back(line);
                }
                silent = silent || word == silentAt_;  // reads on, answers nothing
                if (silent) continue;
                if (word == "XELP")
                    while (!open_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                auto answer = answers_.find(word);
                bool sent =
                    answer != answers_.end()
                        ? answer->second(fd)
                        : sendAll(fd, word == "XELP" ? "INFO VIZurarod hostile\nOK \n" : "OK \n");
                if (!sent) stop_ = true;
            }
        }
        close(fd);
    }

    std::map<std::string, Answer> answers_;
    std::string silentAt_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> open_{true};
    std::mutex mutex_;
    std::vector<std::string> heard_;
};

class HostileServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kSigpipeIgnored);
        fs::create_directories(tree_.sub("home/run"));
        fs::create_directories(tree_.sub("data"));
        writeFile(tree_.sub("data/a.txt"), "some data\n");
    }
    std::map<std::string, std::string> env(const HostileServer& server) const {
        return {{"HOME", tree_.sub("home")},
                {"PATH", "/usr/bin:/bin"},
                {"XDG_RUNTIME_DIR", tree_.sub("home/run")},
                {"QUILLBURN_SERVER", server.address()}};
    }
    // Runs quillburn against server to its end (at most a few minutes).
    int run(const HostileServer& server, const std::vector<std::string>& args, std::string& out,
            std::string& err, Shown shown = Shown::kJson) {
        Quillburn q(args, env(server), shown);
        std::optional<int> code = q.exitWithin(std::chrono::seconds(300));
        out = q.output();
        err = q.error();
        return code.value_or(-2);
    }
    TempTree tree_;
};

// The image comes only as the sectors in order, one after the other from 1; a placeholder
// only as one of those the client announced. A download that fails leaves no file of its
// own and the file that had the name before stays as it was.
TEST_F(HostileServerTest, ADownloadTakesOnlySectorsInOrderAndLeavesNoPartialFile) {
    const std::string two = sectorLine("1") + sectorLine("2") + "OK cdrecord success\n";
    struct Case {
        const char* name;
        std::map<std::string, Answer> answers;
        int exit;
    };
    const std::vector<Case> cases = {
        {"far beyond",
         {{"createImage", text(sectorLine("1000000000") + "OK cdrecord success\n")}},
         4},
        {"overflowing",
         {{"createImage", text(sectorLine("4611686018427387904") + "OK cdrecord success\n")}},
         4},
        {"negative", {{"createImage", text(sectorLine("-1") + "OK cdrecord success\n")}}, 4},
        {"a sector left out",
         {{"createImage", text(sectorLine("1") + sectorLine("3") + "OK cdrecord success\n")}},
         4},
        {"a sector twice",
         {{"createImage", text(sectorLine("1") + sectorLine("1") + "OK cdrecord success\n")}},
         4},
        {"a placeholder not announced",
         {{"createImage", text(sectorLine("1") + "702 5000 quillburn-1\nOK cdrecord success\n")}},
         4},
        {"the session refused", {{"newSession", text("ERR no space left\n")}}, 1},
        {"the image refused", {{"createImage", text("ERR can't make CD-image\n")}}, 1},
        {"in order", {{"createImage", text(two)}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = tree_.sub(std::string("out-") + std::to_string(&c - &cases[0]));
        fs::create_directories(dir);
        const std::string file = dir + "/disc.iso";
        writeFile(file, "precious\n");
        HostileServer server(c.answers);
        std::string out, err;
        EXPECT_EQ(run(server, {"download-image", file, tree_.sub("data")}, out, err), c.exit)
            << out << err;
        if (c.exit == 4) {
            EXPECT_NE(err.find("broke the protocol"), std::string::npos) << err;
        }
        EXPECT_EQ(fs::file_size(file), c.exit == 0 ? 4096u : 9u);
        if (c.exit != 0 && fs::file_size(file) < 100) {
            EXPECT_EQ(readFile(file), "precious\n");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
            << "nothing else in the directory";
    }
}

// Lines without end and replies without end: the client stops with the protocol code and
// one message instead of growing.
TEST_F(HostileServerTest, BoundlessLinesEndTheRunWithTheProtocolCode) {
    const std::vector<std::pair<const char*, Answer>> cases = {
        {"endless hints", endless("HINT 1 CD-RW\n", "OK \n")},
        {"a line without a line feed", endless(std::string(65536, 'x'), "\nOK \n")},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        HostileServer server({{"listWriters", answer}});
        std::string out, err;
        EXPECT_EQ(run(server, {"writers"}, out, err), 4) << err;
        EXPECT_NE(err.find("the server broke the protocol"), std::string::npos) << err;
        EXPECT_EQ(lines(err).size(), 1u) << err;
    }
}

// Writer labels, session names and refusals with terminal control sequences reach a terminal
// made visible; the JSON events keep them exactly (JSON escapes them).
TEST_F(HostileServerTest, ServerTextReachesTheTerminalVisibly) {
    const std::string label =
        "1 \x1b]0;owned\x07"
        "CD-RW \x1b[2J";
    std::map<std::string, Answer> answers = {
        {"listWriters", text("HINT " + label + "\nOK \n")},
        {"listSessions", text("HINT evil\x1b[31mred\x9b"
                              "2J\nOK \n")},
        {"burnCopy", text("ERR \x1b[5mno copy\n")},
    };
    for (const char* verb : {"writers", "sessions", "copy"}) {
        SCOPED_TRACE(verb);
        HostileServer server(answers);
        std::string out, err;
        run(server, {verb}, out, err, Shown::kTerminal);
        EXPECT_EQ((out + err).find('\x1b'), std::string::npos) << out << err;
        EXPECT_EQ((out + err).find('\x07'), std::string::npos) << out << err;
        EXPECT_NE((out + err).find("\\x1b"), std::string::npos) << out << err;
    }
    HostileServer server(answers);
    std::string out, err;
    ASSERT_EQ(run(server, {"--json", "writers"}, out, err), 0) << err;
    EXPECT_EQ(events(out).back()["writers"][0]["label"], label.substr(2)) << out;
}

// SIGTERM ends the run at once while the server says nothing, at the greeting or during a
// job (which is told to cancel first); the run's record is gone with it.
TEST_F(HostileServerTest, SigtermEndsTheRunAtOnceWhileTheServerIsSilent) {
    for (const char* silentAt : {"XELP", "blank"}) {
        SCOPED_TRACE(silentAt);
        HostileServer server({}, silentAt);
        Quillburn q({"blank"}, env(server));
        ASSERT_TRUE(server.heard(silentAt));
        q.signal(SIGTERM);
        std::optional<int> code = q.exitWithin(std::chrono::seconds(15));
        ASSERT_TRUE(code.has_value()) << "still running 15 s after SIGTERM";
        EXPECT_EQ(*code, 6) << q.output() << q.error();
        EXPECT_NE(q.error().find("terminated"), std::string::npos) << q.error();
        if (std::string(silentAt) == "blank") {
            EXPECT_TRUE(server.heard("cancel", std::chrono::seconds(5)));
        }
        const std::string records = tree_.sub("home/run/quillburn");
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
    }
}

// Without a runtime directory the record goes into quillburn-UID under TMPDIR, made closed
// to others; one planted open to everyone, with a link where this run's record would go,
// is not used, and the link's target stays as it was.
TEST_F(HostileServerTest, WithoutARuntimeDirectoryAPlantedRecordPathIsAvoided) {
    const std::string tmp = tree_.sub("tmp");
    const std::string records = tmp + "/quillburn-" + std::to_string(getuid());
    const std::string victim = tree_.sub("victim.txt");
    writeFile(victim, "precious\n");
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "planted" : "fresh");
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        if (planted) {
            fs::create_directory(records);
            chmod(records.c_str(), 0777);
        }
        HostileServer server({}, "blank");
        server.holdGreeting();
        std::map<std::string, std::string> environment = env(server);
        environment.erase("XDG_RUNTIME_DIR");
        environment["TMPDIR"] = tmp;
        Quillburn q({"blank"}, environment);
        if (planted) fs::create_symlink(victim, records + "/" + std::to_string(q.pid()));
        server.open();
        ASSERT_TRUE(server.heard("blank"));
        struct stat st {};
        ASSERT_EQ(lstat(records.c_str(), &st), 0);
        if (!planted) {
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_TRUE(fs::is_regular_file(records + "/" + std::to_string(q.pid())));
        }
        q.signal(SIGTERM);
        ASSERT_TRUE(q.exitWithin(std::chrono::seconds(60)).has_value());
        EXPECT_EQ(readFile(victim), "precious\n");
        if (planted) {
            EXPECT_NE(q.error().find("quillburn cancel will not find this run"), std::string::npos)
                << q.error();
        }
    }
}

}  // namespace

// The disc carries SHA256SUMS for every file (the verify checks it on the disc too), and
// sha256sum -c passes on the files read back from the virtual disc; a user's file of that
// name refuses the burn.
TEST_F(QuillburnTest, ChecksumsPutAManifestThatSha256sumAccepts) {
    start();
    const std::string dir = makeTree("sums");
    std::string out, err;
    ASSERT_EQ(run({"burn", "--checksums", "--verify", "--writer", "1", dir}, &out, &err), 0)
        << out << err;
    std::vector<std::string> hints;
    for (const json& e : eventsOf(events(out), "hint")) hints.push_back(e["text"]);
    EXPECT_NE(std::find(hints.begin(), hints.end(), "reading disc"), hints.end())
        << "the verify reads the disc against its manifest too\n"
        << out;
    const std::string image = lastDisc();
    ASSERT_FALSE(image.empty());
    const std::string manifest = isoinfo({"-R", "-i", image, "-x", "/SHA256SUMS"});
    std::vector<std::string> names;
    for (const std::string& line : lines(manifest)) names.push_back(line.substr(66));
    EXPECT_EQ(names, (std::vector<std::string>{"docs/Long name with blanks.txt",
                                               "docs/deeper/data.bin", "readme.txt"}))
        << manifest;

    const std::string back = tree_.sub("back");
    for (const std::string& name : names) {
        fs::create_directories(fs::path(back + "/" + name).parent_path());
        writeFile(back + "/" + name, isoinfo({"-R", "-i", image, "-x", "/" + name}));
    }
    writeFile(back + "/SHA256SUMS", manifest);
    std::string checked;
    EXPECT_EQ(
        runProgram({"/bin/sh", "-c", "cd '" + back + "' && sha256sum -c SHA256SUMS"}, "", checked),
        0)
        << checked;

    writeFile(dir + "/SHA256SUMS", "mine\n");
    EXPECT_NE(run({"burn", "--checksums", "--writer", "1", dir}, &out, &err), 0);
    EXPECT_NE((out + err).find("The session holds a file SHA256SUMS, the name of the checksum "
                               "manifest"),
              std::string::npos)
        << out << err;
}

// check-disc reads a disc back and compares it with its own manifest: a whole disc passes,
// one changed byte names its file, and a disc without a manifest is refused.
TEST_F(QuillburnTest, CheckDiscComparesADiscWithItsManifest) {
    start({"ejectOnReservation = off"});
    const std::string dir = makeTree("checked");
    std::string out, err;
    ASSERT_EQ(run({"burn", "--checksums", "--writer", "1", dir}, &out, &err), 0) << out << err;
    simdrive({"settle", "cdrw"});
    std::vector<std::string> bin = lines(simdrive({"bin", "cdrw"}));
    ASSERT_FALSE(bin.empty());
    const std::string id = bin.back().substr(0, bin.back().find(' '));
    simdrive({"feed", "cdrw", "none"});
    int ignored = 0;  // the blank the drive fed itself with
    simdriveIn(tree_, {"remove", "cdrw"}, &ignored);
    simdrive({"insert", "cdrw", "--bin", id});

    ASSERT_EQ(run({"check-disc", "--writer", "1"}, &out, &err), 0) << out << err;
    EXPECT_EQ(events(out).back()["text"], "disc matches its manifest: 3 files") << out;

    // One byte of readme.txt on the disc.
    const std::string image = tree_.sub("sim/cdrw/medium/data.img");
    std::string disc = readFile(image);
    const size_t at = disc.find("read me\n");
    ASSERT_NE(at, std::string::npos);
    disc[at] = 'R';
    writeFile(image, disc);
    EXPECT_EQ(run({"check-disc", "--writer", "1"}, &out, &err), 1) << out << err;
    std::vector<std::string> numbered;
    for (const json& e : eventsOf(events(out), "numbered")) numbered.push_back(e["text"]);
    EXPECT_EQ(numbered, std::vector<std::string>{"1. differs: readme.txt"}) << out;
    EXPECT_NE(err.find("1 of 3 files do not match the disc's manifest"), std::string::npos)
        << out << err;
    Quillburn human({"check-disc", "--writer", "1"}, env(), Shown::kPlain);
    EXPECT_EQ(human.wait(), 1);
    EXPECT_NE((human.output() + human.error()).find("1. differs: readme.txt"), std::string::npos)
        << human.output() << human.error();

    const std::string plain = tree_.sub("plain.iso");
    std::string made;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", plain, dir}, "", made), 0)
        << made;
    simdriveIn(tree_, {"remove", "cdrw"}, &ignored);
    simdrive({"insert", "cdrw", "CD-R", "--image", plain});
    EXPECT_EQ(run({"check-disc", "--writer", "1"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("The disc has no checksum manifest SHA256SUMS"), std::string::npos)
        << out << err;
}

// The downloaded image of a session holds the manifest too; placeholders, whose bytes the
// server never sees, cannot have one.
TEST_F(QuillburnTest, DownloadImageWithChecksumsHoldsTheManifest) {
    start();
    const std::string dir = makeTree("download");
    const std::string file = tree_.sub("download.iso");
    std::string out, err;
    ASSERT_EQ(run({"download-image", "--checksums", file, dir}, &out, &err), 0) << out << err;
    const std::string manifest = isoinfo({"-R", "-i", file, "-x", "/SHA256SUMS"});
    EXPECT_NE(manifest.find(
                  "65ce01fcc3e22e78b63419ef0f4493b0950daac7cee97329b428f5cafd395cda  readme.txt\n"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(
        run({"download-image", "--checksums", "--placeholder", dir + "/readme.txt", file, dir},
            &out, &err),
        2)
        << out << err;
}
