/*
 * Kills a service with SIGKILL while a client uploads to it, restarts it on the same directory
 * tree and checks that no acknowledged file is lost and no stored file is partial. In each round
 * an uploading thread records confirmed paths in a shared model, and the kill breaks its
 * connection and so ends it. The restarted service is then judged by comparing the spool directory
 * with the model, the info files and the service's own replies. File contents follow from session
 * and path, so no copies are kept. Model and tree live on from round to round, so early files are
 * still demanded later.
 */
#include "tests/integration/CrashRestart.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSessions = {"one", "two", "three"};
constexpr const char* kInfoFile = "VIZurarod.info";
constexpr const char* kInfoTemp = "VIZurarod.info.new";
constexpr const char* kUploadName = ".VIZurarod.part";
// Also the beginning of the sscanf format in check(), which parses from where this text is found;
// the two have to stay alike.
constexpr const char* kTotalLine = "sessionsTotal=";

uint64_t hashOf(const std::string& text) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The one content a name ever has in a session, so that any file found can be judged
// whole or not without knowing which of several uploads of the name it came from. Sizes
// are mostly small, some large enough that a kill lands in the middle of their data.
std::string contentOf(const std::string& session, const std::string& path) {
    // The session is part of the seed, so a file that turned up in another session would differ
    // too. Uploader and measure() both rely on equal arguments giving equal bytes.
    std::mt19937_64 random(hashOf(session + "/" + path));
    uint64_t pick = random() % 100;
    // Picks 0 to 54 stay below 4 KB, 55 to 89 below 256 KB, 90 to 99 below 2 MB. A size of 0 is
    // possible, so empty files are covered as well.
    size_t size = pick < 55   ? random() % 4096
                  : pick < 90 ? random() % (256 * 1024)
                              : random() % (2 * 1024 * 1024);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        // Each random value fills eight bytes, lowest byte first; the bound on i + j cuts the last
        // one short. A size of 10 takes two values and uses two bytes of the second.
        uint64_t v = random();
        for (size_t j = 0; j < 8 && i + j < size; j++) data[i + j] = static_cast<char>(v >> 8 * j);
    }
    return data;
}

// Gives up to two directories and a file, such as "d1/d0/f17.bin". Only 520 paths exist (13
// directories with 40 files each), so names recur between uploads. Directories start with d and
// files with f, so one never stands in the other's place.
std::string randomPath(std::mt19937& random) {
    std::string path;
    int depth = static_cast<int>(random() % 3);
    for (int i = 0; i < depth; i++) path += "d" + std::to_string(random() % 3) + "/";
    return path + "f" + std::to_string(random() % 40) + ".bin";
}

// Returns 0 for any name that is not a track. The %c catches trailing text: "track007" converts
// one item and gives 7, "track7x" converts two and gives 0.
int trackNumber(const std::string& name) {
    int number = 0;
    char rest = 0;
    return sscanf(name.c_str(), "track%d%c", &number, &rest) == 1 && number > 0 ? number : 0;
}

// What the client was told, per session; shared by the uploading thread and the checks.
struct Model {
    std::mutex lock;
    std::map<std::string, std::set<std::string>> acknowledged;  // session -> paths
    // Counts every acknowledgement, repeated paths included, and is not lowered when a session is
    // made anew. run() reads it without the lock, as the uploading thread has been joined by then.
    long acknowledgedTotal = 0;
};

// The uploading client: logs in and uploads random trees into random sessions until the
// connection breaks.
class Uploader {
  public:
    Uploader(int port, unsigned seed, Model& model) : port_(port), random_(seed), model_(model) {}

    // Leaves the endless loop only by an exception, which the kill is there to cause.
    void run() {
        try {
            client_ = CommandClient::connect("127.0.0.1", port_, 20000);
            expect(client_->command("setProtocol 4"), "OK ");
            expect(client_->command("login alice secret"), "OK LOGIN completed");
            started_ = true;
            for (;;) uploadTree();
        } catch (const std::exception&) {
            // The service was killed: the end of this client.
        }
        // Set on failure too, or killDuringUploads() would wait forever for a client that never
        // got past its login.
        started_ = true;
    }

