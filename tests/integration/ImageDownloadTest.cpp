// The image download ("createImage") of the real service: the image the client puts
// together from the 701 and 702 lines against genisoimage run on the same tree with the
// same arguments and against the disc that a burn of the session writes, the transfer
// limit, and clients that cancel, stop reading or go away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"
#include "tests/support/Processes.h"

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

constexpr size_t kSector = 2048;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

// The processes whose parent is pid, zombies included.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const ChildProcess& child : childProcesses(pid)) children.push_back(child.pid);
    return children;
}

// What the client makes of one download.
struct Download {
    std::string image;         // the sectors at their places; what the client did not get is zero
    std::vector<int> sectors;  // the numbers of the 701 lines
    std::vector<std::pair<int, std::string>> placeholders;  // first sector (1-based), text
    std::vector<std::string> lines;                         // every other line
    std::string finalLine;
    bool ordered = true;  // every 701 number is the sector after what came before
    int next = 1;         // the sector the client expects next
};

// Reads the lines of a download: a 701 line is followed by its sector's bytes, a 702 line
// stands for the placeholder's sectors. stopAfter > 0 returns after that many sectors.
void readDownload(CommandClient& client, Download& d, size_t stopAfter = 0) {
    for (;;) {
        std::string line = client.readLine();
        if (CommandClient::isFinalLine(line)) {
            d.finalLine = line;
            return;
        }
        if (line.starts_with("701 sector ")) {
            int n = std::stoi(line.substr(11));
            if (n != d.next) d.ordered = false;
            d.next = n + 1;
            d.sectors.push_back(n);
            if (d.image.size() < n * kSector) d.image.resize(n * kSector);
            client.readBytes(d.image.data() + (n - 1) * kSector, kSector);
            if (stopAfter > 0 && d.sectors.size() >= stopAfter) return;
        } else if (line.starts_with("702 ")) {
            long size = std::stol(line.substr(4));
            d.placeholders.emplace_back(d.next, line.substr(4));
            d.next += 1 + static_cast<int>((size - 1) / static_cast<long>(kSector));
        } else {
            d.lines.push_back(line);
        }
    }
}

// The creation, modification, expiration and effective dates of every volume descriptor:
// genisoimage writes the time of its run there.
void clearVolumeDates(std::string& image) {
    for (size_t s = 16; (s + 1) * kSector <= image.size(); s++) {
        std::string_view descriptor(image.data() + s * kSector, kSector);
        if (descriptor.substr(1, 5) != "CD001") break;
        std::fill_n(image.begin() + static_cast<long>(s * kSector + 813), 68, '\0');
        if (static_cast<unsigned char>(descriptor[0]) == 255) break;
    }
}

// genisoimage's image of directory for the arguments.
std::string genisoimage(const std::string& directory, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/genisoimage"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string image;
    int status = runProgramIn(
        directory, argv, [&image](const char* data, size_t size) { image.append(data, size); });
    EXPECT_EQ(status, 0) << "genisoimage failed";
    return image;
}

