// Upload throughput of the service against nc, in one run on the same disk.
//
// upload_bench [megabytes]   (default 1024)
//
// Makes a source file of that size in a temporary tree, starts the real service there
// (simulation mode, port chosen free), uploads the file into a spool session with
// putFileStart / putFileContinue / putFileEnd, once plain and once after setChecksums
// (the server hashes the file as it arrives), then sends the same file over TCP to
// "nc -d -l" writing into a file of the same tree. Prints both throughputs, their ratio,
// and the service's resident memory before, during and after the upload (VmHWM and
// VmRSS of /proc/PID/status), which shows that an upload streams through small buffers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int64_t done = 0; done < size;) {
        for (uint64_t& v : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            v = state;
        }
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
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read failed");
        if (n == 0) break;
        send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    close(fd);
}

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The highest VmRSS of pid while it runs.
class RssSampler {
  public:
    explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
    ~RssSampler() { stop(); }
    long stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

  private:
    void loop() {
        while (running_) {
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

ServiceRun uploadThroughService(const TempTree& tree, const std::string& source, int64_t size,
                                bool checksums) {
    ServiceProcess service(tree);
    service.useSimulation();
    const int64_t mb = size / kMiB + 16;
    service.addConfigLine("maxMBytesPerSession = " + std::to_string(mb));
    service.addConfigLine("maxMBytesInSpoolDir = " + std::to_string(2 * mb + 1024));
    service.start();

    auto client = CommandClient::connect("127.0.0.1", service.port(), 600 * 1000);
    auto expect = [](const Reply& reply, const std::string& line) {
        if (reply.finalLine != line)
            throw std::runtime_error("expected \"" + line + "\", got \"" + reply.finalLine + "\"");
    };
    expect(client->greeting(), "OK connected");
    expect(client->command("newSession"), "OK ");
    if (checksums) expect(client->command("setChecksums"), "OK ");
    expect(client->command("putFileStart bench.bin"), "OK file created");

    ServiceRun run;
    run.hwmBefore = statusKB(service.pid(), "VmHWM");
    run.rssBefore = statusKB(service.pid(), "VmRSS");
    sync();
    RssSampler sampler(service.pid());
    auto started = Clock::now();
    client->sendLine("putFileContinue " + std::to_string(size));
    sendFile(source, [&](std::string_view data) { client->sendData(data); });
    expect(client->readReply(), "OK file continued");
    expect(client->command("putFileEnd 644 0"), "OK file closed");
    run.seconds = seconds(Clock::now() - started);
    run.rssPeak = sampler.stop();
    run.hwmAfter = statusKB(service.pid(), "VmHWM");

    expect(client->command("closeSession"), "OK ");
    int64_t stored = -1;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.sub("spool")))
        if (entry.path().filename() == "bench.bin") stored = fileSize(entry.path().string());
    if (stored != size)
        throw std::runtime_error("the spool holds " + std::to_string(stored) + " bytes, not " +
                                 std::to_string(size));
    client->command("quit");
    return run;
}

double sendThroughNc(const TempTree& tree, const std::string& source, int64_t size) {
    const int port = freePort();
    const std::string target = tree.sub("nc.bin");
    pid_t nc = fork();
    if (nc < 0) throw std::runtime_error("fork failed");
    if (nc == 0) {
        int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        execlp("nc", "nc", "-d", "-l", "127.0.0.1", std::to_string(port).c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int fd = -1;
    for (int attempt = 0; attempt < 500 && fd < 0; attempt++) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (fd < 0) {
        kill(nc, SIGKILL);
        waitpid(nc, nullptr, 0);
        throw std::runtime_error("nc did not listen (is netcat-openbsd installed?)");
    }
    sync();
    auto started = Clock::now();
    sendFile(source, [&](std::string_view data) {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("send to nc failed");
            done += static_cast<size_t>(n);
        }
    });
    shutdown(fd, SHUT_WR);
    // nc has written everything once it ends.
    int status = 0;
    auto deadline = started + std::chrono::minutes(10);
    while (waitpid(nc, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(nc, SIGKILL);
            waitpid(nc, &status, 0);
            close(fd);
            throw std::runtime_error("nc did not end");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double elapsed = seconds(Clock::now() - started);
    close(fd);
    if (fileSize(target) != size)
        throw std::runtime_error("nc wrote " + std::to_string(fileSize(target)) + " bytes");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    if (megabytes <= 0) {
        fprintf(stderr, "usage: %s [megabytes]\n", argv[0]);
        return 2;
    }
    const int64_t size = megabytes * kMiB;
    try {
        TempTree tree;
        const std::string source = tree.sub("source.bin");
        makeSource(source, size);
        ServiceRun service = uploadThroughService(tree, source, size, false);
        TempTree digestTree;  // a service of its own, as the first one left its spool behind
        ServiceRun digests = uploadThroughService(digestTree, source, size, true);
        double nc = sendThroughNc(tree, source, size);
        const double mb = static_cast<double>(size) / kMiB;
        printf("upload of %ld MiB on %s\n", megabytes, tree.path().c_str());
        printf("service (putFileStart/Continue/End): %8.1f MiB/s  (%.2f s)\n", mb / service.seconds,
               service.seconds);
        printf("service with setChecksums (SHA-256): %8.1f MiB/s  (%.2f s)\n", mb / digests.seconds,
               digests.seconds);
        printf("throughput ratio with / without:     %8.2f\n", service.seconds / digests.seconds);
        printf("nc into a file:                      %8.1f MiB/s  (%.2f s)\n", mb / nc, nc);
        printf("throughput ratio service / nc:       %8.2f\n", nc / service.seconds);
        printf("service memory: VmRSS %ld kB before the upload, peak %ld kB during it (+%ld kB)\n",
               service.rssBefore, service.rssPeak, service.rssPeak - service.rssBefore);
        printf("service memory: VmHWM %ld kB before the upload, %ld kB after it (+%ld kB)\n",
               service.hwmBefore, service.hwmAfter, service.hwmAfter - service.hwmBefore);
    } catch (const Exception& e) {
        fprintf(stderr, "upload_bench: %s\n", e.getMessage().cstr());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "upload_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
