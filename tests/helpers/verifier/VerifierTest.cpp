// Runs the built verifier against images made by the real genisoimage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TempTree.h"

namespace fs = std::filesystem;

namespace {

// The tests run the built binary as a separate process, found through the VZ_BIN_DIR macro, so
// what they check is its exit status and printed lines.
const std::string kVerifier = std::string(VZ_BIN_DIR) + "/RAReruzaz";
const std::string kGenisoimage = "/usr/bin/genisoimage";
constexpr int kLineTimeoutMs = 120000;
constexpr uint64_t kSector = 2048;

// A child with standard output and error on one pipe, read line by line with a time limit.
class Child {
  public:
    // Forks and runs argv[0] with the given arguments. The object then owns the read end of the
    // pipe and the process, which is why it cannot be copied.
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        // Close-on-exec drops both original descriptors in the child. The copies that dup2 makes
        // as 1 and 2 do not inherit the flag, so they stay open for the program's output.
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            // Standard input comes from /dev/null, so a program that reads it meets the end at
            // once and does not wait on the terminal.
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process, and the parent sees status 127.
            _exit(127);
        }
        // The parent must give up its own write end. While it stayed open, read would never report
        // the end of the output.
        close(fds[1]);
        fd_ = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (fd_ >= 0) close(fd_);
        // A child not yet reaped is killed and collected, so a test that returns early on a failed
        // ASSERT leaves neither a running process nor a zombie.
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The next line, or false at the end of the output. Fails the test on a time-out.
    bool readLine(std::string* line) {
        while (true) {
            // One read may bring several lines or part of one. With "a\nb\nc" buffered, two calls
            // return "a" and "b", and "c" stays until its newline or the end of the output
            // arrives.
            size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return true;
            }
            // A last line without a newline is still handed out once. The call after that finds
            // the buffer empty and returns false.
            if (eof_) {
                if (pending_.empty()) return false;
                *line = std::move(pending_);
                pending_.clear();
                return true;
            }
            // The limit applies to one wait for data, not to the whole run: a child that prints
            // something at least every two minutes can run for any length of time.
            pollfd p{fd_, POLLIN, 0};
            int r = poll(&p, 1, kLineTimeoutMs);
            if (r == 0) {
                ADD_FAILURE() << "no output from the child for " << kLineTimeoutMs << " ms";
                // Treating the time-out as the end of the output lets callers' read loops finish:
                // what is buffered comes out first, then false.
                eof_ = true;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that the write ends are closed; an error other than an interrupted call
            // is handled as the end too.
            if (n <= 0) {
                eof_ = true;
            } else {
                pending_.append(buf, static_cast<size_t>(n));
            }
        }
    }

    std::vector<std::string> readAll() {
        std::vector<std::string> lines;
        std::string line;
        while (readLine(&line)) lines.push_back(line);
        return lines;
    }

    // Exit status; -2 when the child did not exit normally. Call after the output ended.
    int wait() {
        if (status_ == -1) {
            int st = 0;
            // A caller that stopped reading early gets the child killed, because a child blocked
            // on a full pipe would never exit by itself. The result is then -2 unless it had
            // already exited.
            if (!eof_) kill(pid_, SIGKILL);
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            // Storing the result makes later calls return the same value, and tells the destructor
            // that the process is reaped, so its pid is not signalled again.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    // -1 means not reaped yet. It cannot be confused with a result, since those are 0 to 255, or
    // -2.
    int status_ = -1;
    bool eof_ = false;
    std::string pending_;
};

struct Output {
    int status = -1;
    std::vector<std::string> lines;

    // Picks the lines that report one finding apiece, in output order. The closing "verify failed:
    // ..." line does not match the prefix and is not counted.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            if (l.starts_with("error:")) out.push_back(l);
        }
        return out;
    }
    std::string text() const {
        std::string t;
        for (const std::string& l : lines) t += l + "\n";
        return t;
    }
};

Output runChild(const std::vector<std::string>& argv) {
    Child child(argv);
    Output r;
    // The output is drained before the wait. The other way round, a child with more output than
    // the pipe holds would block on writing while the parent waited for its exit.
    r.lines = child.readAll();
    r.status = child.wait();
    return r;
}