class ImageDownload : public ::testing::Test {
  protected:
    // The service in a fresh tree.
    void start(const std::vector<std::string>& lines = {}) {
        service_.reset();
        tree_ = std::make_unique<TempTree>();
        service_ = std::make_unique<ServiceProcess>(*tree_);
        service_->useSimulation();
        for (const std::string& line : lines) service_->addConfigLine(line);
        service_->start();
    }
    // A connection at protocol level 4 with a new session.
    std::unique_ptr<CommandClient> connectWithSession() {
        auto client = CommandClient::connect("127.0.0.1", service_->port(), 30000);
        EXPECT_EQ(client->greeting().finalLine, "OK connected");
        EXPECT_EQ(client->command("setProtocol 4").finalLine, "OK ");
        EXPECT_EQ(client->command("newSession").finalLine, "OK ");
        return client;
    }
    static void put(CommandClient& c, const std::string& name, const std::string& data) {
        EXPECT_EQ(c.command("putFileStart " + name).finalLine, "OK file created");
        EXPECT_EQ(c.upload("putFileContinue " + std::to_string(data.size()), data).finalLine,
                  "OK file continued");
        EXPECT_EQ(c.command("putFileEnd 644 1700000000").finalLine, "OK file closed");
    }
    // A file of the export directory linked into the session (no upload for big data).
    void link(CommandClient& c, const std::string& name, size_t size) {
        writeFile(tree_->sub("export/" + name), randomBytes(size, static_cast<unsigned>(size)));
        EXPECT_EQ(c.command("linkFile " + name + " " + name).finalLine, "OK file linked");
    }
    // The data track of the only session in the spool directory.
    std::string dataTrack() {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(tree_->sub("spool")))
            found.push_back(e.path().string());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front() + "/track001";
    }
    // Waits until the service has no child left.
    // Generous: a loaded machine may take a while to deliver the stop and reap the group.
    bool noChildLeft(std::chrono::seconds limit = std::chrono::seconds(15)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!childrenOf(service_->pid()).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // A download of an image larger than the socket buffers, read up to sectors sectors
    // (into download_); genisoimage still runs.
    std::unique_ptr<CommandClient> startBigDownload(size_t sectors) {
        start();
        auto c = connectWithSession();
        link(*c, "big.bin", kBigFile);
        c->sendLine("createImage");
        readDownload(*c, download_, sectors);
        EXPECT_TRUE(download_.finalLine.empty()) << download_.finalLine;
        EXPECT_EQ(childrenOf(service_->pid()).size(), 1u) << "genisoimage runs";
        return c;
    }
    static constexpr size_t kBigFile = 48 << 20;

    Download download_;
    std::unique_ptr<TempTree> tree_;
    std::unique_ptr<ServiceProcess> service_;  // declared after the tree: ends first
};

TEST_F(ImageDownload, TheClientGetsGenisoimagesImageWithPlaceholdersAsTheirSizeAndName) {
    start();
    auto c = connectWithSession();
    // Joliet, but no Rock Ridge: its records carry access times, which genisoimage's first
    // reading of the files moves.
    ASSERT_EQ(c->command("setJoliet").finalLine, "OK ");
    ASSERT_EQ(c->command("setShowMkisofs").finalLine, "OK ");
    put(*c, "a.txt", "alpha\n");
    put(*c, "sub/random.bin", randomBytes(300000, 7));
    // Placeholders of the files the client holds: sizes with a rest, of exactly one
    // sector and of several; one name with a blank in it.
    struct Held {
        std::string path;
        long size;
        std::string text;  // as sent, encoded for protocol level 4
        std::string reported;
    };
    const std::vector<Held> held = {{"held/one.bin", 5000, "my%20file.bin", "5000 my%20file.bin"},
                                    {"held/two.bin", 2048, "two", "2048 two"},
                                    {"held/zwei.bin", 20481, "zwei", "20481 zwei"}};
    for (const Held& h : held)
        ASSERT_EQ(c->command("putDummy " + h.path + " " + std::to_string(h.size) +
                             " 644 1700000000 " + h.text)
                      .finalLine,
                  "OK dummy created");

    c->sendLine("createImage");
    Download d;
    readDownload(*c, d);
    ASSERT_EQ(d.finalLine, "OK cdrecord success");
    EXPECT_TRUE(d.ordered);
    ASSERT_GE(d.lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(d.lines.begin(), d.lines.begin() + 3),
              (std::vector<std::string>{"HINT writer reserved", "HINT CD detected",
                                        "HINT making image"}));
    bool mkisofsLine = false;
    for (const std::string& line : d.lines) mkisofsLine |= line.starts_with("MKISOFS ");
    EXPECT_TRUE(mkisofsLine) << "genisoimage's messages reach a client that asked for them";

    const std::vector<std::string> args = loggedArguments(service_->output(), "mkisofs");
    ASSERT_FALSE(args.empty()) << service_->output();
    EXPECT_EQ(args.back(), ".");
    std::string expected = genisoimage(dataTrack(), args);
    ASSERT_EQ(expected.size() % kSector, 0u);
    const size_t total = expected.size() / kSector;

    // Each placeholder once, in the image's order, with its size and encoded name; its
    // first sector is genisoimage's placeholder sector, the ones after it are zeros.
    ASSERT_EQ(d.placeholders.size(), held.size());
    std::vector<bool> skipped(total + 1, false);
    for (const auto& [first, text] : d.placeholders) {
        long size = std::stol(text);
        int count = 1 + static_cast<int>((size - 1) / static_cast<long>(kSector));
        ASSERT_LE(first + count - 1, static_cast<int>(total));
        std::string sector = expected.substr((first - 1) * kSector, kSector);
        EXPECT_EQ(sector.substr(0, 7 + text.size() + 2), "///... " + text + " *") << text;
        for (int s = first; s < first + count; s++) {
            skipped[s] = true;
            if (s > first) {
                EXPECT_EQ(expected.substr((s - 1) * kSector, kSector), std::string(kSector, '\0'));
            }
        }
    }
    std::vector<std::string> reported;
    for (const auto& p : d.placeholders) reported.push_back(p.second);
    for (const Held& h : held)
        EXPECT_NE(std::find(reported.begin(), reported.end(), h.reported), reported.end())
            << h.reported;

    // Every other sector came as a 701 line with genisoimage's bytes.
    std::vector<int> wanted;
    for (size_t s = 1; s <= total; s++)
        if (!skipped[s]) wanted.push_back(static_cast<int>(s));
    EXPECT_EQ(d.sectors, wanted);
    d.image.resize(expected.size());
    for (size_t s = 1; s <= total; s++)
        if (skipped[s]) std::fill_n(expected.begin() + (s - 1) * kSector, kSector, '\0');
    clearVolumeDates(expected);
    clearVolumeDates(d.image);
    auto differ = std::mismatch(d.image.begin(), d.image.end(), expected.begin());
    EXPECT_TRUE(differ.first == d.image.end())
        << "the downloaded image differs from genisoimage's at byte "
        << (differ.first - d.image.begin());

    EXPECT_TRUE(service_->waitForOutput("image complete"));
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the connection goes on";
}

