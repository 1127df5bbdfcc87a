// Fakes of the services a command session works with (writers, spool store, jobs), and
// FakeServices, which bundles them with an Accounts object on the configured accounts file
// into the ServiceContext that a session or the dispatcher is built with. The fakes record
// what they were asked to do; the tests read the records.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/FailureBudget.h"
#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/JobConnection.h"
#include "protocol/JobServices.h"
#include "protocol/Server.h"
#include "protocol/ServiceContext.h"
#include "protocol/WriterServices.h"
#include "scheduling/WriterSlot.h"
#include "spool/SpoolSession.h"
#include "spool/SpoolStore.h"
#include "web/ClientDelivery.h"
#include "web/StatusTables.h"

namespace fakes {

using namespace std::string_literals;

// Stands in for the services behind a session: a call either answers with a fixed or preset value,
// or leaves a trace that the test reads later. FakeSpool hands out FakeSession objects that write
// into the spool's one SpoolRecord by reference, so what a session did can still be read after it
// has closed, and the spool must outlive its sessions. FakeJobs passes burning, blanking and image
// reading on to hooks that a test can replace. FakeServices owns one of each fake and builds its
// Accounts from Config::the() on construction, so the configuration must be in place before that.
class FakeWriters : public WriterServices {
  public:
    // These preset fields are read without lock_, so a test sets them before another thread can
    // ask for them.
    std::vector<String> labels;
    String media;
    bool canRead = false;
    WriterSlot::View views[WriterSlot::kSlots];

    std::vector<String> writerLabels() const override { return labels; }
    bool someWriterCanReadCD() const override { return canRead; }
    String supportedMedia() const override { return media; }
    // The index is used as it comes and must lie between 0 and WriterSlot::kSlots - 1.
    WriterSlot::View slot(int index) const override { return views[index]; }
    // Keeps the indexes in call order, repeats included: loading tray 1 twice leaves 1, 1. No
    // reply goes to the Server.
    void loadTray(Server&, int index) override {
        std::lock_guard<std::mutex> guard(lock_);
        trays_.push_back(index);
    }
    void prepareDevice(int index, Server&) override {
        std::lock_guard<std::mutex> guard(lock_);
        prepared_.push_back(index);
    }

    // Returns a copy made under the lock, so a test can look through it while a session thread is
    // still adding entries.
    std::vector<int> trays() const {
        std::lock_guard<std::mutex> guard(lock_);
        return trays_;
    }
    std::vector<int> prepared() const {
        std::lock_guard<std::mutex> guard(lock_);
        return prepared_;
    }

  private:
    // Mutable because the const getters lock it too.
    mutable std::mutex lock_;
    std::vector<int> trays_;
    std::vector<int> prepared_;
};

// What the fake spool sessions were asked to do.
struct SpoolRecord {
    // Not recursive: add() and called() take it themselves, so code that already holds it must not
    // call them.
    std::mutex lock;
    std::vector<std::string> calls;
    // File content by name, as gathered from the uploads; track data is kept under the key
    // "track".
    std::map<std::string, std::string> files;
    std::vector<std::string> removed;
    std::vector<std::string> created;  // "owner|name|fresh"
    int64_t readLimit = -1;            // an upload reads at most this much, then fails
    std::vector<std::string> sessionNames;

    void add(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    // Compares the whole text, arguments included: a mkdir of "a" with mtime 0 is found as "mkdir
    // a 0", not as "mkdir".
    bool called(const std::string& call) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& c : calls)
            if (c == call) return true;
        return false;
    }
};

class FakeSession : public SpoolSession {
  public:
    // The parameter is moved into id_, so idText_ and directory_ are built from id_ and not from
    // the emptied parameter. This relies on id_ being declared before them.
    FakeSession(SpoolRecord& record, std::string id)
        : record_(record), id_(std::move(id)), idText_(id_), directory_("/spool/"s + id_) {}
    // The entry in the record lets a test see that the session object was really released, and
    // when, relative to the other calls.
    ~FakeSession() override { record_.add("close "s + id_); }

    const String& id() const override { return idText_; }
    const String& directory() const override { return directory_; }
    // The counts and the size are constants; uploads and new tracks do not change them.
    int files() const override { return 3; }
    int tracks() const override { return 1; }
    int64_t sizeInBytes() const override { return 0; }