Output verifier(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kVerifier};
    argv.insert(argv.end(), args.begin(), args.end());
    return runChild(argv);
}

// The server's reading of a verifier line: two numbers in the form "%d MB, %d" is progress.
bool isProgressForServer(const std::string& line) {
    int mb = 0;
    int second = 0;
    // Text after the second number does not matter: "10 MB, 52% done" yields two numbers and
    // counts as progress, while "19 MB total" stops at the missing comma with one.
    return std::sscanf(line.c_str(), "%d MB, %d", &mb, &second) == 2;
}

// "N MB total" and "N MB, P% done", matched whole.
bool parseTotal(const std::string& line, long* mb) {
    // sscanf does not count %n in its result and sets it only if the text before it matched. For
    // "19 MB total" end becomes 11, the length of the line; trailing text or a wrong word makes
    // the comparison fail.
    int end = -1;
    // The digit test is needed because %ld would also accept leading blanks or a sign. The cast
    // keeps bytes above 127, as in UTF-8 names, from reaching isdigit as negative values.
    return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::sscanf(line.c_str(), "%ld MB total%n", mb, &end) == 1 &&
           end == static_cast<int>(line.size());
}

bool parseProgress(const std::string& line, long* mb, long* percent) {
    int end = -1;
    return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::sscanf(line.c_str(), "%ld MB, %ld%% done%n", mb, percent, &end) == 2 &&
           end == static_cast<int>(line.size());
}

// Every line has one of the shapes the server knows, the total comes first and begins
// with its number, and progress rises to the total.
void expectWellFormed(const Output& r) {
    // Suits runs that compare to the end: a cancelled run or one without a medium prints lines
    // that are not accepted here. The function returns void because gtest's fatal assertions
    // require it.
    ASSERT_FALSE(r.lines.empty());
    long totalMB = -1;
    ASSERT_TRUE(parseTotal(r.lines[0], &totalMB)) << r.text();
    // Starting at -1 allows a first progress line of 0 MB. Equal values in a row are accepted as
    // well; only a step back fails.
    long last = -1;
    int progressLines = 0;
    for (size_t i = 1; i < r.lines.size(); ++i) {
        const std::string& l = r.lines[i];
        EXPECT_EQ(l.find(" MB total"), std::string::npos) << l;
        long mb = 0;
        long percent = 0;
        if (parseProgress(l, &mb, &percent)) {
            EXPECT_TRUE(isProgressForServer(l)) << l;
            EXPECT_GE(mb, last) << l;
            EXPECT_LE(percent, 100) << l;
            last = mb;
            ++progressLines;
            continue;
        }
        // A line that is not well-formed progress must not look like progress to the server
        // either, whatever file name or number it contains.
        EXPECT_FALSE(isProgressForServer(l)) << l;
        bool known =
            l.starts_with("error: ") || l == "verify OK" || l.starts_with("verify failed: ");
        EXPECT_TRUE(known) << "unexpected line: " << l;
    }
    EXPECT_GE(progressLines, 2) << r.text();
    // Progress has to end exactly at the announced total, even when differences were found on the
    // way.
    EXPECT_EQ(last, totalMB) << r.text();
}

