// Test support for the simulation kit: a temporary simulation directory, running the
// kit's programs with a time limit, and the service's matching rules for the output of
// each drive tool, so that the tests check the facts the service would draw.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "simulation/SimDrive.h"
#include "tests/support/TempTree.h"

// Starts the programs of the kit in a controlled environment and turns what they print into facts
// that tests can compare. SimFixture::run() forks a program, collects its merged output under a
// time limit and returns a Result; Result::lines() cuts that output up, and the parse() functions
// reduce the lines to plain structs. Independently of the output, medium(), driveConfig() and
// hasMedium() read the drive state from the simulation directory, so a test can hold a tool's
// words against its deeds. The directory belongs to one fixture object, and the programs find it
// through SIMDIR.
extern char** environ;

namespace simtest {

struct Result {
    // Stays -1 when the program could not be started at all.
    int status = -1;
    std::string output;  // standard output and standard error, merged

    // Lines as the service's line reader cuts them: at LF, CR or CR LF.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::string current;
        // A progress display that returns with CR yields one line per update. "a\r\nb" gives a and
        // b, while "a\n\nb" keeps the empty line between them.
        for (size_t i = 0; i < output.size(); ++i) {
            char c = output[i];
            if (c == '\n' || c == '\r') {
                result.push_back(current);
                current.clear();
                if (c == '\r' && i + 1 < output.size() && output[i + 1] == '\n') ++i;
            } else {
                current += c;
            }
        }
        // Keeps a last line without a line end; output that does end with one gets no extra empty
        // line.
        if (!current.empty()) result.push_back(current);
        return result;
    }
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
    int count(const std::string& text) const {
        int n = 0;
        // The search goes on one character after each hit, so overlapping occurrences count as
        // well.
        for (size_t p = output.find(text); p != std::string::npos; p = output.find(text, p + 1))
            ++n;
        return n;
    }
};

inline bool contains(const std::string& line, const char* text) {
    return line.find(text) != std::string::npos;
}

