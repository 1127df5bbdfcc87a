// Shared pieces of the command-session tests: a temporary runtime tree with the
// configuration loaded from it, fakes of the writer, spool and job seams, and a session
// served on one end of a socket pair and driven with the client library on the other.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>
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
#include "net/Socket.h"
#include "protocol/Server.h"
#include "protocol/SessionHooks.h"
#include "protocol/UploadStream.h"
#include "protocol/VedaveRez.h"
#include "scheduling/WriterSlot.h"
#include "service/Log.h"
#include "tests/support/RemoveTree.h"

namespace prototest {

using namespace std::string_literals;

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
  public:
    static Environment& the() {
        static Environment environment;
        return environment;
    }

    std::string root, configDir, logDir, exportDir, projectsDir, spoolDir, binDir;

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
        Server::setGreetingStepMs(1000);
        Server::setWriteWaitMs(60000);
        UploadStream::setDefaultWaitMs(UploadStream::kDefaultWaitMs);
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
        char pattern[] = "/tmp/protocol_testsXXXXXX";
        if (!mkdtemp(pattern)) abort();
        root = pattern;
        configDir = root + "/config";
        logDir = root + "/log";
        exportDir = root + "/export";
        projectsDir = root + "/projects";
        spoolDir = root + "/spool";
        binDir = root + "/bin";
        for (const std::string* dir :
             {&configDir, &logDir, &exportDir, &projectsDir, &spoolDir, &binDir})
            std::filesystem::create_directories(*dir);
        setenv("CONFIGDIR", configDir.c_str(), 1);
        // The defaults of the directory items, so that a reload keeps the tree.
        setenv("LOGDIR", logDir.c_str(), 1);
        setenv("EXPORTDIR", exportDir.c_str(), 1);
        setenv("PROJECTSDIR", projectsDir.c_str(), 1);
        setenv("SPOOLDIR", spoolDir.c_str(), 1);
        setenv("BINDIR", binDir.c_str(), 1);
        setenv("HTTPDIR", (root + "/http").c_str(), 1);
        setenv("TOOLSDIR", binDir.c_str(), 1);
        unsetenv("VIZurarodConfig");
        writeFile(configDir + "/config", "logLevel=9\n");
        Config::the().load(nullptr);
        Log::the().configure(9, false, "cancel", String(logDir.c_str()));
        Log::the().open(false);
        reset();
    }
    ~Environment() {
        Log::the().close();
        removeTree(root);
    }
};

// ------------------------------------------------------------------ fakes

class FakeWriters : public WriterServices {
  public:
    std::vector<String> labels;
    String media;
    bool canRead = false;
    WriterSlotView views[Server::kWriterSlots];

    std::vector<String> writerLabels() const override { return labels; }
    bool someWriterCanReadCD() const override { return canRead; }
    String supportedMedia() const override { return media; }
    WriterSlotView slot(int index) const override { return views[index]; }
    void loadTray(Server&, int index) override {
        std::lock_guard<std::mutex> guard(lock_);
        trays_.push_back(index);
    }
    void prepareDevice(int index, Server&) override {
        std::lock_guard<std::mutex> guard(lock_);
        prepared_.push_back(index);
    }

