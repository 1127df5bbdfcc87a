// Upload throughput of the service against nc, in one run on the same disk.
//
// upload_bench [megabytes] [streams]   (default 1024 and 1; VZ_BENCH_PAIRS pairs, default 5)
//
// Makes a source file of that size in a temporary tree, starts the real service in a
// fresh temporary tree (simulation mode, port chosen free), and streams clients upload
// the file at the same time, each into a spool session of its own, with putFileStart /
// putFileContinue / putFileEnd; then as many streams send the same file over TCP to
// "nc -d -l" writing into files of the source's tree. The two run in interleaved pairs
// (ABBA). Prints each pair, the median throughputs, the median of the pairs' ratios, the
// load average, and the service's resident memory before, during and after the first
// upload (VmHWM and VmRSS of /proc/PID/status), which shows that an upload streams
// through small buffers.
// With VZ_BENCH_CHECKSUMS=1 each service session asks for setChecksums first, so the service
// hashes the file as it arrives: the ratio against the run without it is the manifest's cost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "bench/BenchSupport.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

using bench::benchPairs;
using bench::loadAverage;
using bench::median;
namespace {

using bench::Clock;
using bench::seconds;
using bench::statusKB;

constexpr size_t kChunk = 1 << 20;
constexpr int64_t kMiB = 1 << 20;

// Bytes that no file system compresses or deduplicates.
void makeSource(const std::string& path, int64_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<uint64_t> block(kChunk / sizeof(uint64_t));
    // The state of this xorshift generator must not be zero, because shifts and exclusive ors
    // would then yield zeros forever. Being fixed, it gives the same source file in every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < size;) {
        for (uint64_t& v : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = state;
        }
        // The block is always filled whole, but the last write takes just what is left of size.
        size_t n = static_cast<size_t>(std::min<int64_t>(size - done, kChunk));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n))
            throw std::runtime_error("write failed");
        done += static_cast<int64_t>(n);
    }
    close(fd);
}

// Hands the file to send() in chunks of kChunk bytes.
template <class Send>
void sendFile(const std::string& path, Send send) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<char> buffer(kChunk);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    close(fd);
}

// Returns -1 when the file cannot be examined, which equals no real size, so the callers'
// comparisons fail for a missing file as well.
int64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The highest VmRSS of pid while it runs.
class RssSampler {
  public:
    // The thread starts in the constructor and uses the other members at once. They are
    // initialised in the order of their declaration, so thread_ has to stay the last one.
    explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    // Joins the thread also when an upload throws; destroying a thread that is still joinable
    // would end the program.
    ~RssSampler() { stop(); }
    // May be called twice, as the destructor does after an explicit stop: the second call finds
    // nothing to join. peak_ is read after the join, so it needs no lock.
    long stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

