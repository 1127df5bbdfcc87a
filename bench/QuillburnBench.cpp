// quillburn's uploads against two references, in one run on the same disk.
//
// quillburn_bench [megabytes] [files]   (defaults 1024 and 10000; megabytes 0 skips part 1;
// VZ_BENCH_PAIRS interleaved pairs in part 2 and in upload_bench, default 5)
//
// 1. One file of that size: quillburn's upload (its own "upload-done" time) against the client
//    library's upload benchmark (upload_bench, run beside it on the same size). Goal >= 0.9.
// 2. A tree of that many small files: quillburn from its start to "upload-done" against
//    "tar -c | nc" into "nc -l | tar -x" on the same disk. Goal >= 0.5.
// Each quillburn run gets a fresh service and is stopped once its upload is confirmed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/BenchSupport.h"
#include "tests/integration/ServerFixture.h"

using bench::benchPairs;
using bench::loadAverage;
using bench::median;
namespace {

using bench::Clock;
using bench::seconds;
namespace fs = std::filesystem;

// Works in whole 8-byte words, so a size that is not a multiple of 8 leaves its last bytes zero:
// 515 bytes get 512 random ones and 3 zeros. The generator comes in by reference and moves on with
// each call, so successive files differ.
void randomFile(const std::string& path, size_t size, std::mt19937_64& random) {
    std::string data(size, '\0');
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t v = random();
        memcpy(data.data() + i, &v, 8);
    }
    writeFile(path, data);
}

// The big file in pieces of 64 MiB (no single buffer of its size).
void bigFile(const std::string& path, int64_t megabytes) {
    // The fixed seed gives the same bytes on each run, so runs stay comparable.
    std::mt19937_64 random(1);
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + path);
    std::vector<uint64_t> block((64 << 20) / 8);
    for (int64_t done = 0; done < megabytes; done += 64) {
        for (uint64_t& v : block) v = random();
        // The last piece may be shorter: 100 MiB is written as 64 and then 36. The minimum is
        // taken in MiB, before the shift turns it into bytes.
        size_t bytes = static_cast<size_t>(std::min<int64_t>(64, megabytes - done)) << 20;
        if (fwrite(block.data(), 1, bytes, out) != bytes) throw std::runtime_error("write failed");
    }
    fclose(out);
}