    // Only remembers the name and records the call. The entry in files appears with the first
    // continue, so a file that was started but never continued has none.
    void putFileStart(const String& name) override {
        current_ = name.str();
        record_.add("putFileStart "s + current_);
    }
    void putFileContinue(InputStream& in, int64_t length) override {
        // Without an earlier putFileStart that gave a name there is nothing to append to, and the
        // call fails before it reads from the stream.
        if (current_.empty()) throw Exception("no open file");
        record_.files[current_] += take(in, length);
    }
    void putFileContinue(const char* data, size_t length) override {
        record_.files[current_].append(data, length);
    }
    void putFileEnd(int mode, time_t mtime) override {
        // Numbers are recorded in decimal, so a mode of octal 0644 shows as 420.
        record_.add("putFileEnd "s + std::to_string(mode) + " "s + std::to_string(mtime));
    }
    // The local variants go through the plain ones and leave the same entries; the two further
    // strings are dropped.
    void localPutFileStart(const String& name, const String&, const String&) override {
        putFileStart(name);
    }
    const char* localPutFileContinue(InputStream& in, int64_t length) override {
        putFileContinue(in, length);
        return "file continued";
    }
    void localPutFileEnd(int mode, time_t mtime) override { putFileEnd(mode, mtime); }
    void putFile(InputStream& in, const String& name, int64_t length, int mode,
                 time_t mtime) override {
        // Recorded before the data is read, so the call shows up even when take() throws.
        record_.add("putFile "s + name.str() + " "s + std::to_string(length) + " " +
                    std::to_string(mode) + " "s + std::to_string(mtime));
        record_.files[name.str()] = take(in, length);
    }
    void putDummy(const String& content, const String& name, int64_t size, int mode,
                  time_t mtime) override {
        // The content goes into the call text, in angle brackets so that an empty one is visible
        // too; files gets no entry.
        record_.add("putDummy "s + name.str() + " "s + std::to_string(size) + " "s +
                    std::to_string(mode) + " "s + std::to_string(mtime) + " <"s + content.str() +
                    ">");
    }
    int newTrack(const String& kind, bool) override {
        record_.add("newTrack "s + kind.str());
        return 1;
    }
    void dropLastTrack() override { record_.add("dropLastTrack"); }
    void putTrackData(InputStream& in, int64_t length) override {
        // Successive tracks share this key, so their data is joined in the order it arrives.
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
    const String& trackPath() const override { return trackPath_; }
    int trackNumber() const override { return 0; }
    void openTrackFile() override {}
    std::optional<String> rewind() override { return std::nullopt; }
    std::optional<String> nextTrack() override { return std::nullopt; }

  private:
    // Reads up to length bytes and returns them. The limit holds for one call, not for the
    // session's total. With length 10000 and readLimit 5000 it reads 4096 and then 904 bytes at
    // most, and then throws; a negative readLimit means no limit.
    std::string take(InputStream& in, int64_t length) {
        int64_t limit = record_.readLimit >= 0 ? std::min(length, record_.readLimit) : length;
        std::string data;
        char buffer[4096];
        while (static_cast<int64_t>(data.size()) < limit) {
            size_t want = static_cast<size_t>(
                std::min<int64_t>(limit - static_cast<int64_t>(data.size()), sizeof buffer));
            long n = in.read(buffer, 0, want);
            // A stream that ends early is no error in itself: the shorter data is returned if no
            // limit cut the length.
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        // Thrown only after the permitted part has been taken from the stream, as in an upload
        // that fails midway. The bytes read are discarded with the exception, and a limit equal to
        // length does not throw.
        if (limit < length) throw Exception("session too big");
        return data;
    }

    SpoolRecord& record_;
    // Must stay ahead of idText_ and directory_, which are initialised from it.
    std::string id_;
    String idText_;
    String directory_;
    String trackPath_;
    std::string current_;
};

class FakeSpool : public SpoolStore {
  public:
    SpoolRecord record;

    std::unique_ptr<SpoolSession> createSession(SessionRequester&, const String& owner,
                                                const String& name, bool fresh) override {
        {
            // The inner block releases the lock before the session is built, since sessions lock
            // the same mutex when they record. Owner "o" and name "n" without fresh give
            // "o|n|reuse" here and the session id "o-n".
            std::lock_guard<std::mutex> guard(record.lock);
            record.created.push_back(owner.str() + "|"s + name.str() + "|"s +
                                     (fresh ? "fresh" : "reuse"));
        }
        return std::make_unique<FakeSession>(record, owner.str() + "-"s + name.str());
    }
    void remove(const String& identifier) override {
        std::lock_guard<std::mutex> guard(record.lock);
        // Whole sessions removed from the store are listed here; files removed inside a session
        // appear in calls instead.
        record.removed.push_back(identifier.str());
    }
    std::vector<String> listSessions(const String& owner, int) const override {
        std::vector<String> names;
        // Prefixes each preset name with the owner asked for: "a" becomes "o:a" for owner "o". The
        // int argument has no effect.
        for (const std::string& n : record.sessionNames)
            names.emplace_back((owner.str() + ":"s + n).c_str());
        return names;
    }
    SessionInfo getSessionInfo(const String&, const String& name) const override {
        // The name "missing" selects the default SessionInfo; other names get the same fixed one,
        // whether or not such a session was created.
        if (name.equals("missing")) return {};
        return {5, 2, 640};
    }
};

class FakeJobs : public JobServices {
  public:
    // Hooks run on the thread that calls the job method. The defaults just answer ok; a
    // replacement has to send the reply itself.
    std::function<void(JobConnection&)> onBurn = [](JobConnection& c) { c.ok("burnt"); };
    std::function<void(JobConnection&, const std::vector<std::string>&)> onBlank =
        [](JobConnection& c, const std::vector<std::string>&) { c.ok("blanked"); };
    std::function<void(JobConnection&)> onReadImage = [](JobConnection& c) { c.ok("read"); };
    // The options the last job saw.
    BurnOptions options() {
        std::lock_guard<std::mutex> guard(lock_);
        return lastOptions_;
    }

    void burnSession(JobConnection& c) override {
        // Stored before the hook runs and with the lock released again, so a hook may call
        // options() or block without holding up a test that does.
        remember(c);
        onBurn(c);
    }
    void blank(JobConnection& c, const std::vector<std::string>& words) override {
        remember(c);
        onBlank(c, words);
    }
    // Has no hook and does not store the options, so options() still shows an earlier burn or
    // blank.
    void burnCopy(JobConnection& c) override { c.ok("copied"); }
    void readImage(JobConnection& c) override { onReadImage(c); }
    void createImage(JobConnection& c, const String& identifier, const String& directory) override {
        c.ok(emptyString + "image of "s + identifier + " in "s + directory);
    }
    // Both medium checks pass, so code that asks them first goes on to its job.
    bool isMediumOK(JobConnection&) override { return true; }
    bool isMediumBlankIfAsked(JobConnection&) override { return true; }
    void readTOC(JobConnection&) override {}
    void blankMedium(JobConnection&, const String&) override {}
    void blankDVD(JobConnection&, const String&) override {}
    void writeDVD(JobConnection&) override {}
    String decoratePreparer(JobConnection&, const String& userId) override { return userId; }

  private:
    // Called for burnSession and blank only; the other jobs leave lastOptions_ as it was.
    void remember(JobConnection& c) {
        std::lock_guard<std::mutex> guard(lock_);
        lastOptions_ = c.optionsSnapshot();
    }
    std::mutex lock_;
    BurnOptions lastOptions_;
};

// The command session behind a fake job's handle: the fakes' jobs run in real sessions.
inline Server& sessionOf(JobConnection& connection) {
    // The cast to a reference throws std::bad_cast when the connection is not a Server, so a wrong
    // use fails at once.
    return dynamic_cast<Server&>(connection);
}

// Status tables with fixed texts that name their marker, so a page shows which one it got.
class FakeStatusTables : public StatusTables {
  public:
    String connects() override { return "<tr><td>connects table</td></tr>"; }
    String sessions() override { return "<tr><td>sessions table</td></tr>"; }
    String statistics() override { return "<tr><td>statistics table</td></tr>"; }
    String store() override { return "<tr><td>store table</td></tr>"; }
    String writers() override { return "<tr><td>writers table</td></tr>"; }
    String about() override {
        // A complete page with its own head and body, unlike the bare table rows above.
        return "<html><head></head><body><h1>About</h1><i18n>iso-8859-1</i18n></body></html>\n";
    }
    String statusJson() override { return "{}"; }
    String metrics() override { return "# metrics\n"; }
};

// The fakes with an Accounts object that follows the configuration, as the service's does.
struct FakeServices {
    FakeWriters writers;
    FakeSpool spool;
    FakeJobs jobs;
    // Reads the configuration as the object is built; a test that redirects it must do so earlier.
    Accounts accounts{Config::the()};
    FakeStatusTables status;
    FailureBudget editorFailures;
    JnlpStore jnlp;
    SessionTimings timings;  // what a test shortens of the session's waits

    ServiceContext context() {
        // The arguments are matched by position, so their order must follow ServiceContext.
        // Sessions made from the context record into this object's fakes, so it has to outlive
        // them.
        return ServiceContext{writers,        spool,         jobs, accounts, status,
                              editorFailures, Config::the(), jnlp, timings};
    }
};

}  // namespace fakes