    bool started() const { return started_; }
    bool inUpload() const { return inUpload_; }

  private:
    // Compares the whole final line, so the trailing space in "OK " counts. The exception passes
    // through uploadTree() and ends run().
    static void expect(const Reply& reply, const std::string& line) {
        if (reply.finalLine != line)
            throw std::runtime_error("unexpected reply " + reply.finalLine);
    }

    void acknowledge(const std::string& session, const std::string& path) {
        std::lock_guard<std::mutex> guard(model_.lock);
        model_.acknowledged[session].insert(path);
        model_.acknowledgedTotal++;
    }

    void uploadTree() {
        const std::string& session = kSessions[random_() % kSessions.size()];
        if (random_() % 10 == 0) {
            // Whatever the session held may be gone from here on, acknowledged or not.
            {
                // Cleared before the command is sent: a kill between the service's work and its
                // reply would otherwise leave paths here that check() reports as missing. The lock
                // is released before the network call.
                std::lock_guard<std::mutex> guard(model_.lock);
                model_.acknowledged[session].clear();
            }
            expect(client_->command("newSession " + session), "OK ");
        } else {
            Reply opened = client_->command("openSession " + session);
            if (!opened.ok) throw std::runtime_error("openSession: " + opened.finalLine);
        }
        // Names are unique within one opening: a name again in the same track replaces it.
        std::set<std::string> names;
        int count = 1 + static_cast<int>(random_() % 12);
        while (static_cast<int>(names.size()) < count) names.insert(randomPath(random_));
        for (const std::string& path : names) {
            std::string data = contentOf(session, path);
            if (random_() % 2 == 0) {
                // Raised only around the transfer itself, so that a kill can be counted as falling
                // into an upload or between two.
                inUpload_ = true;
                Reply r = client_->upload(
                    "putFile " + path + " " + std::to_string(data.size()) + " 644 1700000000",
                    data);
                inUpload_ = false;
                expect(r, "OK file stored");
            } else {
                inUpload_ = true;
                expect(client_->command("putFileStart " + path), "OK file created");
                size_t done = 0;
                // An empty file skips this loop and consists of putFileStart and putFileEnd alone.
                while (done < data.size()) {
                    // At least 1 byte, so the loop always advances, and at most what is left: with
                    // 700000 bytes and a first piece of 500000, the next is capped at 200000.
                    size_t piece = std::min(data.size() - done, 1 + random_() % (512 * 1024));
                    expect(client_->upload("putFileContinue " + std::to_string(piece),
                                           std::string_view(data).substr(done, piece)),
                           "OK file continued");
                    done += piece;
                }
                Reply r = client_->command("putFileEnd 644 1700000000");
                inUpload_ = false;
                expect(r, "OK file closed");
            }
            // Reached only after the final OK of either way of uploading. From here on check()
            // demands the file, even if the kill comes before closeSession.
            acknowledge(session, path);
        }
        expect(client_->command("closeSession"), "OK ");
    }

    int port_;
    std::mt19937 random_;
    Model& model_;
    std::unique_ptr<CommandClient> client_;
    // Both flags are written by the client thread and read by the thread that kills the service,
    // hence atomic.
    std::atomic<bool> started_{false};
    std::atomic<bool> inUpload_{false};
};

// What measure() finds on disk: tracks is the highest track number, not a count, so track001 and
// track003 give 3; kb adds up file sizes, each rounded up.
struct Measured {
    int files = 0;
    int tracks = 0;
    long long kb = 0;
};

// Drives the rounds. At most one service process is held at a time, and all of them work in the
// one tree, so each round starts from what the earlier kills left.
class CrashRestart {
  public:
    CrashRestart(unsigned seed, const std::function<void(const std::string&)>& progress)
        : random_(seed), progress_(progress) {}