void writeFile(const fs::path& p, const std::string& content) {
    // Creates the missing parent directories, so tests can name deep paths directly. An existing
    // file is cut to zero and rewritten in place, which also changes the content seen through its
    // other hard links.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic bytes that do not repeat within a sector.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char& c : s) {
        // The unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run.
        // The top byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one merely alternates.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void patchFile(const fs::path& p, uint64_t offset, const std::string& bytes) {
    // Opened without truncation, so bytes outside the patch stay as they are. An offset beyond the
    // end makes the file longer and leaves a gap that reads as zeros.
    int fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class VerifierTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing verifier is a failure, but a missing genisoimage just skips the test, since it
        // is a tool of the host and not part of the build.
        ASSERT_EQ(access(kVerifier.c_str(), X_OK), 0) << kVerifier;
        if (access(kGenisoimage.c_str(), X_OK) != 0) GTEST_SKIP() << "genisoimage is missing";
    }

    // Nested directories, long mixed-case names, a non-ASCII name, an empty file and
    // directory, a hard link, and a file big enough for several progress lines.
    fs::path makeTree(const std::string& name, bool withSymlink) {
        fs::path root = dir_ / name;
        writeFile(root / "README.txt", "hello world\n");
        writeFile(root / "Mixed Case Long Name.Document.txt", "mixed case\n");
        writeFile(root / "docs" / "chapter-one-with-a-rather-long-name.text", pattern(5000, 1));
        // At 9,437,184 bytes this file decides the totals: with the small files the tree comes to
        // slightly over 9 MB, which is announced as 10.
        writeFile(root / "docs" / "nested" / "deeper" / "Leaf.Data.bin", pattern(9 << 20, 2));
        writeFile(root / "Ünïcödé Fïlé.txt", "unicode\n");
        writeFile(root / "empty.txt", "");
        fs::create_directories(root / "Empty Directory");
        fs::create_hard_link(root / "README.txt", root / "docs" / "README-hardlink.txt");
        if (withSymlink) {
            fs::create_symlink("README.txt", root / "readme-link");
            // The target is relative to the tree's root, where the link lies. Followed, it leads
            // to the 9 MB file a second time.
            fs::create_symlink("docs/nested", root / "Linked Directory");
        }
        return root;
    }

    // Runs genisoimage with the options placed before the output and the tree. It returns a value,
    // so a failure is recorded with EXPECT and the path is returned regardless.
    fs::path makeImage(const fs::path& tree, const std::vector<std::string>& options,
                       const std::string& name) {
        fs::path image = dir_ / name;
        std::vector<std::string> argv{kGenisoimage, "-quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-o", image.string(), tree.string()});
        Output r = runChild(argv);
        EXPECT_EQ(r.status, 0) << r.text();
        return image;
    }

    // Must be declared before dir_, whose initializer calls its path(). gtest builds a new fixture
    // object for each test, so tests do not share files.
    TempTree tree_{"vz-verifier"};
    fs::path dir_ = tree_.path();
};

struct ImageCase {
    const char* name;
    std::vector<std::string> options;
    bool symlink;
    const char* totalLine;  // the source's files, links followed
};

class VerifierMatchTest : public VerifierTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(VerifierMatchTest, SameTreeMatches) {
    fs::path tree = makeTree("tree", GetParam().symlink);
    std::vector<std::string> options = GetParam().options;
    // Appended to a copy, because the parameter itself is const and belongs to the suite.
    options.insert(options.end(), {"-p", "PREPARER"});
    fs::path image = makeImage(tree, options, "disc.iso");
    Output r = verifier({"maxSpeed=16", tree.string(), image.string()});
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(r.errors().empty()) << r.text();
    expectWellFormed(r);
    EXPECT_EQ(r.lines[0], GetParam().totalLine);
    EXPECT_EQ(r.lines.back(), "verify OK");
}