// User and system time of a running process, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold blanks or
    // parentheses, so counting starts after the last one. Skipping ") " makes the first field read
    // number 3, the state. The process must still exist, or not yet be reaped, for there to be
    // text to cut.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks: 250 and 50 at 100 ticks per
    // second make 3.0 seconds.
    for (int i = 3; i <= 15 && fields >> field; i++)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs quillburn burn on paths against a fresh service; returns {seconds from its start to
// "upload-done", the upload's own seconds}.
std::pair<double, double> quillburnUpload(const TempTree& tree, const std::string& path,
                                          int64_t megabytes) {
    ServiceProcess service(tree);
    service.useSimulation();
    // Both limits leave room above the upload: for 1024 MiB they become 1088 and 3072. They are
    // set before the service starts.
    service.addConfigLine("maxMBytesPerSession = " + std::to_string(megabytes + 64));
    service.addConfigLine("maxMBytesInSpoolDir = " + std::to_string(2 * megabytes + 1024));
    service.start();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Flushes what earlier steps left unwritten, such as the source files, so that the timed run
    // does not compete with it for the disk.
    sync();
    // Taken before the fork, so the wall time includes starting the program.
    auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const std::string server = "127.0.0.1:" + std::to_string(service.port());
        execl(programPath("quillburn").c_str(), "quillburn", "--json", "--server", server.c_str(),
              "burn", "--writer", "1", path.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers; the parent then reads end of file and
        // reports the unfinished upload.
        _exit(127);
    }
    // While the parent held this end open, getline would never see end of file after the child's
    // death.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char* line = nullptr;
    size_t capacity = 0;
    double wall = -1, own = -1;
    while (getline(&line, &capacity, lines) > 0) {
        nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        // Parsing is called with exceptions off, so a line that is not JSON comes back discarded
        // and is skipped.
        if (e.is_discarded()) continue;
        if (e.value("event", "") == "upload-done") {
            wall = seconds(Clock::now() - started);
            own = e.value("seconds", -1.0);
            break;
        }
        // A result without an earlier "upload-done" ends the loop with wall still -1, which
        // becomes the exception below.
        if (e.value("event", "") == "result") break;
    }
    free(line);
    // Read while the service still runs; the figure covers its whole life, startup included.
    const double serviceCpu = cpuSeconds(service.pid());
    kill(pid, SIGKILL);
    rusage usage{};
    // Reaps the child and yields the CPU time of this one process, which is why the usage is not
    // read earlier.
    wait4(pid, nullptr, 0, &usage);
    fclose(lines);
    printf("  (CPU: quillburn %.2f s, service %.2f s)\n",
           static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
           serviceCpu);
    if (wall < 0) throw std::runtime_error("quillburn did not finish its upload");
    return {wall, own};
}

double tarThroughNc(const TempTree& tree, const std::string& source) {
    const std::string target = tree.sub("untarred");
    fs::remove_all(target);  // each run into an empty directory
    fs::create_directories(target);
    const int port = freePort();
    const std::string receive =
        "nc -d -l 127.0.0.1 " + std::to_string(port) + " | tar -x -C " + target;
    pid_t receiver = fork();
    if (receiver == 0) {
        execl("/bin/sh", "sh", "-c", receive.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // nc listens
    sync();
    auto started = Clock::now();
    // -N shuts the connection down at the end of the input. That lets the listening nc end, and
    // with it the tar behind it; otherwise the wait below could hang.
    const std::string send = "tar -c -C " + source + " . | nc -N 127.0.0.1 " + std::to_string(port);
    if (system(send.c_str()) != 0) throw std::runtime_error("tar | nc failed");
    int status = 0;
    // The clock stops only after the receiving tar has unpacked everything and exited, not when
    // the last byte was sent.
    waitpid(receiver, &status, 0);
    const double elapsed = seconds(Clock::now() - started);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("nc | tar failed");
    return elapsed;
}

// The throughput the client library's own upload benchmark reports, in MiB/s.
double libraryUpload(int64_t megabytes) {
    const std::string command =
        std::string(VZ_BENCH_DIR) + "/upload_bench " + std::to_string(megabytes);
    FILE* out = popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run upload_bench");
    char line[512];
    double rate = -1;
    while (fgets(line, sizeof line, out)) {
        std::string text = line;
        // The parenthesis in the prefix picks the median throughput line and passes over the
        // "service memory" lines. atof skips the blanks after the colon and stops at the unit.
        if (text.rfind("service (", 0) == 0) rate = std::atof(text.c_str() + text.find(':') + 1);
    }
    if (pclose(out) != 0 || rate <= 0) throw std::runtime_error("upload_bench failed");
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    const long files = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
    if (megabytes < 0 || files <= 0) {
        fprintf(stderr, "usage: %s [megabytes] [files]\n", argv[0]);
        return 2;
    }
    const char* pairsText = getenv("VZ_BENCH_PAIRS");
    // At least one pair runs, even for 0 or text that is no number, so the medians have a value to
    // work on.
    const int pairs = std::max(1, pairsText ? atoi(pairsText) : 5);
    try {
        if (megabytes > 0) {
            double library = libraryUpload(megabytes);
            double quill = 0, quillWall = 0;
            {
                TempTree tree;
                const std::string source = tree.sub("big.bin");
                bigFile(source, megabytes);
                auto [wall, own] = quillburnUpload(tree, source, megabytes);
                // Uses the upload's own time, not the wall time, since upload_bench also starts
                // its clock after its clients have connected.
                quill = static_cast<double>(megabytes) / own;
                quillWall = wall;
            }
            printf("one file of %lld MiB\n", static_cast<long long>(megabytes));
            printf("client library (upload_bench):  %8.1f MiB/s\n", library);
            printf("quillburn upload:               %8.1f MiB/s  (%.2f s from its start)\n", quill,
                   quillWall);
            printf("ratio quillburn / library:      %8.2f  (goal >= 0.9)\n", quill / library);
        }

        TempTree tree;
        const std::string source = tree.sub("small");
        std::mt19937_64 random(2);
        int64_t bytes = 0;
        for (long i = 0; i < files; i++) {
            // A hundred files share a directory: file 250 goes into d2, which was created at file
            // 200.
            const std::string dir = source + "/d" + std::to_string(i / 100);
            if (i % 100 == 0) fs::create_directories(dir);
            // Sizes run from 512 to 8191 bytes.
            size_t size = 512 + random() % 7680;
            randomFile(dir + "/f" + std::to_string(i) + ".dat", size, random);
            bytes += static_cast<int64_t>(size);
        }
        printf("a tree of %ld small files (%.1f MiB), %d interleaved pairs\n", files,
               static_cast<double>(bytes) / (1 << 20), pairs);
        const std::string loadBefore = loadAverage();
        std::vector<double> tars, walls, ratios;
        for (int i = 0; i < pairs; i++) {
            double tar = 0, wall = 0, own = 0;
            auto quillburn = [&] {
                TempTree serviceTree;  // each run a fresh spool
                // The division drops a partial MiB, which the added 64 more than covers: 41.5 MiB
                // is passed as 105.
                std::tie(wall, own) = quillburnUpload(serviceTree, source, bytes / (1 << 20) + 64);
            };
            // Swapping the order in every other pair spreads cache effects and load changes over
            // both sides.
            if (i % 2 == 0) {
                quillburn();
                tar = tarThroughNc(tree, source);
            } else {
                tar = tarThroughNc(tree, source);
                quillburn();
            }
            printf(
                "pair %d (%s): quillburn %.2f s (upload itself %.2f s), tar %.2f s, ratio %.3f\n",
                i + 1, i % 2 == 0 ? "quillburn first" : "tar first", wall, own, tar, tar / wall);
            tars.push_back(tar);
            walls.push_back(wall);
            // Both sides move the same tree, so the inverse ratio of times is the ratio of speeds:
            // tar in 2 s against quillburn in 4 s gives 0.5, just the goal.
            ratios.push_back(tar / wall);
        }
        printf("tar -c | nc -> nc | tar -x:     %8.2f s (median)\n", median(tars));
        printf("quillburn (start to upload):    %8.2f s (median)\n", median(walls));
        printf(
            "speed ratio quillburn / tar:    %8.3f  (median of the pairs' ratios; goal >= 0.5)\n",
            median(ratios));
        printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    } catch (const std::exception& e) {
        fprintf(stderr, "quillburn_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
