// On-the-fly burn of a tree of mixed file sizes through the service against genisoimage
// writing the same image into /dev/null.
//
// on_the_fly_burn_bench [megabytes]   (default 2048; VZ_BENCH_PAIRS pairs per size, default 5)
//
// Makes a tree of that many MiB once (many small files, some of a few MiB, a few large
// ones, in folders), checks the free space of /tmp first and shrinks the tree when the
// tree, its spool copy and the burnt disc would not fit. For two sizes (256 MiB, taken
// from the start of the tree, and the whole tree) it starts the real service in a
// temporary tree (simulation mode, SIM_SPEED 0, imageOnTheFly on), uploads the tree into
// a session (not timed) and times "burnSession" onto the virtual CD writer: the image is
// measured with -print-size and then streamed from mkisofs straight into the writer.
// The blank's capacity is raised so that a tree beyond a CD's size fits. Then it runs
// genisoimage with the argument list the service logged, in the same data directory,
// with its standard output on /dev/null. The burn and genisoimage piped into
// cdrecord-dummy with the same arguments run in interleaved pairs (ABBA); each pair, the
// medians, the median of the pairs' ratios (tools / service; 1.0 means the burn costs
// nothing over the tools alone), the load average and the service's peak resident memory
// (VmHWM, reset before the first burn) are printed for both sizes. The
// burnt disc is checked in the drive's output bin and removed after each run. The virtual
// drives keep their discs in /dev/shm when it has room for them, so that the disk's
// write-back does not decide the times.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "bench/BenchSupport.h"
#include "bench/BenchTree.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

using bench::benchPairs;
using bench::loadAverage;
using bench::median;
namespace {

using bench::bytesOf;
using bench::Clock;
using bench::expect;
using bench::freeBytes;
using bench::kMiB;
using bench::makeTree;
using bench::planTree;
using bench::prefixOf;
using bench::seconds;
using bench::statusKB;
using bench::TreeFile;
using bench::upload;

constexpr int64_t kSector = 2048;
constexpr int64_t kSmallTreeMiB = 256;
// The CD writer at protocol level 4 (its label, escaped).
const char* const kCdWriter = "setWriter 1%20CD-R,%20CD-RW";

// Resets the peak resident memory of pid to its present size; false when refused.
bool resetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

std::string simdrive(const TempTree& tree, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {programPath("simdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (runProgram(argv, "", out, {{"SIMDIR", tree.sub("sim")}}) != 0)
        throw std::runtime_error("simdrive: " + out);
    return out;
}

// Gives the blank in the drive room for sectors (a CD holds 359849), as the drive's
// own programs change its state: under its lock, written beside and renamed.
void enlargeBlank(const TempTree& tree, const std::string& drive, int64_t sectors) {
    const std::string dir = tree.sub("sim/" + drive);
    int lock = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir);
    const std::string path = dir + "/medium/medium";
    std::istringstream lines(readFile(path));
    std::string text;
    bool blank = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("capacity ", 0) == 0)
            line = "capacity " + std::to_string(std::max<int64_t>(sectors, 359849));
        if (line == "status blank") blank = true;
        text += line + "\n";
    }
    if (!blank) {
        close(lock);
        throw std::runtime_error("no blank in " + drive + ": " + text);
    }
    writeFile(path + ".new", text);
    std::filesystem::rename(path + ".new", path);
    close(lock);
}

// The disc the burn left: the robot puts it into the output bin; its image is checked for
// the burnt size and removed with the disc's folder.
int64_t takeBurntDisc(const TempTree& tree, const std::string& drive, const char* by) {
    simdrive(tree, {"settle", drive});
    std::istringstream bin(simdrive(tree, {"bin", drive}));
    std::string id, type, status, sessions, image;
    if (!(bin >> id >> type >> status >> sessions >> image))
        throw std::runtime_error("no disc in the output bin of " + drive);
    struct stat st {};
    if (stat(image.c_str(), &st) != 0) throw std::runtime_error("no image " + image);
    std::filesystem::remove_all(std::filesystem::path(image).parent_path());
    printf("  disc burnt by %s: bin %s, %s %s, %s session(s), %.1f MiB, removed\n", by, id.c_str(),
           type.c_str(), status.c_str(), sessions.c_str(),
           static_cast<double>(st.st_size) / static_cast<double>(kMiB));
    return static_cast<int64_t>(st.st_size);
}