    CrashRestartReport run(int rounds) {
        start(true);
        std::string out;
        if (runProgram({programPath("VURodizada"), "alice"}, "secret\n", out,
                       {{"CONFIGDIR", tree_.sub("config")}}) != 0)
            problem("cannot make the account: " + out);
        // Stops early once 20 problems are listed. The limit is tested between rounds only, so one
        // bad round can push the list beyond it.
        for (int round = 1; round <= rounds && report_.problems.size() < 20; round++) {
            round_ = round;
            killDuringUploads();
            start(false);
            try {
                check();
            } catch (const std::exception& e) {
                // The last 3000 characters at most: of 5000, output starts at 2000; shorter output
                // is taken whole.
                std::string out = service_->output();
                problem(std::string("check broke off: ") + e.what() +
                        "; the service's output ends:\n" +
                        out.substr(out.size() > 3000 ? out.size() - 3000 : 0));
            }
            report_.rounds = round;
            if (progress_)
                progress_("round " + std::to_string(round) + ": " +
                          std::to_string(model_.acknowledgedTotal) + " acknowledged, " +
                          std::to_string(report_.problems.size()) + " problems");
        }
        report_.acknowledged = model_.acknowledgedTotal;
        service_.reset();
        return report_;
    }

  private:
    void problem(const std::string& text) {
        report_.problems.push_back("round " + std::to_string(round_) + ": " + text);
    }

    void start(bool first) {
        // The old process object has to go before its output file is removed and a new one takes
        // over the tree.
        service_.reset();
        // The start waits for the first "waiting for request..." of this run.
        fs::remove(tree_.sub("stdout.txt"));
        service_ = std::make_unique<ServiceProcess>(tree_);
        if (first)
            service_->useSimulation();
        else
            service_->addConfigLine("simulation = on");  // the drives are still there
        service_->start();
    }