  private:
    void loop() {
        while (running_) {
            // Samples come about 10 ms apart, so a shorter peak can be missed; the kernel's VmHWM,
            // read separately, records those.
            peak_ = std::max(peak_, statusKB(pid_, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    pid_t pid_;
    std::atomic<bool> running_{true};
    long peak_ = -1;
    std::thread thread_;
};

struct ServiceRun {
    double seconds = 0;
    long hwmBefore = -1, hwmAfter = -1, rssBefore = -1, rssPeak = -1;
};

// streams clients at the same time, each uploading the whole file into a session of its own.
ServiceRun uploadThroughService(const TempTree& tree, const std::string& source, int64_t size,
                                int streams, bool checksums) {
    ServiceProcess service(tree);
    service.useSimulation();
    const int64_t mb = size / kMiB + 16;
    service.addConfigLine("maxMBytesPerSession = " + std::to_string(mb));
    service.addConfigLine("maxMBytesInSpoolDir = " + std::to_string((streams + 1) * mb + 1024));
    service.addConfigLine("maxOpenSessions = " + std::to_string(streams + 10));
    service.start();

    auto expect = [](const Reply& reply, const std::string& line) {
        if (reply.finalLine != line)
            throw std::runtime_error("expected \"" + line + "\", got \"" + reply.finalLine + "\"");
    };
    std::vector<std::unique_ptr<CommandClient>> clients;
    for (int i = 0; i < streams; i++) {
        clients.push_back(CommandClient::connect("127.0.0.1", service.port(), 600 * 1000));
        CommandClient& client = *clients.back();
        expect(client.greeting(), "OK connected");
        expect(client.command("newSession bench" + std::to_string(i)), "OK ");
        if (checksums) expect(client.command("setChecksums"), "OK ");
        expect(client.command("putFileStart bench.bin"), "OK file created");
    }

    ServiceRun run;
    run.hwmBefore = statusKB(service.pid(), "VmHWM");
    run.rssBefore = statusKB(service.pid(), "VmRSS");
    sync();
    RssSampler sampler(service.pid());
    auto started = Clock::now();
    std::vector<std::string> errors(static_cast<size_t>(streams));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; i++)
        threads.emplace_back([&, i] {
            try {
                CommandClient& client = *clients[static_cast<size_t>(i)];
                client.sendLine("putFileContinue " + std::to_string(size));
                sendFile(source, [&](std::string_view data) { client.sendData(data); });
                expect(client.readReply(), "OK file continued");
                expect(client.command("putFileEnd 644 0"), "OK file closed");
            } catch (const std::exception& e) {
                errors[static_cast<size_t>(i)] = e.what();
            }
        });
    for (std::thread& t : threads) t.join();
    run.seconds = seconds(Clock::now() - started);
    run.rssPeak = sampler.stop();
    run.hwmAfter = statusKB(service.pid(), "VmHWM");
    for (const std::string& error : errors)
        if (!error.empty()) throw std::runtime_error(error);

    for (auto& client : clients) expect(client->command("closeSession"), "OK ");
    int found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.sub("spool")))
        if (entry.path().filename() == "bench.bin") {
            const int64_t stored = fileSize(entry.path().string());
            if (stored != size)
                throw std::runtime_error("the spool holds " + std::to_string(stored) +
                                         " bytes, not " + std::to_string(size));
            found++;
        }
    if (found != streams)
        throw std::runtime_error("the spool holds " + std::to_string(found) + " uploads, not " +
                                 std::to_string(streams));
    for (auto& client : clients) client->command("quit");
    return run;
}

// One nc listener writing into a file of the tree, and a socket connected to it.
struct NcStream {
    pid_t nc = -1;
    int fd = -1;
    std::string target;
};

NcStream startNc(const TempTree& tree, int index) {
    NcStream stream;
    const int port = freePort();
    stream.target = tree.sub("nc" + std::to_string(index) + ".bin");
    stream.nc = fork();
    if (stream.nc < 0) throw std::runtime_error("fork failed");
    if (stream.nc == 0) {
        int out = open(stream.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        execlp("nc", "nc", "-d", "-l", "127.0.0.1", std::to_string(port).c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int attempt = 0; attempt < 500 && stream.fd < 0; attempt++) {
        stream.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(stream.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(stream.fd);
            stream.fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (stream.fd < 0) {
        kill(stream.nc, SIGKILL);
        waitpid(stream.nc, nullptr, 0);
        throw std::runtime_error("nc did not listen (is netcat-openbsd installed?)");
    }
    return stream;
}

// streams copies of the file sent to as many nc listeners at the same time.
double sendThroughNc(const TempTree& tree, const std::string& source, int64_t size, int streams) {
    std::vector<NcStream> ncs;
    for (int i = 0; i < streams; i++) ncs.push_back(startNc(tree, i));
    sync();
    auto started = Clock::now();
    std::vector<std::string> errors(static_cast<size_t>(streams));
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; i++)
        threads.emplace_back([&, i] {
            const NcStream& stream = ncs[static_cast<size_t>(i)];
            try {
                sendFile(source, [&](std::string_view data) {
                    for (size_t done = 0; done < data.size();) {
                        ssize_t n =
                            send(stream.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) throw std::runtime_error("send to nc failed");
                        done += static_cast<size_t>(n);
                    }
                });
            } catch (const std::exception& e) {
                errors[static_cast<size_t>(i)] = e.what();
            }
            shutdown(stream.fd, SHUT_WR);
        });
    for (std::thread& t : threads) t.join();
    // nc has written everything once it ends.
    for (NcStream& stream : ncs) {
        int status = 0;
        auto deadline = started + std::chrono::minutes(10);
        while (waitpid(stream.nc, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(stream.nc, SIGKILL);
                waitpid(stream.nc, &status, 0);
                errors.push_back("nc did not end");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    double elapsed = seconds(Clock::now() - started);
    for (NcStream& stream : ncs) {
        close(stream.fd);
        if (fileSize(stream.target) != size)
            errors.push_back("nc wrote " + std::to_string(fileSize(stream.target)) + " bytes");
        unlink(stream.target.c_str());
    }
    for (const std::string& error : errors)
        if (!error.empty()) throw std::runtime_error(error);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    const int streams = argc > 2 ? atoi(argv[2]) : 1;
    const char* pairsText = getenv("VZ_BENCH_PAIRS");
    const int pairs = std::max(1, pairsText ? atoi(pairsText) : 5);
    const char* checksumsText = getenv("VZ_BENCH_CHECKSUMS");
    const bool checksums = checksumsText && std::string(checksumsText) == "1";
    if (megabytes <= 0 || streams <= 0) {
        fprintf(stderr, "usage: %s [megabytes] [streams]\n", argv[0]);
        return 2;
    }
    const int64_t size = megabytes * kMiB;
    try {
        TempTree tree;
        const std::string source = tree.sub("source.bin");
        makeSource(source, size);
        const double mb = static_cast<double>(size) / kMiB * streams;
        printf("upload of %ld MiB by %d stream(s) at the same time on %s, %d pairs%s\n", megabytes,
               streams, tree.path().c_str(), pairs,
               checksums ? ", the service hashing (setChecksums)" : "");
        const std::string loadBefore = loadAverage();
        std::vector<double> services, ncs, ratios;
        ServiceRun first;
        // Interleaved pairs (service, nc; nc, service; ...), so that a change of the
        // machine's load falls on both sides alike; each service run has a fresh tree.
        for (int i = 0; i < pairs; i++) {
            auto serviceRun = [&] {
                TempTree serviceTree("vz-upload-bench");
                ServiceRun run =
                    uploadThroughService(serviceTree, source, size, streams, checksums);
                if (i == 0) first = run;
                return run.seconds;
            };
            double service = 0, nc = 0;
            if (i % 2 == 0) {
                service = serviceRun();
                nc = sendThroughNc(tree, source, size, streams);
            } else {
                nc = sendThroughNc(tree, source, size, streams);
                service = serviceRun();
            }
            printf(
                "pair %d (%s): service %8.1f MiB/s (%.3f s), nc %8.1f MiB/s (%.3f s), ratio "
                "%.3f\n",
                i + 1, i % 2 == 0 ? "service first" : "nc first", mb / service, service, mb / nc,
                nc, nc / service);
            services.push_back(service);
            ncs.push_back(nc);
            ratios.push_back(nc / service);
        }
        const double service = median(services), nc = median(ncs);
        printf("service (putFileStart/Continue/End): %8.1f MiB/s  (%.3f s, median)\n", mb / service,
               service);
        printf("nc into a file:                      %8.1f MiB/s  (%.3f s, median)\n", mb / nc, nc);
        printf("throughput ratio service / nc:       %8.3f (median of the pairs' ratios)\n",
               median(ratios));
        printf("load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
        printf(
            "service memory (first run): VmRSS %ld kB before the upload, peak %ld kB during it "
            "(+%ld kB)\n",
            first.rssBefore, first.rssPeak, first.rssPeak - first.rssBefore);
        printf(
            "service memory (first run): VmHWM %ld kB before the upload, %ld kB after it (+%ld "
            "kB)\n",
            first.hwmBefore, first.hwmAfter, first.hwmAfter - first.hwmBefore);
    } catch (const Exception& e) {
        fprintf(stderr, "upload_bench: %s\n", e.getMessage().cstr());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "upload_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