// genisoimage in directory with its standard output on /dev/null; its run time.
double genisoimageToNull(const std::string& directory, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/genisoimage"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = Clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(directory.c_str()) != 0) _exit(126);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = seconds(Clock::now() - started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("genisoimage failed");
    return elapsed;
}

// genisoimage piped into the writer's program as the service runs them, without the
// service: what the burn costs in the tools alone. genisoimage gets the real-time
// priority the service asks for its feeder (where the system grants it), so that both
// sides feed the writer alike. Its run time.
double toolsAlone(const TempTree& tree, const std::string& directory,
                  const std::vector<std::string>& mkisofsArgs,
                  const std::vector<std::string>& cdrecordArgs) {
    std::vector<std::string> mkisofs = {"/usr/bin/genisoimage"};
    mkisofs.insert(mkisofs.end(), mkisofsArgs.begin(), mkisofsArgs.end());
    std::vector<std::string> cdrecord = {programPath("cdrecord-dummy")};
    cdrecord.insert(cdrecord.end(), cdrecordArgs.begin(), cdrecordArgs.end());
    auto exec = [](std::vector<std::string>& argv) {
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execv(cargv[0], cargv.data());
        _exit(127);
    };
    auto started = Clock::now();
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    pid_t feeder = fork();
    if (feeder == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(ends[1], 1);
        dup2(null, 2);
        close(ends[0]);
        close(ends[1]);
        if (chdir(directory.c_str()) != 0) _exit(126);
        struct sched_param priority {};
        priority.sched_priority = 97;
        sched_setscheduler(0, SCHED_RR, &priority);
        exec(mkisofs);
    }
    pid_t writer = fork();
    if (writer == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(ends[0], 0);
        dup2(null, 1);
        dup2(null, 2);
        close(ends[0]);
        close(ends[1]);
        setenv("SIMDIR", tree.sub("sim").c_str(), 1);
        setenv("SIM_SPEED", "0", 1);
        exec(cdrecord);
    }
    close(ends[0]);
    close(ends[1]);
    if (feeder < 0 || writer < 0) throw std::runtime_error("fork failed");
    int feederStatus = 0, writerStatus = 0;
    waitpid(feeder, &feederStatus, 0);
    waitpid(writer, &writerStatus, 0);
    double elapsed = seconds(Clock::now() - started);
    if (!WIFEXITED(feederStatus) || WEXITSTATUS(feederStatus) != 0 || !WIFEXITED(writerStatus) ||
        WEXITSTATUS(writerStatus) != 0)
        throw std::runtime_error("genisoimage | cdrecord-dummy failed");
    return elapsed;
}

// How many interleaved pairs each size runs (VZ_BENCH_PAIRS, at least 1; default 5).
struct Pair {
    double burnSeconds = 0;
    double toolsSeconds = 0;
};

struct Run {
    int64_t bytes = 0;
    size_t files = 0;
    std::vector<Pair> pairs;
    double genisoimageSeconds = 0;
    int64_t imageBytes = 0;
    long hwmBefore = -1, hwmAfter = -1;
    bool peakReset = false;
    std::string loadBefore, loadAfter;
};