// With links followed, the large file counts twice: 18 MB and a few kilobytes, rounded up to 19.
// Joliet by itself records no symbolic links, so that case uses a tree without them and expects
// 10.
INSTANTIATE_TEST_SUITE_P(
    Names, VerifierMatchTest,
    ::testing::Values(ImageCase{"RockRidgeJoliet", {"-r", "-J"}, true, "19 MB total"},
                      ImageCase{
                          "FollowLinks", {"-r", "-J", "-f", "-joliet-long"}, true, "19 MB total"},
                      ImageCase{"JolietOnly", {"-J", "-joliet-long"}, false, "10 MB total"},
                      ImageCase{"RockRidgeOnly", {"-r"}, true, "19 MB total"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Mutation {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*apply)(const fs::path& tree);
    const char* expected;  // the one error line begins with this
};

class VerifierDifferTest : public VerifierTest, public ::testing::WithParamInterface<Mutation> {};

TEST_P(VerifierDifferTest, OneDifferenceOneErrorLine) {
    fs::path tree = makeTree("tree", false);
    fs::path image = makeImage(tree, {"-r", "-J", "-p", "PREPARER"}, "disc.iso");
    // The change comes after the image is made, so the image keeps the old state and the source is
    // the side that differs.
    GetParam().apply(tree);
    Output r = verifier({tree.string(), image.string()});
    EXPECT_EQ(r.status, 1) << r.text();
    ASSERT_EQ(r.errors().size(), 1u) << r.text();
    EXPECT_TRUE(r.errors()[0].starts_with(GetParam().expected)) << r.errors()[0];
    EXPECT_EQ(r.lines.back(), "verify failed: 1 error");
    expectWellFormed(r);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, VerifierDifferTest,
    ::testing::Values(
        Mutation{"ContentSameSize",
                 [](const fs::path& t) {
                     // The offset lies inside the 9,437,184 bytes, so the size stays equal and the
                     // content comparison has to find the single byte. The byte there must not
                     // already be an X.
                     patchFile(t / "docs/nested/deeper/Leaf.Data.bin", 7000000, "X");
                 },
                 "error: content differs: docs/nested/deeper/Leaf.Data.bin (from byte 7000000)"},
        Mutation{
            "Size",
            [](const fs::path& t) {
                // "longer text\n" has 12 bytes against 11 for "mixed case\n", so the sizes alone
                // tell the files apart.
                writeFile(t / "Mixed Case Long Name.Document.txt", "longer text\n");
            },
            "error: size differs: Mixed Case Long Name.Document.txt (source 12 bytes, medium 11 "
            "bytes)"},
        Mutation{"AddedToSource",
                 [](const fs::path& t) { writeFile(t / "docs" / "Added Later.txt", "new\n"); },
                 "error: missing on the medium: docs/Added Later.txt"},
        Mutation{"DirectoryAddedToSource",
                 [](const fs::path& t) {
                     // A directory missing as a whole is reported by one line for itself, not by
                     // further lines for a.txt and sub/b.txt.
                     writeFile(t / "New Dir" / "a.txt", "a");
                     writeFile(t / "New Dir" / "sub" / "b.txt", "b");
                 },
                 "error: missing on the medium: New Dir"},
        Mutation{"RemovedFromSource",
                 [](const fs::path& t) {
                     fs::remove(t / "docs" / "chapter-one-with-a-rather-long-name.text");
                 },
                 "error: not in the source: docs/chapter-one-with-a-rather-long-name.text"},
        Mutation{"DirectoryRemovedFromSource",
                 [](const fs::path& t) { fs::remove_all(t / "docs"); },
                 "error: not in the source: docs"},
        Mutation{
            "FileBecameDirectory",
            [](const fs::path& t) {
                fs::remove(t / "empty.txt");
                fs::create_directory(t / "empty.txt");
            },
            "error: type differs: empty.txt is a directory in the source but not on the medium"},
        Mutation{"HardLinkPartnerRemoved", [](const fs::path& t) { fs::remove(t / "README.txt"); },
                 "error: not in the source: README.txt"},
        Mutation{"HardLinkedFileChanged",
                 [](const fs::path& t) {
                     // The name is removed first to break the hard link. Writing through it would
                     // change README.txt too, and the expected single error would become two.
                     fs::remove(t / "docs" / "README-hardlink.txt");
                     writeFile(t / "docs" / "README-hardlink.txt", "HELLO WORLD\n");
                 },
                 // Which of the two names the medium stores as the link is libarchive's choice.
                 "error: content differs: docs/README-hardlink.txt ("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifierTest, ChangedMissingAndExtraFilesGiveOneLineEach) {
    fs::path tree = makeTree("tree", false);
    fs::path image = makeImage(tree, {"-r", "-J", "-p", "PREPARER"}, "disc.iso");
    // Again 11 bytes, so the difference shows up in the content, from byte 0, and not in the size.
    writeFile(tree / "Mixed Case Long Name.Document.txt", "MIXED CASE\n");
    fs::remove(tree / "Ünïcödé Fïlé.txt");
    writeFile(tree / "docs" / "nested" / "extra.txt", "extra\n");
    Output r = verifier({tree.string(), image.string()});
    EXPECT_EQ(r.status, 1) << r.text();
    std::vector<std::string> expected{
        "error: content differs: Mixed Case Long Name.Document.txt (from byte 0)",
        "error: missing on the medium: docs/nested/extra.txt",
        "error: not in the source: Ünïcödé Fïlé.txt",
    };
    // Comparing the whole vectors fixes the order of the lines as well as their text.
    EXPECT_EQ(r.errors(), expected) << r.text();
    EXPECT_EQ(r.lines.back(), "verify failed: 3 errors");
}

TEST_F(VerifierTest, ControlCharactersInNamesCannotForgeLines) {
    fs::path tree = makeTree("tree", false);
    fs::path image = makeImage(tree, {"-r", "-J"}, "disc.iso");
    // Printed raw, this name would put a line of its own into the output, identical to the message
    // for an absent medium. The verifier must replace the newline, here with a question mark.
    writeFile(tree / "bad\nNo medium found", "x");
    Output r = verifier({tree.string(), image.string()});
    EXPECT_EQ(r.status, 1) << r.text();
    ASSERT_EQ(r.errors().size(), 1u) << r.text();
    EXPECT_EQ(r.errors()[0], "error: missing on the medium: bad?No medium found");
    for (const std::string& l : r.lines) EXPECT_NE(l, "No medium found");
}

TEST_F(VerifierTest, BootCatalogIsNoExtraFile) {
    const fs::path loader = "/usr/lib/ISOLINUX/isolinux.bin";
    if (!fs::exists(loader)) GTEST_SKIP() << "isolinux is not installed";
    fs::path tree = makeTree("tree", false);
    fs::create_directories(tree / "isolinux");
    // genisoimage's -boot-info-table patches the boot file in the source tree itself, so the test
    // works on a copy. The patched copy is then also what the image holds.
    fs::copy_file(loader, tree / "isolinux" / "isolinux.bin");
    writeFile(tree / "isolinux" / "isolinux.cfg", "default linux\n");
    // The catalog boot.cat is generated by genisoimage and exists on the image but not in the
    // tree, yet must not be reported as extra.
    fs::path image =
        makeImage(tree,
                  {"-r", "-J", "-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat",
                   "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"},
                  "boot.iso");
    Output r = verifier({tree.string(), image.string()});
    EXPECT_EQ(r.status, 0) << r.text();
    EXPECT_TRUE(r.errors().empty()) << r.text();
}

TEST_F(VerifierTest, ImageAgainstImage) {
    fs::path tree = makeTree("tree", false);
    fs::path image = makeImage(tree, {"-r", "-J"}, "disc.iso");
    const uint64_t size = fs::file_size(image);
    fs::path medium = dir_ / "medium.img";

    fs::copy_file(image, medium);
    // Data after the end of the source is no difference: the comparison covers the source's
    // length.
    fs::resize_file(medium, size + 300 * kSector);  // run-out padding after the image
    Output same = verifier({image.string(), medium.string()});
    EXPECT_EQ(same.status, 0) << same.text();
    EXPECT_TRUE(same.errors().empty()) << same.text();
    expectWellFormed(same);

    patchFile(medium, 20 * kSector + 5, "\x01");
    // The last byte of sector 40 and the first of sector 41 are changed, which shows that
    // neighbouring bad sectors are joined into one line with a range.
    patchFile(medium, 40 * kSector + 2047, "\x01");
    patchFile(medium, 41 * kSector, "\x01");
    patchFile(medium, 4000 * kSector + 100, "\x01");  // the second block of 1 MB
    Output differ = verifier({image.string(), medium.string()});
    EXPECT_EQ(differ.status, 1) << differ.text();
    std::vector<std::string> expected{
        "error: data differs in sector 20",
        "error: data differs in sectors 40 to 41",
        "error: data differs in sector 4000",
    };
    EXPECT_EQ(differ.errors(), expected) << differ.text();
    EXPECT_EQ(differ.lines.back(), "verify failed: 3 errors");
    expectWellFormed(differ);

    // Copying again undoes the patches and the padding, so the shortened medium differs by its
    // missing end alone.
    fs::copy_file(image, medium, fs::copy_options::overwrite_existing);
    fs::resize_file(medium, size - 10 * kSector);
    Output shorter = verifier({image.string(), medium.string()});
    EXPECT_EQ(shorter.status, 1) << shorter.text();
    ASSERT_EQ(shorter.errors().size(), 1u) << shorter.text();
    EXPECT_EQ(shorter.errors()[0], "error: the medium ends at sector " +
                                       std::to_string(size / kSector - 10) + ", the source has " +
                                       std::to_string(size / kSector) + " sectors");
}

TEST_F(VerifierTest, ManyDifferencesStopTheRun) {
    fs::path image = dir_ / "source.img";
    fs::path medium = dir_ / "medium.img";
    writeFile(image, pattern(2 << 20, 5));
    std::string copy = readFile(image);
    // Flipping a bit is sure to change the byte. Taking even sectors keeps the 300 differences
    // apart, so they cannot be merged into ranges.
    for (uint64_t sector = 0; sector < 600; sector += 2) copy[sector * kSector] ^= 1;
    writeFile(medium, copy);
    Output r = verifier({image.string(), medium.string()});
    EXPECT_EQ(r.status, 1) << r.text();
    std::vector<std::string> errors = r.errors();
    ASSERT_EQ(errors.size(), 101u) << r.text();
    // Index 99 is the hundredth difference, and with even sectors from 0 that is sector 198. The
    // notice that follows is an error line itself, hence 101 in the summary.
    EXPECT_EQ(errors[99], "error: data differs in sector 198");
    EXPECT_EQ(errors[100], "error: more than 100 errors, verify stopped");
    EXPECT_EQ(r.lines.back(), "verify failed: 101 errors");
}

TEST_F(VerifierTest, ReadISOHeaderPrintsPreparer) {
    fs::path tree = makeTree("tree", false);
    fs::path image =
        makeImage(tree, {"-r", "-J", "-p", "Key: alice, VIZurarod Pro 2.8"}, "disc.iso");
    // On a disc with one session, start sector 0 and -1, the last session, must lead to the same
    // header.
    for (const char* start : {"0", "-1"}) {
        Output r = verifier({"readISOHeader", image.string(), start});
        EXPECT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(r.lines, std::vector<std::string>{"preparer ID = Key: alice, VIZurarod Pro 2.8"});
    }
    Output beyond = verifier({"readISOHeader", image.string(), "100000"});
    EXPECT_EQ(beyond.status, 4) << beyond.text();
    for (const std::string& l : beyond.lines) EXPECT_FALSE(l.starts_with("preparer ID = ")) << l;
}

// Two sessions as a multisession CD holds them: the second image is made with -C and -M
// against the first and lies at the next writable address, behind a gap.
TEST_F(VerifierTest, SecondSession) {
    fs::path first = dir_ / "first";
    writeFile(first / "old.txt", "from the first session\n");
    writeFile(first / "Kept Directory" / "kept.txt", pattern(3000, 3));
    writeFile(first / "replaced.txt", "old\n");
    fs::path image1 = makeImage(first, {"-r", "-J", "-p", "FIRST"}, "first.iso");
    // The start is counted in sectors: a first image of 400 sectors would put the second session
    // at 11800.
    const uint64_t next = fs::file_size(image1) / kSector + 11400;

    fs::path second = dir_ / "second";
    writeFile(second / "new.txt", "from the second session\n");
    writeFile(second / "replaced.txt", "replaced by a longer text\n");
    fs::path image2 = makeImage(
        second,
        {"-r", "-J", "-p", "SECOND", "-C", "0," + std::to_string(next), "-M", image1.string()},
        "second.iso");
    fs::path medium = dir_ / "medium.img";
    fs::copy_file(image1, medium);
    {
        std::string part = readFile(image2);
        // The write begins beyond the end of the first image, so the space between the sessions
        // becomes a gap of zeros.
        patchFile(medium, next * kSector, part);
    }

    struct {
        std::string start;
        std::string preparer;
    } sessions[] = {{"0", "FIRST"}, {std::to_string(next), "SECOND"}, {"-1", "SECOND"}};
    for (const auto& s : sessions) {
        Output r = verifier({"readISOHeader", medium.string(), s.start});
        EXPECT_EQ(r.status, 0) << r.text();
        EXPECT_EQ(r.lines, std::vector<std::string>{"preparer ID = " + s.preparer}) << s.start;
    }

    // The last session's tree also shows the first session's files; they are no extras.
    Output ok = verifier({second.string(), medium.string()});
    EXPECT_EQ(ok.status, 0) << ok.text();
    EXPECT_TRUE(ok.errors().empty()) << ok.text();

    // new.txt was recorded by the second session, so its removal is reported, while old.txt and
    // the kept directory from the first session still are not.
    fs::remove(second / "new.txt");
    Output removed = verifier({second.string(), medium.string()});
    EXPECT_EQ(removed.status, 1) << removed.text();
    EXPECT_EQ(removed.errors(), std::vector<std::string>{"error: not in the source: new.txt"});
}

TEST_F(VerifierTest, NoMediumFound) {
    fs::path tree = makeTree("tree", false);
    fs::path empty = dir_ / "empty.img";
    // The file exists but holds no data, which has to give the same answer as a device that is not
    // there.
    writeFile(empty, "");
    const std::string missing = (dir_ / "no-such-device").string();
    // In the second call the source is absent too, and the answer is still about the medium.
    std::vector<std::vector<std::string>> calls{
        {tree.string(), missing},
        {"maxSpeed=4", (dir_ / "x.iso").string(), missing},
        {"readISOHeader", missing, "0"},
        {tree.string(), empty.string()},
        {"readISOHeader", empty.string(), "-1"},
    };
    for (const auto& args : calls) {
        Output r = verifier(args);
        EXPECT_EQ(r.status, 3) << r.text();
        EXPECT_EQ(r.lines, std::vector<std::string>{"No medium found"}) << args.back();
    }
}

TEST_F(VerifierTest, UnusableInputFails) {
    fs::path tree = makeTree("tree", false);
    fs::path notIso = dir_ / "random.img";
    writeFile(notIso, pattern(1 << 20, 4));
    fs::path image = makeImage(tree, {"-r"}, "disc.iso");
    // Status 2 stands for a malformed command line, status 4 for well-formed arguments whose
    // source or image cannot be used. Neither may print "error:" lines, which are kept for
    // differences.
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"only-one"}, 2},
        {{"a", "b", "c"}, 2},
        {{"maxSpeed=fast", tree.string(), image.string()}, 2},
        {{"readISOHeader", image.string()}, 2},
        {{"readISOHeader", image.string(), "12x"}, 2},
        {{"readISOHeader", image.string(), "-2"}, 2},
        {{(dir_ / "no-source").string(), image.string()}, 4},
        {{tree.string(), notIso.string()}, 4},
        {{tree.string(), tree.string()}, 4},
        {{"readISOHeader", notIso.string(), "0"}, 4},
    };
    for (const auto& c : cases) {
        Output r = verifier(c.args);
        EXPECT_EQ(r.status, c.status) << r.text();
        EXPECT_TRUE(r.errors().empty()) << r.text();
    }
}

TEST_F(VerifierTest, CancelFileStopsLongVerify) {
    // Sparse files: far more data than the run could compare before the cancel arrives.
    const uint64_t size = 64ULL << 30;
    fs::path source = dir_ / "big.iso";
    fs::path medium = dir_ / "big.img";
    for (const fs::path& p : {source, medium}) {
        writeFile(p, "");
        fs::resize_file(p, size);
    }
    // Child is used directly because runChild returns only after the output has ended, too late to
    // react to a progress line.
    Child child({kVerifier, source.string(), medium.string()});
    // The verifier looks for a file named after its own process id, so the path can be formed only
    // once the child is started.
    const std::string cancelFile = "/tmp/XELcancel-" + std::to_string(child.pid());
    std::vector<std::string> lines;
    std::string line;
    bool created = false;
    while (child.readLine(&line)) {
        lines.push_back(line);
        // Waiting for the first progress line ensures that the comparison is under way; the flag
        // keeps later lines from creating the file again.
        if (!created && isProgressForServer(line)) {
            writeFile(cancelFile, "");
            created = true;
        }
    }
    int status = child.wait();
    // Checked before the removal below, which would hide a file the verifier failed to delete.
    // That removal in turn comes before the ASSERTs, so a failing test leaves nothing in /tmp.
    bool leftBehind = fs::exists(cancelFile);
    fs::remove(cancelFile);
    ASSERT_TRUE(created);
    EXPECT_EQ(status, 5);
    EXPECT_FALSE(leftBehind);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "65536 MB total");
    EXPECT_EQ(lines.back(), "verify cancelled");
    for (const std::string& l : lines) EXPECT_NE(l, "65536 MB, 100% done");
}

}  // namespace