    std::vector<int> trays() const {
        std::lock_guard<std::mutex> guard(lock_);
        return trays_;
    }
    std::vector<int> prepared() const {
        std::lock_guard<std::mutex> guard(lock_);
        return prepared_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<int> trays_;
    std::vector<int> prepared_;
};

// The calling thread takes the real writer slot index for a job of server, as a
// reservation would; releaseSlot() gives back the slot the calling thread holds.
inline void holdSlot(Server& server, int index) {
    const QueueClient* holder = &server;
    WriterSlot::at(index).reserve(holder, server.peerName(), server.clientUserName(),
                                  time(nullptr) + 600);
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

// What the fake spool sessions were asked to do.
struct SpoolRecord {
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<std::string, std::string> files;
    std::vector<std::string> removed;
    std::vector<std::string> created;  // "owner|name|fresh"
    int64_t readLimit = -1;            // an upload reads at most this much, then fails
    std::vector<std::string> sessionNames;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    bool called(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }
};

class FakeSession : public SpoolSession {
  public:
    FakeSession(SpoolRecord& record, std::string id) : record_(record), id_(std::move(id)) {}
    ~FakeSession() override { record_.add("close "s + id_); }

    String identifier() const override { return String(id_.c_str()); }
    String directory() const override { return String(("/spool/"s + id_).c_str()); }
    int files() const override { return 3; }
    int tracks() const override { return 1; }
    int64_t sizeInBytes() const override { return 0; }

    void putFileStart(const String& name) override {
        current_ = name.str();
        record_.add("putFileStart "s + current_);
    }
    void putFileContinue(InputStream& in, int64_t length) override {
        if (current_.empty()) throw Exception("no open file");
        record_.files[current_] += take(in, length);
    }
    void putFileData(const char* data, size_t length) override {
        record_.files[current_].append(data, length);
    }
    void putFileEnd(int mode, time_t mtime) override {
        record_.add("putFileEnd "s + std::to_string(mode) + " "s + std::to_string(mtime));
    }
    void localPutFileStart(const String& name, const String&, const String&) override {
        putFileStart(name);
    }
    String localPutFileContinue(InputStream& in, int64_t length) override {
        putFileContinue(in, length);
        return String("file continued");
    }
    void localPutFileEnd(int mode, time_t mtime) override { putFileEnd(mode, mtime); }
    void putFile(InputStream& in, const String& name, int64_t length, int mode,
                 time_t mtime) override {
        record_.add("putFile "s + name.str() + " "s + std::to_string(length) + " " +
                    std::to_string(mode) + " "s + std::to_string(mtime));
        record_.files[name.str()] = take(in, length);
    }
    void putDummy(const String& content, const String& name, int64_t size, int mode,
                  time_t mtime) override {
        record_.add("putDummy "s + name.str() + " "s + std::to_string(size) + " "s +
                    std::to_string(mode) + " "s + std::to_string(mtime) + " <"s + content.str() +
                    ">");
    }
    int newTrack(const String& kind, bool) override {
        record_.add("newTrack "s + kind.str());
        return 1;
    }
    void putTrackData(InputStream& in, int64_t length) override {
        record_.files["track"] += take(in, length);
    }
    void linkTrack(const String& path, const String& kind) override {
        record_.add("linkTrack "s + path.str() + " "s + kind.str());
    }
    void mkdir(const String& name, time_t mtime) override {
        record_.add("mkdir "s + name.str() + " "s + std::to_string(mtime));
    }
    void remove(const String& name) override { record_.add("remove "s + name.str()); }
    void linkFile(const String& target, const String& name) override {
        record_.add("linkFile "s + target.str() + " "s + name.str());
    }
    String trackPath() const override { return String(""); }
    int trackNumber() const override { return 0; }
    void openTrackFile() override {}
    std::optional<String> rewind() override { return std::nullopt; }
    std::optional<String> nextTrack() override { return std::nullopt; }

  private:
    std::string take(InputStream& in, int64_t length) {
        int64_t limit = record_.readLimit >= 0 ? std::min(length, record_.readLimit) : length;
        std::string data;
        char buffer[4096];
        while (static_cast<int64_t>(data.size()) < limit) {
            size_t want = static_cast<size_t>(
                std::min<int64_t>(limit - static_cast<int64_t>(data.size()), sizeof buffer));
            long n = in.read(buffer, 0, want);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        if (limit < length) throw Exception("session too big");
        return data;
    }

    SpoolRecord& record_;
    std::string id_;
    std::string current_;
};

class FakeSpool : public SpoolServices {
  public:
    SpoolRecord record;

    std::unique_ptr<SpoolSession> createSession(Server&, const String& owner, const String& name,
                                                bool fresh) override {
        {
            std::lock_guard<std::mutex> guard(record.lock);
            record.created.push_back(owner.str() + "|"s + name.str() + "|"s +
                                     (fresh ? "fresh" : "reuse"));
        }
        return std::make_unique<FakeSession>(record, owner.str() + "-"s + name.str());
    }
    void removeSession(const String& identifier) override {
        std::lock_guard<std::mutex> guard(record.lock);
        record.removed.push_back(identifier.str());
    }
    std::vector<String> listSessions(const String& owner, int) override {
        std::vector<String> names;
        for (const std::string& n : record.sessionNames)
            names.emplace_back((owner.str() + ":"s + n).c_str());
        return names;
    }
    SpoolSessionInfo sessionInfo(const String& owner, const String& name) override {
        if (name.equals("missing")) return {};
        return {5, 2, 640};
    }
    String playingTime(const String& path) override {
        return path.endsWith(".mp3") ? String("3:07") : String("");
    }
};

class FakeJobs : public JobServices {
  public:
    std::function<void(Server&)> onBurn = [](Server& s) { s.ok("burnt"); };
    std::function<void(Server&, const std::vector<std::string>&)> onBlank =
        [](Server& s, const std::vector<std::string>&) { s.ok("blanked"); };
    // The options the last job saw.
    BurnOptions options() {
        std::lock_guard<std::mutex> guard(lock_);
        return lastOptions_;
    }

    void burnSession(Server& s) override {
        remember(s);
        onBurn(s);
    }
    void blank(Server& s, const std::vector<std::string>& words) override {
        remember(s);
        onBlank(s, words);
    }
    void burnCopy(Server& s) override { s.ok("copied"); }
    void readImage(Server& s) override { s.ok("read"); }
    void createImage(Server& s, const String& identifier, const String& directory) override {
        s.ok(emptyString + "image of "s + identifier + " in "s + directory);
    }
    bool isMediumOK(Server&, bool) override { return true; }
    void readTOC(Server&, bool) override {}
    void blankMedium(Server&, const String&, bool) override {}
    void writeDVD(Server&) override {}
    String decoratePreparer(Server&, const String& userId) override { return userId; }

  private:
    void remember(Server& s) {
        std::lock_guard<std::mutex> guard(lock_);
        lastOptions_ = s.optionsSnapshot();
    }
    std::mutex lock_;
    BurnOptions lastOptions_;
};

// ------------------------------------------------------------------ a served session

// A VedaveRez on its own thread for one end of a socket pair; the test drives the other
// end with the client library. The first lines read are the greeting.
class SessionPair {
  public:
    SessionPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
        thread_ = std::thread([this, fd = fds[0]] {
            Socket socket(fd);
            socket.setDrainLimits(200, 1000);
            try {
                VedaveRez session(socket);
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

  private:
    std::thread thread_;
    std::unique_ptr<CommandClient> client_;
    std::mutex lock_;
    std::string exception_;
};

// Installs the fakes for one test and restores the fallbacks afterwards.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Environment::the().reset();
        SessionHooks::installWriterServices(&writers);
        SessionHooks::installSpoolServices(&spool);
        SessionHooks::installJobServices(&jobs);
        Log::the().log(1, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override {
        SessionHooks::installWriterServices(nullptr);
        SessionHooks::installSpoolServices(nullptr);
        SessionHooks::installJobServices(nullptr);
        releaseAllSlots();
    }
    Environment& env() { return Environment::the(); }

    FakeWriters writers;
    FakeSpool spool;
    FakeJobs jobs;
};

}  // namespace prototest