inline bool startsWith(const std::string& line, const char* text) {
    // Searching backwards from position 0 can match just at the start, so the rest of the line is
    // not scanned.
    return line.rfind(text, 0) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces existing content. The data is flushed when the stream is destroyed, so the file is
// complete on return.
inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A temporary tree with the simulation directory SIMDIR = ROOT/sim.
class SimFixture : public ::testing::Test {
  protected:
    std::string bin(const std::string& program) const {
        // VZ_BIN_DIR is a macro that the build has to define as a string.
        return std::string(VZ_BIN_DIR) + "/" + program;
    }

    // Runs a program of the kit; stdinPath empty means /dev/null. Fails the test when it
    // runs longer than a minute.
    Result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdinPath = "", const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            // Settings in the caller's shell could redirect the tools or change their pace, so
            // they are left out and the ones needed are added below.
            if (startsWith(entry, "SIMDIR=") || startsWith(entry, "SIM_") ||
                startsWith(entry, "MKISOFS=") || startsWith(entry, "GENISOIMAGE="))
                continue;
            env.push_back(entry);
        }
        env.push_back("SIMDIR=" + simdir_);
        env.push_back("SIM_SPEED=0");
        for (const std::string& e : extraEnv) env.push_back(e);
        // A name with a slash is used as a path, which is how the system's own tools such as
        // genisoimage are started.
        std::string path = program.find('/') == std::string::npos ? bin(program) : program;
        std::vector<std::string> argvText = {path};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        // The arrays hold pointers into argvText and env, so neither may change from here until
        // execve. Everything is prepared before the fork, which leaves no memory to allocate in
        // the child.
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int fds[2];
        Result result;
        if (pipe(fds) != 0) return result;
        // Another thread may be running, as in the FIFO tests, so the child is limited to plain
        // system calls until it is replaced by the program.
        pid_t pid = fork();
        if (pid == 0) {
            // Opened in the child because a named pipe blocks here until a writer comes; the
            // parent can meanwhile watch the deadline.
            int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
            dup2(in, 0);
            dup2(fds[1], 1);
            // Both streams share one pipe, so their output arrives in the order in which it was
            // written.
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails; 127 is the shell's status for a command not found.
            // _exit skips the exit handlers and buffers copied from the test process.
            _exit(127);
        }
        // As long as the parent held a writing end, read() would never report the end of the
        // output.
        close(fds[1]);
        // One limit for the whole run; it does not start anew with each piece of output.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << program << " did not end within a minute";
                break;
            }
            pollfd p{fds[0], POLLIN, 0};
            // On a timeout or an interrupted call the loop goes round, and the check of the
            // deadline above decides.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            ssize_t n = read(fds[0], buffer, sizeof buffer);
            // 0 means that all writing ends are closed, normally because the program has ended.
            if (n <= 0) break;
            result.output.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        // Also collects a program that was killed above, so no zombie stays behind.
        waitpid(pid, &status, 0);
        // Death by a signal is given as the shell does it: SIGKILL, number 9, becomes 137.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // In the sanitizer build the kit's programs are instrumented too.
        for (const char* report : {"Sanitizer", "runtime error:"})
            EXPECT_FALSE(result.has(report)) << program << ":\n" << result.output;
        return result;
    }

    Result simdrive(const std::vector<std::string>& args) { return run("simdrive", args); }

    // A drive made with simdrive; fails the test when simdrive fails.
    void makeDrive(const std::vector<std::string>& args) {
        Result r = simdrive(args);
        // ASSERT leaves makeDrive only. In a test body the caller goes on after the recorded
        // failure.
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Builds a new Drive on each call to see what other processes have stored, and returns a copy
    // that does not follow later changes.
    sim::Medium medium(const std::string& drive) {
        sim::Drive d(sim::SimDir(simdir_), drive);
        return d.medium();
    }
    sim::DriveConfig driveConfig(const std::string& drive) {
        sim::Drive d(sim::SimDir(simdir_), drive);
        return d.config();
    }
    bool hasMedium(const std::string& drive) {
        sim::Drive d(sim::SimDir(simdir_), drive);
        return d.hasMedium();
    }
    std::string image(const std::string& drive) const {
        return simdir_ + "/" + drive + "/medium/data.img";
    }

    // A directory with the given files (name -> content) below ROOT.
    std::string makeTree(const std::string& name, const std::map<std::string, std::string>& files) {
        std::string dir = root_ + "/" + name;
        mkdir(dir.c_str(), 0755);
        // Only the top directory is created, so the file names must not contain subdirectories.
        // Using a name twice in one test adds to the same tree.
        for (const auto& [file, content] : files) writeText(dir + "/" + file, content);
        return dir;
    }

    // An ISO 9660 image of a directory, made with genisoimage.
    std::string makeIso(const std::string& name, const std::map<std::string, std::string>& files,
                        const std::string& preparer = "sim test") {
        std::string dir = makeTree(name, files);
        // The image lies beside its tree and not in it, so it cannot become part of itself.
        std::string iso = root_ + "/" + name + ".iso";
        Result r = run("/usr/bin/genisoimage", {"-quiet", "-R", "-input-charset", "UTF-8",
                                                "-preparer", preparer, "-o", iso, dir});
        EXPECT_EQ(r.status, 0) << r.output;
        return iso;
    }

    // isoinfo's listing (Rock Ridge names) of the session starting at `session`.
    std::string isoFiles(const std::string& imagePath, int64_t session = 0) {
        std::vector<std::string> args = {"-R", "-f", "-i", imagePath};
        // -T gives the sector where the session's file system begins; without it isoinfo reads the
        // one at the start of the image.
        if (session > 0) {
            args.push_back("-T");
            args.push_back(std::to_string(session));
        }
        return run("/usr/bin/isoinfo", args).output;
    }
    std::string isoExtract(const std::string& imagePath, const std::string& file,
                           int64_t session = 0) {
        std::vector<std::string> args = {"-R", "-i", imagePath, "-x", file};
        if (session > 0) {
            args.push_back("-T");
            args.push_back(std::to_string(session));
        }
        // Messages of isoinfo would be mixed into the content, as both streams are merged.
        return run("/usr/bin/isoinfo", args).output;
    }

    // Must stay ahead of root_ and simdir_: members are initialized in the order of declaration,
    // and both are taken from the tree.
    TempTree tree_{"simtest"};
    std::string root_ = tree_.path();
    std::string simdir_ = tree_.sub("sim");
};

// ---- the service's matching rules, per tool

