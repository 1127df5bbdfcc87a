// Shared pieces of the command-session tests: a temporary runtime tree with the
// configuration loaded from it, fakes of the writer, spool and job seams, and a session
// served on one end of a socket pair and driven with the client library on the other.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "config/Config.h"
#include "log/Log.h"
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/UploadStream.h"
#include "protocol/VedaveRez.h"
#include "scheduling/WriterSlot.h"
#include "tests/support/FakeServices.h"
#include "tests/support/TempTree.h"

namespace prototest {

using namespace std::string_literals;
using fakes::FakeJobs;
using fakes::FakeServices;
using fakes::FakeSession;
using fakes::FakeSpool;
using fakes::FakeWriters;
using fakes::sessionOf;
using fakes::SpoolRecord;

// Shell-pattern match ("*", "?", "[...]") where "#" stands for one digit.
inline bool like(const std::string& text, const std::string& pattern) {
    std::string p;
    for (char c : pattern) p += c == '#' ? std::string("[0-9]") : std::string(1, c);
    return fnmatch(p.c_str(), text.c_str(), 0) == 0;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The runtime tree and the process-wide configuration and log, made once per process.
class Environment {
    TempTree tree_{"protocol_tests"};  // first: the directories below are its folders

  public:
    static Environment& the() {
        static Environment environment;
        return environment;
    }

    std::string root = tree_.path(), configDir = tree_.sub("config"), logDir = tree_.sub("log"),
                exportDir = tree_.sub("export"), projectsDir = tree_.sub("projects"),
                spoolDir = tree_.sub("spool"), binDir = tree_.sub("bin");

    // Every item back to its default value and the settings the tests rely on.
    void reset() {
        Config& config = Config::the();
        for (int i = 0; i < config.itemCount(); i++)
            config.item(i).setActive(config.item(i).defaultValue());
        set("logDir", logDir.c_str());
        set("exportDir", exportDir.c_str());
        set("projectsDir", projectsDir.c_str());
        set("spoolDir", spoolDir.c_str());
        set("binDir", binDir.c_str());
        set("maxOpenConnections", 100);
        config.clearFirstError();
        config.maxCopies = 10;
        config.maxSpeed = 8;
        config.mkisofsWithUTF8 = false;
        writeFile(config.greetingFile.str(), "");
        std::filesystem::remove(config.accountsFile.str());
    }

    void set(const char* name, bool value) {
        Config::the().requireItem(name).setActive(Boolean(value));
    }
    void set(const char* name, int value) {
        Config::the().requireItem(name).setActive(Integer(value));
    }
    void set(const char* name, const char* value) {
        Config::the().requireItem(name).setActive(String(value));
    }

    std::string log() const { return readFile(logDir + "/log"); }

  private:
    Environment() {
        // The defaults of the directory items, so that a reload keeps the tree.
        tree_.pointEnvironmentAt();
        setenv("BINDIR", binDir.c_str(), 1);
        setenv("TOOLSDIR", binDir.c_str(), 1);
        writeFile(configDir + "/config", "logLevel=9\n");
        Config::the().load(nullptr);
        Log::the().configure(9, false, "cancel", String(logDir.c_str()));
        Log::the().open(false);
        reset();
    }
    ~Environment() { Log::the().close(); }
};

// ------------------------------------------------------------------ writer slots

// The calling thread takes the real writer slot index for a job of server, as a
// reservation would; releaseSlot() gives back the slot the calling thread holds.
inline void holdSlot(Server& server, int index) {
    const QueueClient* holder = &server;
    WriterSlot::at(index).reserve(holder, server.peerName(), server.clientUserName(),
                                  time(nullptr) + 600);
}
// The same for the handle a fake job gets.
inline void holdSlot(JobConnection& connection, int index) {
    holdSlot(fakes::sessionOf(connection), index);
}
inline void releaseSlot() {
    if (WriterSlot* slot = findMySlot()) slot->release();
}
// Every slot free and without a forwarded line: the slot table outlives the tests.
inline void releaseAllSlots() {
    for (int i = 0; i < WriterSlot::kSlots; i++) {
        WriterSlot& slot = WriterSlot::at(i);
        slot.release();
        String dropped;
        slot.takeForwardedLine(dropped);
        slot.medium.reset();
    }
}

// ------------------------------------------------------------------ a served session

// A VedaveRez on its own thread for one end of a socket pair (with tcp, a connection over
// the loopback address); the test drives the other end with the client library. The first
// lines read are the greeting.
class SessionPair {
  public:
    explicit SessionPair(const ServiceContext& services, bool tcp = false) : services_(services) {
        int fds[2];
        if (tcp)
            loopbackPair(fds);
        else if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            abort();
        serverFd_ = fds[0];
        thread_ = std::thread([this, fd = fds[0]] {
            Socket socket(fd);
            socket.setDrainLimits(200, 1000);
            try {
                VedaveRez session(socket, services_);
                session.run();
            } catch (const Exception& e) {
                std::lock_guard<std::mutex> guard(lock_);
                exception_ = e.getMessage().str();
            }
        });
        client_ = std::make_unique<CommandClient>(fds[1], 10000);
    }
    ~SessionPair() { end(); }
    SessionPair(const SessionPair&) = delete;
    SessionPair& operator=(const SessionPair&) = delete;

    CommandClient& client() { return *client_; }
    Reply greeting() { return client_->readReply(); }
    Reply command(const std::string& line) { return client_->command(line); }

    // Everything the server still sends until it closes (at most limitMs of silence).
    std::string rest(int limitMs = 5000) {
        std::string text;
        try {
            while (client_->hasInput(limitMs)) text += client_->readLine() + "\n";
        } catch (const Exception&) {
        }
        return text;
    }
    // Closes the client and waits for the session to end.
    void end() {
        client_.reset();
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the session to end by itself (the client stays open).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::string exception() {
        std::lock_guard<std::mutex> guard(lock_);
        return exception_;
    }
    // The session's end of the connection (open while the session runs).
    int serverDescriptor() const { return serverFd_; }

  private:
    // fds[0] accepted, fds[1] connected, over 127.0.0.1 on a port the system chose.
    static void loopbackPair(int fds[2]) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            abort();
        fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fds[1] < 0 || connect(fds[1], reinterpret_cast<sockaddr*>(&address), size) != 0)
            abort();
        fds[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fds[0] < 0) abort();
        close(listener);
    }

    int serverFd_ = -1;
    std::thread thread_;
    std::unique_ptr<CommandClient> client_;
    ServiceContext services_;
    std::mutex lock_;
    std::string exception_;
};

// The fakes of one test; every session of the test is built with them.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Environment::the().reset();
        Log::the().log(1, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override { releaseAllSlots(); }
    Environment& env() { return Environment::the(); }
    ServiceContext context() { return services.context(); }

    FakeServices services;
    FakeWriters& writers = services.writers;
    FakeSpool& spool = services.spool;
    FakeJobs& jobs = services.jobs;
};

}  // namespace prototest