    void killDuringUploads() {
        // A fresh seed for each round, drawn from the run's own generator, so the run's seed fixes
        // the choices made, though not the timing of the kill.
        Uploader uploader(service_->port(), static_cast<unsigned>(random_()), model_);
        std::thread client([&] { uploader.run(); });
        while (!uploader.started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 400));
        // Read just before the kill, so the count is close but not exact: an upload may end or
        // begin in between.
        bool inUpload = uploader.inUpload();
        // SIGKILL cannot be caught, so the service gets no chance to tidy up. It must come before
        // the join, since the client uploads until its connection breaks.
        service_->stop(SIGKILL);
        client.join();
        if (inUpload) report_.killsInUpload++;
    }

    // The session directory of the spool directory as the service's accounting sees it,
    // each file judged against the one content of its name.
    Measured measure(const std::string& session, const fs::path& dir) {
        Measured m;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            int track = trackNumber(name);
            if (track > m.tracks) m.tracks = track;
            if (!entry.is_directory() || entry.is_symlink()) {
                // The info file's temporary copy stays when a crash cut its rewrite short;
                // the next rewrite replaces it.
                if (name != kInfoFile && name != kInfoTemp)
                    problem("unexpected file " + entry.path().string());
                continue;
            }
            if (track == 0) {
                problem("unexpected directory " + entry.path().string());
                continue;
            }
            for (const auto& e : fs::recursive_directory_iterator(entry.path())) {
                if (e.is_directory()) continue;
                // Relative to the track directory, which gives back the path the uploader used,
                // such as "d1/f5.bin", and with it the expected content.
                std::string relative = fs::relative(e.path(), entry.path()).string();
                if (e.path().filename() == kUploadName) {
                    problem("upload leftover " + e.path().string());
                    continue;
                }
                m.files++;
                // Rounded up per file: 1 byte counts as 1 KB, 1025 bytes as 2, an empty file as 0.
                m.kb += static_cast<long long>((e.file_size() + 1023) / 1024);
                report_.filesChecked++;
                if (readFile(e.path().string()) != contentOf(session, relative))
                    problem("partial or wrong file " + e.path().string() + " (" +
                            std::to_string(e.file_size()) + " bytes)");
            }
        }
        return m;
    }

    void check() {
        std::string out = service_->output();
        // Start values no real sum can equal, so a missing start-up line also fails the comparison
        // at the end.
        int total = -1;
        long long totalKB = -1;
        size_t at = out.find(kTotalLine);
        if (at == std::string::npos ||
            sscanf(out.c_str() + at, "sessionsTotal=%d, sizeInKBytes = %lld", &total, &totalKB) !=
                2)
            problem("no start-up total in the service's output");

        auto client = CommandClient::connect("127.0.0.1", service_->port(), 20000);
        client->command("setProtocol 4");
        client->command("login alice secret");
        int sessions = 0;
        long long infoKB = 0;
        std::lock_guard<std::mutex> guard(model_.lock);
        for (const std::string& session : kSessions) {
            fs::path dir = tree_.sub("spool/alice-" + session);
            // Without its info file only the empty directory of a session being made may be
            // left; the next opening takes it over.
            if (!fs::exists(dir / kInfoFile)) {
                if (!model_.acknowledged[session].empty())
                    problem("session " + session + " with acknowledged files is gone");
                if (fs::exists(dir) && !fs::is_empty(dir))
                    problem("directory of " + session + " without info file is not empty");
                // Not counted in sessions, so the service's start-up total must leave such a
                // directory out as well.
                continue;
            }
            sessions++;
            Measured m = measure(session, dir);
            // Keys the file lacks count as 0, as the service reads it (a session made and
            // never closed has an empty one).
            int files = 0, tracks = 0;
            long long kb = 0;
            std::istringstream text(readFile((dir / kInfoFile).string()));
            for (std::string line; std::getline(text, line);) {
                // sscanf leaves its variable alone when the key differs, so every line can be
                // tried against all three: "files=12" sets files and nothing else.
                sscanf(line.c_str(), "sizeInKBytes=%lld", &kb);
                sscanf(line.c_str(), "files=%d", &files);
                sscanf(line.c_str(), "tracks=%d", &tracks);
            }
            infoKB += kb;
            // Files and tracks must match exactly, but the recorded size may be too high: with 120
            // KB on disk, 130 passes and 110 is a problem.
            if (files != m.files || tracks != m.tracks || kb < m.kb)
                problem("info of " + session + ": files=" + std::to_string(files) +
                        " tracks=" + std::to_string(tracks) + " KB=" + std::to_string(kb) +
                        ", directory: files=" + std::to_string(m.files) +
                        " tracks=" + std::to_string(m.tracks) + " KB=" + std::to_string(m.kb));
            Reply info = client->command("getSessionInfo " + session);
            if (!info.hasMessage("HINT", "files " + std::to_string(m.files)) ||
                !info.hasMessage("HINT", "tracks " + std::to_string(m.tracks)))
                problem("getSessionInfo " + session + " does not match the directory");
            for (const std::string& path : model_.acknowledged[session]) {
                bool found = false;
                // The model does not record the track, so all are searched. The buffer holds
                // "track", up to ten digits and the terminator, 16 bytes in all.
                for (int t = 1; t <= m.tracks && !found; t++) {
                    char track[16];
                    snprintf(track, sizeof track, "track%03d", t);
                    found = fs::is_regular_file(dir / track / path);
                }
                if (!found) problem("acknowledged file " + session + "/" + path + " is missing");
            }
        }
        // Compares with the info files, not the disk: two sessions recorded with 40 and 60 KB
        // require a total of 2 sessions and 100 KB.
        if (total != sessions || totalKB != infoKB)
            problem("store total: " + std::to_string(total) + " sessions " +
                    std::to_string(totalKB) + " KB, info files: " + std::to_string(sessions) +
                    " sessions " + std::to_string(infoKB) + " KB");
        client->command("quit");
    }

    // Declared before service_ and therefore destroyed after it, so the tree outlasts the process
    // object that uses it.
    TempTree tree_{"vz-crash"};
    std::mt19937 random_;
    std::function<void(const std::string&)> progress_;
    std::unique_ptr<ServiceProcess> service_;
    Model model_;
    CrashRestartReport report_;
    int round_ = 0;
};

}  // namespace

CrashRestartReport runCrashRestart(int rounds, unsigned seed,
                                   const std::function<void(const std::string&)>& progress) {
    // Writing to the connection of a killed service would otherwise raise SIGPIPE and end the test
    // program; ignored, the write fails with an error instead. The setting holds for the whole
    // process and stays after the return.
    signal(SIGPIPE, SIG_IGN);
    return CrashRestart(seed, progress).run(rounds);
}