// cdrecord's line parser: the facts the service keeps from a run.
struct CdrecordFacts {
    // The latest state of one SCSI command, kept under its operation code. key, code and qual are
    // the sense data, all 0 after a run without an error.
    struct Command {
        int key = -1, code = 0, qual = 0;
        std::string text;
        // Counts over all runs of the command; a new CDB line resets the sense data but not this.
        int completed = 0;
    };
    std::map<int, Command> commands;
    // The command that the following sense and "cmd finished" lines belong to, -1 before the
    // first.
    int current = -1;
    int firstFailing = -1;
    // The key is printed on a line before the sense code, so it waits here until that line
    // arrives.
    int senseKey = 0;
    bool mediumAbsent = false;
    // -1 unknown, 0 closed, 1 open.
    int tray = -1;
    bool tocUnreadable = false;
    bool firstWritableError = false;
    bool fixating = false;
    bool fixatingTime = false;
    bool mayNotFit = false;
    bool lastChance = false;
    bool noSuchDevice = false;
    std::optional<bool> erasable;
    int manufacturer = -2;
    int secsize = 0;
    int64_t blocksTotal = -1, blocksCurrent = -1, blocksRemaining = -1;
    int speed = 0;
    std::optional<bool> singleSession;
    int tracksMB = 0;
    int finishedMB = 0;
    int currentMB = 0;
    int progressLines = 0;
    std::vector<std::string> tocTracks;  // "track:" lines
    int64_t sessionStart = -1;
    bool burnFree = false;
    std::optional<std::pair<long, long>> msinfo;
    std::string inquiry;  // identification from -inq

    bool turCompleted() const {
        // Operation code 0 is TEST UNIT READY. One run that finished without sense data is enough.
        auto it = commands.find(0);
        return it != commands.end() && it->second.completed > 0;
    }
    std::string firstFailingText() const {
        // With no failing command, the warning about the size is the next best reason; an empty
        // text means that nothing was found.
        if (firstFailing < 0) return mayNotFit ? "may not fit" : "";
        return commands.at(firstFailing).text;
    }

