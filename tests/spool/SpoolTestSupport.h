// Shared pieces of the spool tests: a temporary tree with a spool and an export
// directory, a Config holding just the items the store reads, input streams over files,
// and a pass-through track converter.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/InputStream.h"
#include "base/Values.h"
#include "config/Config.h"
#include "spool/Session.h"
#include "spool/SpoolFiles.h"
#include "spool/Store.h"
#include "spool/TrackConverter.h"
#include "tests/support/MessageOf.h"
#include "tests/support/TempTree.h"

namespace spooltest {

namespace fs = std::filesystem;

// The store hands out its own Session objects; the tests look at their spool-side details.
inline std::unique_ptr<Session> asSession(std::unique_ptr<SpoolSession> session) {
    // A null pointer passes through as null. An object of another type aborts the test run here,
    // because the static_cast below would otherwise turn it into an invalid Session pointer.
    if (session && !dynamic_cast<Session*>(session.get())) abort();
    return std::unique_ptr<Session>(static_cast<Session*>(session.release()));
}

// A missing file reads as an empty string, the same as an empty one, so a comparison with "" alone
// does not prove that the file exists.
inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The directory must already exist: a failed open is not reported, and
// the text is then simply not written.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Repeatable bytes from a linear congruential sequence whose unsigned arithmetic wraps. With seed
// 1 the first x is 1103527590, and bits 16 to 23 of it give the first byte, 0xC6.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Whether the file system of dir allows unnamed files (O_TMPFILE).
inline bool unnamedFilesWork(const std::string& dir) {
    // An O_TMPFILE file never gets a name, so the probe leaves nothing to delete. Any failure
    // counts as no, a missing directory included.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Sets access and modification time alike, in whole seconds. The tests use it to fix which session
// directory counts as least recently used, without waiting for real time to pass.
inline void setMtime(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// An InputStream over a file that holds exactly the given bytes, so reads end where
// the bytes end (a client that stopped sending).
class DataStream {
  public:
    DataStream(const std::string& dir, const std::string& bytes) {
        static int counter = 0;
        // The counter runs through the whole process, so two streams alive in the same directory
        // never share a file.
        path_ = dir + "/input" + std::to_string(++counter);
        writeText(path_, bytes);
        fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        in_ = std::make_unique<InputStream>(fd_, 16384);
    }
    ~DataStream() {
        // The stream goes first, while the descriptor it was given is still open. The descriptor
        // belongs to this class and is closed here.
        in_.reset();
        close(fd_);
        unlink(path_.c_str());
    }
    InputStream& in() { return *in_; }
    // What is left unread.
    std::string rest() {
        // Reads to the end of the input, so a second call returns an empty string. Tests use it to
        // see at which byte an upload stopped reading.
        std::string out;
        char buffer[4096];
        long n;
        while ((n = in_->read(buffer, 0, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::unique_ptr<InputStream> in_;
};

// Decodes nothing: hands out a 44-byte placeholder and then the input unchanged, in
// full blocks until finish(). failAfter > 0 makes the "decoder" stop after that many
// input bytes.
class PassThroughConverter : public TrackConverter {
  public:
    explicit PassThroughConverter(int64_t failAfter = 0) : failAfter_(failAfter) {
        // The placeholder counts as output: 1000 input bytes make 1044 bytes handed out. That is
        // why writeHeader() takes 44 off again.
        out_.assign(44, 'H');
    }
    void setInput(InputStream& in) override { in_ = &in; }
    // Announces n more bytes of the input. Calls add up, and read() never takes more from the
    // stream than was announced.
    void addInput(int64_t n) override { remaining_ += n; }
    void finish() override { finished_ = true; }
    // Returns the length of the next block, or 0 when the announced input is used up without
    // filling one. Before finish() only full blocks come out, and the remainder waits in out_;
    // after it the last block may be short. The data pointer stays valid until the next call that
    // returns a block.
    int read(const char*& data) override {
        while (out_.size() < kBlockSize && remaining_ > 0) {
            // Checked before each read and not within one, so more than failAfter_ bytes may have
            // been taken when it fails. The announced rest is skipped first, which leaves the
            // stream at the byte after the upload.
            if (failAfter_ > 0 && taken_ >= failAfter_) {
                in_->skip(remaining_);
                remaining_ = 0;
                throw Exception("unexpected end of converter");
            }
            char buffer[kBlockSize];
            long n = in_->read(buffer, 0,
                               static_cast<size_t>(std::min<int64_t>(remaining_, kBlockSize)));
            if (n <= 0) throw Exception("unexpected end of inStream");
            remaining_ -= n;
            taken_ += n;
            out_.append(buffer, static_cast<size_t>(n));
        }
        if (out_.size() >= kBlockSize || (finished_ && !out_.empty())) {
            size_t n = std::min<size_t>(out_.size(), kBlockSize);
            // The caller gets a pointer into this copy, because the erase on the next line shifts
            // the content of out_.
            block_.assign(out_, 0, n);
            out_.erase(0, n);
            total_ += static_cast<int64_t>(n);
            data = block_.data();
            return static_cast<int>(n);
        }
        return 0;
    }
    // Meant for the end, when total_ holds everything handed out: 1044 bytes give "HEADER 1000".
    // The zero-filled array replaces the whole placeholder, and pwrite at offset 0 leaves the file
    // position alone.
    void writeHeader(int fd) override {
        char header[44] = {};
        snprintf(header, sizeof header, "HEADER %lld", static_cast<long long>(total_ - 44));
        if (pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
            throw Exception("cannot write header");
    }

  private:
    InputStream* in_ = nullptr;
    int64_t remaining_ = 0;
    int64_t taken_ = 0;
    int64_t total_ = 0;
    int64_t failAfter_;
    bool finished_ = false;
    std::string out_;
    std::string block_;
};

class PassThroughFactory : public TrackConverterFactory {
  public:
    std::unique_ptr<TrackConverter> makeConverter(const String& kind) override {
        kinds.push_back(kind.str());
        // Uses the value failAfter has at this moment, so a test that changes it affects only
        // converters made later.
        return std::make_unique<PassThroughConverter>(failAfter);
    }
    bool isCDFormatWAV(const String& path) override {
        return readText(path.str()).rfind("CDWAV", 0) == 0;
    }
    std::vector<std::string> kinds;
    int64_t failAfter = 0;
};

// A temporary tree (its spool/ and export/, and in/ for the uploads) and a Config with the items of
// the store.
class SpoolTest : public ::testing::Test {
  protected:
    // The limits are wide enough to stay out of the way. A test that needs a tighter one changes
    // config before it calls makeStore().
    void SetUp() override {
        fs::create_directories(inputs);
        addString("spoolDir", spool);
        addString("exportDir", exportDir);
        addInt("maxOpenSessions", 3);
        config.maxMBytesInSpoolDir = 4000;
        config.maxMBytesPerSession = 800;
        config.reservedMBytes = 0;
        config.imageOnTheFly = true;
        config.removeSessions = false;
    }
    void addString(const char* name, const std::string& value) {
        config.addItem(std::make_unique<ConfigItem>(String(name), std::make_unique<String>(value)));
    }
    void addInt(const char* name, int value) {
        config.addItem(
            std::make_unique<ConfigItem>(String(name), std::make_unique<Integer>(value)));
    }
    void setInt(const char* name, int value) { config.requireItem(name).setActive(Integer(value)); }

    // Each call builds a new store over the same spool directory, which is how the tests play a
    // restart of the service. The store gets a pointer to the fixture's factory, which outlives a
    // store held in a test body.
    std::unique_ptr<Store> makeStore(std::vector<WriterImage> writers = {}) {
        auto store = std::make_unique<Store>(config, std::move(writers));
        store->setConverters(&converters);
        return store;
    }

    // With fresh set the session starts empty, otherwise it goes on from what is on disk. Tests
    // that hold several sessions at once give each its own connection number.
    std::unique_ptr<Session> open(Store& store, const char* name, bool fresh = true,
                                  int connection = 1) {
        WaitingClient client(connection);
        return asSession(store.createSession(client, String("alice"), String(name), fresh));
    }

    // The announced size is exactly the number of bytes in the stream. Tests of a cut or refused
    // upload call putFile() themselves to make the two differ.
    void upload(Session& session, const std::string& name, const std::string& bytes, int mode = -1,
                time_t time = 0) {
        DataStream data(inputs, bytes);
        session.putFile(data.in(), String(name), static_cast<int64_t>(bytes.size()), mode, time);
    }

    // Joins the parts as they are, so it matches the store's directory only for names that
    // makeSessionID() leaves unchanged, without '-' or '/' for example.
    std::string sessionDir(const char* name) { return spool + "/alice-" + name; }
    std::string info(const char* name) { return readText(sessionDir(name) + "/VIZurarod.info"); }

    Config config;
    PassThroughFactory converters;
    // Must stay above the path strings, which are initialised from it in order of declaration.
    TempTree tree{"vzspool"};
    std::string root = tree.path(), spool = tree.sub("spool"), exportDir = tree.sub("export"),
                inputs = tree.sub("in");
};

using testsupport::errorOf;

}  // namespace spooltest