Run burnThroughService(const std::string& root, const std::vector<TreeFile>& files) {
    Run run;
    run.bytes = bytesOf(files);
    run.files = files.size();
    TempTree tree("vz-bench");
    // The virtual drives keep their discs in memory where there is room, so that the burn
    // is timed against the service's work and not against the disk's write-back.
    std::unique_ptr<TempTree> discs;
    if (access("/dev/shm", W_OK) == 0 && freeBytes("/dev/shm") > 2 * run.bytes + 1024 * kMiB) {
        discs = std::make_unique<TempTree>("vz-bench-discs", "/dev/shm");
        std::filesystem::remove(tree.sub("sim"));
        std::filesystem::create_symlink(discs->path(), tree.sub("sim"));
    }
    ServiceProcess service(tree);
    service.useSimulation();
    service.setEnv("SIM_SPEED", "0");
    const int64_t mb = run.bytes / kMiB + 64;
    service.addConfigLine("imageOnTheFly = on");
    service.addConfigLine("maxMBytesPerSession = " + std::to_string(mb));
    service.addConfigLine("maxMBytesInSpoolDir = " + std::to_string(2 * mb + 1024));
    service.start();
    if (!service.waitForOutput("writers = 2")) throw std::runtime_error("no writers");

    auto client = CommandClient::connect("127.0.0.1", service.port(), 1800 * 1000);
    expect(client->greeting(), "OK connected");
    expect(client->command("setProtocol 4"), "OK ");
    expect(client->command("newSession bench"), "OK ");
    upload(*client, root, files);
    // A burn closes the session: each one reopens it and sets its options again.
    bool open = true;
    auto prepare = [&] {
        if (!open) expect(client->command("openSession bench"), "OK ");
        open = false;
        expect(client->command(kCdWriter), "OK ");
        expect(client->command("setRockRidge"), "OK ");
        expect(client->command("setJoliet"), "OK ");
        expect(client->command("setCloseCD"), "OK ");
    };
    const int64_t sectors = run.bytes / kSector * 11 / 10 + 100000;

    std::string data;
    for (const auto& entry : std::filesystem::directory_iterator(tree.sub("spool")))
        if (entry.is_directory()) data = entry.path().string() + "/track001";
    std::vector<std::string> args, writeArgs;

    auto burn = [&](bool first) {
        prepare();
        // Room for the image and its directories on the virtual CD-R.
        enlargeBlank(tree, "cdrw", sectors);
        sync();
        if (first) {
            run.peakReset = resetPeak(service.pid());
            run.hwmBefore = statusKB(service.pid(), "VmHWM");
        }
        auto started = Clock::now();
        Reply reply = client->command("burnSession");
        const double elapsed = seconds(Clock::now() - started);
        if (first) run.hwmAfter = statusKB(service.pid(), "VmHWM");
        if (reply.finalLine != "OK cdrecord success") {
            std::string out = service.output();
            fprintf(stderr, "%s\n", out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
            throw std::runtime_error("burnSession: " + reply.finalLine);
        }
        run.imageBytes = takeBurntDisc(tree, "cdrw", "the service");
        if (args.empty()) {
            args = loggedArguments(service.output(), "mkisofs");
            if (args.empty()) throw std::runtime_error("no mkisofs command line in the log");
            writeArgs = loggedArguments(service.output(), "cdrecord-dummy");
            if (writeArgs.empty()) throw std::runtime_error("no cdrecord command line in the log");
        }
        return elapsed;
    };
    // The same write with the tools alone, onto a fresh blank in the same drive.
    auto tools = [&] {
        enlargeBlank(tree, "cdrw", sectors);
        sync();
        const double elapsed = toolsAlone(tree, data, args, writeArgs);
        // This disc was not ejected; taking it out puts it into the bin, and the robot
        // puts a fresh blank in.
        simdrive(tree, {"remove", "cdrw"});
        takeBurntDisc(tree, "cdrw", "the tools alone");
        simdrive(tree, {"settle", "cdrw"});
        return elapsed;
    };

    run.loadBefore = loadAverage();
    // Interleaved pairs (service, tools; tools, service; ...), so that a change of the
    // machine's load falls on both sides alike. The first burn gives the tools' arguments.
    const int pairs = benchPairs();
    for (int i = 0; i < pairs; i++) {
        Pair pair;
        if (i % 2 == 0 || args.empty()) {
            pair.burnSeconds = burn(i == 0);
            pair.toolsSeconds = tools();
        } else {
            pair.toolsSeconds = tools();
            pair.burnSeconds = burn(false);
        }
        printf("  pair %d (%s): service %.3f s, tools %.3f s, ratio %.3f\n", i + 1,
               i % 2 == 0 ? "service first" : "tools first", pair.burnSeconds, pair.toolsSeconds,
               pair.toolsSeconds / pair.burnSeconds);
        run.pairs.push_back(pair);
    }
    run.loadAfter = loadAverage();
    run.genisoimageSeconds = genisoimageToNull(data, args);
    client->command("quit");
    service.stop(SIGTERM);
    return run;
}

void report(const Run& run) {
    const double mib = static_cast<double>(run.bytes) / static_cast<double>(kMiB);
    const double image = static_cast<double>(run.imageBytes) / static_cast<double>(kMiB);
    std::vector<double> burns, tools, ratios;
    for (const Pair& p : run.pairs) {
        burns.push_back(p.burnSeconds);
        tools.push_back(p.toolsSeconds);
        ratios.push_back(p.toolsSeconds / p.burnSeconds);
    }
    const double burn = median(burns), alone = median(tools);
    printf("tree of %.1f MiB in %zu files, image %.1f MiB, %zu pairs (medians)\n", mib, run.files,
           image, run.pairs.size());
    printf("  service burnSession (on the fly): %8.3f s = %8.1f MiB/s\n", burn, image / burn);
    printf("  genisoimage > /dev/null:          %8.3f s = %8.1f MiB/s\n", run.genisoimageSeconds,
           image / run.genisoimageSeconds);
    printf("  genisoimage | cdrecord-dummy:     %8.3f s = %8.1f MiB/s\n", alone, image / alone);
    printf("  ratio service / genisoimage > /dev/null:        %.2f\n",
           run.genisoimageSeconds / burn);
    printf("  ratio service / genisoimage | cdrecord-dummy:   %.3f (median of the pairs' ratios)\n",
           median(ratios));
    printf("  load average before %s, after %s\n", run.loadBefore.c_str(), run.loadAfter.c_str());
    printf("  service VmHWM during the first burn: %ld kB (%ld kB before it%s)\n", run.hwmAfter,
           run.hwmBefore, run.peakReset ? ", peak reset" : ", peak not resettable");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 2048;
    if (megabytes <= 0) {
        fprintf(stderr, "usage: %s [megabytes]\n", argv[0]);
        return 2;
    }
    try {
        // The tree, its spool copy and the burnt disc lie on /tmp at the same time.
        const int64_t margin = 2048 * kMiB;
        const int64_t room = freeBytes("/tmp") - margin;
        if (3 * megabytes * kMiB > room) {
            int64_t fits = std::max<int64_t>(0, room / 3 / kMiB / 64 * 64);
            printf("free space on /tmp: %.1f GiB; the tree shrinks from %lld to %lld MiB\n",
                   static_cast<double>(room + margin) / (1024.0 * kMiB),
                   static_cast<long long>(megabytes), static_cast<long long>(fits));
            megabytes = fits;
            if (megabytes < 64) throw std::runtime_error("not enough free space on /tmp");
        }
        TempTree source("vz-bench-tree");
        const std::string root = source.sub("export/tree");
        const std::vector<TreeFile> plan = planTree(megabytes * kMiB);
        auto made = Clock::now();
        makeTree(root, plan);
        sync();
        printf("made a tree of %lld MiB in %zu files in %.1f s\n",
               static_cast<long long>(megabytes), plan.size(), seconds(Clock::now() - made));

        std::vector<Run> runs;
        if (megabytes > kSmallTreeMiB) {
            runs.push_back(burnThroughService(root, prefixOf(plan, kSmallTreeMiB * kMiB)));
            report(runs.back());
        }
        runs.push_back(burnThroughService(root, plan));
        report(runs.back());
        if (runs.size() == 2)
            printf("service VmHWM: %ld kB at %.0f MiB, %ld kB at %.0f MiB (%+ld kB)\n",
                   runs[0].hwmAfter, static_cast<double>(runs[0].bytes) / kMiB, runs[1].hwmAfter,
                   static_cast<double>(runs[1].bytes) / kMiB, runs[1].hwmAfter - runs[0].hwmAfter);
    } catch (const Exception& e) {
        fprintf(stderr, "on_the_fly_burn_bench: %s\n", e.getMessage().cstr());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "on_the_fly_burn_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