    static CdrecordFacts parse(const std::vector<std::string>& lines) {
        CdrecordFacts f;
        // The first checks are independent of each other. From "Blocks total" on, a chain lets a
        // line count for one fact at most, so the order of its branches matters. A blank in a
        // sscanf format matches any run of blanks, including none.
        for (const std::string& l : lines) {
            const char* s = l.c_str();
            int a = 0, b = 0, c = 0, d = 0;
            unsigned x = 0, y = 0;
            long la = 0, lb = 0;
            if (startsWith(l, "track:")) {
                f.tocTracks.push_back(l);
                // Each numbered track overwrites the address, so the last one stays. A line
                // without a track number is listed but changes no address.
                if (std::sscanf(s, "track: %d lba: %ld", &a, &la) == 2) f.sessionStart = la;
            }
            if (startsWith(l, "Driver flags")) {
                size_t p = l.find("BURNFREE");
                f.burnFree = p != std::string::npos && p > 0;
            }
            // Only the first pair is kept: "0,12400" gives the start of the last session and the
            // next address.
            if (!f.msinfo && std::sscanf(s, "%ld,%ld", &la, &lb) == 2) f.msinfo = {la, lb};
            for (const char* key : {"Vendor_info", "Identifi", "Revision"}) {
                size_t q = l.find('\'');
                if (startsWith(l, key) && q != std::string::npos) {
                    // Takes the text between the quotes and trims its end: "Vendor_info    :
                    // 'VIZSIM  '" gives VIZSIM. Without a closing quote the rest of the line is
                    // used.
                    size_t e = l.find('\'', q + 1);
                    std::string part =
                        l.substr(q + 1, e == std::string::npos ? std::string::npos : e - q - 1);
                    while (!part.empty() && part.back() <= ' ') part.pop_back();
                    f.inquiry += (f.inquiry.empty() ? "" : " ") + part;
                }
            }
            if (std::sscanf(s, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b,
                            &c) == 3) {
                // The numbers are read as signed, since a medium that is too small has a negative
                // remainder.
                f.blocksTotal = a;
                f.blocksCurrent = b;
                f.blocksRemaining = c;
            } else if (contains(l, "Cannot read first writable address")) {
                f.firstWritableError = true;
            } else if (contains(l, "Cannot read session offset")) {
            } else if (contains(l, "Cannot read TOC header") ||
                       contains(l, "Cannot read TOC/PMA")) {
                f.tocUnreadable = true;
            } else if (std::sscanf(s, "CDB: %x", &x) == 1) {
                // Only the first byte counts, the operation code: "CDB:  2A 00 ..." gives 42. The
                // command's old sense data is cleared below, so a retry is judged by itself.
                f.current = x <= 255 ? static_cast<int>(x) : -1;
                if (f.current >= 0) {
                    Command& cmd = f.commands[f.current];
                    cmd.key = 0;
                    cmd.code = 0;
                    cmd.qual = 0;
                    cmd.text.clear();
                }
            } else if (startsWith(l, "cmd finished")) {
                if (f.current >= 0) {
                    Command& cmd = f.commands[f.current];
                    // A command that has reported sense data since its CDB line finished too, but
                    // not successfully.
                    if (cmd.key == 0 && cmd.code == 0 && cmd.qual == 0) ++cmd.completed;
                }
            } else if (std::sscanf(s, "Current Secsize: %d", &a) == 1) {
                f.secsize = a;
            } else if (startsWith(l, "Fixating...")) {
                f.fixating = true;
            } else if (contains(l, "Is erasable")) {
                f.erasable = true;
            } else if (contains(l, "Is not erasable")) {
                f.erasable = false;
            } else if (contains(l, "Last chance to quit")) {
                f.lastChance = true;
            } else if (std::sscanf(s, "Manuf. index: %d", &a) == 1) {
                f.manufacturer = a;
            } else if (contains(l, "may not fit on current disk")) {
                f.mayNotFit = true;
            } else if (contains(l, "No such device")) {
                f.noSuchDevice = true;
            } else if (std::sscanf(s, "Sense Code: %x Qual %x", &x, &y) == 2) {
                if (f.current >= 0) {
                    // Later failures do not replace the first, which is closest to the cause.
                    if (f.firstFailing < 0) f.firstFailing = f.current;
                    Command& cmd = f.commands[f.current];
                    cmd.key = f.senseKey;
                    cmd.code = static_cast<int>(x);
                    cmd.qual = static_cast<int>(y);
                    // The explanation in parentheses, cut to 44 characters; "logical unit is in
                    // process of becoming ready" just fits.
                    size_t open = l.find('('), close = l.find(')');
                    if (open != std::string::npos && close != std::string::npos && close > open)
                        cmd.text = l.substr(open + 1, std::min<size_t>(close - open - 1, 44));
                    // 3A is the SCSI code for an absent medium. Its qualifier tells the tray: 1
                    // closed, 2 open. Other commands with this code are not consulted.
                    if (f.current == 0 && x == 0x3A) {
                        f.mediumAbsent = true;
                        if (y == 1) f.tray = 0;
                        if (y == 2) f.tray = 1;
                    }
                }
            } else if (std::sscanf(s, "Sense Key: %x", &x) == 1) {
                f.senseKey = static_cast<int>(x);
            } else if (std::sscanf(s, "Starting to write CD/DVD at speed %d", &a) == 1) {
                // A speed of 0 is taken as 1. singleSession stays unset unless the line names the
                // mode.
                f.speed = a == 0 ? 1 : a;
                if (contains(l, "multi session")) f.singleSession = false;
                if (contains(l, "single session")) f.singleSession = true;
            } else if (std::sscanf(s, "Track %d: audio %d", &a, &b) == 2 ||
                       std::sscanf(s, "Track %d: data %d", &a, &b) == 2) {
                // Adds up the announced sizes of all tracks, to be set against finishedMB and
                // currentMB.
                f.tracksMB += b;
            } else if (std::sscanf(s, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d) >=
                       3) {
                ++f.progressLines;
                // With "1 of 3" currentMB is 1; with "3 of 3" the track moves to finishedMB and
                // currentMB returns to 0. The sum of both is the progress over all tracks,
                // provided that a track's final line comes once.
                if (b == c) {
                    f.finishedMB += b;
                    f.currentMB = 0;
                } else {
                    f.currentMB = b;
                }
            }
            if (startsWith(l, "Fixating time:")) f.fixatingTime = true;
        }
        return f;
    }
};

// The DVD media information reader.
struct MediaInfoFacts {
    std::string type = "unchanged";
    bool blank = false;
    long freeBlocks = 0;
    long trackSize = 0;

