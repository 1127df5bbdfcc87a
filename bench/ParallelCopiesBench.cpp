// N copies of a session on N virtual writers against one copy on one writer.
//
// parallel_copies_bench [writers] [kilobytes]   (defaults 3 and 4096)
//
// Starts the real service in a temporary tree in simulation mode with SIM_SPEED 1 (the
// virtual drives take the real time of their speed: writing, lead-in, fixation) and that
// many self-feeding CD writers, uploads a session of one file of the given size (not timed)
// and times two orders of "burnSession": one copy on one writer, then as many copies as
// there are writers, which the service runs on all of them at once. Prints both times and
// the ratio N x T(1) / T(N) (the work done per time with N writers against one writer; N
// means perfect scaling) next to the goal of 0.85 x N. The discs are checked in the output
// bins (every writer burnt one of the N copies).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "client/CommandClient.h"
#include "tests/integration/ServerFixture.h"

namespace {

using bench::Clock;
using bench::seconds;

std::string simdrive(const TempTree& tree, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {programPath("simdrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (runProgram(argv, "", out, {{"SIMDIR", tree.sub("sim")}}) != 0)
        throw std::runtime_error("simdrive: " + out);
    return out;
}

size_t binCount(const TempTree& tree, const std::string& drive) {
    simdrive(tree, {"settle", drive});
    std::istringstream bin(simdrive(tree, {"bin", drive}));
    size_t n = 0;
    for (std::string line; std::getline(bin, line);) n += !line.empty();
    return n;
}

void expectOK(const Reply& reply, const char* what) {
    if (reply.finalLine.rfind("OK", 0) != 0)
        throw std::runtime_error(std::string(what) + ": " + reply.finalLine);
}

void upload(CommandClient& c, const std::string& data) {
    expectOK(c.command("putFileStart copy.dat"), "putFileStart");
    expectOK(c.upload("putFileContinue " + std::to_string(data.size()), data), "putFileContinue");
    expectOK(c.command("putFileEnd 644 1700000000"), "putFileEnd");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const int writers = argc > 1 ? std::atoi(argv[1]) : 3;
    const long kilobytes = argc > 2 ? std::atol(argv[2]) : 4096;
    if (writers < 2 || writers > 10 || kilobytes < 1) {
        std::fprintf(stderr, "usage: parallel_copies_bench [writers 2..10] [kilobytes]\n");
        return 2;
    }
    try {
        TempTree tree("vz-bench");
        ServiceProcess service(tree);
        service.useSimulation();
        // All writers take CD-Rs: the DVD writer too, and writers of their own beyond it.
        std::vector<std::string> drives = {"cdrw", "dvd"};
        simdrive(tree, {"feed", "dvd", "CD-R"});
        simdrive(tree, {"remove", "dvd"});
        for (int i = 3; i <= writers; i++) {
            drives.push_back("cdrw" + std::to_string(i));
            simdrive(tree, {"create", drives.back(), "--kind", "cdrw", "--feed", "CD-R"});
        }
        service.setEnv("SIM_SPEED", "1");
        service.start();
        if (!service.waitForOutput("writers = " + std::to_string(writers)))
            throw std::runtime_error("the service did not find the writers");
        try {
            std::string data(static_cast<size_t>(kilobytes) * 1024, '\0');
            for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + i / 4096);

            auto c = CommandClient::connect("127.0.0.1", service.port(), 600000);
            expectOK(c->command("setProtocol 6"), "setProtocol");
            // The one-writer order: a session of its own, uploaded before the clock starts.
            expectOK(c->command("newSession"), "newSession");
            upload(*c, data);
            expectOK(c->command("setCopies 1"), "setCopies");
            Clock::time_point start = Clock::now();
            Reply one = c->command("burnSession");
            const double single = seconds(Clock::now() - start);
            if (one.finalLine != "OK cdrecord success")
                throw std::runtime_error("burnSession: " + one.finalLine);

            expectOK(c->command("newSession"), "newSession");
            upload(*c, data);
            expectOK(c->command("setCopies " + std::to_string(writers)), "setCopies");
            start = Clock::now();
            Reply many = c->command("burnSession");
            const double parallel = seconds(Clock::now() - start);
            if (many.finalLine != "OK cdrecord success")
                throw std::runtime_error("burnSession: " + many.finalLine);

            size_t discs = 0;
            for (const std::string& drive : drives) {
                const size_t n = binCount(tree, drive);
                discs += n;
                if (n == 0) std::printf("warning: %s burnt nothing\n", drive.c_str());
            }
            if (discs != static_cast<size_t>(writers) + 1)
                throw std::runtime_error("expected " + std::to_string(writers + 1) +
                                         " discs, found " + std::to_string(discs));

            const double ratio = writers * single / parallel;
            std::printf("session of %ld KiB, SIM_SPEED 1, %d writers\n", kilobytes, writers);
            std::printf("1 copy on 1 writer:        %.2f s\n", single);
            std::printf("%d copies on %d writers:    %.2f s\n", writers, writers, parallel);
            std::printf("ratio N x T(1) / T(N):     %.2f (goal %.2f = 0.85 x %d)\n", ratio,
                        0.85 * writers, writers);
            return ratio >= 0.85 * writers ? 0 : 1;
        } catch (const std::exception&) {
            const std::string log = service.output();
            std::fprintf(stderr, "%s\n",
                         log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
            throw;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parallel_copies_bench: %s\n", e.what());
        return 2;
    }
}