// The file list of an image (Rock Ridge names), as isoinfo gives it.
std::string isoFiles(const std::string& image) {
    std::string out;
    EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-R", "-f", "-i", image}, "", out), 0) << out;
    return out;
}

TEST_F(ImageDownload, TheImageOfASessionListsTheFilesThatItsBurnWrites) {
    start();
    auto c = connectWithSession();
    put(*c, "top.txt", "top\n");
    put(*c, "sub/deeper/with%20blank.bin", randomBytes(5000, 3));
    put(*c, "sub/b.txt", "b\n");
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    c->sendLine("createImage");
    Download d;
    readDownload(*c, d);
    ASSERT_EQ(d.finalLine, "OK cdrecord success");
    EXPECT_TRUE(d.placeholders.empty());
    writeFile(tree_->sub("downloaded.iso"), d.image);
    const std::string files = isoFiles(tree_->sub("downloaded.iso"));
    EXPECT_NE(files.find("/sub/deeper/with blank.bin"), std::string::npos) << files;

    // The download closed the session; the same one is burnt now.
    ASSERT_EQ(c->command("openSession").finalLine, "OK ");
    ASSERT_EQ(c->command("setRockRidge").finalLine, "OK ");
    ASSERT_EQ(c->command("burnSession").finalLine, "OK cdrecord success");
    // The robot takes the ejected disc to the output bin.
    std::string bin;
    for (const char* command : {"settle", "bin"}) {
        ASSERT_EQ(runProgram({programPath("simdrive"), command, "cdrw"}, "", bin,
                             {{"SIMDIR", tree_->sub("sim")}}),
                  0)
            << bin;
    }
    // "ID TYPE STATUS SESSIONS IMAGE" of the one disc written
    bin = bin.substr(0, bin.find('\n'));
    EXPECT_EQ(files, isoFiles(bin.substr(bin.rfind(' ') + 1)));
}