    static MediaInfoFacts parse(const std::vector<std::string>& lines) {
        MediaInfoFacts f;
        int trackStates = 0;
        for (const std::string& l : lines) {
            if (contains(l, "non-DVD media mounted")) {
                f.type = "CD-R";
            } else if (contains(l, "Mounted Media:")) {
                // DVD-RAM and DVD-RW have to be tested before DVD-R, which is contained in both.
                // The plus types are told apart by the code in front of the name.
                if (contains(l, "1Ah, DVD+RW"))
                    f.type = "DVD+RW";
                else if (contains(l, "1Bh, DVD+R"))
                    f.type = "DVD+R";
                else if (contains(l, "2Bh, DVD+R D"))
                    f.type = "DVD+R_DL";
                else if (contains(l, "DVD-RAM"))
                    f.type = "DVD-RAM";
                else if (contains(l, "DVD-RW"))
                    f.type = "DVD-RW";
                else if (contains(l, "DVD-R"))
                    f.type = "DVD-R";
            } else if (contains(l, "Disc status:")) {
                f.blank = contains(l, "blank");
            } else if (contains(l, "Track State:")) {
                // The first track's state overrides the disc status when it comes later; the
                // states of further tracks are only counted.
                if (++trackStates == 1) f.blank = l.find("blank", 1) != std::string::npos;
            } else if (contains(l, "Track Size:")) {
                if (f.trackSize <= 0)
                    f.trackSize = std::atol(l.c_str() + l.find("Track Size:") + 11);
            } else if (contains(l, "Free Blocks:")) {
                // The first value other than 0 wins, so a full track with 0 free blocks is passed
                // over in favour of the next one. atol stops at the first character that is no
                // digit.
                if (f.freeBlocks == 0)
                    f.freeBlocks = std::atol(l.c_str() + l.find("Free Blocks:") + 12);
            }
        }
        return f;
    }
};

// The growisofs reader.
struct GrowisofsFacts {
    std::optional<std::string> failure;  // a write that fails at once
    // The last error line wins when there are several.
    std::string lastError;
    bool fixating = false;
    bool reloadsTray = false;
    // Start of the last session and start of the new one, as handed to mkisofs.
    std::optional<std::pair<long, long>> sessionAddresses;  // " -C %d,%d"
    int progressLines = 0;
    long long lastDone = 0, lastTotal = 0;
    int percentLines = 0;
    long extentsWritten = -1;

    static GrowisofsFacts parse(const std::vector<std::string>& lines) {
        GrowisofsFacts f;
        for (const std::string& l : lines) {
            long long done = 0, total = 0;
            long a = 0, b = 0;
            // Must come first: this line would also match the general ":-( " branch below and end
            // up in lastError.
            if (contains(l, ":-( unable to open64(")) {
                f.failure = "unable to open";
            } else if (l.find(":-(") != std::string::npos &&
                       l.find("aborting...", 1) != std::string::npos) {
                f.failure = l;
            } else if (contains(l, ":-( ") || contains(l, ":-[ ")) {
                // The 4 skips the face and its blank: ":-( dvd: media is not appendable" leaves
                // "dvd: media is not appendable".
                f.lastError = l.substr(l.find(":-") + 4);
            } else if (contains(l, "FATAL: ")) {
                f.lastError = l.substr(l.find("FATAL: ") + 7);
                if (contains(l, "you most likely want to use -Z option")) f.failure = l;
            }
            // From here on the checks are separate, because one line may carry several facts.
            if (contains(l, "reloading tray")) f.reloadsTray = true;
            if (contains(l, "writing lead-out") || contains(l, "closing session"))
                f.fixating = true;
            size_t c = l.find(" -C ");
            if (c != std::string::npos && std::sscanf(l.c_str() + c, " -C %ld,%ld", &a, &b) == 2)
                f.sessionAddresses = {a, b};
            // Matches bytes done and total at the start of a line, as in "1048576/2097152". A
            // total of 0 is no progress.
            if (std::sscanf(l.c_str(), "%lld/%lld", &done, &total) == 2 && total > 0) {
                ++f.progressLines;
                f.lastDone = done;
                f.lastTotal = total;
            }
            char* end = nullptr;
            long number = std::strtol(l.c_str(), &end, 10);
            // end has moved only if the line starts with a number: "178 extents written" gives
            // 178, and "12.34% done" stops at the point and counts as a percent line.
            if (end != l.c_str()) {
                if (startsWith(end, " extents written")) f.extentsWritten = number;
                if (*end == '.') ++f.percentLines;
            }
        }
        return f;
    }
};

}  // namespace simtest
