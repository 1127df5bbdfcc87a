// Image download throughput of the service against genisoimage writing into a pipe, in
// one run on the same tree.
//
// image_download_bench [megabytes]   (default 512)
//
// Makes a file of that size in the export directory of a temporary tree, starts the real
// service there (simulation mode, port chosen free), links the file into a spool session
// and downloads its image with "createImage": a client that reads each "701" line and the
// sector after it and writes the sectors to /dev/null in blocks of 64 KiB. Then runs genisoimage
// itself with the argument list the service logged, in the same data directory, reads its standard
// output from a pipe in reads of the client's size and writes it to /dev/null. Prints both
// throughputs and their ratio (service / genisoimage; 1.0 means the download costs
// nothing over making the image).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void writeRandomFile(const std::string& path, int64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<uint64_t> chunk(1 << 17);
    for (int64_t done = 0; done < bytes;) {
        for (uint64_t& word : chunk) word = random();
        int64_t n = std::min<int64_t>(bytes - done, static_cast<int64_t>(chunk.size() * 8));
        out.write(reinterpret_cast<const char*>(chunk.data()), n);
        done += n;
    }
}

void sinkWrite(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) throw std::runtime_error("write to /dev/null failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The download as a client saving the image does it: the sectors are collected and written
// in blocks, as a file would be written; the image's bytes.
int64_t download(CommandClient& client, int sink) {
    client.sendLine("createImage");
    constexpr size_t kSector = 2048;
    std::vector<char> block(32 * kSector);
    size_t filled = 0;
    int64_t bytes = 0;
    for (;;) {
        std::string line = client.readLine();
        if (CommandClient::isFinalLine(line)) {
            sinkWrite(sink, block.data(), filled);
            if (line != "OK cdrecord success") throw std::runtime_error("download: " + line);
            return bytes;
        }
        if (line.compare(0, 4, "701 ") != 0) continue;
        client.readBytes(block.data() + filled, kSector);
        filled += kSector;
        bytes += static_cast<int64_t>(kSector);
        if (filled == block.size()) {
            sinkWrite(sink, block.data(), filled);
            filled = 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 512;
    try {
        TempTree tree("vz-bench");
        writeRandomFile(tree.sub("export/big.bin"), megabytes << 20);
        ServiceProcess service(tree);
        service.useSimulation();
        service.start();

        int sink = open("/dev/null", O_WRONLY);
        auto client = CommandClient::connect("127.0.0.1", service.port(), 120000);
        client->command("setProtocol 4");
        client->command("newSession");
        Reply linked = client->command("linkFile big.bin big.bin");
        if (!linked.ok) throw std::runtime_error("linkFile: " + linked.finalLine);

        auto begin = Clock::now();
        int64_t served = 0;
        try {
            served = download(*client, sink);
        } catch (const std::exception&) {
            std::string out = service.output();
            fprintf(stderr, "%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
            throw;
        }
        double serviceSeconds = seconds(Clock::now() - begin);

        std::vector<std::string> args = loggedArguments(service.output(), "mkisofs");
        if (args.empty()) throw std::runtime_error("no mkisofs command line in the log");
        std::string data;
        for (const auto& entry : std::filesystem::directory_iterator(tree.sub("spool")))
            data = entry.path().string() + "/track001";
        std::vector<std::string> command = {"/usr/bin/genisoimage"};
        command.insert(command.end(), args.begin(), args.end());
        int64_t piped = 0;
        begin = Clock::now();
        int status = runProgramIn(data, command, [&](const char* bytes, size_t size) {
            sinkWrite(sink, bytes, size);
            piped += static_cast<int64_t>(size);
        });
        double pipeSeconds = seconds(Clock::now() - begin);
        close(sink);
        if (status != 0) throw std::runtime_error("genisoimage failed");

        const double mb = 1 << 20;
        double serviceRate = static_cast<double>(served) / mb / serviceSeconds;
        double pipeRate = static_cast<double>(piped) / mb / pipeSeconds;
        printf("image of %lld MB of data\n", static_cast<long long>(megabytes));
        printf("service download: %10.1f MB in %7.3f s = %8.1f MB/s\n",
               static_cast<double>(served) / mb, serviceSeconds, serviceRate);
        printf("genisoimage pipe: %10.1f MB in %7.3f s = %8.1f MB/s\n",
               static_cast<double>(piped) / mb, pipeSeconds, pipeRate);
        printf("ratio (service / genisoimage): %.2f\n", serviceRate / pipeRate);
        client->command("quit");
        service.stop(SIGTERM);
    } catch (const std::exception& e) {
        fprintf(stderr, "image_download_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