// Links in the export directory that lead out of it (to the service's configuration, to
// /etc) reach no session and no image: linkFile and linkTrack refuse them, inside a linked
// directory too, and leave nothing behind; a link out that appears in a linked directory
// later stops the image before mkisofs reads anything.
TEST_F(ImageDownload, LinksOutOfTheExportDirectoryReachNoImage) {
    start();
    const std::string exportDir = tree_->sub("export");
    writeFile(tree_->sub("config/secret"), "SECRET\n");
    auto makeLink = [&](const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), (exportDir + "/" + name).c_str()), 0) << name;
    };
    makeLink("../config/secret", "secret");
    makeLink("/etc", "etc");
    std::filesystem::create_directories(exportDir + "/docs");
    writeFile(exportDir + "/docs/readme", "read me\n");
    makeLink("../../config/secret", "docs/secret");
    makeLink("docs", "alias");
    std::filesystem::create_directories(exportDir + "/clean");
    writeFile(exportDir + "/clean/a.txt", "a\n");

    auto c = connectWithSession();
    const struct {
        const char* line;
        const char* reply;
    } refused[] = {
        {"linkFile secret secret", "ERR The file secret does not exist on the server"},
        {"linkFile etc etc", "ERR The file etc does not exist on the server"},
        {"linkFile etc/passwd passwd", "ERR The file etc/passwd does not exist on the server"},
        {"linkFile docs/secret s", "ERR The file docs/secret does not exist on the server"},
        {"linkFile docs docs", "ERR The file docs/secret leads out of the export directory"},
        {"linkFile docs docs md5", "ERR The file docs/secret leads out of the export directory"},
        {"linkFile alias alias", "ERR The file alias/secret leads out of the export directory"},
        {"linkTrack secret iso", "ERR Track secret does not exist on the server"},
        {"linkTrack docs dir", "ERR The file docs/secret leads out of the export directory"},
    };
    for (const auto& t : refused) {
        Reply reply = c->command(t.line);
        EXPECT_EQ(reply.finalLine, t.reply) << t.line;
        EXPECT_TRUE(reply.numbered().empty()) << t.line << ": nothing refused is read";
    }
    EXPECT_EQ(c->command("linkFile docs/readme readme").finalLine, "OK file linked");
    EXPECT_EQ(c->command("linkFile clean clean").finalLine, "OK file linked");
    std::vector<std::string> linked;
    for (const auto& e : std::filesystem::directory_iterator(dataTrack()))
        linked.push_back(e.path().filename().string());
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(linked, (std::vector<std::string>{"clean", "readme"}));

    makeLink("/etc/passwd", "clean/passwd");
    c->sendLine("createImage");
    Download d;
    readDownload(*c, d);
    EXPECT_EQ(d.finalLine, "ERR The file clean/passwd leads out of the export directory");
    EXPECT_TRUE(d.sectors.empty());
    EXPECT_EQ(d.image.find("SECRET"), std::string::npos);
}

TEST_F(ImageDownload, TheTransferLimitEndsTheDownloadAfterItsLastSector) {
    struct Case {
        int limitMB;
        int sectors;
    };
    for (const Case& test : {Case{0, 0}, Case{1, 512}}) {
        SCOPED_TRACE(test.limitMB);
        start({"transferLimitMB = " + std::to_string(test.limitMB)});
        auto c = connectWithSession();
        put(*c, "data.bin", randomBytes(3 << 20, 3));
        c->sendLine("createImage");
        Download d;
        readDownload(*c, d);
        EXPECT_EQ(d.finalLine,
                  "ERR The transfer of image files is currently limited by the "
                  "owner of the server to " +
                      std::to_string(test.limitMB) + " MB!");
        EXPECT_EQ(d.sectors.size(), static_cast<size_t>(test.sectors));
        EXPECT_TRUE(d.ordered);
        EXPECT_TRUE(noChildLeft());
        EXPECT_EQ(c->command("noop").finalLine, "OK ");
    }
}

TEST_F(ImageDownload, CancelEndsGenisoimageAndTheDownload) {
    auto c = startBigDownload(100);
    Download& d = download_;
    c->sendLine("cancel");
    readDownload(*c, d);
    EXPECT_EQ(d.finalLine, "ERR image download cancelled");
    EXPECT_NE(std::find(d.lines.begin(), d.lines.end(), "300 cancelled"), d.lines.end());
    EXPECT_LT(d.sectors.size(), kBigFile / kSector);
    EXPECT_TRUE(d.ordered);
    EXPECT_TRUE(noChildLeft());
    EXPECT_EQ(c->command("noop").finalLine, "OK ") << "the cancel got no reply of its own";
}

TEST_F(ImageDownload, AClientThatStopsReadingAndLeavesEndsTheJobWithoutAChildLeft) {
    auto c = startBigDownload(10);
    // The service fills the socket and waits for the client; genisoimage waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(childrenOf(service_->pid()).size(), 1u);
    c.reset();
    EXPECT_TRUE(service_->waitForOutput("Server::~Server terminated"));
    EXPECT_TRUE(noChildLeft());

    auto next = CommandClient::connect("127.0.0.1", service_->port(), 30000);
    EXPECT_EQ(next->greeting().finalLine, "OK connected") << "the service goes on";
}

}  // namespace
