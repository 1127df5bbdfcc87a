// Image download throughput of the service against genisoimage writing into a pipe, in
// one run on the same tree.
//
// image_download_bench [megabytes]   (default 2048)
//
// Makes the tree of mixed file sizes that the on-the-fly burn benchmark burns (shrunk when
// /tmp has no room for it and its spool copy), starts the real service in a temporary
// tree (simulation mode, port chosen free), uploads the tree into a spool session (not
// timed) and downloads its image with "createImage": a client that reads each "701" line
// and the sector after it and writes the sectors to /dev/null in blocks of 64 KiB. Then
// runs genisoimage itself with the argument list the service logged, in the same data
// directory, reads its standard output from a pipe in reads of the client's size and
// writes it to /dev/null. Prints both throughputs and their ratio (service / genisoimage;
// 1.0 means the download costs nothing over making the image).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "bench/BenchTree.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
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
    int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 2048;
    if (megabytes <= 0) {
        fprintf(stderr, "usage: %s [megabytes]\n", argv[0]);
        return 2;
    }
    try {
        // The tree and its spool copy lie on /tmp at the same time.
        const int64_t margin = 2048 * bench::kMiB;
        const int64_t room = bench::freeBytes("/tmp") - margin;
        if (2 * megabytes * bench::kMiB > room) {
            int64_t fits = std::max<int64_t>(0, room / 2 / bench::kMiB / 64 * 64);
            printf("the tree shrinks from %lld to %lld MiB for the free space on /tmp\n",
                   static_cast<long long>(megabytes), static_cast<long long>(fits));
            megabytes = fits;
            if (megabytes < 64) throw std::runtime_error("not enough free space on /tmp");
        }
        TempTree source("vz-bench-tree");
        const std::string root = source.sub("export/tree");
        const std::vector<bench::TreeFile> files = bench::planTree(megabytes * bench::kMiB);
        bench::makeTree(root, files);

        TempTree tree("vz-bench");
        ServiceProcess service(tree);
        service.useSimulation();
        const int64_t sessionMB = megabytes + 64;
        service.addConfigLine("maxMBytesPerSession = " + std::to_string(sessionMB));
        service.addConfigLine("maxMBytesInSpoolDir = " + std::to_string(sessionMB + 1024));
        service.start();

        int sink = open("/dev/null", O_WRONLY);
        auto client = CommandClient::connect("127.0.0.1", service.port(), 1800 * 1000);
        bench::expect(client->command("setProtocol 4"), "OK ");
        bench::expect(client->command("newSession"), "OK ");
        bench::upload(*client, root, files);
        sync();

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
        printf("image of a tree of %lld MiB in %zu files\n", static_cast<long long>(megabytes),
               files.size());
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
